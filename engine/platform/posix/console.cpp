// The standard streams on POSIX, written with write(2) so that a redraw reaches the
// terminal at once and in one piece.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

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
  std::size_t always_end = 0;  // kept[0, always_end) ends with a text written Keep::Always
  std::size_t dropped_lines = 0;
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

void LiveOutput::Write(std::string_view text, Keep keep) {
  State& s = *m_state;
  if (keep == Keep::Always) {
    s.kept.append(text);
    s.always_end = s.kept.size();
  } else if (s.kept.size() + text.size() <= LIVE_OUTPUT_KEPT_BYTES) {
    s.kept.append(text);
  } else if (!text.empty()) {
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    s.dropped_lines += std::max<std::size_t>(lines + (text.back() != '\n' ? 1 : 0), 1);
  }
  Flush(0);
}

namespace {

// Writes from `kept` what `fd` takes within `timeout_ms` (-1: without bound), at most
// `limit` bytes; false once the stream went away (the kept text is then dropped).
bool WriteKept(int fd, bool own_description, std::string& kept, std::size_t& always_end,
               std::size_t limit, int timeout_ms) {
  while (!kept.empty() && limit > 0) {
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;  // cannot take any now: kept for later
    if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      kept.clear();  // the stream went away
      always_end = 0;
      return false;
    }
    // The shared descriptor blocks; a write of no more than it can hold at once does not.
    std::size_t chunk = std::min(kept.size(), limit);
    if (!own_description) chunk = std::min<std::size_t>(chunk, PIPE_BUF);
    const ssize_t written = ::write(fd, kept.data(), chunk);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (errno == EAGAIN && timeout_ms == 0) return true;
        continue;
      }
      kept.clear();
      always_end = 0;
      return false;
    }
    const auto done = static_cast<std::size_t>(written);
    kept.erase(0, done);
    always_end -= std::min(always_end, done);
    limit -= done;
  }
  return true;
}

}  // namespace

void LiveOutput::Flush(int timeout_ms) {
  State& s = *m_state;
  const int fd = s.fd >= 0 ? s.fd : s.shared_fd;
  (void)WriteKept(fd, s.fd >= 0, s.kept, s.always_end, s.kept.size(), timeout_ms);
}

void LiveOutput::FlushAlwaysKept(int timeout_ms) {
  State& s = *m_state;
  const int fd = s.fd >= 0 ? s.fd : s.shared_fd;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (s.always_end > 0) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      wait_ms = static_cast<int>(left.count());
    }
    if (!WriteKept(fd, s.fd >= 0, s.kept, s.always_end, s.always_end, wait_ms)) return;
  }
}

std::size_t LiveOutput::TakeDroppedLines() { return std::exchange(m_state->dropped_lines, 0); }

}  // namespace platform
