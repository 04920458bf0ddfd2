// Text at the edge of Windows: the program keeps every text in UTF-8, the system's
// wide-character calls take and give UTF-16. Every such call of the Windows files goes
// through this pair (and the window on Windows, window/win32/, through it too).
//
// Nothing here fails, and nothing is dropped: a byte that is no part of valid UTF-8
// (a reply's byte, a Latin-1 text) stands for the code point of its value, as the
// command line shows such bytes, and an unpaired surrogate becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::win32 {

std::wstring Utf16(std::string_view utf8);
std::string Utf8(std::wstring_view utf16);

// Where the classic limit of a path (MAX_PATH, 260 characters with its end) no longer
// holds, the system still applies it to a path unless the path is in the \\?\ form:
// the full path (relative ones resolved against the current folder, '/' turned into
// '\'), behind \\?\ (\\?\UNC\ for \\server\share\...). `utf8_path` as UTF-16 as it
// is when it is short enough or in that form already (\\?\, \\.\), else in that form.
std::wstring FilePath(std::string_view utf8_path);

// The number of UTF-16 units from which FilePath() takes a path into the \\?\ form:
// room for the end and for the 12 characters of an 8.3 name, the limit of a folder
// that is created.
inline constexpr std::size_t LONG_PATH_FROM = 260 - 12;

}  // namespace platform::win32
