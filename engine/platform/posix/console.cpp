// The standard streams on POSIX, written with write(2) so that a redraw reaches the
// terminal at once and in one piece.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "engine/platform/console.h"

namespace platform {
namespace {

int DescriptorOf(OutputStream stream) {
  return stream == OutputStream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool IsTerminal(OutputStream stream) { return isatty(DescriptorOf(stream)) == 1; }

void WriteAll(OutputStream stream, std::string_view text) {
  const int fd = DescriptorOf(stream);
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The live output has an open file description of its own, made non-blocking: the
// descriptor 1 or 2 it stands for is shared with the shell and every other program of
// the terminal, and must stay as it is.
struct LiveOutput::State {
  int fd = -1;        // own non-blocking descriptor, or -1
  int shared_fd = -1;  // the stream's descriptor, used only when poll() says it can take some
  std::string kept;
};

namespace {

// -1 for a regular file (opened anew it would be written from its start, and a file
// takes writes without waiting anyway) and wherever no description can be made.
int OpenOwnDescription(int fd) {
  constexpr int FLAGS = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return -1;
  if (!S_ISCHR(info.st_mode) && !S_ISFIFO(info.st_mode)) return -1;
  char name[256];
  if (isatty(fd) == 1 && ttyname_r(fd, name, sizeof name) == 0) {
    const int own = ::open(name, FLAGS);
    if (own >= 0) return own;
  }
  // A pipe, or a terminal without a name: the same object through /proc.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), FLAGS);
}

}  // namespace

LiveOutput::LiveOutput(OutputStream stream) : m_state(std::make_unique<State>()) {
  m_state->shared_fd = DescriptorOf(stream);
  m_state->fd = OpenOwnDescription(m_state->shared_fd);
}

LiveOutput::~LiveOutput() {
  Flush(0);
  if (m_state->fd >= 0) ::close(m_state->fd);
}

void LiveOutput::Write(std::string_view text) {
  State& s = *m_state;
  if (s.kept.size() + text.size() <= LIVE_OUTPUT_KEPT_BYTES) s.kept.append(text);
  Flush(0);
}

void LiveOutput::Flush(int timeout_ms) {
  State& s = *m_state;
  const int fd = s.fd >= 0 ? s.fd : s.shared_fd;
  while (!s.kept.empty()) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // cannot take any now: kept for later
    if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      s.kept.clear();  // the stream went away
      return;
    }
    // The shared descriptor blocks; a write of no more than it can hold at once does not.
    const std::size_t chunk = s.fd >= 0 ? s.kept.size() : std::min<std::size_t>(s.kept.size(), PIPE_BUF);
    const ssize_t written = ::write(fd, s.kept.data(), chunk);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (errno == EAGAIN && timeout_ms == 0) return;
        continue;
      }
      s.kept.clear();
      return;
    }
    s.kept.erase(0, static_cast<std::size_t>(written));
  }
}

}  // namespace platform
