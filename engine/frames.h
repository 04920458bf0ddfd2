// Command frames: their encoding and decoding, and the bytes of a page block.
//
// A frame is 8 bytes: opcode, then the high, middle and low address byte, each split
// into its high and low nibble; frame byte k = nibble * 16 + k. The callers put the
// sector in the high address byte, the page in the middle one and 0 in the low one.
//
// Nothing here moves bytes: the serial link (which sends a page, ProgramPage) and the
// wire trace (which names the frames it sees) stand on these functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/constants.h"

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

// True when all PAGE_BYTES bytes are 0xFF.
bool IsBlankPage(const std::uint8_t* page);

// True when the first n bytes agree (as unsigned values); true for n <= 0.
bool BytesEqual(const std::uint8_t* a, const std::uint8_t* b, int n);
