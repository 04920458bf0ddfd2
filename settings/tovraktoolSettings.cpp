#include "settings/tovraktoolSettings.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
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

// COM followed by one or more digits, in either case.
bool IsComName(std::string_view name) {
  if (!StartsWithComInAnyCase(name) || name.size() == sizeof(COM_PREFIX) - 1) return false;
  for (const char c : name.substr(sizeof(COM_PREFIX) - 1))
    if (!IsDigitAscii(c)) return false;
  return true;
}

// A path from the root without blanks or control characters: what the device paths
// of this system look like (/dev/ttyUSB0, /dev/serial/by-id/usb-...).
bool IsDevicePath(std::string_view name) {
  if (name.size() < 2 || name.front() != '/') return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F) return false;
  }
  return true;
}

// The name a file of four bytes and more gives when it is read as a 6-byte file: its
// first four bytes, ending at a zero byte among them, upper-cased, and accepted only
// when it begins with COM and holds no line end.
std::string FirstFourBytesName(std::string_view data) {
  const std::string_view first = data.substr(0, SETTINGS_SHORT_NAME);
  std::string name(first.substr(0, first.find('\0')));
  for (char& c : name) c = UpperAscii(c);
  if (!name.starts_with(COM_PREFIX)) return PORT_NOT_COM;
  // A line end among them would become part of the name, which then opens nothing and
  // breaks the texts that show it: the line is too short for a name.
  if (name.find_first_of("\r\n") != std::string::npos) return PORT_TOO_SHORT;
  return name;
}

// The file's bytes, at most the longest record and a second line.
std::optional<std::string> ReadSettingsBytes(const std::string& path) {
  File file = OpenForReading(path);
  if (!file) return std::nullopt;
  std::string bytes(SETTINGS_NAME_MAX + 2 + sizeof(SETTINGS_STRICT_TIMING) + 2, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
  return bytes;
}

// The first line with its line end, as the file holds it (a line without one gets CR LF;
// "" for an empty file), and the second line without one.
struct SettingsLines {
  std::string first_record;
  std::string second;
};

SettingsLines SplitSettings(std::string_view bytes) {
  SettingsLines lines;
  std::size_t end = bytes.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    if (!bytes.empty()) lines.first_record = std::string(bytes) + "\r\n";
    return lines;
  }
  if (bytes.compare(end, 2, "\r\n") == 0) end += 2;
  else ++end;
  lines.first_record = std::string(bytes.substr(0, end));
  const std::string_view rest = bytes.substr(end);
  lines.second = std::string(rest.substr(0, rest.find_first_of("\r\n")));
  return lines;
}

// The first line as WritePortSettingText writes it for `name`.
std::string PortRecord(std::string name) {
  if (name.size() < SETTINGS_SHORT_NAME) name.resize(SETTINGS_SHORT_NAME, '\0');
  return name + "\r\n";
}

std::string StrictTimingLine(bool strict) {
  return strict ? std::string(SETTINGS_STRICT_TIMING) + "\r\n" : std::string();
}

}  // namespace

std::string PortNameOfRecord(std::string_view data) {
  if (data.size() < SETTINGS_SHORT_NAME) return PORT_TOO_SHORT;
  // The whole first line is a name only when it is a well-formed one: a hand-written
  // "COM3 ;lab bench" or "COM3xyz" names no port whole, and a reader that takes the
  // first four bytes finds COM3 there, so this one does too.
  // A name shorter than four bytes is written padded with zero bytes; the name ends there.
  std::string_view line = data.substr(0, data.find_first_of("\r\n"));
  line = line.substr(0, line.find('\0'));
  if (IsComName(line)) {
    std::string name(line);
    for (char& c : name) c = UpperAscii(c);
    return name;
  }
  // A device path names a file, and file names are case-sensitive; so does a bare
  // device name, which stands for the file of that name in /dev.
  if (IsDevicePath(line) || (!StartsWithComInAnyCase(line) && IsBareDeviceName(line)))
    return std::string(line);
  return FirstFourBytesName(data);
}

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
  g_strPortName.Set(PortNameOfRecord(bytes));
}

void WritePortSettingText(const std::function<std::string()>& read_port_text) {
  const std::string path = GetSettingsPath();
  // Read before the file is emptied by its opening for writing.
  const bool strict = ReadStrictTimingSetting();
  if (path == UserSettingsPath())
    (void)platform::MakeUserFolder(Utf8OfPath(PathOfUtf8(path).parent_path()));
  File file(platform::OpenRegularFileForWriting(path));
  if (!file) return;
  std::string text = read_port_text();
  g_strPortName.Set(text);

  const std::string record = PortRecord(text) + StrictTimingLine(strict);
  // Nothing is reported: the port box and g_strPortName already show the name, and
  // the file is only a memory for the next start.
  (void)std::fwrite(record.data(), 1, record.size(), file.get());
}

bool ReadStrictTimingSetting() {
  const std::optional<std::string> bytes = ReadSettingsBytes(GetSettingsPath());
  return bytes && SplitSettings(*bytes).second == SETTINGS_STRICT_TIMING;
}

void WriteStrictTimingSetting(bool strict) {
  const std::string path = GetSettingsPath();
  const std::optional<std::string> bytes = ReadSettingsBytes(path);
  std::string first = bytes ? SplitSettings(*bytes).first_record : std::string();
  if (first.empty()) first = PortRecord(g_strPortName.Get());
  if (path == UserSettingsPath())
    (void)platform::MakeUserFolder(std::filesystem::path(path).parent_path().string());
  File file(platform::OpenRegularFileForWriting(path));
  if (!file) return;
  const std::string record = first + StrictTimingLine(strict);
  (void)std::fwrite(record.data(), 1, record.size(), file.get());
}
