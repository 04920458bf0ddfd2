// Time of `tovraktool-cli verify` and `read` over the whole flash against the
// simulated bridge at line speed (--baud-timing), and how far each is from the floor
// set by the line itself: every page costs an 8-byte frame out and 256 bytes back,
// 2048 x 264 bytes at 11,520 bytes per second = 46.9 s.
//
// Usage: readback_bench [--repetitions N]   (default 1; each run takes about a minute)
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

void Report(const char* name, const Timing& timing) {
  if (!timing.ok) {
    std::printf("%-8s failed\n", name);
    return;
  }
  std::printf("%-8s %7.2f s   floor %5.1f s   ratio %.3f\n", name, timing.seconds, kFloorSeconds,
              timing.seconds / kFloorSeconds);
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
  tovrak_test::WriteFileBytes(dir / "image.rpd", flash);

  auto sim = tovrak_test::SimProcess::Start(dir.Path(), {"--baud-timing"});
  if (!sim) {
    std::fprintf(stderr, "readback_bench: the simulated bridge did not start\n");
    return 1;
  }
  bool all_ok = true;
  for (int i = 0; i < repetitions; ++i) {
    const Timing verify =
        TimeCli({"verify", "--port", sim->PortPath(), (dir / "image.rpd").string()});
    const Timing read =
        TimeCli({"read", "--port", sim->PortPath(), "--force", (dir / "backup.rpd").string()});
    Report("verify", verify);
    Report("read", read);
    all_ok = all_ok && verify.ok && read.ok;
  }
  return all_ok ? 0 : 1;
}
