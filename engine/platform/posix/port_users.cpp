// Users of a device through /proc: every process's open descriptors, compared by the
// device number they lead to. Other users' processes are visible only to root; what
// cannot be read is skipped, so the answer is "as far as this process can see".
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/platform/port_users.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

const fs::path PROC_FOLDER = "/proc";
// The pseudo-terminal multiplexer (/dev/ptmx, /dev/pts/ptmx): one descriptor of it is
// the master side of one pty, named by the "tty-index" of the descriptor's fdinfo.
constexpr unsigned PTMX_MAJOR = 5;
constexpr unsigned PTMX_MINOR = 2;
// Unix98 pty slaves: majors 136 to 143, 256 minors each.
constexpr unsigned PTY_SLAVE_FIRST_MAJOR = 136;
constexpr unsigned PTY_SLAVE_MAJORS = 8;
constexpr unsigned MINORS_PER_MAJOR = 256;
constexpr char TTY_INDEX_FIELD[] = "tty-index:";

bool ParseNumber(const std::string& text, long& number) {
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, number, 10);
  return error == std::errc() && end == last && !text.empty();
}

// The pty index of a slave device number, or -1 when it is no pty slave.
long PtyIndex(dev_t device) {
  const unsigned major_number = major(device);
  if (major_number < PTY_SLAVE_FIRST_MAJOR ||
      major_number >= PTY_SLAVE_FIRST_MAJOR + PTY_SLAVE_MAJORS)
    return -1;
  return long((major_number - PTY_SLAVE_FIRST_MAJOR) * MINORS_PER_MAJOR + minor(device));
}

// The pty whose master side descriptor `fd` of process `pid` is, or -1.
long MasterIndex(const std::string& pid, const std::string& fd) {
  std::ifstream info(PROC_FOLDER / pid / "fdinfo" / fd);
  std::string field;
  while (info >> field) {
    if (field == TTY_INDEX_FIELD) {
      long index = -1;
      return (info >> index) ? index : -1;
    }
  }
  return -1;
}

std::string ProgramName(const std::string& pid) {
  std::ifstream comm(PROC_FOLDER / pid / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::vector<PortUser> OtherPortUsers(const std::string& device_path) {
  struct stat target {};
  if (device_path.empty() || device_path.find('\0') != std::string::npos ||
      stat(device_path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode))
    return {};
  const long pty = PtyIndex(target.st_rdev);
  const std::string self = std::to_string(long(getpid()));

  std::vector<PortUser> users;
  std::error_code error;
  for (fs::directory_iterator process(PROC_FOLDER, error), end; !error && process != end;
       process.increment(error)) {
    const std::string pid = process->path().filename().string();
    long pid_number = 0;
    if (!ParseNumber(pid, pid_number) || pid == self) continue;
    bool holds = false;
    bool far_end = false;
    std::error_code fd_error;
    for (fs::directory_iterator fd(process->path() / "fd", fd_error), fd_end;
         !fd_error && fd != fd_end; fd.increment(fd_error)) {
      struct stat opened {};
      // stat() follows the descriptor's link to what is open, also when its path has
      // been removed or renamed since (a /dev/serial/by-id link, for instance).
      if (stat(fd->path().c_str(), &opened) != 0 || !S_ISCHR(opened.st_mode)) continue;
      if (opened.st_rdev == target.st_rdev) holds = true;
      if (pty >= 0 && opened.st_rdev == makedev(PTMX_MAJOR, PTMX_MINOR) &&
          MasterIndex(pid, fd->path().filename().string()) == pty)
        far_end = true;
    }
    if (holds && !far_end) users.push_back({pid_number, ProgramName(pid)});
  }
  return users;
}

}  // namespace platform
