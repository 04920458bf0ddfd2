#include "settings/tovraktoolSettings.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "engine/file_stream.h"
#include "engine/job_state.h"
#include "engine/platform.h"

using namespace tovrak;

namespace {

// The longest name the reader takes. A device path of /dev/serial/by-id/ is often
// longer than 64 characters (the link names carry maker, product and serial number),
// so the reader's limit is that of a path, not that of a COM name: a remembered name
// must never come back cut short and make a later job open the wrong port.
constexpr std::size_t SETTINGS_NAME_MAX = 4096;
// A name of at most this many characters is zero-filled to it, which keeps such a
// file the 6-byte form that every reader of this file understands.
constexpr std::size_t SETTINGS_SHORT_NAME = 4;
constexpr char COM_PREFIX[] = "COM";

using File = FileStream;

// Paths are UTF-8 inside the program on every system; a std::filesystem::path made from
// a plain std::string would take the bytes in the system's narrow code page instead.
std::filesystem::path PathOfUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
std::string Utf8OfPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A settings file that is a FIFO or a device would stall or disturb every start;
// both opens take regular files only, and without waiting.
File OpenForReading(const std::string& path) {
  return File(platform::OpenRegularFileForReading(path));
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool IsLowerAscii(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigitAscii(char c) { return c >= '0' && c <= '9'; }

bool StartsWithComInAnyCase(std::string_view name) {
  if (name.size() < sizeof(COM_PREFIX) - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof(COM_PREFIX); ++i)
    if (UpperAscii(name[i]) != COM_PREFIX[i]) return false;
  return true;
}

}  // namespace

bool IsBareDeviceName(std::string_view name) {
  if (name.empty() || !IsLowerAscii(name.front()) || !IsDigitAscii(name.back())) return false;
  for (const char c : name) {
    if (!IsLowerAscii(c) && !IsDigitAscii(c) && !(c >= 'A' && c <= 'Z') && c != '_' &&
        c != '-' && c != '.')
      return false;
  }
  return true;
}

std::string UserSettingsPath() {
  const std::string folder = platform::UserConfigFolder(SETTINGS_FOLDER_NAME);
  if (folder.empty()) return {};
  return Utf8OfPath(PathOfUtf8(folder) / SETTINGS_PATH);
}

std::string DebugSettingsPath() { return platform::PathBelowCurrentFolder(SETTINGS_PATH_DEBUG); }

std::string GetSettingsPath() {
  const std::string debug_path = DebugSettingsPath();
  if (OpenForReading(debug_path)) return debug_path;
  if (OpenForReading(SETTINGS_PATH)) return SETTINGS_PATH;
  const std::string user_path = UserSettingsPath();
  return user_path.empty() ? SETTINGS_PATH : user_path;
}

void ReadPortSetting() {
  File file = OpenForReading(GetSettingsPath());
  if (!file) {
    g_strPortName.Set(PORT_NO_FILE);
    return;
  }
  std::string bytes(SETTINGS_NAME_MAX, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));

  // The record is the line up to CR or LF. A short name is zero-filled inside it, so
  // the zero bytes count towards its length but end the name: "COM" written as
  // 43 4F 4D 00 0D 0A reads back as COM, an empty box (00 00 00 00) as no COM name.
  const std::string_view data(bytes);
  const std::size_t line_end = data.find_first_of("\r\n");
  const std::string_view line = data.substr(0, line_end);
  if (line.size() < SETTINGS_SHORT_NAME) {
    g_strPortName.Set(PORT_TOO_SHORT);
    return;
  }
  std::string name(line.substr(0, line.find('\0')));

  // A device path names a file, and file names are case-sensitive; so does a bare
  // device name, which stands for the file of that name in /dev.
  if ((!name.empty() && name.front() == '/') ||
      (!StartsWithComInAnyCase(name) && IsBareDeviceName(name))) {
    g_strPortName.Set(std::move(name));
    return;
  }
  for (char& c : name) c = UpperAscii(c);
  if (!name.starts_with(COM_PREFIX)) name = PORT_NOT_COM;
  g_strPortName.Set(std::move(name));
}

void WritePortSettingText(const std::function<std::string()>& read_port_text) {
  const std::string path = GetSettingsPath();
  if (path == UserSettingsPath())
    (void)platform::MakeUserFolder(Utf8OfPath(PathOfUtf8(path).parent_path()));
  File file(platform::OpenRegularFileForWriting(path));
  if (!file) return;
  std::string text = read_port_text();
  g_strPortName.Set(text);

  std::string record = text;
  if (record.size() < SETTINGS_SHORT_NAME) record.resize(SETTINGS_SHORT_NAME, '\0');
  record += "\r\n";
  // Nothing is reported: the port box and g_strPortName already show the name, and
  // the file is only a memory for the next start.
  (void)std::fwrite(record.data(), 1, record.size(), file.get());
}
