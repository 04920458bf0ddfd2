// Images for the command-line tests, and what the log view shows at their end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace clitest {

// `pages` pages of data, then `tail_bytes` bytes of one more page.
std::vector<std::uint8_t> DataImage(int pages, int tail_bytes = 0);

// The image as the simulated flash holds it afterwards: first 512 KiB, 0xFF behind.
std::vector<std::uint8_t> AsFlash(std::vector<std::uint8_t> image);

extern const char kCompleteText[];  // the job without the check (--no-verify)
// The end of a job that checked its `pages` pages and found them all as written.
std::string CheckedText(int pages);

}  // namespace clitest
