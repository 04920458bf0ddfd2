// make-sample-image OUT: writes the sample image of the main job to OUT.
//
// The image looks like what FPGA tools write for a 4 Mbit configuration flash: a
// little short of 512 KiB (so its last page is only partly there), 32 bytes of 0xFF
// ahead of the first data byte 0x6A, and data on every page up to the end. The bytes
// come from a fixed pseudo-random sequence, so every build writes the same file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/platform/process.h"

namespace {

constexpr std::size_t kImageBytes = 510'856;  // 1995 full pages and 136 bytes
constexpr std::size_t kLeadingBlankBytes = 32;
constexpr std::uint8_t kFirstDataByte = 0x6A;
constexpr std::uint32_t kSeed = 0x7E57'1DEAu;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;  // EX_USAGE, as tovraktool-cli

constexpr char kHelp[] =
    "Usage: make-sample-image OUT\n"
    "\n"
    "Writes the sample image of the main job to OUT: 510,856 bytes, 32 bytes of 0xFF and\n"
    "then data on every page, with an unaligned last page, shaped like the raw programming\n"
    "data (*.rpd) an FPGA tool writes for a 4 Mbit configuration flash. Every build writes\n"
    "the same bytes. An existing OUT is replaced.\n"
    "\n"
    "Options:\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Exit status: 0 written, 1 OUT cannot be written, 64 usage error.\n";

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
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("make-sample-image %s\n", TOVRAK_PROGRAM_VERSION);
    return 0;
  }
  // A name beginning with '-' is taken for a mistyped option rather than written to;
  // "./-name" still names such a file.
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs("usage: make-sample-image OUT (see --help)\n", stderr);
    return kExitUsage;
  }
  const std::vector<std::uint8_t> image = MakeImage();
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(argv[1], "wb"));
  if (!out) {
    std::perror(argv[1]);
    return kExitFailure;
  }
  if (std::fwrite(image.data(), 1, image.size(), out.get()) != image.size() ||
      std::fclose(out.release()) != 0) {
    std::perror(argv[1]);
    return kExitFailure;
  }
  return 0;
}
