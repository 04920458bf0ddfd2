// make-sample-image OUT: writes the sample image of the main job to OUT.
//
// The image looks like what FPGA tools write for a 4 Mbit configuration flash: a
// little short of 512 KiB (so its last page is only partly there), 32 bytes of 0xFF
// ahead of the first data byte 0x6A, and data on every page up to the end. The bytes
// come from a fixed pseudo-random sequence, so every build writes the same file.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/platform/process.h"

namespace {

constexpr std::size_t kImageBytes = 510'856;  // 1995 full pages and 136 bytes
constexpr std::size_t kLeadingBlankBytes = 32;
constexpr std::uint8_t kFirstDataByte = 0x6A;
constexpr std::uint32_t kSeed = 0x7E57'1DEAu;

// xorshift32: small, fixed, and the same everywhere.
std::uint32_t Next(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

std::vector<std::uint8_t> MakeImage() {
  std::vector<std::uint8_t> image(kImageBytes, 0xFF);
  std::uint32_t state = kSeed;
  image[kLeadingBlankBytes] = kFirstDataByte;
  for (std::size_t i = kLeadingBlankBytes + 1; i < image.size(); ++i) {
    const std::uint32_t r = Next(state);
    // Configuration data are mostly zero bits with scattered ones, hence the mix
    // of zero bytes, sparse bytes and a few dense ones.
    switch (r & 3u) {
      case 0: image[i] = 0x00; break;
      case 1: image[i] = static_cast<std::uint8_t>(1u << ((r >> 8) & 7u)); break;
      default: image[i] = static_cast<std::uint8_t>(r >> 16); break;
    }
  }
  return image;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

int main(int argc, char** argv) {
  platform::OpenStandardDescriptors();
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-sample-image OUT\n");
    return 2;
  }
  const std::vector<std::uint8_t> image = MakeImage();
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(argv[1], "wb"));
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  if (std::fwrite(image.data(), 1, image.size(), out.get()) != image.size() ||
      std::fclose(out.release()) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
