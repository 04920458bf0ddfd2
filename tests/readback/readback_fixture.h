// Shared pieces of the read-back tests: images, flash files and the command line run
// against a simulated bridge in a temp folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace readback_test {

inline constexpr std::size_t kPage = 256;
inline constexpr std::size_t kFlashBytes = 2048 * kPage;

inline std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// An image of `n` random bytes that starts as raw programming data does.
inline std::vector<std::uint8_t> ImageBytes(std::size_t n, unsigned seed) {
  return tovrak_test::ShapedLikeRawImage(RandomBytes(n, seed));
}

// What the flash holds after `image` was written: the image, then erased bytes.
inline std::vector<std::uint8_t> FlashHolding(const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> flash(kFlashBytes, 0xFF);
  std::copy_n(image.begin(), std::min(image.size(), kFlashBytes), flash.begin());
  return flash;
}

inline std::size_t CountLinesStartingWith(const std::string& text, const std::string& prefix) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, prefix.size(), prefix) == 0) ++count;
    start = end + 1;
  }
  return count;
}

inline std::size_t CountTranscript(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

inline tovrak_test::RunResult RunCli(const std::vector<std::string>& args) {
  return tovrak_test::RunProgram(tovrak_test::CliBinary(), args);
}

// Names in `dir` other than the ones given: what a run left behind.
inline std::vector<std::string> OtherFiles(const std::filesystem::path& dir,
                                           const std::vector<std::string>& expected) {
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) others.push_back(name);
  }
  return others;
}

}  // namespace readback_test
