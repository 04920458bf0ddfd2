// Command frames and the page predicates: pure byte work, no port.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/frames.h"

using namespace tovrak;

namespace {

using Frame = std::array<std::uint8_t, FRAME_SIZE>;

struct FrameCase {
  const char* name;
  std::uint8_t opcode, high, middle, low;
  Frame line;
};

class EncodeFrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(EncodeFrameTest, GivesTheBytesOnTheLine) {
  const FrameCase& c = GetParam();
  Frame frame;
  // The filler's low half, E, occurs in no expected frame, so a byte that EncodeFrame left
  // unwritten would show as a difference.
  frame.fill(0xEE);
  std::uint8_t* returned = EncodeFrame(frame.data(), c.opcode, c.high, c.middle, c.low);
  EXPECT_EQ(returned, frame.data());
  EXPECT_EQ(frame, c.line);
}

// Each expected byte has its position in the low half and half of a value in the high half. In
// ProgramS3P17 the high halves read 0 2, 0 3, 1 1, 0 0: opcode 0x02, sector 3, page 0x11 = 17, and
// a last value of 0.
INSTANTIATE_TEST_SUITE_P(
    KnownFrames, EncodeFrameTest,
    testing::Values(
        FrameCase{"EraseAll", OP_ERASE_ALL, 0, 0, 0, {0xC0, 0x71, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
        FrameCase{"ProgramS3P17", OP_PROGRAM_PAGE, 3, 17, 0,
                  {0x00, 0x21, 0x02, 0x33, 0x14, 0x15, 0x06, 0x07}},
        FrameCase{"ProgramS0P0", OP_PROGRAM_PAGE, 0, 0, 0,
                  {0x00, 0x21, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
        FrameCase{"ReadS0P0", OP_READ_PAGE, 0, 0, 0, {0x00, 0x31, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
        FrameCase{"ReadS7P255", OP_READ_PAGE, 7, 255, 0,
                  {0x00, 0x31, 0x02, 0x73, 0xF4, 0xF5, 0x06, 0x07}},
        FrameCase{"LeaveAtStart", OP_LEAVE, 0, 0, 0, {0x90, 0x91, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
        FrameCase{"LeaveAfterCompleteJob", OP_LEAVE, 8, 255, 0,
                  {0x90, 0x91, 0x02, 0x83, 0xF4, 0xF5, 0x06, 0x07}}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Every value in every position: the low halves read 0..7 and the high halves carry
// the four values back, high nibble first.
TEST(EncodeFrame, EveryByteTaggedWithItsPositionAndValuesRecoverable) {
  for (int value = 0; value < 256; ++value) {
    for (int slot = 0; slot < 4; ++slot) {
      // The fixed values differ from one another and in their two halves, so that exchanged slots
      // or exchanged halves do not go unnoticed.
      std::uint8_t in[4] = {0x5A, 0xA5, 0x0F, 0xF0};
      in[slot] = std::uint8_t(value);
      Frame frame;
      EncodeFrame(frame.data(), in[0], in[1], in[2], in[3]);
      for (std::size_t k = 0; k < FRAME_SIZE; ++k) ASSERT_EQ(frame[k] & 0x0F, int(k));
      // Value i lies in bytes 2i and 2i + 1. For example, 0xA5 in slot 1 is sent as 0xA2 0x53, and
      // 0xA0 | 0x05 gives it back.
      for (int i = 0; i < 4; ++i)
        ASSERT_EQ((frame[2 * i] & 0xF0) | (frame[2 * i + 1] >> 4), in[i])
            << "value " << value << " in slot " << slot;
    }
  }
}

// The filler 0x11 is neither 0x55 nor 0xAA, so a trailer byte written outside its place is seen
// anywhere in the buffer, including behind byte 259.
TEST(AddPageTrailer, WritesOnlyBytes256To259) {
  std::vector<std::uint8_t> buffer(PAGE_BUFFER_SIZE, 0x11);
  AddPageTrailer(buffer.data());
  const std::vector<std::uint8_t> trailer(buffer.begin() + 256, buffer.begin() + 260);
  EXPECT_EQ(trailer, (std::vector<std::uint8_t>{0x55, 0xAA, 0x55, 0xAA}));
  for (std::size_t i = 0; i < buffer.size(); ++i)
    if (i < 256 || i >= 260) {
      ASSERT_EQ(buffer[i], 0x11) << "byte " << i;
    }
}

TEST(IsBlankPage, OnlyAllFfIsBlank) {
  std::vector<std::uint8_t> page(PAGE_BYTES, 0xFF);
  EXPECT_TRUE(IsBlankPage(page.data()));
  // One byte at a time is off, at the start, in the middle and at the end, and by its lowest bit
  // only. It is put back after each check so that the next position is tested alone.
  for (std::size_t at : {std::size_t(0), std::size_t(128), PAGE_BYTES - 1}) {
    page[at] = 0xFE;
    EXPECT_FALSE(IsBlankPage(page.data())) << "0xFE at " << at;
    page[at] = 0xFF;
  }
  // A page of one repeated value is not blank unless that value is 0xFF.
  const std::vector<std::uint8_t> zeros(PAGE_BYTES, 0x00);
  EXPECT_FALSE(IsBlankPage(zeros.data()));
}

TEST(BytesEqual, ComparesExactlyTheFirstNBytes) {
  std::vector<std::uint8_t> a(256, 0x42), b(256, 0x42);
  b[255] = 0xC2;  // differs only in its last byte, and only above 0x7F
  // 0x42 and 0xC2 agree in their lower seven bits, so a comparison that dropped the top bit would
  // take the buffers for equal.
  EXPECT_FALSE(BytesEqual(a.data(), b.data(), 256));
  EXPECT_TRUE(BytesEqual(a.data(), b.data(), 255));
  // A count of zero or less compares nothing and gives true; with a count of 0 even null pointers
  // are accepted.
  EXPECT_TRUE(BytesEqual(a.data(), b.data(), 0));
  EXPECT_TRUE(BytesEqual(a.data(), b.data(), -1));
  EXPECT_TRUE(BytesEqual(nullptr, nullptr, 0));
}

}  // namespace
