// Command frames and the bytes of a page block.
#include "engine/frames.h"

#include <algorithm>
#include <cstring>
#include <iterator>

using namespace tovrak;

std::uint8_t* EncodeFrame(std::uint8_t* frame, std::uint8_t opcode, std::uint8_t high,
                          std::uint8_t middle, std::uint8_t low) {
  const std::uint8_t values[] = {opcode, high, middle, low};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::size_t at = 2 * i;
    // Value 0xA5 at i = 1 goes to bytes 2 and 3 as A2 53: data in the high nibbles, the byte's own
    // index in the low ones.
    frame[at] = std::uint8_t((values[i] & 0xF0) + at);
    frame[at + 1] = std::uint8_t(((values[i] << 4) & 0xF0) + at + 1);
  }
  return frame;
}

bool DecodeFrame(const std::uint8_t* bytes, std::size_t n, FrameValues* values) {
  if (n != FRAME_SIZE) return false;
  for (std::size_t k = 0; k < n; ++k)
    if ((bytes[k] & 0x0F) != k) return false;
  // Joins the two high nibbles again: A2 53 gives A0 | 05 = A5.
  const auto value = [bytes](std::size_t i) {
    return std::uint8_t((bytes[2 * i] & 0xF0) | (bytes[2 * i + 1] >> 4));
  };
  // Reached only once every index has matched, so a failed decode leaves *values as it was.
  if (values) *values = {value(0), value(1), value(2), value(3)};
  return true;
}

void AddPageTrailer(std::uint8_t* page_buffer) {
  std::memcpy(page_buffer + PAGE_BYTES, PAGE_TRAILER, PAGE_TRAILER_SIZE);
}

bool IsBlankPage(const std::uint8_t* page) {
  return std::all_of(page, page + PAGE_BYTES, [](std::uint8_t b) { return b == BLANK_BYTE; });
}

// The early return also keeps a negative n from turning into a huge size_t in the cast.
bool BytesEqual(const std::uint8_t* a, const std::uint8_t* b, int n) {
  if (n <= 0) return true;
  return std::memcmp(a, b, std::size_t(n)) == 0;
}
