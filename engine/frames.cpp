// Command frames and page programming.
#include "engine/frames.h"

#include <algorithm>
#include <cstring>

using namespace tovrak;

std::uint8_t* EncodeFrame(std::uint8_t* frame, std::uint8_t opcode, std::uint8_t high,
                          std::uint8_t middle, std::uint8_t low) {
  const std::uint8_t values[] = {opcode, high, middle, low};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::size_t at = 2 * i;
    // Upper half is the nibble, lower half the position: a high byte of 0x3C (i = 1, at = 2)
    // becomes 0x32 and 0xC3.
    frame[at] = std::uint8_t((values[i] & 0xF0) + at);
    frame[at + 1] = std::uint8_t(((values[i] << 4) & 0xF0) + at + 1);
  }
  return frame;
}

bool DecodeFrame(const std::uint8_t* bytes, std::size_t n, FrameValues* values) {
  // The length test comes first, since the position check and value() read frame bytes 0 to 7. On
  // any false return *values keeps what it held.
  if (n != FRAME_SIZE) return false;
  for (std::size_t k = 0; k < n; ++k)
    if ((bytes[k] & 0x0F) != k) return false;
  const auto value = [bytes](std::size_t i) {
    return std::uint8_t((bytes[2 * i] & 0xF0) | (bytes[2 * i + 1] >> 4));
  };
  if (values) *values = {value(0), value(1), value(2), value(3)};
  return true;
}

void AddPageTrailer(std::uint8_t* page_buffer) {
  std::memcpy(page_buffer + PAGE_BYTES, PAGE_TRAILER, PAGE_TRAILER_SIZE);
}

bool ProgramPage(const BridgeLink& link, std::uint8_t* page_buffer, std::uint8_t sector,
                 std::uint8_t page) {
  AddPageTrailer(page_buffer);
  std::uint8_t frame[FRAME_SIZE];
  EncodeFrame(frame, OP_PROGRAM_PAGE, sector, page, 0);
  // The write outcomes are not judged here: a lost frame or block shows as a missing
  // or wrong acknowledgement.
  PortWrite(link, frame, FRAME_SIZE);
  PortWrite(link, page_buffer, PAGE_BLOCK_SIZE);
  // The acknowledgement lands on the first four bytes of the page data. A caller that sends the
  // page again or compares it later must refill those bytes first.
  const std::size_t got = PortReadPatient(link, page_buffer, PAGE_ACK_SIZE);
  const auto* ack = reinterpret_cast<const std::uint8_t*>(PAGE_ACK);
  // The count is tested too because after a short read the rest of these four bytes are still page
  // data, which could happen to match.
  return got == PAGE_ACK_SIZE && BytesEqual(page_buffer, ack, int(PAGE_ACK_SIZE));
}

bool IsBlankPage(const std::uint8_t* page) {
  return std::all_of(page, page + PAGE_BYTES, [](std::uint8_t b) { return b == BLANK_BYTE; });
}

bool BytesEqual(const std::uint8_t* a, const std::uint8_t* b, int n) {
  // Caught before the cast below, where a negative n would become a huge length.
  if (n <= 0) return true;
  return std::memcmp(a, b, std::size_t(n)) == 0;
}
