// -v/--verbose, the exchanges with the bridge as short lines on stderr, and the header
// of the wire trace, against tovrak-bridge-sim processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/constants.h"
#include "tests/cli/cli_test_images.h"
#include "tests/cli/workshop_support.h"
#include "tests/support/support.h"

namespace {

using tovrak_test::CliBinary;
using tovrak_test::RunProgram;
using tovrak_test::SimProcess;

// One line of -v: "  0.212 > AT+FLASH=t", after "PORT: " with several ports.
struct VerboseLine {
  std::string port;  // "" for a single run
  double seconds = 0;
  char kind = '?';  // '>' written, '<' read, '#' note
  std::string text;
};

std::optional<VerboseLine> ParseVerbose(const std::string& line) {
  static const std::regex shape(R"(^(?:(\S+): )?( {0,3}\d+\.\d{3}) ([<>#]) (.+)$)");
  std::smatch match;
  if (!std::regex_match(line, match, shape) || match[2].length() < 7) return std::nullopt;
  return VerboseLine{match[1].str(), std::stod(match[2].str()), match[3].str()[0], match[4].str()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<VerboseLine> VerboseLines(const std::string& err) {
  std::vector<VerboseLine> lines;
  for (const std::string& line : Lines(err))
    if (auto parsed = ParseVerbose(line)) lines.push_back(*parsed);
  return lines;
}

// Whether `texts` stand in `lines` in this order (others between them allowed); the
// first that does not is reported.
void ExpectInOrder(const std::vector<VerboseLine>& lines, const std::vector<std::string>& texts) {
  auto at = lines.begin();
  for (const std::string& text : texts) {
    at = std::find_if(at, lines.end(), [&](const VerboseLine& line) {
      return std::string(1, line.kind) + " " + line.text == text;
    });
    ASSERT_NE(at, lines.end()) << "missing, or out of order: " << text;
    ++at;
  }
}

class VerboseTest : public ::testing::Test, protected tovrak_test::ImageFolder {};

// A whole flash: every write, read and note of the link is a line, in the order of the
// wire trace written beside it and at the same times; the erase wait shows between the
// erase frame and the first page. stdout is what it is without -v, and with --quiet
// stderr holds nothing else but the state line at the end.
TEST_F(VerboseTest, FlashShowsEveryExchangeInOrderWithItsTime) {
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const auto image = WriteImage(clitest::DataImage(3));
  const auto trace = m_dir / "wire.txt";
  const auto run = RunProgram(CliBinary(), {"-v", "flash", "--quiet", "--trace", trace.string(),
                                            "--port", sim->PortPath(), image});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, clitest::CheckedText(3) + "\n");

  // Every line but the last, which says the state of the kit, is one of the link's.
  const std::vector<std::string> err = Lines(run.err);
  const std::vector<VerboseLine> lines = VerboseLines(run.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "tovraktool-cli: written and checked: all 3 pages match the image");
  EXPECT_EQ(lines.size() + 1, err.size()) << run.err;
  ExpectInOrder(lines, {"# opened " + sim->PortPath() + " at 115200 8N1, no modem lines, no latency timer shown, break sent, queues purged",
                        "> AT", "< AT\\r\\r\\n\\r\\nOK\\r\\n", "> AT+FLASH=t",
                        "> frame C7 00 00 00 erase all", "# input purged",
                        "> frame 03 00 00 00 read, sector 0 page 0", "< 256 bytes, all FF",
                        "> frame 02 00 00 00 program, sector 0 page 0",
                        "> page block, sector 0 page 0 (260 bytes)", "< pass",
                        "> frame 02 00 01 00 program, sector 0 page 1",
                        "> page block, sector 0 page 1 (260 bytes)", "< pass",
                        "> frame 02 00 02 00 program, sector 0 page 2",
                        "> page block, sector 0 page 2 (260 bytes)", "< pass",
                        "> frame 03 00 02 00 read, sector 0 page 2",
                        "> frame 99 00 03 00 leave, sector 0 page 3", "> AT", "< AT\\r\\r\\n\\r\\nOK\\r\\n"});
  const auto erase = std::find_if(lines.begin(), lines.end(),
                                  [](const VerboseLine& l) { return l.text.ends_with("erase all"); });
  const auto first_page = std::find_if(lines.begin(), lines.end(), [](const VerboseLine& l) {
    return l.text.starts_with("page block");
  });
  ASSERT_TRUE(erase != lines.end() && first_page != lines.end());
  EXPECT_GE(first_page->seconds - erase->seconds, tovrak::ERASE_WAIT_SECONDS - 0.5);

  // Line for line the trace file: W is '>', R '<', a note '#', at the same time.
  std::vector<std::pair<char, double>> traced;
  for (const std::string& line : tovrak_test::ReadLines(trace)) {
    if (line.starts_with("#")) continue;  // the header
    std::istringstream fields(line);
    double ms = 0;
    std::string kind;
    fields >> ms >> kind;
    traced.emplace_back(kind == "W" ? '>' : kind == "R" ? '<' : kind == "#" ? '#' : '?', ms / 1000);
  }
  ASSERT_EQ(traced.size(), lines.size());
  double last = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, traced[i].first) << i << ": " << lines[i].text;
    EXPECT_NEAR(lines[i].seconds, traced[i].second, 0.05) << i << ": " << lines[i].text;
    EXPECT_GE(lines[i].seconds, last);
    last = lines[i].seconds;
  }
}

// -v is taken before the command, after it and, for the bench procedures, after the
// group, on every command that talks to a bridge; stdout is the same as without it
// (the JSON events stay on stdout, the lines go to stderr only), but for the echo that
// `ports --probe` has always shown with --verbose.
struct PlaceCase {
  const char* what;
  std::vector<std::string> args;  // "{port}", "{image}" are replaced
  std::size_t verbose_at;         // where -v goes in args
  const char* flag;
  int exit;
  std::string echo = "";  // what -v adds at the end of stdout's line
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.what; }

class VerbosePlaces : public ::testing::TestWithParam<PlaceCase>, protected tovrak_test::ImageFolder {};

TEST_P(VerbosePlaces, LinesOnStderrStdoutUnchanged) {
  const PlaceCase& c = GetParam();
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const std::string image = WriteImage(clitest::DataImage(2));
  std::vector<std::string> args;
  for (const std::string& arg : c.args)
    args.push_back(arg == "{port}" ? sim->PortPath() : arg == "{image}" ? image : arg);
  const auto plain = RunProgram(CliBinary(), args);
  args.insert(args.begin() + std::ptrdiff_t(c.verbose_at), c.flag);
  const auto verbose = RunProgram(CliBinary(), args);
  EXPECT_EQ(plain.exit_status, c.exit) << plain.err;
  EXPECT_EQ(verbose.exit_status, c.exit) << verbose.err;

  const std::vector<VerboseLine> lines = VerboseLines(verbose.err);
  EXPECT_TRUE(VerboseLines(plain.err).empty()) << plain.err;
  ExpectInOrder(lines, {"# opened " + sim->PortPath() + " at 115200 8N1, no modem lines, no latency timer shown, break sent, queues purged",
                        "> AT", "< AT\\r\\r\\n\\r\\nOK\\r\\n"});
  if (std::find(args.begin(), args.end(), "--json") == args.end()) {
    ASSERT_TRUE(plain.out.ends_with("\n")) << plain.out;
    EXPECT_EQ(verbose.out, plain.out.substr(0, plain.out.size() - 1) + c.echo + "\n");
  } else {
    const auto events = clitest::JsonLines(verbose.out);
    EXPECT_EQ(events.size(), clitest::JsonLines(plain.out).size());
    EXPECT_TRUE(clitest::EventsOf(events, "wire").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerbosePlaces,
    ::testing::Values(
        PlaceCase{"before_verify", {"verify", "--port", "{port}", "{image}"}, 0, "-v", 6},
        PlaceCase{"after_verify", {"verify", "--port", "{port}", "{image}"}, 1, "--verbose", 6},
        PlaceCase{"last", {"verify", "--port", "{port}", "{image}"}, 4, "-v", 6},
        PlaceCase{"json", {"verify", "--json", "--port", "{port}", "{image}"}, 1, "-v", 6},
        PlaceCase{"reset", {"reset", "--port", "{port}"}, 1, "-v", 0},
        PlaceCase{"before_bench", {"bench", "dump-pages", "--port", "{port}"}, 0, "-v", 0},
        PlaceCase{"after_bench_group", {"bench", "dump-pages", "--port", "{port}"}, 1, "-v", 0},
        PlaceCase{"after_bench", {"bench", "dump-pages", "--port", "{port}"}, 2, "--verbose", 0},
        PlaceCase{"ports_probe", {"ports", "--probe", "{port}"}, 0, "-v", 0, " AT.....OK.."}),
    [](const auto& info) { return std::string(info.param.what); });

// stderr a pipe that nothing reads while the run goes on (a script that reads it once the
// run is over): the -v lines of a whole flash written and read back fill it and what
// finds no room is dropped, but once the bridge was closed the program waits for its
// reader, and the count of the dropped lines and then the state line come last, whole.
TEST_F(VerboseTest, TheStateLineReachesAReaderThatComesAfterTheRun) {
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim);
  const std::string image = WriteImage(clitest::DataImage(tovrak::FLASH_PAGES));
  const std::string binary = CliBinary().string();
  const std::string port = sim->PortPath();
  int err_pipe[2];
  ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 ||
        dup2(err_pipe[1], STDERR_FILENO) < 0)
      _exit(126);
    execl(binary.c_str(), binary.c_str(), "flash", "-v", "--port", port.c_str(), image.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err_pipe[1]);
  // The run is over once the bridge has taken the last "AT" after the closing frame.
  const bool closed = tovrak_test::WaitUntil(
      [&] {
        const std::vector<std::string> transcript = sim->Transcript();
        return transcript.size() >= 2 && transcript.back() == "AT AT" &&
               transcript[transcript.size() - 2].starts_with("FRAME 99 ");
      },
      std::chrono::seconds(90));
  std::string err;
  char buffer[65536];
  for (ssize_t got; (got = read(err_pipe[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    err.append(buffer, std::size_t(got));
  }
  close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::vector<std::string> lines = Lines(err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "tovraktool-cli: written and checked: all 2048 pages match the image");
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                               std::regex(R"(tovraktool-cli: \d+ lines of output were dropped, as )"
                                          R"(nothing read them in time)")))
      << lines[lines.size() - 2];
}

// With several ports each run's lines come on stderr, every one after its port; no
// line stands without one. The probes of auto-all come before the runs.
TEST_F(VerboseTest, SeveralPortsPutThePortBeforeEveryLine) {
  auto sims = clitest::StartSims(m_dir.Path(), 2);
  ASSERT_EQ(sims.size(), 2u);
  const auto image = WriteImage(clitest::DataImage(2));
  const std::vector<std::string> ports = {sims[0].PortPath(), sims[1].PortPath()};
  const auto run = RunProgram(CliBinary(), {"verify", "-v", "--port", ports[0], "--port",
                                            ports[1], image});
  EXPECT_EQ(run.exit_status, 8) << run.err;
  const std::vector<VerboseLine> lines = VerboseLines(run.err);
  for (const std::string& port : ports) {
    std::vector<VerboseLine> own;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(own),
                 [&](const VerboseLine& line) { return line.port == port; });
    SCOPED_TRACE(port);
    ExpectInOrder(own, {"# opened " + port + " at 115200 8N1, no modem lines, no latency timer shown, break sent, queues purged",
                        "> AT+FLASH=t", "> frame 03 00 01 00 read, sector 0 page 1",
                        "> frame 99 00 02 00 leave, sector 0 page 2"});
  }
  for (const VerboseLine& line : lines)
    EXPECT_TRUE(line.port == ports[0] || line.port == ports[1]) << line.text;
  EXPECT_TRUE(VerboseLines(run.out).empty()) << run.out;

  // auto-all probes every adapter before the runs: those lines after "auto-all: ".
  ::setenv("TOVRAK_TEST_USB_ADAPTERS", (ports[0] + ":" + ports[1]).c_str(), 1);
  const auto all = RunProgram(TOVRAK_CLI_LISTED_ADAPTERS_BINARY, {"verify", "--port", "auto-all", "-v", image});
  ::unsetenv("TOVRAK_TEST_USB_ADAPTERS");
  EXPECT_EQ(all.exit_status, 8) << all.err;
  const std::vector<VerboseLine> all_lines = VerboseLines(all.err);
  std::vector<VerboseLine> probes;
  std::copy_if(all_lines.begin(), all_lines.end(), std::back_inserter(probes),
               [](const VerboseLine& line) { return line.port == "auto-all"; });
  ExpectInOrder(probes, {"# opened " + ports[0] + " at 115200 8N1, no modem lines, no latency timer shown, break sent, queues purged", "> AT",
                         "# opened " + ports[1] + " at 115200 8N1, no modem lines, no latency timer shown, break sent, queues purged", "> AT"});
  for (const std::string& port : ports) {
    EXPECT_TRUE(std::any_of(all_lines.begin(), all_lines.end(), [&](const VerboseLine& line) {
      return line.port == port && line.text == "AT+FLASH=t";
    })) << port;
  }
}

// The trace file's first lines say what ran, when, on which port and on which system,
// each a '#' line before the first exchange; an argument with a blank is quoted, and what
// would end the line or hide is escaped. With several ports each run's file names its
// own port.
TEST_F(VerboseTest, TraceFileBeginsWithWhatRan) {
  auto sims = clitest::StartSims(m_dir.Path(), 2);
  ASSERT_EQ(sims.size(), 2u);
  std::filesystem::create_directories(m_dir / "my images");
  const auto image = m_dir / "my images" / "kit \"1\"\t\n\x01.rpd";
  tovrak_test::WriteFileBytes(image, clitest::DataImage(2));
  const auto trace = m_dir / "wire.txt";
  const std::string port = sims[0].PortPath();
  const auto run = RunProgram(CliBinary(), {"verify", "--trace", trace.string(), "--port", port,
                                            image.string()});
  EXPECT_EQ(run.exit_status, 6) << run.err;
  const std::vector<std::string> lines = tovrak_test::ReadLines(trace);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0].rfind("# tovraktool wire trace: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], std::string("# program: tovraktool-cli ") + tovrak::TOVRAK_VERSION);
  EXPECT_EQ(lines[2], "# command line: " + CliBinary().string() + " verify --trace " +
                          trace.string() + " --port " + port + " \"" + (m_dir / "my images").string() +
                          "/kit \\\"1\\\"\\t\\n\\x01.rpd\"");
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(# date: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << lines[3];
  EXPECT_EQ(lines[4], "# port: " + port);
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(# system: Linux \S.*)"))) << lines[5];
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"( *\d+\.\d{3} # opened .*)"))) << lines[6];

  const auto several = RunProgram(CliBinary(), {"verify", "--trace", trace.string(), "--port", port,
                                                "--port", sims[1].PortPath(), image.string()});
  EXPECT_EQ(several.exit_status, 8) << several.err;
  for (std::size_t i = 0; i < sims.size(); ++i) {
    const auto header = tovrak_test::ReadLines(trace.string() + "." + std::to_string(i + 1));
    ASSERT_GE(header.size(), 5u);
    EXPECT_EQ(header[4], "# port: " + sims[i].PortPath());
  }

  // An empty argument stays in the line.
  const auto probe = RunProgram(CliBinary(), {"ports", "--probe", "--trace", trace.string(), ""});
  EXPECT_EQ(probe.exit_status, 3) << probe.err;
  const auto probed = tovrak_test::ReadLines(trace);
  ASSERT_GE(probed.size(), 3u);
  EXPECT_EQ(probed[2], "# command line: " + CliBinary().string() + " ports --probe --trace " +
                           trace.string() + " \"\"");
}

}  // namespace
