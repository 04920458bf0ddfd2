// A whole flash through tovraktool-cli against tovrak-bridge-sim --baud-timing, set
// against the floor that the line and the job's fixed waits allow; and the command
// line's peak memory for a 512 KiB and a 64 MiB image, which must be the same.
//
//   flash_bench              both parts
//   flash_bench --memory     the memory part only (two runs against a fast bridge)

#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "bench/cli_child.h"
#include "engine/constants.h"
#include "tests/support/support.h"

using namespace tovrak;

namespace {

using tovrak_test::SimProcess;
using tovrak_test::TempDir;

// Fixed waits of a run: six AT exchanges before the erase, two in the closing
// sequence (200 ms each), and the 10 s after the erase.
constexpr double kFixedWaitSeconds = 8 * 0.2 + 10.0;
// One page at 115200 baud, 10 bits a byte: the 8-byte frame and the 260-byte block.
// The 4-byte acknowledgement (0.35 ms) is left out of the floor; it shows in the ratio.
constexpr double kPageLineSeconds = (FRAME_SIZE + PAGE_BLOCK_SIZE) * 10.0 / LINE_BAUD;
constexpr double kProgramSeconds = 0.0015;  // the simulator's default page program time

using tovrak_bench::ChildRun;
using tovrak_bench::RunCli;

// An image whose first 2048 pages all hold data, followed by blank bytes up to
// `total_bytes`, written a mebibyte at a time.
std::string WriteImage(const TempDir& dir, const std::string& name, std::size_t total_bytes) {
  const auto path = (dir / name).string();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return {};
  std::vector<std::uint8_t> data(FLASH_BYTES);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 37 + i / 256) & 0x7F);
  std::fwrite(data.data(), 1, data.size(), file);
  std::vector<std::uint8_t> blank(1 << 20, BLANK_BYTE);
  for (std::size_t written = data.size(); written < total_bytes; written += blank.size()) {
    std::fwrite(blank.data(), 1, std::min(blank.size(), total_bytes - written), file);
  }
  std::fclose(file);
  return path;
}

bool LineSpeedRun(const TempDir& dir, const std::string& image) {
  auto sim = SimProcess::Start(dir.Path(), {"--baud-timing"});
  if (!sim) return false;
  const ChildRun run = RunCli({"flash", "--no-verify", "--port", sim->PortPath(), image});
  const double floor = kFixedWaitSeconds + FLASH_PAGES * (kPageLineSeconds + kProgramSeconds);
  std::printf("whole flash, 2048 pages at 115200 baud (exit status %d)\n", run.exit_status);
  std::printf("  wall time        %8.2f s\n", run.wall_seconds);
  std::printf("  floor            %8.2f s  (%.1f s fixed waits + 2048 x (%.1f ms line + %.1f ms program))\n",
              floor, kFixedWaitSeconds, kPageLineSeconds * 1000, kProgramSeconds * 1000);
  std::printf("  wall / floor     %8.3f\n", run.wall_seconds / floor);
  std::printf("  CPU time (CLI)   %8.3f s\n", run.cpu_seconds);
  return run.exit_status == 0;
}

bool MemoryRuns(const TempDir& dir, const std::string& small_image, const std::string& large_image) {
  bool ok = true;
  std::printf("peak memory of tovraktool-cli flash (ru_maxrss)\n");
  for (const auto& [label, image] : {std::pair{"512 KiB image", small_image},
                                     std::pair{"64 MiB image ", large_image}}) {
    auto sim = SimProcess::Start(dir.Path());
    if (!sim) return false;
    const ChildRun run = RunCli({"flash", "--no-verify", "--port", sim->PortPath(), image});
    std::printf("  %s    %6ld KiB  (exit status %d, %.1f s)\n", label, run.max_rss_kib,
                run.exit_status, run.wall_seconds);
    ok = ok && run.exit_status == 0;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool memory_only = argc > 1 && std::strcmp(argv[1], "--memory") == 0;
  TempDir dir;
  const std::string small_image = WriteImage(dir, "flash-512k.rpd", FLASH_BYTES);
  const std::string large_image = WriteImage(dir, "flash-64m.rpd", std::size_t(64) << 20);
  bool ok = true;
  if (!memory_only) ok = LineSpeedRun(dir, small_image) && ok;
  ok = MemoryRuns(dir, small_image, large_image) && ok;
  return ok ? 0 : 1;
}
