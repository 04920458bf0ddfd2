// What the bench procedure tests share: flash contents for the simulated bridge and
// the text a hex dump of a page must give.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace benchtest {

inline constexpr std::size_t kPage = 256;
inline constexpr std::size_t kFlashBytes = 2048 * kPage;

// Page `index` of the test data: different for every index, never blank.
inline std::vector<std::uint8_t> DataPage(int index) {
  std::vector<std::uint8_t> page(kPage);
  for (std::size_t i = 0; i < kPage; ++i) {
    page[i] = static_cast<std::uint8_t>((index * 31 + static_cast<int>(i) * 7) & 0xFF);
  }
  page[0] = static_cast<std::uint8_t>(index & 0x7F);
  page[1] = static_cast<std::uint8_t>(index >> 7);
  return page;
}

// The first `pages` pages of test data.
inline std::vector<std::uint8_t> DataPages(int pages) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < pages; ++i) {
    const auto page = DataPage(i);
    bytes.insert(bytes.end(), page.begin(), page.end());
  }
  return bytes;
}

// A flash image whose first 600 pages hold test data, the rest erased.
inline std::vector<std::uint8_t> DataFlash() {
  std::vector<std::uint8_t> flash = DataPages(600);
  flash.resize(kFlashBytes, 0xFF);
  return flash;
}

inline std::vector<std::uint8_t> Bytes0To255() {
  std::vector<std::uint8_t> page(kPage);
  for (std::size_t i = 0; i < kPage; ++i) page[i] = static_cast<std::uint8_t>(i);
  return page;
}

// The 16 lines of the dump of `page` (at least 256 bytes), each with its "\n".
inline std::vector<std::string> DumpLines(const std::vector<std::uint8_t>& page) {
  std::vector<std::string> lines;
  for (int line = 0; line < 16; ++line) {
    char text[64];
    int at = std::snprintf(text, sizeof text, "%02d :", line);
    for (int i = 0; i < 16; ++i) {
      if (i == 8) at += std::snprintf(text + at, sizeof text - std::size_t(at), " -");
      at += std::snprintf(text + at, sizeof text - std::size_t(at), " %02X", page[std::size_t(line * 16 + i)]);
    }
    lines.push_back(std::string(text) + "\n");
  }
  return lines;
}

inline std::string Dump(const std::vector<std::uint8_t>& page) {
  std::string text;
  for (const std::string& line : DumpLines(page)) text += line;
  return text;
}

inline std::string Repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

}  // namespace benchtest
