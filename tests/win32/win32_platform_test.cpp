// The Win32 platform layer under Wine: port names, files, the clock, and the serial
// line against the simulated bridge behind a Wine COM port.
//
// The serial tests need TOVRAK_TEST_COM, the COM name that with-sim-com.sh linked
// to a running tovrak-bridge-sim; without it they skip.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine/frames.h"
#include "engine/constants.h"
#include "engine/platform.h"
#include "engine/job_state.h"
#include "engine/serial_link.h"
#include "settings/tovraktoolSettings.h"

namespace fs = std::filesystem;
using namespace tovrak;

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
                    NameCase{"", "\\\\.\\"}),
    [](const testing::TestParamInfo<NameCase>& info) { return "Case" + std::to_string(info.index); });

TEST(Win32Port, AMissingPortIsNoSuchDevice) {
  int error = 0;
  EXPECT_EQ(OpenBridgePort("COM199", &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::ClassifyOpenError(error), platform::OpenFailure::Missing) << error;
}

// ---- Files -----------------------------------------------------------------------------

class Win32Files : public testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("tovrak-win32-" + std::to_string(std::rand()) + "-" +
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

TEST_F(Win32Files, NoFileBesideInAFolderThatIsNotThere) {
  platform::FileBeside temp((m_dir / "no-such-folder" / "backup.rpd").string());
  EXPECT_FALSE(temp.IsOpen());
  EXPECT_EQ(temp.Error(), ERROR_PATH_NOT_FOUND);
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
    ReadPortSetting();
    return g_strPortName.Get();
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
    CloseHandle(m_port);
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
