// How Windows reads the last part of a file name: the names that stand for a device in
// every folder, and the blanks and dots it drops from a name's end. Pure rules on UTF-8
// text, the same on every system (so that they are tested anywhere); files.h applies
// them where the system is Windows.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

namespace windows_names {

// The characters that end a folder's name on Windows; a drive's colon too ("C:NUL").
inline constexpr std::string_view PART_SEPARATORS = "\\/:";
// The names of the devices that every folder holds.
inline constexpr std::array<std::string_view, 4> PLAIN_DEVICES = {"CON", "PRN", "AUX", "NUL"};
inline constexpr std::array<std::string_view, 2> NUMBERED_DEVICES = {"COM", "LPT"};
inline constexpr std::string_view DROPPED_AT_END = ". ";

inline char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Where the last part of `path` begins.
inline std::size_t LastPartAt(std::string_view path) {
  const std::size_t separator = path.find_last_of(PART_SEPARATORS);
  return separator == std::string_view::npos ? 0 : separator + 1;
}

}  // namespace windows_names

// The last part of `path` without the dots and blanks at its end, which Windows drops
// ("backup.rpd. " is stored as "backup.rpd"); a part of nothing but dots and blanks
// ("..", " ") as it is. The rest of the path as given.
inline std::string WindowsStoredPath(std::string_view path) {
  const std::size_t part = windows_names::LastPartAt(path);
  const std::size_t kept = path.find_last_not_of(windows_names::DROPPED_AT_END);
  if (kept == std::string_view::npos || kept < part) return std::string(path);
  return std::string(path.substr(0, kept + 1));
}

// The device the last part of `path` names on Windows, in capitals ("COM1"), or "" for a
// file's name: CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, in any case, with or
// without an extension, with blanks before it or dots and blanks after the whole
// ("COM1.rpd", "nul", "Con .txt", "NUL.").
inline std::string WindowsDeviceName(std::string_view path) {
  const std::string stored = WindowsStoredPath(path);
  std::string_view name = std::string_view(stored).substr(windows_names::LastPartAt(stored));
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string upper;
  for (const char c : name) upper += windows_names::Upper(c);
  for (const std::string_view device : windows_names::PLAIN_DEVICES)
    if (upper == device) return upper;
  for (const std::string_view stem : windows_names::NUMBERED_DEVICES)
    if (upper.size() == stem.size() + 1 && upper.starts_with(stem) && upper.back() >= '1' &&
        upper.back() <= '9')
      return upper;
  return {};
}

// "COM7:" -> "COM7": the colon of the old device syntax after a COM name (as MODE and
// old programs write it, and as a settings file may carry it from such a machine), which
// CreateFileW would take for part of the name; any other name as given.
inline std::string WithoutDeviceColon(std::string_view port_name) {
  constexpr std::string_view com = windows_names::NUMBERED_DEVICES[0];
  if (port_name.size() < com.size() + 2 || port_name.back() != ':') return std::string(port_name);
  const std::string_view name = port_name.substr(0, port_name.size() - 1);
  for (std::size_t i = 0; i < com.size(); ++i)
    if (windows_names::Upper(name[i]) != com[i]) return std::string(port_name);
  for (std::size_t i = com.size(); i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return std::string(port_name);
  return std::string(name);
}

}  // namespace platform
