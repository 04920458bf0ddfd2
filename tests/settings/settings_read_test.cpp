// How the settings file's bytes are read back as a port name, and the pace written into
// a file of another encoding: in a scratch current folder, with nothing of POSIX, so
// that the same tests run on Linux and, cross-built, under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>

#include "settings/tovraktoolSettings.h"
#include "tests/settings/case_name.h"

using namespace tovrak;
using settings_test::CaseName;

namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

// The longest name the reader takes whole.
constexpr std::size_t kNameMax = 4096;

// Runs each test in a fresh, empty current folder, which holds the settings file.
class SettingsText : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    do {
      m_dir = fs::temp_directory_path() / ("tovrak-settings-" + std::to_string(random()));
    } while (!fs::create_directory(m_dir));
    m_previous = fs::current_path();
    fs::current_path(m_dir);
  }
  void TearDown() override {
    fs::current_path(m_previous);
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  static void Write(const std::string& bytes) {
    std::ofstream(SETTINGS_PATH, std::ios::binary) << bytes;
  }
  static std::string Read() {
    std::ifstream in(SETTINGS_PATH, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string ReadBack() {
    return ReadPortSetting();
  }

  fs::path m_dir;
  fs::path m_previous;
};

// What Notepad's "Unicode" and PowerShell 5.1's `>` write: FF FE, then two bytes a unit.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : text) {
    bytes += char(unit & 0xFF);
    bytes += char(unit >> 8);
  }
  return bytes;
}

// What Notepad's "Unicode big endian" writes: FE FF, then two bytes a unit, high first.
std::string Utf16Be(const std::u16string& text) {
  std::string bytes = "\xFE\xFF";
  for (const char16_t unit : text) {
    bytes += char(unit >> 8);
    bytes += char(unit & 0xFF);
  }
  return bytes;
}

struct ReadCase {
  const char* what;
  std::string bytes;
  std::string port;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class ReadSetting : public SettingsText, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadSetting, FileBytesGiveThePortBoxText) {
  Write(GetParam().bytes);
  EXPECT_EQ(ReadBack(), GetParam().port) << GetParam().what;
}

const std::string kLongPath = "/dev/serial/by-id/" + std::string(kNameMax - 18, 'x');

INSTANTIATE_TEST_SUITE_P(
    AsWritten, ReadSetting,
    ::testing::Values(
        ReadCase{"upper case", "COM3\r\n", "COM3"},
        ReadCase{"lower case is upper-cased", "com3\r\n", "COM3"},
        ReadCase{"empty file", "", "COMn"},
        ReadCase{"three bytes", "COM", "COMn"},
        // A line end among the first four bytes never becomes part of the name.
        ReadCase{"three bytes before CR, longer file", "COM\r\nCOM4COM4COM4", "COMn"},
        ReadCase{"no CR LF needed", "COM7", "COM7"},
        ReadCase{"not COM", "ABCD\r\n", "COMx"},
        ReadCase{"empty port box as written", "\0\0\0\0\r\n"s, "COMx"},
        ReadCase{"COM alone as written", "COM\0\r\n"s, "COM"},
        ReadCase{"a short device path as written", "/d1\0\r\n"s, "/d1"},
        ReadCase{"a line end among the first four bytes", "COM\r3\n", "COMn"},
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
        ReadCase{"the longest name whole", kLongPath + "\r\n", kLongPath},
        // One byte more would come back cut short, a prefix of the name written.
        ReadCase{"a path longer than the longest name", kLongPath + "y\r\n", "COMx"},
        ReadCase{"a COM number longer than the longest name", "COM" + std::string(kNameMax, '1'),
                 "COMx"},
        ReadCase{"relative path is not a device path", "dev/ttyUSB0\r\n", "COMx"},
        ReadCase{"bare device name as written", "ttyUSB0\r\n", "ttyUSB0"},
        ReadCase{"bare device name of another kind", "rfcomm0\r\n", "rfcomm0"},
        ReadCase{"four-byte file of ttyUSB0", "ttyU\r\n", "COMx"},
        ReadCase{"lower-case word without a number", "abcd\r\n", "COMx"},
        ReadCase{"bare name with a space", "tty USB0\r\n", "COMx"},
        ReadCase{"empty first line", "\r\nCOM3\r\n", "COMx"},
        // The device namespace, as --port takes it, names the same COM port.
        ReadCase{"COM name in the device namespace", "\\\\.\\COM12\r\n", "COM12"},
        ReadCase{"device namespace in lower case and a comment", "\\\\.\\com3 ;bench\r\n", "COM3"},
        ReadCase{"device namespace and no COM name", "\\\\.\\COM12x\r\n", "COMx"}),
    CaseName<ReadCase>);

// Hand-written lines: the well-formed name at the start, up to a blank or ';'; the first
// four bytes only when no name stands there, and never the start of a longer number.
INSTANTIATE_TEST_SUITE_P(
    HandWritten, ReadSetting,
    ::testing::Values(
        ReadCase{"trailing space", "COM12 ", "COM12"},
        ReadCase{"comment after a blank", "COM12 ;lab bench\r\n", "COM12"},
        ReadCase{"four characters and a comment", "COM3 ;lab bench\r\n", "COM3"},
        ReadCase{"comment right after the name", "COM12;x\r\n", "COM12"},
        ReadCase{"lower case and a comment", "com12 ;bench 2\r\n", "COM12"},
        ReadCase{"COM name and a tab", "com12\t\r\n", "COM12"},
        ReadCase{"device path and a comment", "/dev/ttyUSB0 # x\r\n", "/dev/ttyUSB0"},
        ReadCase{"device path and a ;comment", "/dev/ttyUSB0;usb\r\n", "/dev/ttyUSB0"},
        ReadCase{"bare device name and a comment", "ttyUSB0 ;usb\r\n", "ttyUSB0"},
        ReadCase{"digits then letters", "COM12x\r\n", "COMx"},
        ReadCase{"digits then letters, no line end", "COM12x", "COMx"},
        ReadCase{"one digit then letters", "COM3xyz\r\n", "COM3"},
        ReadCase{"COM without digits and more", "COMa\r\n", "COMA"},
        ReadCase{"a blank before the name", " COM12\r\n", "COMx"}),
    CaseName<ReadCase>);

// Notepad's and PowerShell's files: a byte order mark, UTF-8 or UTF-16 in either order.
INSTANTIATE_TEST_SUITE_P(
    Encodings, ReadSetting,
    ::testing::Values(
        ReadCase{"UTF-8 byte order mark", "\xEF\xBB\xBF" "COM12\r\n", "COM12"},
        ReadCase{"UTF-8 byte order mark and three bytes", "\xEF\xBB\xBF" "COM", "COMn"},
        ReadCase{"UTF-16LE", Utf16Le(u"COM12\r\n"), "COM12"},
        ReadCase{"UTF-16LE without a final line end", Utf16Le(u"COM12"), "COM12"},
        ReadCase{"UTF-16LE and a non-ASCII comment", Utf16Le(u"COM12 ;Pr\u00FCfstand \u2116 2\r\n"),
                 "COM12"},
        ReadCase{"UTF-16LE and a second line", Utf16Le(u"COM12\r\nstrict-timing\r\n"), "COM12"},
        ReadCase{"UTF-16LE in the device namespace", Utf16Le(u"\\\\.\\COM12\r\n"), "COM12"},
        ReadCase{"UTF-16LE, digits then letters", Utf16Le(u"COM12x\r\n"), "COMx"},
        ReadCase{"UTF-16LE byte order mark alone", "\xFF\xFE", "COMn"},
        ReadCase{"UTF-16LE and an odd last byte", Utf16Le(u"COM12") + "\r", "COM12"},
        ReadCase{"UTF-16BE", Utf16Be(u"COM12 ;bench\r\n"), "COM12"},
        ReadCase{"UTF-16BE surrogate pair", Utf16Be(u"/dev/by-\U0001F527-0\r\n"),
                 "/dev/by-\xF0\x9F\x94\xA7-0"},
        ReadCase{"UTF-16LE device path in any script",
                 Utf16Le(u"/dev/serial/by-id/usb-M\u00FCller_\u30C6-port0\r\n"),
                 "/dev/serial/by-id/usb-M\xC3\xBCller_\xE3\x83\x86-port0"},
        ReadCase{"UTF-16LE surrogate pair", Utf16Le(u"/dev/by-\U0001F527-0\r\n"),
                 "/dev/by-\xF0\x9F\x94\xA7-0"},
        ReadCase{"UTF-16LE lone surrogates",
                 Utf16Le(u"/dev/a"s + char16_t(0xDC00) + u"b" + char16_t(0xD83D)),
                 "/dev/a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        ReadCase{"UTF-16LE longest name whole",
                 Utf16Le(std::u16string(kLongPath.begin(), kLongPath.end()) + u"\r\n"), kLongPath}),
    CaseName<ReadCase>);

TEST_F(SettingsText, NoFileGivesQuestionMark) { EXPECT_EQ(ReadBack(), "COM?"); }

// The pace in a file of another encoding: read there, and written into the file's first
// line as this program writes it, so that the port reads back as before.
TEST_F(SettingsText, PaceInAFileOfAnotherEncodingKeepsThePort) {
  const struct {
    const char* what;
    std::string before;
    bool strict_before;
  } cases[] = {
      {"UTF-16LE", Utf16Le(u"COM12\r\n"), false},
      {"UTF-16LE with the pace", Utf16Le(u"COM12\r\nstrict-timing\r\n"), true},
      {"UTF-16LE without a line end", Utf16Le(u"COM12"), false},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF" "COM12\r\nstrict-timing\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.before);
    EXPECT_EQ(ReadStrictTimingSetting(), c.strict_before);
    WriteStrictTimingSetting(!c.strict_before, "COM3");
    EXPECT_EQ(Read(), c.strict_before ? "COM12\r\n" : "COM12\r\nstrict-timing\r\n");
    EXPECT_EQ(ReadStrictTimingSetting(), !c.strict_before);
    EXPECT_EQ(ReadBack(), "COM12");
  }
  // Writing the port keeps the pace of a UTF-16 file, and writes the file as always.
  Write(Utf16Le(u"COM12\r\nstrict-timing\r\n"));
  WritePortSettingText([] { return std::string("COM4"); });
  EXPECT_EQ(Read(), "COM4\r\nstrict-timing\r\n");
}

}  // namespace
