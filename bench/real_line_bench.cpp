// What a USB serial adapter's latency timer costs a flash with read-back, and what the
// command line itself costs while the line is busy.
//
//   1. In-process bridge, virtual time: the job (write and read-back) with an adapter
//      whose timer is 16 ms against one of 1 ms, where low latency can be set (the
//      driver then takes the timer to 1 ms) and where it cannot (the slowdown is named
//      before the erase: the notice is printed).
//   2. tovrak-bridge-sim --baud-timing on a pseudo-terminal (which carries no low-latency
//      request): flash with read-back with --latency-timer 16 against --latency-timer 1.
//   3. A paced flash of the whole flash, with read-back and without: wall time against
//      the line's floor, the milliseconds per page written and read back, and the CPU
//      share of wall of tovraktool-cli.
//
// Usage: real_line_bench [--quick]   (--quick: parts 1 and 2 only, a quarter of the flash)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/cli_child.h"
#include "bridge-inproc/inproc_bridge.h"
#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/job_state.h"
#include "tests/support/recording_view.h"
#include "tests/support/support.h"

using namespace tovrak;

namespace {

using tovrak_bench::ChildRun;
using tovrak_bench::RunCli;
using tovrak_test::SimProcess;
using tovrak_test::TempDir;

constexpr double kByteSeconds = 10.0 / LINE_BAUD;  // 10 bits a byte
constexpr double kProgramSeconds = 0.0015;         // the simulator's default page program
// The fixed waits of a flash: the line settled, six AT exchanges before the erase, the
// erase wait, two exchanges in the closing sequence.
constexpr double kFixedSeconds = LINE_SETTLE_QUIET_MS / 1000.0 + 6 * AT_REPLY_PAUSE_MS / 1000.0 +
                                 ERASE_WAIT_SECONDS + 2 * AT_REPLY_PAUSE_MS / 1000.0;
// On the line: a page written is its frame and block out; a page read back (and each of
// the nine that check the erase) its frame out and 256 bytes back.
constexpr double kWriteSeconds = (FRAME_SIZE + PAGE_BLOCK_SIZE) * kByteSeconds + kProgramSeconds;
constexpr double kReadSeconds = (FRAME_SIZE + PAGE_BYTES) * kByteSeconds;
constexpr int kEraseCheckPages = 1 + FLASH_SECTORS;

std::string WriteImage(const TempDir& dir, int pages) {
  std::vector<std::uint8_t> bytes(std::size_t(pages) * PAGE_BYTES);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t((i * 37 + i / 256) & 0x7F);
  tovrak_test::ShapeLikeRawImage(bytes);
  const auto path = dir / ("image-" + std::to_string(pages) + ".rpd");
  tovrak_test::WriteFileBytes(path, bytes);
  return path.string();
}

struct VirtualRun {
  unsigned result = 0;
  double seconds = 0;
  std::vector<std::string> notices;
};

VirtualRun InprocFlash(const std::string& image, double timer_ms, bool settable) {
  tovrak_sim::Config config;
  config.program_ms = kProgramSeconds * 1000;
  inproc_bridge::Adapter adapter;
  adapter.latency_timer_ms = timer_ms;
  adapter.low_latency_settable = settable;
  inproc_bridge::Reset(config, adapter);
  tovrak_test::RecordingView view;
  view.request.verify = true;
  view.context = {.image_path = image, .port_name = inproc_bridge::kBridgeDevice};
  VirtualRun run;
  run.result = FlashThreadProc(static_cast<FrontEnd*>(&view));
  run.seconds = double(inproc_bridge::VirtualNowMs()) / 1000.0;
  run.notices = view.Notices();
  return run;
}

bool InprocPart(const std::string& image, int pages) {
  std::printf("1. in-process bridge, virtual time: flash with read-back of %d pages\n", pages);
  const VirtualRun one = InprocFlash(image, 1, true);
  const VirtualRun lowered = InprocFlash(image, 16, true);
  const VirtualRun stays = InprocFlash(image, 16, false);
  std::printf("  latency timer  1 ms                    %8.2f s\n", one.seconds);
  std::printf("  latency timer 16 ms, low latency set   %8.2f s   ratio %.3f (goal at most 1.05)\n",
              lowered.seconds, lowered.seconds / one.seconds);
  std::printf("  latency timer 16 ms, cannot be set     %8.2f s   ratio %.3f\n", stays.seconds,
              stays.seconds / one.seconds);
  for (const std::string& notice : stays.notices) std::printf("    named before the erase: %s", notice.c_str());
  if (stays.notices.empty()) std::printf("    (nothing was named: wrong)\n");
  return one.result == RUN_OK && lowered.result == RUN_OK && stays.result == RUN_OK &&
         stays.notices.size() == 1;
}

ChildRun SimFlash(const TempDir& dir, const std::string& image, std::vector<std::string> sim_args,
                  bool verify) {
  auto sim = SimProcess::Start(dir.Path(), std::move(sim_args));
  if (!sim) return {};
  std::vector<std::string> args = {"flash", "--port", sim->PortPath(), image};
  if (!verify) args.insert(args.begin() + 1, "--no-verify");
  return RunCli(args);
}

bool LatencyPart(const TempDir& dir, const std::string& image, int pages) {
  std::printf("2. tovrak-bridge-sim --baud-timing on a pty (no low latency there): flash with "
              "read-back of %d pages\n", pages);
  const ChildRun one = SimFlash(dir, image, {"--baud-timing", "--latency-timer", "1"}, true);
  const ChildRun sixteen = SimFlash(dir, image, {"--baud-timing", "--latency-timer", "16"}, true);
  std::printf("  --latency-timer  1   %8.2f s (exit %d)\n", one.wall_seconds, one.exit_status);
  std::printf("  --latency-timer 16   %8.2f s (exit %d)   ratio %.3f\n", sixteen.wall_seconds,
              sixteen.exit_status, sixteen.wall_seconds / one.wall_seconds);
  return one.exit_status == 0 && sixteen.exit_status == 0;
}

bool PacedPart(const TempDir& dir, const std::string& image) {
  std::printf("3. tovrak-bridge-sim --baud-timing, the whole flash (%d pages)\n", FLASH_PAGES);
  const ChildRun written = SimFlash(dir, image, {"--baud-timing"}, false);
  const ChildRun checked = SimFlash(dir, image, {"--baud-timing"}, true);
  const double erase_check = kEraseCheckPages * kReadSeconds;
  const double write_floor = kFixedSeconds + erase_check + FLASH_PAGES * kWriteSeconds;
  const double both_floor = write_floor + FLASH_PAGES * kReadSeconds;
  const double per_write = (written.wall_seconds - kFixedSeconds - erase_check) / FLASH_PAGES;
  const double per_read = (checked.wall_seconds - written.wall_seconds) / FLASH_PAGES;
  std::printf("  written, --no-verify %8.2f s (exit %d)   floor %6.2f s   ratio %.3f\n",
              written.wall_seconds, written.exit_status, write_floor, written.wall_seconds / write_floor);
  std::printf("  written and read back %7.2f s (exit %d)   floor %6.2f s   ratio %.3f\n",
              checked.wall_seconds, checked.exit_status, both_floor, checked.wall_seconds / both_floor);
  std::printf("  per page: written %.2f ms (line %.2f), read back %.2f ms (line %.2f)\n",
              per_write * 1000, kWriteSeconds * 1000, per_read * 1000, kReadSeconds * 1000);
  std::printf("  CPU of tovraktool-cli with read-back: %.3f s, %.2f %% of wall (goal under 0.5 %%)\n",
              checked.cpu_seconds, 100.0 * checked.cpu_seconds / checked.wall_seconds);
  return written.exit_status == 0 && checked.exit_status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  TempDir dir;
  const int pages = FLASH_PAGES / 4;
  const std::string part_image = WriteImage(dir, pages);
  bool ok = InprocPart(WriteImage(dir, FLASH_PAGES), FLASH_PAGES);
  ok = LatencyPart(dir, part_image, pages) && ok;
  if (!quick) ok = PacedPart(dir, WriteImage(dir, FLASH_PAGES)) && ok;
  return ok ? 0 : 1;
}
