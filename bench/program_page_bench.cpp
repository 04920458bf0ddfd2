// Page programming throughput against the simulated bridge at 115200-baud pacing.
//
//   program_page_bench [pages]      (default 200)
//
// Programs the pages through ProgramPage, once with the responsive patient read and
// once with strict timing, and prints milliseconds per page beside the line's floor:
// frame and page block on the wire plus the simulated program time.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "engine/frames.h"
#include "engine/serial_link.h"

using namespace tovrak;

extern char** environ;

namespace {

constexpr int kDefaultPages = 200;
constexpr double kSimProgramMs = 1.5;  // the sim's default page program time
constexpr double kBitsPerByte = 10.0;  // start, 8 data, stop
constexpr int kSimStartTimeoutMs = 10000;

// tovrak-bridge-sim as a child; SIGTERM and reaped on destruction.
class SimChild {
 public:
  // Returns a child only once its port path is known: the sim's stdout is a pipe, and the path is
  // read from it up to the first newline. A failed pipe, spawn or read, or a path not complete in
  // time, gives nullopt.
  static std::optional<SimChild> Start(const std::filesystem::path& dir) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    const std::string flash = (dir / "flash.bin").string();
    const std::string transcript = (dir / "transcript.txt").string();
    std::vector<std::string> args = {TOVRAK_SIM_BINARY, "--baud-timing", "--flash", flash,
                                     "--transcript", transcript};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, a sim that dies early leaves no writer, so the read below
    // returns 0 instead of waiting on.
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      return std::nullopt;
    }
    // From here the object owns the process and the read end, so each early return below also
    // stops and reaps the sim.
    SimChild child(pid, out[0]);
    // The first line is the pty path.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSimStartTimeoutMs);
    while (child.m_path.empty() || child.m_path.back() != '\n') {
      // The time left is worked out anew for each byte, so the limit covers the whole line however
      // slowly it arrives.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, int(left.count())) <= 0) return std::nullopt;
      char c = 0;
      if (read(out[0], &c, 1) != 1) return std::nullopt;
      child.m_path.push_back(c);
    }
    child.m_path.pop_back();
    return child;
  }
  // The source is left with -1 in both fields, so its destructor neither signals nor closes what
  // the new object now owns.
  SimChild(SimChild&& other) noexcept
      : m_pid(std::exchange(other.m_pid, -1)), m_out(std::exchange(other.m_out, -1)),
        m_path(std::move(other.m_path)) {}
  SimChild& operator=(SimChild&&) = delete;
  ~SimChild() {
    // kill with a pid of -1 would signal every process this one may signal, so a moved-from object
    // must not pass this test.
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      waitpid(m_pid, &status, 0);
    }
    if (m_out >= 0) close(m_out);
  }
  const std::string& PortPath() const { return m_path; }

 private:
  SimChild(pid_t pid, int out) : m_pid(pid), m_out(out) {}
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_path;
};

// A scratch folder for the sim's flash and transcript, removed on destruction.
class ScratchDir {
 public:
  // mkdtemp fills in the X's of pattern in place; if it fails, m_path stays empty, which
  // ProgramPages tests.
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "program_page_bench.XXXXXX").string();
    if (mkdtemp(pattern.data())) m_path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// ok means that the bridge started and its port opened; refused pages are counted apart and leave
// it true.
struct Run {
  bool ok = false;
  int refused = 0;
  double ms_per_page = 0.0;
};

// Each call gets a fresh folder and sim. dir is declared before sim, so on return the sim is
// stopped before its folder is removed.
Run ProgramPages(int pages, LinkTiming timing) {
  Run run;
  ScratchDir dir;
  if (dir.Path().empty()) return run;
  std::optional<SimChild> sim = SimChild::Start(dir.Path());
  if (!sim) return run;
  const HANDLE port = OpenBridgePort(sim->PortPath());
  if (port == INVALID_HANDLE_VALUE) return run;
  const BridgeLink link{.port = port, .timing = timing};
  AtExchange(link, AT_FLASH_MODE, sizeof(AT_FLASH_MODE) - 1);

  std::vector<std::uint8_t> buffer(PAGE_BUFFER_SIZE);
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < pages; ++n) {
    // Page 0 starts 0, 13, 26 and page 1 starts 1, 14, 27, so neighbouring pages differ.
    for (std::size_t i = 0; i < PAGE_BYTES; ++i) buffer[i] = std::uint8_t(i * 13 + n);
    const auto sector = std::uint8_t((n / PAGES_PER_SECTOR) % FLASH_SECTORS);
    const auto page = std::uint8_t(n % PAGES_PER_SECTOR);
    // A refusal does not end the loop, so the time it took still counts in the mean.
    if (!ProgramPage(link, buffer.data(), sector, page)) ++run.refused;
  }
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  CloseHandle(port);
  run.ok = true;
  run.ms_per_page = elapsed.count() / pages;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = kDefaultPages;
  if (argc > 1) {
    char* end = nullptr;
    const long asked = std::strtol(argv[1], &end, 10);
    // For 20x, strtol leaves end on the x and the argument is refused. The range is checked while
    // the value is still a long, before the cast to int could cut it.
    if (end == argv[1] || *end != '\0' || asked < 1 || asked > FLASH_PAGES) {
      std::fprintf(stderr, "usage: %s [pages 1..%d]\n", argv[0], FLASH_PAGES);
      return 2;
    }
    pages = int(asked);
  }
  // An 8-byte frame and a 260-byte block at 115200 baud take 268 x 10 / 115200 s = 23.26 ms, so
  // the floor is 24.76 ms.
  const double wire_ms =
      double(FRAME_SIZE + PAGE_BLOCK_SIZE) * kBitsPerByte / double(LINE_BAUD) * 1000.0;
  const double floor_ms = wire_ms + kSimProgramMs;
  std::printf("pages: %d, floor %.2f ms/page (%.2f on the wire + %.2f program)\n", pages,
              floor_ms, wire_ms, kSimProgramMs);

  int status = 0;
  const std::pair<const char*, LinkTiming> timings[] = {{"default", LinkTiming::Responsive},
                                                        {"strict", LinkTiming::Strict}};
  for (const auto& [name, timing] : timings) {
    const Run run = ProgramPages(pages, timing);
    if (!run.ok) {
      std::fprintf(stderr, "%s: the simulated bridge could not be started or opened\n", name);
      return 1;
    }
    std::printf("%-8s %8.2f ms/page  %5.2f x floor  refused %d\n", name, run.ms_per_page,
                run.ms_per_page / floor_ms, run.refused);
    // A refusal still lets the other timing run, whereas a bridge that cannot be started or opened
    // ends the program at once.
    if (run.refused > 0) status = 1;
  }
  return status;
}
