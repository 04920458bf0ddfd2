// The workshop's figures, against tovrak-bridge-sim --baud-timing:
//   1. four bridges flashed at once by one `flash --port A --port B --port C --port D`
//      against one bridge alone: wall time and CPU time per bridge;
//   2. one flash with --trace against the same flash without: the pace the trace costs.
//
//   workshop_bench [--pages N]   images of N data pages (default 2048, the whole flash)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/cli_child.h"
#include "engine/constants.h"
#include "tests/support/support.h"

using namespace tovrak;

namespace {

using tovrak_test::SimProcess;
using tovrak_test::TempDir;

constexpr double kGoalRatio = 1.1;  // four kits in at most 1.1 times the time of one

using tovrak_bench::ChildRun;
using tovrak_bench::RunCli;

std::string WriteImage(const TempDir& dir, int pages) {
  const auto path = (dir / "image.rpd").string();
  std::vector<std::uint8_t> data(std::size_t(pages) * PAGE_BYTES);
  // 37 x 256 is a multiple of 128, so without i / 256 each 256-byte stretch would repeat the one
  // before; with it, byte 0 is 0 and byte 256 is 1.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>((i * 37 + i / 256) & 0x7F);
  tovrak_test::WriteFileBytes(path, data);
  return path;
}

// All or nothing: if one sim fails to start, the result is empty, so callers compare its size with
// the count they asked for.
std::vector<SimProcess> StartSims(const TempDir& dir, int count, const std::string& tag) {
  std::vector<SimProcess> sims;
  for (int i = 0; i < count; ++i) {
    // Tag and index give each sim its own folder: one0, four0 to four3, and trace0.
    const auto folder = dir / (tag + std::to_string(i));
    std::filesystem::create_directories(folder);
    auto sim = SimProcess::Start(folder, {"--baud-timing"});
    if (!sim) return {};
    sims.push_back(std::move(*sim));
  }
  return sims;
}

// Two bridges A and B give flash --no-verify --port A --port B, then the extra options, then the
// image last, so a single process drives all the bridges.
std::vector<std::string> FlashArgs(const std::vector<SimProcess>& sims, const std::string& image,
                                   std::vector<std::string> extra = {}) {
  // The writing alone: the check after it would double the time measured.
  std::vector<std::string> args{"flash", "--no-verify"};
  for (const auto& sim : sims) {
    args.push_back("--port");
    args.push_back(sim.PortPath());
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(image);
  return args;
}

// The two runs follow one another, each on its own sims, so the command lines do not compete for
// the machine. Only the exit statuses decide the result: a ratio above the goal is printed but is
// no failure.
bool FourAgainstOne(const TempDir& dir, const std::string& image, int pages) {
  auto one_sim = StartSims(dir, 1, "one");
  auto four_sims = StartSims(dir, 4, "four");
  if (one_sim.size() != 1 || four_sims.size() != 4) return false;
  const ChildRun one = RunCli(FlashArgs(one_sim, image));
  const ChildRun four = RunCli(FlashArgs(four_sims, image));
  const double ratio = four.wall_seconds / one.wall_seconds;
  std::printf("flash of %d pages at 115200 baud: four bridges at once against one alone\n", pages);
  std::printf("                      wall time   CPU time per bridge   exit status\n");
  std::printf("  one bridge          %8.2f s   %10.3f s          %d\n", one.wall_seconds,
              one.cpu_seconds, one.exit_status);
  // One process served all four bridges, so its CPU time is divided by 4: 2 s in total prints as
  // 0.5 s.
  std::printf("  four bridges        %8.2f s   %10.3f s          %d\n", four.wall_seconds,
              four.cpu_seconds / 4, four.exit_status);
  std::printf("  four / one          %8.3f     (goal: at most %.1f)\n", ratio, kGoalRatio);
  return one.exit_status == 0 && four.exit_status == 0;
}

// Both runs send the same image to the same sim, the untraced one first, so the command lines
// differ only in the trace option.
bool TraceAgainstNone(const TempDir& dir, const std::string& image) {
  auto sims = StartSims(dir, 1, "trace");
  if (sims.size() != 1) return false;
  const auto trace = dir / "wire.txt";
  const ChildRun plain = RunCli(FlashArgs(sims, image));
  const ChildRun traced = RunCli(FlashArgs(sims, image, {"--trace", trace.string()}));
  std::error_code error;
  // The error_code form does not throw when the trace file is missing; the table then shows 0.0
  // MiB.
  const auto trace_bytes = std::filesystem::file_size(trace, error);
  std::printf("one flash with --trace against the same flash without\n");
  std::printf("                      wall time   CPU time   exit status\n");
  std::printf("  without             %8.2f s   %7.3f s   %d\n", plain.wall_seconds,
              plain.cpu_seconds, plain.exit_status);
  std::printf("  with --trace        %8.2f s   %7.3f s   %d   (trace file %.1f MiB)\n",
              traced.wall_seconds, traced.cpu_seconds, traced.exit_status,
              error ? 0.0 : double(trace_bytes) / (1 << 20));
  std::printf("  with / without      %8.3f\n", traced.wall_seconds / plain.wall_seconds);
  return plain.exit_status == 0 && traced.exit_status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = FLASH_PAGES;
  if (argc == 3 && std::strcmp(argv[1], "--pages") == 0) pages = std::atoi(argv[2]);
  // atoi gives 0 for text that is not a number, which the lower bound refuses; a lone --pages
  // fails on the argument count.
  if (pages < 1 || pages > FLASH_PAGES || (argc != 1 && argc != 3)) {
    std::fprintf(stderr, "usage: workshop_bench [--pages 1..%d]\n", FLASH_PAGES);
    return 2;
  }
  TempDir dir;
  const std::string image = WriteImage(dir, pages);
  bool ok = FourAgainstOne(dir, image, pages);
  std::printf("\n");
  // The call stands before && so that the second part runs even when the first has failed.
  ok = TraceAgainstNone(dir, image) && ok;
  return ok ? 0 : 1;
}
