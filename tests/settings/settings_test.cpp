// The settings file, byte for byte, in a scratch current directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "engine/job_state.h"
#include "tovraktoolSettings.h"

using namespace tovrak;

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh, empty current directory, since both settings paths are
// relative to it.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovrak-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    m_previous = fs::current_path();
    fs::current_path(m_dir);
    ResetJobState();
  }
  void TearDown() override {
    fs::current_path(m_previous);
    std::error_code ignored;
    fs::permissions(m_dir, fs::perms::owner_all, ignored);
    fs::remove_all(m_dir, ignored);
    ResetJobState();
  }

  static void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string ReadBack() {
    ReadPortSetting();
    return g_strPortName.Get();
  }

  fs::path m_dir;
  fs::path m_previous;
};

using namespace std::string_literals;

// Test names from the case text: letters and digits, the rest as '_'.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::to_string(info.index) + "_" + info.param.what;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

struct ReadCase {
  const char* what;
  std::string bytes;
  std::string port;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class ReadSetting : public SettingsFile, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadSetting, FileBytesGiveThePortBoxText) {
  Write(SETTINGS_PATH, GetParam().bytes);
  EXPECT_EQ(ReadBack(), GetParam().port) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSetting,
    ::testing::Values(
        ReadCase{"upper case", "COM3\r\n", "COM3"},
        ReadCase{"lower case is upper-cased", "com3\r\n", "COM3"},
        ReadCase{"empty file", "", "COMn"},
        ReadCase{"three bytes", "COM", "COMn"},
        ReadCase{"three bytes before CR, longer file", "COM\r\nCOM4COM4COM4", "COMn"},
        ReadCase{"no CR LF needed", "COM7", "COM7"},
        ReadCase{"not COM", "ABCD\r\n", "COMx"},
        ReadCase{"byte order mark", "\xEF\xBB\xBF" "COM3\r\n", "COMx"},
        ReadCase{"empty port box as written", "\0\0\0\0\r\n"s, "COMx"},
        ReadCase{"COM alone as written", "COM\0\r\n"s, "COM"},
        ReadCase{"five characters stay whole", "COM12\r\n", "COM12"},
        ReadCase{"old four-byte file of COM12", "COM1\r\n", "COM1"},
        ReadCase{"name ends at LF", "com19\nrest", "COM19"},
        ReadCase{"name ends at a zero byte", "COM5\0COM6\r\n"s, "COM5"},
        ReadCase{"longer than 64 bytes", "COM8\r\n" + std::string(100, 'x'), "COM8"},
        ReadCase{"device path keeps its case", "/dev/ttyUSB0\r\n", "/dev/ttyUSB0"},
        ReadCase{"long by-id path is not cut short",
                 "/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-"
                 "if00-port0\r\n",
                 "/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-"
                 "if00-port0"},
        ReadCase{"relative path is not a device path", "dev/ttyUSB0\r\n", "COMx"}),
    CaseName<ReadCase>);

TEST_F(SettingsFile, NoFileGivesQuestionMark) { EXPECT_EQ(ReadBack(), "COM?"); }

struct WriteCase {
  const char* what;
  std::string port_text;
  std::string bytes;
  std::string read_back;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

class WriteSetting : public SettingsFile, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteSetting, PortBoxTextGivesFileBytes) {
  const WriteCase& c = GetParam();
  WritePortSettingText([&] { return c.port_text; });
  EXPECT_EQ(g_strPortName.Get(), c.port_text);  // the running program keeps the text whole
  EXPECT_EQ(Read(SETTINGS_PATH), c.bytes);
  EXPECT_EQ(ReadBack(), c.read_back);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteSetting,
    ::testing::Values(
        WriteCase{"four characters", "COM3", "COM3\r\n", "COM3"},
        WriteCase{"case as typed", "com3", "com3\r\n", "COM3"},
        WriteCase{"COM12 whole", "COM12", "COM12\r\n", "COM12"},
        WriteCase{"empty box", "", "\0\0\0\0\r\n"s, "COMx"},
        WriteCase{"COM alone", "COM", "COM\0\r\n"s, "COM"},
        WriteCase{"sentinel text", "COM?", "COM?\r\n", "COM?"},
        WriteCase{"device path", "/tmp/Bridge-Link", "/tmp/Bridge-Link\r\n", "/tmp/Bridge-Link"}),
    CaseName<WriteCase>);

TEST_F(SettingsFile, DebugFolderIsUsedForReadAndWriteWhenItHoldsTheFile) {
  EXPECT_EQ(GetSettingsPath(), SETTINGS_PATH);
  fs::create_directory("Debug");
  EXPECT_EQ(GetSettingsPath(), SETTINGS_PATH);  // the folder alone is not enough
  Write(SETTINGS_PATH, "COM2\r\n");
  Write(SETTINGS_PATH_DEBUG, "COM9\r\n");
  EXPECT_EQ(GetSettingsPath(), SETTINGS_PATH_DEBUG);
  EXPECT_EQ(ReadBack(), "COM9");
  WritePortSettingText([] { return std::string("COM4"); });
  EXPECT_EQ(Read(SETTINGS_PATH_DEBUG), "COM4\r\n");
  EXPECT_EQ(Read(SETTINGS_PATH), "COM2\r\n");
}

TEST_F(SettingsFile, UnwritableFileChangesNothingAndDoesNotReadThePortBox) {
  g_strPortName.Set("COM5");
  fs::create_directory(SETTINGS_PATH);  // cannot be opened for writing, not even by root
  bool asked = false;
  WritePortSettingText([&] {
    asked = true;
    return std::string("COM6");
  });
  EXPECT_FALSE(asked);
  EXPECT_EQ(g_strPortName.Get(), "COM5");
}

}  // namespace
