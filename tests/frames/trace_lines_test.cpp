// The wire trace as a person reads it (WireTrace::OnReadableLine) and the header lines
// of its file: pure work on bytes and a file in a temp folder, no port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "engine/constants.h"
#include "engine/frames.h"
#include "engine/platform/files.h"
#include "engine/platform/system.h"
#include "engine/trace.h"

using namespace tovrak;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Frame(std::uint8_t opcode, std::uint8_t sector, std::uint8_t page) {
  Bytes frame(FRAME_SIZE);
  EncodeFrame(frame.data(), opcode, sector, page, 0);
  return frame;
}

// The readable lines of a trace without their time stamps; every stamp is checked to be
// seconds with three decimals, right-aligned in seven places, and never to go back.
class ReadableLines {
 public:
  explicit ReadableLines(WireTrace& trace) {
    trace.OnReadableLine([this](const std::string& line) { m_lines.push_back(line); });
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    double last = 0;
    for (const std::string& line : m_lines) {
      EXPECT_GE(line.size(), 9u) << line;
      EXPECT_EQ(line[7], ' ') << line;
      EXPECT_EQ(line[3], '.') << line;
      const double seconds = std::stod(line.substr(0, 7));
      EXPECT_GE(seconds, last) << line;
      last = seconds;
      texts.push_back(line.substr(8));
    }
    return texts;
  }

 private:
  std::vector<std::string> m_lines;
};

struct DescribeCase {
  const char* name;
  char direction;
  Bytes bytes;
  std::string text;
};

class DescribeTraceBytesTest : public testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTraceBytesTest, SaysWhatTheBytesAre) {
  const DescribeCase& c = GetParam();
  EXPECT_EQ(DescribeTraceBytes(c.direction, c.bytes.data(), c.bytes.size()), c.text);
}

Bytes Counting(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = std::uint8_t(i);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescribeTraceBytesTest,
    testing::Values(
        // An AT line without its line end; an answer with it, escaped.
        DescribeCase{"AtLine", 'W', TextBytes("AT+FLASH=t\r\n"), "AT+FLASH=t"},
        DescribeCase{"Answer", 'R', TextBytes("AT\r\r\n\r\nOK\r\n"), "AT\\r\\r\\n\\r\\nOK\\r\\n"},
        DescribeCase{"BackslashInText", 'R', TextBytes("a\\b\t"), "a\\\\b\\t"},
        // Nothing but a line end written is no empty text.
        DescribeCase{"LineEndAlone", 'W', TextBytes("\r\n"), "2 bytes: 0D 0A"},
        DescribeCase{"Ack", 'R', TextBytes("pass"), "pass"},
        DescribeCase{"ProgramFrame", 'W', Frame(OP_PROGRAM_PAGE, 3, 17),
                     "frame 02 03 11 00 program, sector 3 page 17"},
        DescribeCase{"ReadFrame", 'W', Frame(OP_READ_PAGE, 0, 128),
                     "frame 03 00 80 00 read, sector 0 page 128"},
        DescribeCase{"EraseFrame", 'W', Frame(OP_ERASE_ALL, 0, 0), "frame C7 00 00 00 erase all"},
        DescribeCase{"LeaveFrame", 'W', Frame(OP_LEAVE, 1, 4),
                     "frame 99 01 04 00 leave, sector 1 page 4"},
        DescribeCase{"UnknownOpcode", 'W', Frame(0x55, 1, 2), "frame 55 01 02 00"},
        // Eight bytes whose low halves are not their places are no frame.
        DescribeCase{"EightBytesNoFrame", 'W', Bytes{0, 1, 2, 3, 4, 5, 6, 8},
                     "8 bytes: 00 01 02 03 04 05 06 08"},
        DescribeCase{"Block", 'R', Counting(256), "256 bytes: 00 01 02 03 04 05 06 07 ..."},
        DescribeCase{"BlankPage", 'R', Bytes(256, 0xFF), "256 bytes, all FF"},
        DescribeCase{"OneByte", 'R', Bytes{0x00}, "1 byte: 00"}),
    [](const testing::TestParamInfo<DescribeCase>& info) { return info.param.name; });

// A page block is named by the program frame right before it, and only by that: after
// a read frame, or with anything written between, it is a block like any other. A
// write the platform did not complete says so.
TEST(WireTraceReadable, NamesThePageBlockAfterItsFrame) {
  WireTrace trace;
  ReadableLines lines(trace);
  const Bytes program = Frame(OP_PROGRAM_PAGE, 2, 5);
  const Bytes read = Frame(OP_READ_PAGE, 2, 5);
  Bytes block(PAGE_BLOCK_SIZE, 0x11);
  trace.Note("opened COM3");
  trace.Write(program.data(), program.size(), true);
  trace.Write(block.data(), block.size(), true);
  trace.Read(TextBytes("pass").data(), 4);
  trace.Write(read.data(), read.size(), true);
  trace.Write(block.data(), block.size(), true);
  trace.Write(program.data(), program.size(), true);
  trace.Write(TextBytes("AT\r\n").data(), 4, false);
  trace.Write(block.data(), block.size(), true);
  trace.Read(block.data(), 0);  // a read that brought nothing
  EXPECT_EQ(lines.Texts(), (std::vector<std::string>{
                               "# opened COM3",
                               "> frame 02 02 05 00 program, sector 2 page 5",
                               "> page block, sector 2 page 5 (260 bytes)",
                               "< pass",
                               "> frame 03 02 05 00 read, sector 2 page 5",
                               "> 260 bytes, all 11",
                               "> frame 02 02 05 00 program, sector 2 page 5",
                               "> AT FAILED",
                               "> 260 bytes, all 11",
                           }));
}

std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class WireTraceFile : public testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() /
            ("tovrak-trace-lines-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(m_dir, error);
  }
  std::filesystem::path m_dir;
};

// The header lines come first, before any line of the link, each "# name: value" on a
// line of its own (a line end in a value would start a line that is no header); an
// empty field is left out. The date is now, in UTC.
TEST_F(WireTraceFile, HeaderLinesComeBeforeTheFirstExchange) {
  const std::string path = platform::Utf8Of(m_dir / "wire.txt");
  {
    WireTrace trace;
    ReadableLines lines(trace);
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(trace.Start(path, TraceHeader{.program = "tovraktool-cli 9.8",
                                              .command_line = "tovraktool-cli verify \"a b\"\nX",
                                              .port = ""}));
    const Bytes at = TextBytes("AT\r\n");
    trace.Write(at.data(), at.size(), true);
    const auto after = std::chrono::system_clock::now();
    const std::vector<std::string> file = FileLines(platform::PathOf(path));
    ASSERT_EQ(file.size(), 6u);
    EXPECT_EQ(file[0].rfind("# tovraktool wire trace: ", 0), 0u);
    EXPECT_EQ(file[1], "# program: tovraktool-cli 9.8");
    EXPECT_EQ(file[2], "# command line: tovraktool-cli verify \"a b\" X");
    ASSERT_EQ(file[3].rfind("# date: ", 0), 0u);
    const std::string date = file[3].substr(8);
    ASSERT_EQ(date.size(), 20u) << date;  // 2026-12-22T12:46:56Z
    std::tm parts{};
    std::istringstream(date) >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
    const auto days = std::chrono::sys_days{std::chrono::year(parts.tm_year + 1900) /
                                            std::chrono::month(unsigned(parts.tm_mon + 1)) /
                                            std::chrono::day(unsigned(parts.tm_mday))};
    const auto stamp = days + std::chrono::hours(parts.tm_hour) +
                       std::chrono::minutes(parts.tm_min) + std::chrono::seconds(parts.tm_sec);
    EXPECT_GE(stamp, before) << date;
    EXPECT_LE(stamp, after) << date;
    EXPECT_EQ(file[4], "# system: " + platform::SystemDescription());
    EXPECT_NE(file[5].find(" W 4  41 54 0D 0A  |AT..|"), std::string::npos) << file[5];
    // The readable view hears the exchanges, not the header.
    EXPECT_EQ(lines.Texts(), std::vector<std::string>{"> AT"});
  }
  // A trace with a header is a trace: the next one replaces it.
  WireTrace again;
  EXPECT_TRUE(again.Start(path));
}

// What the system line says comes from the system itself.
TEST(SystemDescription, NamesTheSystem) {
  const std::string text = platform::SystemDescription();
#ifdef _WIN32
  EXPECT_EQ(text.rfind("Windows ", 0), 0u) << text;
#else
  EXPECT_EQ(text.rfind("Linux ", 0), 0u) << text;
#endif
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

}  // namespace
