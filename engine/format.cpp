/*
 * Builds text in two independent ways: a printf-style format is measured first, then written at
 * its exact length, while outside bytes are escaped one at a time.
 */
#include "engine/format.h"

#include <cstdarg>
#include <cstdio>

#include "engine/constants.h"

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // Measuring uses up `args`, so the writing pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  // An empty result or a negative length (formatting error) leaves the string empty.
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    // vsnprintf writes the terminating zero into the string's own spare byte.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

std::string Printable(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E) {
      shown += c;
    } else {
      // A carriage return, 0x0D, becomes \x0D.
      shown += "\\x";
      shown += tovrak::HEX_DIGITS[byte >> 4];
      shown += tovrak::HEX_DIGITS[byte & 0x0F];
    }
  }
  return shown;
}
