// Command frames and page programming.
//
// A frame is 8 bytes: opcode, then the high, middle and low address byte, each split
// into its high and low nibble; frame byte k = nibble * 16 + k. The callers put the
// sector in the high address byte, the page in the middle one and 0 in the low one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/constants.h"
#include "engine/serial_link.h"

// Fills `frame` (FRAME_SIZE bytes) and returns it.
std::uint8_t* EncodeFrame(std::uint8_t* frame, std::uint8_t opcode, std::uint8_t high,
                          std::uint8_t middle, std::uint8_t low);

// The four values of a frame: opcode, high, middle and low address byte.
struct FrameValues {
  std::uint8_t opcode, high, middle, low;
};

// Whether the `n` bytes at `bytes` are a frame (FRAME_SIZE bytes, each with its index in
// its low nibble); when they are and `values` is given, *values receives what it holds.
bool DecodeFrame(const std::uint8_t* bytes, std::size_t n, FrameValues* values = nullptr);

// Writes 55 AA 55 AA into bytes 256..259 of `page_buffer` (at least 260 bytes).
void AddPageTrailer(std::uint8_t* page_buffer);

// Programs one page: trailer into bytes 256..259, the OP_PROGRAM_PAGE frame for
// (sector, page, 0), the 260-byte page block at once after it, then a patient read
// of 4 bytes into bytes 0..3 of the buffer. True when exactly "pass" came. Bytes
// 4..255 are left as they were. No retry, no pause of its own.
bool ProgramPage(const BridgeLink& link, std::uint8_t* page_buffer, std::uint8_t sector,
                 std::uint8_t page);

// True when all PAGE_BYTES bytes are 0xFF.
bool IsBlankPage(const std::uint8_t* page);

// True when the first n bytes agree (as unsigned values); true for n <= 0.
bool BytesEqual(const std::uint8_t* a, const std::uint8_t* b, int n);
