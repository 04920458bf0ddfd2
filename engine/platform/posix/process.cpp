// The process on POSIX: its standard descriptors, broken pipes and its end at once.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/platform/process.h"

namespace platform {

namespace {
constexpr char NULL_DEVICE[] = "/dev/null";
constexpr int STANDARD_DESCRIPTORS = 3;  // stdin, stdout, stderr
}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

void OpenStandardDescriptors() {
  // A program started with one of them closed would hand that number to the next file
  // it opens: the serial port could become stderr, and a note meant for the terminal
  // would go down the line to the bridge. open() takes the lowest free number, so the
  // descriptors are filled in order.
  for (int fd = 0; fd < STANDARD_DESCRIPTORS; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open(NULL_DEVICE, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened == fd) continue;
    // Nothing could be reported: stderr is one of the descriptors that are missing.
    if (opened < 0 || ::dup2(opened, fd) != fd) std::abort();
    ::close(opened);
  }
}

void IgnoreBrokenPipe() {
  // The job's result is the exit status: a run must never be cut short by the death of
  // a process that merely watched it.
  signal(SIGPIPE, SIG_IGN);
}

void EndProcessNow(int status) {
  std::fflush(nullptr);
  std::quick_exit(status);
}

// No installer on POSIX asks whether a program runs: the package manager replaces a
// running program's file without harm.
RunningMark::RunningMark() = default;
RunningMark::~RunningMark() = default;

}  // namespace platform
