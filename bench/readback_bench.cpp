// Time of `tovraktool-cli verify`, `read` and `read --once` over the whole flash against
// the simulated bridge at line speed (--baud-timing), and how far each is from the floor
// set by the line itself: every page read costs an 8-byte frame out and 256 bytes back,
// 2048 x 264 bytes at 11,520 bytes per second = 46.9 s; `read` reads every page twice.
//
// Usage: readback_bench [--repetitions N]   (default 1; a repetition takes about four
// minutes)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

constexpr double kLineBytesPerSecond = 11520.0;  // 115200 baud, 10 bits per byte
constexpr int kPages = 2048;
constexpr int kBytesPerPageOnLine = 8 + 256;
constexpr double kFloorSeconds = kPages * kBytesPerPageOnLine / kLineBytesPerSecond;
constexpr std::size_t kFlashBytes = std::size_t(kPages) * 256;

struct Timing {
  bool ok = false;
  double seconds = 0.0;
};

Timing TimeCli(const std::vector<std::string>& args) {
  const auto run = tovrak_test::RunProgram(tovrak_test::CliBinary(), args);
  if (run.exit_status != 0) {
    std::fprintf(stderr, "readback_bench: tovraktool-cli %s exited %d\n%s%s\n", args[0].c_str(),
                 run.exit_status, run.out.c_str(), run.err.c_str());
    return {};
  }
  return {true, std::chrono::duration<double>(run.elapsed).count()};
}

// `reads`: how often the run reads the whole flash.
void Report(const char* name, const Timing& timing, int reads = 1) {
  if (!timing.ok) {
    std::printf("%-11s failed\n", name);
    return;
  }
  const double floor = reads * kFloorSeconds;
  std::printf("%-11s %7.2f s   floor %5.1f s   ratio %.3f\n", name, timing.seconds, floor,
              timing.seconds / floor);
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 1;
  if (argc == 3 && std::strcmp(argv[1], "--repetitions") == 0) repetitions = std::atoi(argv[2]);
  if (repetitions < 1) {
    std::fprintf(stderr, "usage: readback_bench [--repetitions N]\n");
    return 2;
  }

  tovrak_test::TempDir dir;
  std::mt19937 generator(42);
  std::vector<std::uint8_t> flash(kFlashBytes);
  for (auto& byte : flash) byte = static_cast<std::uint8_t>(generator());
  tovrak_test::WriteFileBytes(dir / "flash.bin", flash);
  // Random bytes are no raw programming data: verify takes them with --any-image.
  tovrak_test::WriteFileBytes(dir / "image.rpd", flash);

  auto sim = tovrak_test::SimProcess::Start(dir.Path(), {"--baud-timing"});
  if (!sim) {
    std::fprintf(stderr, "readback_bench: the simulated bridge did not start\n");
    return 1;
  }
  bool all_ok = true;
  for (int i = 0; i < repetitions; ++i) {
    const Timing verify =
        TimeCli({"verify", "--any-image", "--port", sim->PortPath(), (dir / "image.rpd").string()});
    const Timing read =
        TimeCli({"read", "--port", sim->PortPath(), "--force", (dir / "backup.rpd").string()});
    const Timing read_once = TimeCli(
        {"read", "--once", "--port", sim->PortPath(), "--force", (dir / "backup.rpd").string()});
    Report("verify", verify);
    Report("read", read, 2);
    Report("read --once", read_once);
    all_ok = all_ok && verify.ok && read.ok && read_once.ok;
  }
  return all_ok ? 0 : 1;
}
