// UTF-8 and UTF-16, converted here rather than by MultiByteToWideChar, whose handling of
// invalid input differs between systems and Wine (a byte after a bad lead byte may go).
#include "engine/platform/win32/wide_text.h"

#include <windows.h>

#include <utility>

namespace platform::win32 {
namespace {

constexpr wchar_t EXTENDED_PREFIX[] = L"\\\\?\\";
constexpr wchar_t EXTENDED_UNC_PREFIX[] = L"\\\\?\\UNC\\";
constexpr wchar_t DEVICE_PREFIX[] = L"\\\\.\\";
constexpr wchar_t UNC_START[] = L"\\\\";
constexpr char32_t REPLACEMENT = 0xFFFD;

bool StartsWith(std::wstring_view text, std::wstring_view start) {
  return text.substr(0, start.size()) == start;
}

// The code point of the valid UTF-8 sequence at the start of `text` and its length;
// length 0 when `text` starts with no valid sequence (a stray byte, a sequence cut
// short, an overlong form, a surrogate, a value past U+10FFFF).
std::pair<char32_t, std::size_t> Decode(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0, least = 0;
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, value = lead & 0x1F, least = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, value = lead & 0x0F, least = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, value = lead & 0x07, least = 0x10000;
  else return {0, 0};
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {value, length};
}

void AppendUtf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += char(value);
  } else if (value < 0x800) {
    out += char(0xC0 | (value >> 6));
    out += char(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += char(0xE0 | (value >> 12));
    out += char(0x80 | ((value >> 6) & 0x3F));
    out += char(0x80 | (value & 0x3F));
  } else {
    out += char(0xF0 | (value >> 18));
    out += char(0x80 | ((value >> 12) & 0x3F));
    out += char(0x80 | ((value >> 6) & 0x3F));
    out += char(0x80 | (value & 0x3F));
  }
}

}  // namespace

std::wstring Utf16(std::string_view utf8) {
  std::wstring wide;
  wide.reserve(utf8.size());
  while (!utf8.empty()) {
    auto [value, length] = Decode(utf8);
    if (length == 0) {
      // The byte stands for the code point of its value, as the command line shows it.
      value = static_cast<unsigned char>(utf8.front());
      length = 1;
    }
    if (value >= 0x10000) {
      wide += wchar_t(0xD800 + ((value - 0x10000) >> 10));
      wide += wchar_t(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      wide += wchar_t(value);
    }
    utf8.remove_prefix(length);
  }
  return wide;
}

std::string Utf8(std::wstring_view utf16) {
  std::string narrow;
  narrow.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char32_t unit = utf16[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      AppendUtf8(narrow, 0x10000 + ((unit - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(narrow, REPLACEMENT);
    } else {
      AppendUtf8(narrow, unit);
    }
  }
  return narrow;
}

std::wstring FilePath(std::string_view utf8_path) {
  std::wstring path = Utf16(utf8_path);
  if (path.size() < LONG_PATH_FROM || StartsWith(path, EXTENDED_PREFIX) ||
      StartsWith(path, DEVICE_PREFIX))
    return path;
  // The wide GetFullPathNameW takes and gives paths of any length; \\?\ names are taken
  // as they stand, so the ".", ".." and '/' of the given path must be resolved first.
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  if (StartsWith(full, UNC_START))
    return EXTENDED_UNC_PREFIX + full.substr(std::wstring_view(UNC_START).size());
  return EXTENDED_PREFIX + full;
}

}  // namespace platform::win32
