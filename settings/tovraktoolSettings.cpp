#include "settings/tovraktoolSettings.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/file_stream.h"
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
// The prefix of Windows' device namespace, which --port takes before a COM name too:
// \\.\COM12 is the port COM12.
constexpr char DEVICE_NAMESPACE[] = "\\\\.\\";
// What ends a name that a hand-written line goes on after ("COM12 ;lab bench").
constexpr char NAME_ENDS[] = " \t;";
constexpr char LINE_ENDS[] = "\r\n";
constexpr std::size_t CRLF_BYTES = 2;

// The byte order marks of a file that Notepad or PowerShell wrote: UTF-8, UTF-16
// little-endian (Notepad's "Unicode", PowerShell 5.1's `>`) and big-endian (Notepad's
// "Unicode big endian").
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";
constexpr char UTF16LE_BOM[] = "\xFF\xFE";
constexpr char UTF16BE_BOM[] = "\xFE\xFF";
// UTF-16's surrogates, and what a lone one reads as.
constexpr char32_t HIGH_SURROGATE_FIRST = 0xD800;
constexpr char32_t LOW_SURROGATE_FIRST = 0xDC00;
constexpr char32_t SURROGATE_LAST = 0xDFFF;
constexpr char32_t SURROGATE_RANGE = 0x400;  // the values of each half
constexpr char32_t FIRST_SUPPLEMENTARY = 0x10000;
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
// UTF-8: the largest code point of one, two and three bytes.
constexpr char32_t UTF8_ONE_BYTE_MAX = 0x7F;
constexpr char32_t UTF8_TWO_BYTES_MAX = 0x7FF;
constexpr char32_t UTF8_THREE_BYTES_MAX = 0xFFFF;
// UTF-8's first bytes of a sequence of two, three and four bytes, and the bytes after.
constexpr char32_t UTF8_LEAD_OF_TWO = 0xC0;
constexpr char32_t UTF8_LEAD_OF_THREE = 0xE0;
constexpr char32_t UTF8_LEAD_OF_FOUR = 0xF0;
constexpr char32_t UTF8_CONTINUATION = 0x80;
constexpr char32_t UTF8_CONTINUATION_MASK = 0x3F;
constexpr int UTF8_CONTINUATION_BITS = 6;
constexpr std::size_t UTF16_UNIT_BYTES = 2;

// The most bytes a read takes: a UTF-16 file's byte order mark, then, two bytes to a
// character, the longest name and one character more (a name that goes on past the
// longest is none: it would come back cut short), its line end and the second line.
constexpr std::size_t SETTINGS_READ_MAX =
    sizeof(UTF16LE_BOM) - 1 +
    UTF16_UNIT_BYTES *
        (SETTINGS_NAME_MAX + 1 + CRLF_BYTES + sizeof(SETTINGS_STRICT_TIMING) - 1 + CRLF_BYTES);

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

void AppendUtf8(std::string& text, char32_t c) {
  if (c <= UTF8_ONE_BYTE_MAX) {
    text += char(c);
    return;
  }
  const int continuations = c <= UTF8_TWO_BYTES_MAX ? 1 : c <= UTF8_THREE_BYTES_MAX ? 2 : 3;
  const char32_t lead = continuations == 1   ? UTF8_LEAD_OF_TWO
                        : continuations == 2 ? UTF8_LEAD_OF_THREE
                                             : UTF8_LEAD_OF_FOUR;
  text += char(lead | (c >> (UTF8_CONTINUATION_BITS * continuations)));
  for (int k = continuations - 1; k >= 0; --k) {
    const char32_t bits = (c >> (UTF8_CONTINUATION_BITS * k)) & UTF8_CONTINUATION_MASK;
    text += char(UTF8_CONTINUATION | bits);
  }
}

enum class ByteOrder { LittleEndian, BigEndian };

// UTF-16 bytes in `order` as UTF-8; a lone surrogate reads as U+FFFD, an odd last byte
// as nothing.
std::string Utf8OfUtf16(std::string_view bytes, ByteOrder order) {
  std::u16string units;
  const std::size_t low = order == ByteOrder::LittleEndian ? 0 : 1;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += UTF16_UNIT_BYTES)
    units += char16_t(static_cast<unsigned char>(bytes[i + low]) |
                      static_cast<unsigned char>(bytes[i + 1 - low]) << CHAR_BIT);
  const auto in = [](char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; };
  std::string text;
  for (std::size_t k = 0; k < units.size(); ++k) {
    char32_t c = units[k];
    // After the last unit stands the string's terminating zero, which is no low surrogate.
    const char32_t next = units[k + 1];
    if (in(c, HIGH_SURROGATE_FIRST, LOW_SURROGATE_FIRST - 1) &&
        in(next, LOW_SURROGATE_FIRST, SURROGATE_LAST)) {
      c = FIRST_SUPPLEMENTARY + (c - HIGH_SURROGATE_FIRST) * SURROGATE_RANGE +
          (next - LOW_SURROGATE_FIRST);
      ++k;
    } else if (in(c, HIGH_SURROGATE_FIRST, SURROGATE_LAST)) {
      c = REPLACEMENT_CHARACTER;
    }
    AppendUtf8(text, c);
  }
  return text;
}

// The file's text in UTF-8 without a byte order mark: a file that Notepad or PowerShell
// wrote holds the same lines as one this program wrote.
std::string SettingsText(std::string_view bytes) {
  if (bytes.starts_with(UTF8_BOM)) return std::string(bytes.substr(sizeof(UTF8_BOM) - 1));
  if (bytes.starts_with(UTF16LE_BOM))
    return Utf8OfUtf16(bytes.substr(sizeof(UTF16LE_BOM) - 1), ByteOrder::LittleEndian);
  if (bytes.starts_with(UTF16BE_BOM))
    return Utf8OfUtf16(bytes.substr(sizeof(UTF16BE_BOM) - 1), ByteOrder::BigEndian);
  return std::string(bytes);
}

std::string UpperAsciiText(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperAscii(c);
  return upper;
}

// The port that `name` names when it is a well-formed name whole: COM and digits (also
// in the device namespace, \\.\COM12, which is the same port), upper-cased; a device
// path or a bare device name as written.
std::optional<std::string> WellFormedName(std::string_view name) {
  if (name.size() > SETTINGS_NAME_MAX) return std::nullopt;
  if (IsComName(name)) return UpperAsciiText(name);
  if (name.starts_with(DEVICE_NAMESPACE) && IsComName(name.substr(sizeof(DEVICE_NAMESPACE) - 1)))
    return UpperAsciiText(name.substr(sizeof(DEVICE_NAMESPACE) - 1));
  // A device path names a file, and file names are case-sensitive; so does a bare
  // device name, which stands for the file of that name in /dev.
  if (IsDevicePath(name) || (!StartsWithComInAnyCase(name) && IsBareDeviceName(name)))
    return std::string(name);
  return std::nullopt;
}

// The name a text of four bytes and more gives when it is read as a 6-byte file: its
// first four bytes, ending at a zero byte among them, upper-cased, and accepted only
// when it begins with COM, holds no line end and is not the start of a longer number.
std::string FirstFourBytesName(std::string_view text) {
  const std::string_view first = text.substr(0, SETTINGS_SHORT_NAME);
  const std::string name = UpperAsciiText(first.substr(0, first.find('\0')));
  if (!name.starts_with(COM_PREFIX)) return PORT_NOT_COM;
  // A line end among them would become part of the name, which then opens nothing and
  // breaks the texts that show it: the line is too short for a name.
  if (name.find_first_of(LINE_ENDS) != std::string::npos) return PORT_TOO_SHORT;
  // "COM12x" is no name, and COM1, the start of its number, is another port.
  if (name.size() == SETTINGS_SHORT_NAME && text.size() > SETTINGS_SHORT_NAME &&
      IsDigitAscii(text[SETTINGS_SHORT_NAME]))
    return PORT_NOT_COM;
  return name;
}

// The file's bytes, at most the longest record and a second line.
std::optional<std::string> ReadSettingsBytes(const std::string& path) {
  File file = OpenForReading(path);
  if (!file) return std::nullopt;
  std::string bytes(SETTINGS_READ_MAX, '\0');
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
  std::size_t end = bytes.find_first_of(LINE_ENDS);
  if (end == std::string_view::npos) {
    if (!bytes.empty()) lines.first_record = std::string(bytes) + "\r\n";
    return lines;
  }
  if (bytes.compare(end, 2, "\r\n") == 0) end += 2;
  else ++end;
  lines.first_record = std::string(bytes.substr(0, end));
  const std::string_view rest = bytes.substr(end);
  lines.second = std::string(rest.substr(0, rest.find_first_of(LINE_ENDS)));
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
  const std::string text = SettingsText(data);
  if (text.size() < SETTINGS_SHORT_NAME) return PORT_TOO_SHORT;
  // A name shorter than four bytes is written padded with zero bytes; the name ends there.
  std::string_view line = std::string_view(text).substr(0, text.find_first_of(LINE_ENDS));
  line = line.substr(0, line.find('\0'));
  // The name at the start of the line, up to a blank or ';': a hand-written
  // "COM12 ;lab bench" names COM12. Only when no well-formed name stands there do the
  // first four bytes count, as for a reader that takes those ("COM3xyz" gives COM3).
  const std::string_view leading = line.substr(0, line.find_first_of(NAME_ENDS));
  if (const std::optional<std::string> name = WellFormedName(leading)) return *name;
  return FirstFourBytesName(text);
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

std::string ReadPortSetting() {
  const std::optional<std::string> bytes = ReadSettingsBytes(GetSettingsPath());
  return bytes ? PortNameOfRecord(*bytes) : std::string(PORT_NO_FILE);
}

std::optional<std::string> WritePortSettingText(
    const std::function<std::string()>& read_port_text) {
  const std::string path = GetSettingsPath();
  // Read before the file is emptied by its opening for writing.
  const bool strict = ReadStrictTimingSetting();
  if (path == UserSettingsPath())
    (void)platform::MakeUserFolder(Utf8OfPath(PathOfUtf8(path).parent_path()));
  File file(platform::OpenRegularFileForWriting(path));
  if (!file) return std::nullopt;
  std::string text = read_port_text();

  const std::string record = PortRecord(text) + StrictTimingLine(strict);
  // Nothing is reported: the port box already shows the name, and the file is only a
  // memory for the next start.
  (void)std::fwrite(record.data(), 1, record.size(), file.get());
  return text;
}

bool ReadStrictTimingSetting() {
  const std::optional<std::string> bytes = ReadSettingsBytes(GetSettingsPath());
  return bytes && SplitSettings(SettingsText(*bytes)).second == SETTINGS_STRICT_TIMING;
}

void WriteStrictTimingSetting(bool strict, const std::string& port_name) {
  const std::string path = GetSettingsPath();
  const std::optional<std::string> bytes = ReadSettingsBytes(path);
  // The first line's text: a file in UTF-16 or with a byte order mark is written back as
  // this program writes it, in UTF-8 without one.
  std::string first = bytes ? SplitSettings(SettingsText(*bytes)).first_record : std::string();
  if (first.empty()) first = PortRecord(port_name);
  if (path == UserSettingsPath())
    (void)platform::MakeUserFolder(Utf8OfPath(PathOfUtf8(path).parent_path()));
  File file(platform::OpenRegularFileForWriting(path));
  if (!file) return;
  const std::string record = first + StrictTimingLine(strict);
  (void)std::fwrite(record.data(), 1, record.size(), file.get());
}
