// The settings file, byte for byte, in a scratch current directory: what is written,
// and where (how bytes are read back is in settings_read_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "settings/tovraktoolSettings.h"
#include "tests/settings/case_name.h"

using namespace tovrak;

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the life of the object (unset: nullopt).
class ScopedEnv {
 public:
  // The old value is saved before the new one is set, since the destructor has nothing else to
  // restore from.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name) {
    // The text is copied into a string because the pointer from getenv may stop being valid once
    // the variable is changed.
    if (const char* old = std::getenv(name)) m_old = old;
    Set(value);
  }
  ~ScopedEnv() { Set(m_old); }
  // A copy would restore the variable a second time, possibly after someone else had set it, so
  // copying is ruled out.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // An empty string and nullopt differ here: the first leaves the variable set but empty, the
  // second removes it. The 1 makes setenv replace an existing value.
  void Set(const std::optional<std::string>& value) const {
    if (value)
      ::setenv(m_name, value->c_str(), 1);
    else
      ::unsetenv(m_name);
  }
  // Only the pointer is kept, so the name must outlive the object. The callers here pass string
  // literals.
  const char* m_name;
  std::optional<std::string> m_old;
};

// Runs each test in a fresh, empty current directory, since both settings paths of the
// current directory are relative to it, with the user's settings folder inside it.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovrak-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    m_previous = fs::current_path();
    fs::current_path(m_dir);
    m_configHome.emplace("XDG_CONFIG_HOME", (m_dir / "config").string());
  }
  void TearDown() override {
    m_configHome.reset();
    fs::current_path(m_previous);
    std::error_code ignored;
    fs::permissions(m_dir, fs::perms::owner_all, ignored);
    fs::remove_all(m_dir, ignored);
  }

  static void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string ReadBack() {
    return ReadPortSetting();
  }

  fs::path UserFile() const { return m_dir / "config" / SETTINGS_FOLDER_NAME / SETTINGS_PATH; }

  fs::path m_dir;
  fs::path m_previous;
  // Held as an optional so that the variable is set in SetUp and restored in TearDown, not at the
  // construction and destruction of the fixture.
  std::optional<ScopedEnv> m_configHome;
};

using namespace std::string_literals;
using settings_test::CaseName;

// The text read back is listed apart from the text typed because the two can differ: "com3" comes
// back as "COM3", and an empty box as "COMx".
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
  Write(SETTINGS_PATH, "");
  // The running program keeps the text whole.
  EXPECT_EQ(WritePortSettingText([&] { return c.port_text; }), c.port_text);
  EXPECT_EQ(Read(SETTINGS_PATH), c.bytes);
  EXPECT_EQ(ReadBack(), c.read_back);
}

// Names shorter than four characters are filled up with zero bytes to four, then CR LF follows:
// "COM" gives COM, one zero and the line end, six bytes in all. Letters are stored as typed, and
// upper-casing happens on reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteSetting,
    ::testing::Values(
        WriteCase{"four characters", "COM3", "COM3\r\n", "COM3"},
        WriteCase{"case as typed", "com3", "com3\r\n", "COM3"},
        WriteCase{"COM12 whole", "COM12", "COM12\r\n", "COM12"},
        WriteCase{"empty box", "", "\0\0\0\0\r\n"s, "COMx"},
        WriteCase{"COM alone", "COM", "COM\0\r\n"s, "COM"},
        WriteCase{"sentinel text", "COM?", "COM?\r\n", "COM?"},
        WriteCase{"device path", "/tmp/Bridge-Link", "/tmp/Bridge-Link\r\n", "/tmp/Bridge-Link"},
        WriteCase{"bare device name", "ttyUSB0", "ttyUSB0\r\n", "ttyUSB0"},
        WriteCase{"com1 typed in lower case", "com1", "com1\r\n", "COM1"}),
    CaseName<WriteCase>);

// The pace stands on a second line: the first four bytes, and the first line, stay what
// they were, and writing the port keeps the pace.
TEST_F(SettingsFile, StrictTimingIsASecondLineThatLeavesThePortAsItWas) {
  const struct {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    bool strict;
    std::string after;
  } cases[] = {
      // In the user's settings folder, as every write without a file here.
      {"no file: the port the program holds", std::nullopt, true, "COM7\r\nstrict-timing\r\n"},
      {"a short name keeps its zeros", "COM\0\r\n"s, true, "COM\0\r\nstrict-timing\r\n"s},
      {"a long name", "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0\r\n", true,
       "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0\r\nstrict-timing\r\n"},
      {"a name without its line end", "COM3", true, "COM3\r\nstrict-timing\r\n"},
      {"off again", "COM12\r\nstrict-timing\r\n", false, "COM12\r\n"},
      {"on twice", "COM12\r\nstrict-timing\r\n", true, "COM12\r\nstrict-timing\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(SETTINGS_PATH);
    if (c.before) Write(SETTINGS_PATH, *c.before);
    WriteStrictTimingSetting(c.strict, "COM7");
    EXPECT_EQ(Read(c.before ? fs::path(SETTINGS_PATH) : UserFile()), c.after);
    EXPECT_EQ(ReadStrictTimingSetting(), c.strict);
    fs::remove(UserFile());
    if (c.before) {
      EXPECT_EQ(Read(SETTINGS_PATH).substr(0, 4), c.before->substr(0, 4));
    }
  }
  // Writing the port keeps the pace; another second line is no strict timing.
  Write(SETTINGS_PATH, "COM3\r\nstrict-timing\r\n");
  WritePortSettingText([] { return std::string("ttyUSB0"); });
  EXPECT_EQ(Read(SETTINGS_PATH), "ttyUSB0\r\nstrict-timing\r\n");
  EXPECT_EQ(ReadBack(), "ttyUSB0");
  Write(SETTINGS_PATH, "COM3\r\nstrict\r\n");
  EXPECT_FALSE(ReadStrictTimingSetting());
  fs::remove(SETTINGS_PATH);
  EXPECT_FALSE(ReadStrictTimingSetting());
}

// The order of the steps matters: the path is asked for with no file, then with an empty Debug
// folder, and only then with files in both places. The different names COM2 and COM9 show which
// file was read, and the last check shows that the file passed over was not written.
TEST_F(SettingsFile, DebugFolderIsUsedForReadAndWriteWhenItHoldsTheFile) {
  EXPECT_EQ(GetSettingsPath(), UserFile());
  fs::create_directory("Debug");
  EXPECT_EQ(GetSettingsPath(), UserFile());  // the folder alone is not enough
  Write(SETTINGS_PATH, "COM2\r\n");
  Write(SETTINGS_PATH_DEBUG, "COM9\r\n");
  EXPECT_EQ(GetSettingsPath(), SETTINGS_PATH_DEBUG);
  EXPECT_EQ(ReadBack(), "COM9");
  WritePortSettingText([] { return std::string("COM4"); });
  EXPECT_EQ(Read(SETTINGS_PATH_DEBUG), "COM4\r\n");
  EXPECT_EQ(Read(SETTINGS_PATH), "COM2\r\n");
}

TEST_F(SettingsFile, UnwritableFileChangesNothingAndDoesNotReadThePortBox) {
  // Neither can be opened for writing, not even by root: a folder where the file would
  // be, and a user's settings folder below a regular file.
  fs::create_directory(SETTINGS_PATH);
  Write("not-a-folder", "x");
  const ScopedEnv config_home("XDG_CONFIG_HOME", (m_dir / "not-a-folder").string());
  bool asked = false;
  const std::optional<std::string> written = WritePortSettingText([&] {
    asked = true;
    return std::string("COM6");
  });
  EXPECT_FALSE(asked);
  EXPECT_EQ(written, std::nullopt);
}

// ---- Where the file is --------------------------------------------------------------------

enum class Thing { None, File, Fifo, Folder };

// The three places are listed in the order in which they are searched. The last field is a key
// into the maps of the test, so it must be spelled exactly as one of their keys.
struct LocationCase {
  const char* what;
  Thing debug;     // at Debug/tovraktool.ini
  Thing here;      // at tovraktool.ini
  Thing user;      // in the user's settings folder
  const char* used;  // "debug", "here" or "user"
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.what; }

class SettingsLocation : public SettingsFile, public ::testing::WithParamInterface<LocationCase> {
 protected:
  static void Make(const fs::path& path, Thing thing, const std::string& bytes) {
    // Returning before the parent folders are made keeps an absent place fully absent. The check
    // of the folder's mode relies on this, as the write must create that folder itself.
    if (thing == Thing::None) return;
    fs::create_directories(path.parent_path());
    if (thing == Thing::File) {
      Write(path, bytes);
    } else if (thing == Thing::Fifo) {
      // A failed ASSERT leaves only this helper, not the test that called it, and it is allowed
      // here because the function returns void.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_directory(path);
    }
  }
};

// Only a regular file counts: a FIFO or a folder in its place is passed over without
// being opened for long (a FIFO is never waited on) and is left as it was.
TEST_P(SettingsLocation, ReadAndWriteUseTheFirstRegularFile) {
  const LocationCase& c = GetParam();
  // The paths are absolute, while the two in the current directory come back relative from
  // GetSettingsPath, so the comparison below converts that result first.
  const std::map<std::string, fs::path> paths = {
      {"debug", m_dir / SETTINGS_PATH_DEBUG}, {"here", m_dir / SETTINGS_PATH}, {"user", UserFile()}};
  Make(paths.at("debug"), c.debug, "COM1\r\n");
  Make(paths.at("here"), c.here, "COM2\r\n");
  Make(paths.at("user"), c.user, "COM3\r\n");
  const fs::path used = paths.at(c.used);
  // These are the names that Make put into the files, without the line end, so the name read back
  // tells which file it came from.
  const std::map<std::string, std::string> names = {{"debug", "COM1"}, {"here", "COM2"}, {"user", "COM3"}};

  EXPECT_EQ(fs::absolute(GetSettingsPath()), used);
  // This is taken before the write, which creates the file if it is missing. With nothing anywhere
  // it is false, and "COM?" is expected from the read.
  const bool used_exists = fs::is_regular_file(used);
  EXPECT_EQ(ReadBack(), used_exists ? names.at(c.used) : "COM?");

  WritePortSettingText([] { return std::string("ttyACM0"); });
  EXPECT_EQ(Read(used), "ttyACM0\r\n");
  EXPECT_EQ(ReadBack(), "ttyACM0");
  // The places not used must be unchanged: a file keeps its bytes, a FIFO is still a FIFO, and an
  // absent file has not been created.
  for (const auto& [where, path] : paths) {
    if (path == used) continue;
    const Thing thing = where == "debug" ? c.debug : where == "here" ? c.here : c.user;
    if (thing == Thing::File) {
      EXPECT_EQ(Read(path), names.at(where) + "\r\n") << where;
    } else if (thing == Thing::Fifo) {
      EXPECT_TRUE(fs::is_fifo(path)) << where;
    } else if (thing == Thing::None) {
      EXPECT_FALSE(fs::exists(path)) << where;
    }
  }
  if (std::string(c.used) == "user") {
    struct stat info {};
    ASSERT_EQ(::stat(used.parent_path().c_str(), &info), 0);
    // The mode is checked only if the write made the folder. One made by Make gets its mode from
    // the process's umask, which says nothing about the write.
    if (c.user == Thing::None) {
      EXPECT_EQ(info.st_mode & 0777, 0700u);  // made by the write
    }
  }
}

// The used place is the first regular file in the order debug, here, user, and user if there is
// none. In "FIFO in Debug" the FIFO is passed over, the file here is next, and so COM2 is read
// from it and the new name is written to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLocation,
    ::testing::Values(
        LocationCase{"nothing anywhere", Thing::None, Thing::None, Thing::None, "user"},
        LocationCase{"user file", Thing::None, Thing::None, Thing::File, "user"},
        LocationCase{"file here over user file", Thing::None, Thing::File, Thing::File, "here"},
        LocationCase{"Debug file over both", Thing::File, Thing::File, Thing::File, "debug"},
        LocationCase{"FIFO here", Thing::None, Thing::Fifo, Thing::File, "user"},
        LocationCase{"folder here", Thing::None, Thing::Folder, Thing::None, "user"},
        LocationCase{"FIFO in Debug", Thing::Fifo, Thing::File, Thing::None, "here"}),
    CaseName<LocationCase>);

// The FIFO as the user's file is never written into: the write is skipped.
TEST_F(SettingsFile, FifoAsTheOnlyFileIsNeitherReadNorWritten) {
  fs::create_directories(UserFile().parent_path());
  ASSERT_EQ(::mkfifo(UserFile().c_str(), 0600), 0);
  EXPECT_EQ(ReadBack(), "COM?");
  EXPECT_EQ(WritePortSettingText([] { return std::string("COM6"); }), std::nullopt);
  EXPECT_TRUE(fs::is_fifo(UserFile()));
}

// nullopt means that the variable is unset, while an empty string means that it is set to nothing.
// Both occur among the cases.
struct FolderCase {
  const char* what;
  std::optional<std::string> config_home;
  std::optional<std::string> home;
  std::string folder;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.what; }

// This does not build on SettingsFile, since only the text of the path is compared and folders
// such as /cfg need not exist.
class UserFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(UserFolder, FollowsTheBaseDirectoryRules) {
  const FolderCase& c = GetParam();
  // Both variables are fixed, so the result does not depend on the environment the tests are run
  // in, and both get their former values back when the test ends.
  const ScopedEnv config_home("XDG_CONFIG_HOME", c.config_home);
  const ScopedEnv home("HOME", c.home);
  EXPECT_EQ(UserSettingsPath(), c.folder + "/tovraktool.ini");
}

// Only an absolute XDG_CONFIG_HOME is used. Unset, empty and the relative "cfg" all lead to
// .config under HOME, so "/home/op" gives "/home/op/.config/tovraktool", to which the test adds
// the file name.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserFolder,
    ::testing::Values(
        FolderCase{"XDG_CONFIG_HOME", "/cfg", "/home/op", "/cfg/tovraktool"},
        FolderCase{"default under HOME", std::nullopt, "/home/op", "/home/op/.config/tovraktool"},
        FolderCase{"empty XDG_CONFIG_HOME", "", "/home/op", "/home/op/.config/tovraktool"},
        FolderCase{"relative XDG_CONFIG_HOME is ignored", "cfg", "/home/op",
                   "/home/op/.config/tovraktool"}),
    CaseName<FolderCase>);

}  // namespace
