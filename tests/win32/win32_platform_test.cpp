// The Win32 platform layer under Wine: port names, the help's program name, UTF-8 and UTF-16,
// files under any name and of any length, the wire trace's errors, the clock, the console,
// and the serial line against the simulated bridge behind a Wine COM port.
//
// The serial tests need TOVRAK_TEST_COM, the COM name that with-sim-com.sh linked
// to a running tovrak-bridge-sim; without it they skip. The console tests need a
// console as stdout (CTest runs them on a pseudo-terminal); without one they skip.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/frames.h"
#include "engine/constants.h"
#include "engine/platform.h"
#include "engine/platform/help_words.h"
#include "engine/job_state.h"
#include "engine/platform/win32/wide_text.h"
#include "engine/serial_link.h"
#include "engine/trace.h"
#include "settings/tovraktoolSettings.h"

namespace fs = std::filesystem;
using namespace tovrak;
using platform::win32::FilePath;
using platform::win32::Utf16;
using platform::win32::Utf8;

namespace {

// ---- Port names ------------------------------------------------------------------------

struct NameCase {
  const char* typed;
  const char* device;
};

class PortNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(PortNameTest, GoesIntoTheDeviceNamespace) {
  EXPECT_EQ(platform::DevicePathForPortName(GetParam().typed), GetParam().device);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PortNameTest,
    testing::Values(NameCase{"COM1", "\\\\.\\COM1"}, NameCase{"COM10", "\\\\.\\COM10"},
                    NameCase{"COM19", "\\\\.\\COM19"}, NameCase{"com3", "\\\\.\\com3"},
                    NameCase{"\\\\.\\COM7", "\\\\.\\COM7"}, NameCase{"COM?", "\\\\.\\COM?"},
                    NameCase{"", "\\\\.\\"}, NameCase{"COM7:", "\\\\.\\COM7"},
                    NameCase{"com12:", "\\\\.\\com12"}, NameCase{"COMx:", "\\\\.\\COMx:"}),
    [](const testing::TestParamInfo<NameCase>& info) { return "Case" + std::to_string(info.index); });

TEST(Win32Port, AMissingPortIsNoSuchDevice) {
  int error = 0;
  EXPECT_EQ(OpenBridgePort("COM199", &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::ClassifyOpenError(error), platform::OpenFailure::Missing) << error;
}

// An open runs on a helper thread that the caller waits for, with the open's own
// failure as it comes; a give-up ends with the code a run reads as a stop.
TEST(Win32Port, AnOpenOnItsHelperThreadEndsWithItsOwnFailure) {
  int error = 0;
  EXPECT_EQ(platform::OpenExclusive("\\\\.\\COM199", &error, [] { return false; }), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::ClassifyOpenError(error), platform::OpenFailure::Missing) << error;
  EXPECT_EQ(platform::OPEN_ABANDONED, int(ERROR_CANCELLED));
}

// The reason names the port as it was given, never in the device namespace, with the
// system's text and its number.
TEST(Win32Port, TheReasonNamesThePortAsGivenWithTheSystemsTextAndNumber) {
  for (const char* given : {"COM199", "COM199:"}) {
    const std::string reason = PortOpenFailureReason(given);
    EXPECT_EQ(reason.rfind("cannot open COM199: ", 0), 0u) << reason;
    EXPECT_EQ(reason.find("\\\\.\\"), std::string::npos) << reason;
  }
}

// FormatMessageW's own text, whole with its full stop, and the number after it; no line
// end inside a front end's line.
TEST(Win32Errors, TheSystemsTextIsFollowedByItsNumber) {
  for (const DWORD code : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_CANCELLED)}) {
    wchar_t text[512] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
    ASSERT_GT(length, 0u) << code;
    std::wstring wanted(text, length);
    while (!wanted.empty() && (wanted.back() == L'\n' || wanted.back() == L'\r' || wanted.back() == L' '))
      wanted.pop_back();
    EXPECT_EQ(platform::ErrorText(int(code)), Utf8(wanted) + " (" + std::to_string(code) + ")");
  }
  // A code the system has no text for keeps its number.
  EXPECT_EQ(platform::ErrorText(0x2000FFFF), "error 536936447");
}

// ---- The help's words ------------------------------------------------------------------

// The system gives the program's whole path as its first argument; the usage line names
// it as a user types it in cmd.
TEST(Win32Help, TheUsageLineNamesTheProgramWithoutItsFolderAndExe) {
  const struct {
    const char* first_argument;
    const char* shown;
  } cases[] = {
      {"C:\\Program Files\\tovraktool\\tovraktool-cli.exe", "tovraktool-cli"},
      {"Z:\\work\\build\\TOVRAKTOOL-CLI.EXE", "TOVRAKTOOL-CLI"},
      {"./bin/tovraktool-cli.exe", "tovraktool-cli"},
      {"C:tovraktool-cli.exe", "tovraktool-cli"},
      {"tovraktool-cli", "tovraktool-cli"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::UsageProgramName(c.first_argument), c.shown) << c.first_argument;
}

// ---- UTF-8 and UTF-16 ------------------------------------------------------------------

TEST(Win32Text, NamesOfAnyScriptGoBothWays) {
  const std::string utf8 = "Bild-\xC3\xA4-\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88-\xF0\x9F\x94\xA7.rpd";
  const std::wstring utf16 = L"Bild-\u00E4-\u30C6\u30B9\u30C8-\U0001F527.rpd";
  EXPECT_EQ(Utf16(utf8), utf16);
  EXPECT_EQ(Utf8(utf16), utf8);
  EXPECT_EQ(Utf16(""), L"");
  EXPECT_EQ(Utf8(L""), "");
}

TEST(Win32Text, WhatIsNoTextKeepsItsPlace) {
  // A byte outside a UTF-8 sequence (a Latin-1 byte, a sequence cut short, an overlong
  // form) stands for the code point of its value, as on the command line; an unpaired
  // surrogate becomes U+FFFD. Nothing after it is lost.
  EXPECT_EQ(Utf16("a\xE4" "b"), L"a\u00E4" "b");
  EXPECT_EQ(Utf16("a\xE3\x83"), L"a\u00E3\u0083");
  EXPECT_EQ(Utf16("\xC0\xAF" "x"), L"\u00C0\u00AF" "x");
  EXPECT_EQ(Utf16("\xED\xA0\x80"), L"\u00ED\u00A0\u0080");  // a surrogate in UTF-8
  EXPECT_EQ(Utf8(std::wstring(L"a") + wchar_t(0xD800) + L"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf8(std::wstring(L"a") + wchar_t(0xDC00)), "a\xEF\xBF\xBD");
}

// ---- Paths for the wide calls -----------------------------------------------------------

std::wstring Repeated(const wchar_t* part, std::size_t times) {
  std::wstring text;
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

std::wstring CurrentFolderWide() {
  std::wstring folder(GetCurrentDirectoryW(0, nullptr), L'\0');
  folder.resize(GetCurrentDirectoryW(DWORD(folder.size()), folder.data()));
  return folder;
}

TEST(Win32Paths, ALongPathTakesTheExtendedFormAndAShortOneStaysAsGiven) {
  const std::wstring deep = Repeated(L"\\abcdefghij", 30);  // 330 characters
  const std::wstring drive = L"C:" + deep + L"\\image.rpd";
  EXPECT_EQ(FilePath(Utf8(drive)), L"\\\\?\\" + drive);
  std::wstring slashed = drive;
  std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
  EXPECT_EQ(FilePath(Utf8(slashed)), L"\\\\?\\" + drive) << "'/' is not a separator in the \\\\?\\ form";
  EXPECT_EQ(FilePath(Utf8(L"C:" + deep + L"\\x\\..\\image.rpd")), L"\\\\?\\" + drive);
  EXPECT_EQ(FilePath(Utf8(L"\\\\server\\share" + deep + L"\\image.rpd")),
            L"\\\\?\\UNC\\server\\share" + deep + L"\\image.rpd");
  const std::wstring relative = deep.substr(1) + L"\\image.rpd";
  std::wstring in_current = CurrentFolderWide();
  if (in_current.back() != L'\\') in_current += L'\\';
  EXPECT_EQ(FilePath(Utf8(relative)), L"\\\\?\\" + in_current + relative);

  for (const std::wstring& as_given :
       {std::wstring(L"C:\\images\\kit.rpd"), std::wstring(L"kit-\u00E4.rpd"), std::wstring(L"NUL"),
        std::wstring(L"\\\\?\\") + drive.substr(0, 200) + deep, std::wstring(L"\\\\.\\COM12"),
        std::wstring(L"C:") + deep.substr(0, platform::win32::LONG_PATH_FROM - 3)})
    EXPECT_EQ(FilePath(Utf8(as_given)), as_given);
}

// ---- Files -----------------------------------------------------------------------------

class Win32Files : public testing::Test {
 protected:
  void SetUp() override {
    // A name of its own on every run: a folder an earlier run could not remove (a path
    // beyond MAX_PATH) must not meet this one.
    m_dir = fs::temp_directory_path() /
            ("tovrak-win32-" + std::to_string(std::random_device{}()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    ASSERT_TRUE(fs::create_directories(m_dir));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  static void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
    return names;
  }
  fs::path m_dir;
};

TEST_F(Win32Files, ARegularFileOpensAndReadsEveryByte) {
  std::string bytes(300, '\0');
  std::iota(bytes.begin(), bytes.end(), char(0));
  bytes[10] = '\x1a';  // Ctrl-Z ends a text-mode read early; an image is binary
  bytes[11] = '\r';
  bytes[12] = '\n';
  Write(m_dir / "image.rpd", bytes);
  std::FILE* file = platform::OpenRegularFileForReading((m_dir / "image.rpd").string());
  ASSERT_NE(file, nullptr);
  std::string got(400, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), file));
  std::fclose(file);
  EXPECT_EQ(got, bytes);
}

// A name that stands for a device is no file in any folder, and is never opened as one;
// a name's end is what the system stores.
TEST_F(Win32Files, ADevicesNameIsNoFileInAnyFolder) {
  for (const std::string name : {"NUL", "con.txt", "COM1.rpd", "LPT9"}) {
    const std::string path = platform::Utf8Of(m_dir / name);
    EXPECT_EQ(platform::KindOfPath(path), platform::PathKind::Other) << name;
    EXPECT_EQ(platform::OpenRegularFileForWriting(path), nullptr) << name;
    EXPECT_FALSE(platform::DeviceNameOf(path).empty()) << name;
  }
  EXPECT_EQ(platform::DeviceNameOf("C:\\backups\\com1.rpd"), "COM1");
  EXPECT_EQ(platform::DeviceNameOf("COM10.rpd"), "");
  EXPECT_EQ(platform::StoredPath("C:\\backups\\backup.rpd. "), "C:\\backups\\backup.rpd");
}

TEST_F(Win32Files, AnythingButARegularFileIsRefused) {
  const std::string missing = (m_dir / "missing.rpd").string();
  for (const std::string& path : {missing, m_dir.string(), std::string("NUL"), std::string("CON"),
                                  std::string("\\\\.\\pipe\\tovrak-none"), std::string()}) {
    std::FILE* file = platform::OpenRegularFileForReading(path);
    EXPECT_EQ(file, nullptr) << path;
    if (file) std::fclose(file);
  }
}

TEST_F(Win32Files, TheFileBesideAppearsOnlyWhenCommitted) {
  const fs::path out = m_dir / "backup.rpd";
  {
    platform::FileBeside temp(out.string());
    ASSERT_TRUE(temp.IsOpen()) << temp.Error();
    const std::uint8_t half[] = {1, 2, 3};
    ASSERT_TRUE(temp.Write(half, sizeof half));
  }  // not committed: nothing stays behind
  EXPECT_TRUE(Entries().empty());

  platform::FileBeside temp(out.string());
  const std::uint8_t whole[] = {0, 0xFF, 0x1A, '\n'};
  ASSERT_TRUE(temp.Write(whole, sizeof whole));
  ASSERT_TRUE(temp.Commit(platform::ExistingFile::Keep)) << temp.Error();
  EXPECT_EQ(Read(out), std::string("\x00\xFF\x1A\n", 4));
  EXPECT_EQ(Entries(), std::vector<std::string>{"backup.rpd"});
}

TEST_F(Win32Files, AnExistingFileIsKeptOrReplacedAsAsked) {
  const fs::path out = m_dir / "backup.rpd";
  Write(out, "old");
  {
    platform::FileBeside temp(out.string());
    const std::uint8_t bytes[] = {'n', 'e', 'w'};
    ASSERT_TRUE(temp.Write(bytes, sizeof bytes));
    EXPECT_FALSE(temp.Commit(platform::ExistingFile::Keep));
    EXPECT_EQ(temp.Error(), ERROR_ALREADY_EXISTS);
  }
  EXPECT_EQ(Read(out), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"backup.rpd"});
  {
    platform::FileBeside temp(out.string());
    const std::uint8_t bytes[] = {'n', 'e', 'w'};
    ASSERT_TRUE(temp.Write(bytes, sizeof bytes));
    ASSERT_TRUE(temp.Commit(platform::ExistingFile::Replace)) << temp.Error();
  }
  EXPECT_EQ(Read(out), "new");
  EXPECT_EQ(Entries(), std::vector<std::string>{"backup.rpd"});
}

// A name outside every ANSI code page and a folder deeper than MAX_PATH: the image
// opens, the backup is written beside its place and committed, a written file opens.
TEST_F(Win32Files, AnyNameAndAnyLengthOpens) {
  const std::wstring part = Repeated(L"Ordner-\u00E4-\u30C6\u30B9\u30C8-", 10);  // 140 characters
  const fs::path folder = m_dir / part / part;
  ASSERT_TRUE(fs::create_directories(folder));
  const fs::path image = folder / L"Bild-\u00E4-\u30C6\u30B9\u30C8.rpd";
  ASSERT_GT(image.wstring().size(), 300u);
  Write(image, "image bytes");
  const std::string image_name = image.string();  // UTF-8, as the program keeps it
  EXPECT_EQ(platform::KindOfPath(image_name), platform::PathKind::RegularFile);
  EXPECT_EQ(platform::KindOfPath(folder.string()), platform::PathKind::Other);
  std::FILE* read = platform::OpenRegularFileForReading(image_name);
  ASSERT_NE(read, nullptr);
  char got[32] = {};
  EXPECT_EQ(std::fread(got, 1, sizeof got, read), 11u);
  std::fclose(read);

  const fs::path backup = folder / L"Sicherung-\u00E4.rpd";
  {
    platform::FileBeside temp(backup.string());
    ASSERT_TRUE(temp.IsOpen()) << temp.Error();
    const std::uint8_t bytes[] = {0xFF, 0x00};
    ASSERT_TRUE(temp.Write(bytes, sizeof bytes));
    ASSERT_TRUE(temp.Commit(platform::ExistingFile::Keep)) << temp.Error();
  }
  EXPECT_EQ(Read(backup), std::string("\xFF\x00", 2));

  const fs::path written = folder / L"neu-\u30C6.ini";
  std::FILE* out = platform::OpenRegularFileForWriting(written.string());
  ASSERT_NE(out, nullptr);
  std::fputs("COM3\r\n", out);
  std::fclose(out);
  EXPECT_EQ(Read(written), "COM3\r\n");
  EXPECT_EQ(platform::Utf8Of(platform::PathOf(image_name)), image_name);
  EXPECT_EQ(platform::PathOf(image_name), image);
}

TEST_F(Win32Files, NoFileBesideInAFolderThatIsNotThere) {
  platform::FileBeside temp((m_dir / "no-such-folder" / "backup.rpd").string());
  EXPECT_FALSE(temp.IsOpen());
  EXPECT_EQ(temp.Error(), ERROR_PATH_NOT_FOUND);
}

// ---- The wire trace's errors ----------------------------------------------------------

// A folder is refused before any open; the codes of a failed open are the system's, which
// ErrorText names: the C library's errno for the same
// failure (ENOENT 2) would read as "File not found" where the folder is missing.
TEST_F(Win32Files, ATraceThatCannotBeWrittenSaysTheSystemsReason) {
  WireTrace trace;
  int error = 0;
  WireTrace::Started why = WireTrace::Started::Yes;
  EXPECT_FALSE(trace.Start(m_dir.string(), &error, &why));
  EXPECT_EQ(why, WireTrace::Started::NoRegularFile);  // a folder is never opened
  EXPECT_FALSE(trace.Start((m_dir / "no-such-folder" / "trace.txt").string(), &error));
  EXPECT_EQ(error, int(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(platform::ErrorText(ERROR_PATH_NOT_FOUND).find('\n'), std::string::npos);

  const fs::path named = m_dir / L"Spur-\u00E4-\u30C6\u30B9\u30C8.txt";
  ASSERT_TRUE(trace.Start(named.string(), &error)) << error;
  EXPECT_EQ(error, 0);
  trace.Note("opened");
  EXPECT_NE(Read(named).find("# opened"), std::string::npos);
}

// ---- The settings file's places ---------------------------------------------------------

// In a current folder of its own and with %APPDATA% in a folder of its own: the two
// files of the current folder come first, then %APPDATA%\tovraktool\tovraktool.ini.
class Win32SettingsPlaces : public Win32Files {
 protected:
  void SetUp() override {
    Win32Files::SetUp();
    fs::create_directories(m_dir / "run");
    m_savedFolder = fs::current_path();
    fs::current_path(m_dir / "run");
    wchar_t saved[32768];
    const DWORD length = GetEnvironmentVariableW(L"APPDATA", saved, 32768);
    m_hadAppData = length > 0 && length < 32768;
    if (m_hadAppData) m_savedAppData.assign(saved, length);
    SetEnvironmentVariableW(L"APPDATA", (m_dir / "appdata").wstring().c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"APPDATA", m_hadAppData ? m_savedAppData.c_str() : nullptr);
    fs::current_path(m_savedFolder);
    Win32Files::TearDown();
  }
  static void WritePort(const std::string& text) {
    WritePortSettingText([&] { return text; });
  }
  static std::string ReadPort() {
    return ReadPortSetting();
  }
  fs::path m_savedFolder;
  std::wstring m_savedAppData;
  bool m_hadAppData = false;
};

TEST_F(Win32SettingsPlaces, WithNoFileInTheCurrentFolderAppDataIsReadAndWritten) {
  const fs::path user_file = m_dir / "appdata" / "tovraktool" / "tovraktool.ini";
  EXPECT_EQ(fs::path(UserSettingsPath()), user_file);
  EXPECT_EQ(fs::path(GetSettingsPath()), user_file);
  EXPECT_EQ(ReadPort(), PORT_NO_FILE);
  WritePort("COM7");  // the folder is made on the first write
  EXPECT_EQ(Read(user_file), std::string("COM7\r\n"));
  EXPECT_FALSE(fs::exists(m_dir / "run" / "tovraktool.ini"));
  EXPECT_EQ(ReadPort(), "COM7");
}

TEST_F(Win32SettingsPlaces, TheCurrentFolderComesFirstAndItsDebugFolderBeforeIt) {
  fs::create_directories(m_dir / "appdata" / "tovraktool");
  Write(m_dir / "appdata" / "tovraktool" / "tovraktool.ini", "COM3\r\n");
  Write(m_dir / "run" / "tovraktool.ini", "COM4\r\n");
  EXPECT_EQ(ReadPort(), "COM4");
  WritePort("COM11");
  EXPECT_EQ(Read(m_dir / "run" / "tovraktool.ini"), std::string("COM11\r\n"));

  fs::create_directories(m_dir / "run" / "Debug");
  Write(m_dir / "run" / "Debug" / "tovraktool.ini", "COM5\r\n");
  EXPECT_EQ(GetSettingsPath(), ".\\Debug\\tovraktool.ini");
  EXPECT_EQ(ReadPort(), "COM5");
  WritePort("COM6");
  EXPECT_EQ(Read(m_dir / "run" / "Debug" / "tovraktool.ini"), std::string("COM6\r\n"));
  EXPECT_EQ(Read(m_dir / "appdata" / "tovraktool" / "tovraktool.ini"), std::string("COM3\r\n"));
}

TEST(Win32UserFolders, WithoutAppDataTheKnownFolderIsTaken) {
  wchar_t saved[32768];
  const DWORD length = GetEnvironmentVariableW(L"APPDATA", saved, 32768);
  SetEnvironmentVariableW(L"APPDATA", L"relative\\folder");  // not a path: ignored
  const std::string folder = platform::UserConfigFolder("tovraktool");
  SetEnvironmentVariableW(L"APPDATA", length > 0 && length < 32768 ? saved : nullptr);
  ASSERT_GE(folder.size(), 3u) << folder;
  EXPECT_EQ(folder.substr(1, 2), ":\\") << folder;
  EXPECT_TRUE(folder.ends_with("\\tovraktool")) << folder;
  EXPECT_EQ(folder.find("relative"), std::string::npos) << folder;
}

// ---- The mark of a running program ------------------------------------------------------

// The installer asks the system for the mutex by its name: it exists while any mark
// lives, also while one of several has gone, and not after the last.
TEST(Win32RunningMark, TheNamedMutexExistsWhileAMarkLives) {
  auto exists = [] {
    const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, TOVRAK_RUNNING_MUTEX);
    if (mutex) CloseHandle(mutex);
    return mutex != nullptr;
  };
  // CTest keeps the command line's tests of this Wine session apart (RESOURCE_LOCK).
  ASSERT_FALSE(exists()) << "another program of tovraktool runs in this session";
  {
    const platform::RunningMark window;
    EXPECT_TRUE(exists());
    {
      const platform::RunningMark command_line;
      EXPECT_TRUE(exists());
    }
    EXPECT_TRUE(exists());
  }
  EXPECT_FALSE(exists());
}

// ---- Time ------------------------------------------------------------------------------

TEST(Win32Paths, APathBelowTheCurrentFolderIsWrittenWithBackslashesAfterADot) {
  EXPECT_EQ(platform::PathBelowCurrentFolder("Debug/tovraktool.ini"), ".\\Debug\\tovraktool.ini");
  EXPECT_EQ(platform::PathBelowCurrentFolder("a/b/c"), ".\\a\\b\\c");
}

TEST(Win32Time, TheMonotonicClockCountsASleepInMilliseconds) {
  const std::int64_t before = platform::MonotonicMs();
  platform::SleepMs(30);
  const std::int64_t slept = platform::MonotonicMs() - before;
  EXPECT_GE(slept, 29);  // whole milliseconds on both readings
  EXPECT_LT(slept, 30000);
}

// ---- Stop requests ---------------------------------------------------------------------

TEST(Win32Stop, AWakeUpEndsEveryWait) {
  platform::StopEvents stops;
  std::thread waker([&stops] { stops.Wake(); });
  EXPECT_EQ(stops.Wait(), platform::StopRequest::None);
  waker.join();
  EXPECT_EQ(stops.Wait(), platform::StopRequest::None);
}

TEST(Win32Stop, CtrlBreakIsAnInterruptForWait) {
  platform::StopEvents stops;
  // As the console delivers it: to every process on this console, through the
  // handler that StopEvents installed, on a thread of the system's. Wine 8 cannot
  // generate console events (ERROR_INVALID_ACCESS); a real console can.
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
    GTEST_SKIP() << "this console cannot deliver Ctrl-Break (error " << GetLastError() << ")";
  EXPECT_EQ(stops.Wait(), platform::StopRequest::Interrupt);
}

// ---- The console -------------------------------------------------------------------------

// On a console: what a write moves the cursor by, in cells.
class Win32Console : public testing::Test {
 protected:
  void SetUp() override {
    m_out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(m_out, &mode)) return;
    // on-a-terminal.sh promises a console: there its absence is a failure.
    if (std::getenv("TOVRAK_TEST_CONSOLE") != nullptr) FAIL() << "stdout is no console";
    GTEST_SKIP() << "stdout is no console";
  }
  COORD Cursor() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    EXPECT_TRUE(GetConsoleScreenBufferInfo(m_out, &info));
    return info.dwCursorPosition;
  }
  // Writes `text` at the start of a fresh line; the cells the cursor moved by.
  int Advance(const std::vector<std::string_view>& pieces) {
    platform::WriteAll(platform::OutputStream::Out, "\n");
    const COORD before = Cursor();
    for (std::string_view piece : pieces) platform::WriteAll(platform::OutputStream::Out, piece);
    const COORD after = Cursor();
    EXPECT_EQ(after.Y, before.Y) << "the text fits one line";
    return after.X - before.X;
  }
  HANDLE m_out = INVALID_HANDLE_VALUE;
};

TEST_F(Win32Console, TextGoesInAsCharactersNotAsBytes) {
  // 13 characters in 15 bytes of UTF-8: written as bytes in the console's code page,
  // each byte would take a cell. A character split between two writes is one cell.
  EXPECT_EQ(Advance({"fehlt-\xC3\xA4-\xCE\xA9.rpd"}), 13);
  EXPECT_EQ(Advance({"fehlt-\xC3", "\xA4-\xCE", "\xA9.rpd"}), 13);
}

TEST_F(Win32Console, TheLiveViewIsOfferedOnlyWhereItsSequencesAreCarriedOut) {
  platform::WriteAll(platform::OutputStream::Out, "\n");
  const COORD before = Cursor();
  const bool live = platform::IsTerminal(platform::OutputStream::Out);
  const COORD after = Cursor();
  EXPECT_EQ(after.X, before.X) << "the question leaves nothing on the console";
  EXPECT_EQ(after.Y, before.Y);
  // Where the answer is yes, a sequence moves nothing; where it is no (Wine's console
  // shows the sequences as text), the command line draws plain lines instead.
  const int moved = Advance({"\x1b[0m"});
  EXPECT_EQ(live, moved == 0) << "live " << live << ", the sequence took " << moved << " cells";
}

// ---- The serial line, against the simulated bridge ------------------------------------

class Win32Serial : public testing::Test {
 protected:
  void SetUp() override {
    const char* com = std::getenv("TOVRAK_TEST_COM");
    if (com == nullptr || *com == '\0') GTEST_SKIP() << "TOVRAK_TEST_COM names no simulated bridge";
    m_port = OpenBridgePort(com);
    ASSERT_NE(m_port, INVALID_HANDLE_VALUE) << com;
  }
  // Every test leaves the bridge in AT mode, as a run's closing sequence does.
  void TearDown() override {
    if (m_port == INVALID_HANDLE_VALUE) return;
    std::uint8_t frame[FRAME_SIZE];
    AtExchange(BridgeLink{m_port}, EncodeFrame(frame, OP_LEAVE, 0, 0, 0), FRAME_SIZE);
    AtExchange(BridgeLink{m_port}, AT_PING, sizeof AT_PING - 1);
    platform::ClosePort(m_port);
  }
  HANDLE m_port = INVALID_HANDLE_VALUE;
};

TEST_F(Win32Serial, EveryByteValuePassesBothWays) {
  ASSERT_EQ(AtExchange(BridgeLink{m_port}, AT_PING, sizeof AT_PING - 1), AT_PING_REPLY_OK);
  ASSERT_EQ(AtExchange(BridgeLink{m_port}, AT_FLASH_MODE, sizeof AT_FLASH_MODE - 1), "AT.FLASH=t.....OK..");

  std::uint8_t page[PAGE_BUFFER_SIZE] = {};
  std::iota(page, page + PAGE_BYTES, std::uint8_t(0));
  ASSERT_TRUE(ProgramPage(BridgeLink{m_port}, page, 2, 17));

  std::uint8_t frame[FRAME_SIZE];
  ASSERT_TRUE(PortWrite(BridgeLink{m_port}, EncodeFrame(frame, OP_READ_PAGE, 2, 17, 0), FRAME_SIZE));
  std::uint8_t back[PAGE_BYTES] = {};
  ASSERT_EQ(PortReadPatient(BridgeLink{m_port}, back, PAGE_BYTES), PAGE_BYTES);
  for (std::size_t i = 0; i < PAGE_BYTES; ++i) EXPECT_EQ(back[i], i) << "byte " << i;
}

TEST_F(Win32Serial, ASilentLineGivesEmptyRepliesAndNoBytes) {
  // In flash mode the bridge answers an unknown opcode with nothing.
  ASSERT_EQ(AtExchange(BridgeLink{m_port}, AT_FLASH_MODE, sizeof AT_FLASH_MODE - 1), "AT.FLASH=t.....OK..");
  std::uint8_t frame[FRAME_SIZE];
  EXPECT_EQ(AtExchange(BridgeLink{m_port}, EncodeFrame(frame, 0x42, 0, 0, 0), FRAME_SIZE), "");
  std::uint8_t buffer[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(PortReadOnce(BridgeLink{m_port}, buffer, 4), 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(PortReadPatient(BridgeLink{m_port}, buffer, 4), 0u);
}

}  // namespace

namespace {

// The other program of the operator's (a terminal at 9600 baud with two stop bits and
// hardware handshake) finds the port as it left it once a run has closed it.
TEST(Win32SerialSettings, TheLineSettingsFoundAtOpenArePutBackAtClose) {
  const char* com = std::getenv("TOVRAK_TEST_COM");
  if (com == nullptr || *com == '\0') GTEST_SKIP() << "TOVRAK_TEST_COM names no simulated bridge";
  const std::wstring device = Utf16(platform::DevicePathForPortName(com));
  auto open_raw = [&device] {
    return CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  };
  auto state_of = [](HANDLE port) {
    DCB line{};
    line.DCBlength = sizeof line;
    EXPECT_TRUE(GetCommState(port, &line));
    return line;
  };
  HANDLE other = open_raw();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const DCB original = state_of(other);
  DCB theirs = original;
  theirs.BaudRate = CBR_9600;
  theirs.StopBits = TWOSTOPBITS;
  theirs.fOutxCtsFlow = TRUE;
  theirs.fRtsControl = RTS_CONTROL_HANDSHAKE;
  ASSERT_TRUE(SetCommState(other, &theirs));
  CloseHandle(other);
  // What the device keeps of them (a pseudo-terminal keeps 8 bits without parity).
  other = open_raw();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const DCB kept = state_of(other);
  CloseHandle(other);
  ASSERT_EQ(kept.BaudRate, DWORD(CBR_9600));
  ASSERT_EQ(kept.StopBits, TWOSTOPBITS);
  ASSERT_TRUE(kept.fOutxCtsFlow);

  {
    PortGuard port(OpenBridgePort(com));
    ASSERT_TRUE(port.IsOpen());
    const DCB ours = state_of(port.Get());
    EXPECT_EQ(ours.BaudRate, DWORD(CBR_115200));
    EXPECT_EQ(ours.ByteSize, 8);
    EXPECT_EQ(ours.Parity, NOPARITY);
    EXPECT_EQ(ours.StopBits, ONESTOPBIT);
    EXPECT_FALSE(ours.fOutxCtsFlow);
    // A second set-up finds ours; what goes back is still what the port had.
    ASSERT_TRUE(platform::ConfigureLine(port.Get()));
  }

  other = open_raw();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const DCB found = state_of(other);
  EXPECT_EQ(found.BaudRate, kept.BaudRate);
  EXPECT_EQ(found.ByteSize, kept.ByteSize);
  EXPECT_EQ(found.Parity, kept.Parity);
  EXPECT_EQ(found.StopBits, kept.StopBits);
  EXPECT_EQ(found.fOutxCtsFlow, kept.fOutxCtsFlow);
  // The modem lines are dropped at the close, not put back (a program's RTS left alone on
  // would hold a bridge board in reset); a COM port that Wine links to a pseudo-terminal
  // has no modem lines to show it.
  DCB back = original;
  (void)SetCommState(other, &back);
  CloseHandle(other);
}

}  // namespace
