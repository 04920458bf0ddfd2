// Serial devices on POSIX termios.
//
// The line is driven non-blocking and every wait has a deadline, so that the 1 ms read
// and write timeouts of the bridge link hold on any device, including a
// pseudo-terminal whose other side has gone away. A wait for a first byte is a poll();
// once bytes come, a wait for the rest sleeps through the line time they still need
// (poll() would wake for every chunk of a page), which keeps a paced run off the CPU.
// Modem lines, the low-latency flag and the latency timer's sysfs file are Linux's.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/constants.h"
#include "engine/platform/posix/clock.h"
#include "engine/platform/posix/latency_timer.h"
#include "engine/platform/port_users.h"
#include "engine/platform/serial.h"
#include "engine/platform/windows_names.h"

using namespace tovrak;

namespace platform {
namespace {

using posix::MonotonicNs;
using posix::SleepNs;

constexpr char COM_PREFIX[] = "COM";
constexpr char DEV_DIR[] = "/dev/";
constexpr char FIRST_COM_DEVICE[] = "/dev/ttyS";
// The line time of one byte: a start bit, 8 data bits and a stop bit at LINE_BAUD
// (86.8 us). A wait for bytes still missing need not look again before their line time.
constexpr std::int64_t BYTE_LINE_NS =
    std::int64_t(LINE_BITS_PER_BYTE) * posix::NS_PER_SECOND / std::int64_t(LINE_BAUD);
// The shortest look-again of a wait whose count is nearly there: below this a sleep
// costs more than it saves.
constexpr std::int64_t MIN_RECHECK_NS = 50000;
// LatencyTimerHint: the command that writes the timer's sysfs file.
constexpr char LATENCY_HINT[] = "lower the adapter's latency timer to 1 ms: echo 1 | sudo tee ";
constexpr char UNKNOWN_TTY[] = "<tty>";

std::int64_t LineTimeNs(std::size_t bytes) { return std::int64_t(bytes) * BYTE_LINE_NS; }

// Waits up to `timeout_ns` for `events` on `port`. Returns the revents seen (0 on
// timeout). EINTR restarts the wait with what is left of it.
short PollFor(HANDLE port, short events, std::int64_t timeout_ns) {
  const std::int64_t deadline = MonotonicNs() + (timeout_ns > 0 ? timeout_ns : 0);
  for (;;) {
    std::int64_t left = deadline - MonotonicNs();
    if (left < 0) left = 0;
    timespec wait{time_t(left / posix::NS_PER_SECOND), long(left % posix::NS_PER_SECOND)};
    pollfd entry{port, events, 0};
    const int ready = ppoll(&entry, 1, &wait, nullptr);
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

// What each open port had before this program changed it, put back by ClosePort: the
// line settings ConfigureLine found (a console or a terminal named as the port by
// mistake must not be left raw at 115200) and the serial flags LowerLatency found.
// Ports of several runs (a probe, a job) may be open at once.
template <typename Found>
class FoundPerPort {
 public:
  void Keep(HANDLE port, const Found& found) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool known = std::any_of(m_ports.begin(), m_ports.end(),
                                   [port](const auto& entry) { return entry.first == port; });
    if (!known) m_ports.emplace_back(port, found);  // the first seen are the device's own
  }
  // What was kept for the port, forgotten here; nothing when none was kept.
  std::optional<Found> Take(HANDLE port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find_if(m_ports.begin(), m_ports.end(),
                                 [port](const auto& entry) { return entry.first == port; });
    if (it == m_ports.end()) return std::nullopt;
    const Found found = it->second;
    m_ports.erase(it);
    return found;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<HANDLE, Found>> m_ports;
};

FoundPerPort<termios>& SavedLineSettings() {
  static FoundPerPort<termios> saved;
  return saved;
}

FoundPerPort<int>& SavedSerialFlags() {
  static FoundPerPort<int> saved;
  return saved;
}

// Takes what waits on the line into buffer[total, n), adding to `total`. False when the
// line is gone: EIO, or 0 with the line hung up, means the other side has gone (a read
// that finds nothing yet gives EAGAIN, or 0 from a terminal with VMIN = VTIME = 0).
bool TakeWaiting(HANDLE port, std::uint8_t* buffer, std::size_t n, std::size_t& total) {
  while (total < n) {
    const ssize_t got = read(port, buffer + total, n - total);
    if (got > 0) {
      total += std::size_t(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) return false;
    if (got == 0 && (PollFor(port, POLLIN, 0) & (POLLHUP | POLLERR | POLLNVAL))) return false;
    return true;
  }
  return true;
}

}  // namespace

std::string DevicePathForPortName(const std::string& given) {
  const std::string port_name = WithoutDeviceColon(given);
  const std::size_t prefix = sizeof(COM_PREFIX) - 1;
  // COM in either case: the names come from a box where "com1" is typed as often.
  auto same_letter = [](char typed, char wanted) {
    return typed == wanted || typed == wanted - 'A' + 'a';
  };
  if (port_name.size() > prefix &&
      std::equal(COM_PREFIX, COM_PREFIX + prefix, port_name.begin(),
                 [&](char wanted, char typed) { return same_letter(typed, wanted); })) {
    const char* first = port_name.data() + prefix;
    const char* last = port_name.data() + port_name.size();
    unsigned long number = 0;
    const auto [end, error] = std::from_chars(first, last, number, 10);
    if (error == std::errc() && end == last && number >= 1)
      return FIRST_COM_DEVICE + std::to_string(number - 1);
  }
  if (port_name.find('/') != std::string::npos) return port_name;
  return DEV_DIR + port_name;
}

std::string PortNameInMessages(const std::string& port_name) {
  return DevicePathForPortName(port_name);
}

// The open below never blocks: there is no wait to give up.
HANDLE OpenExclusive(const std::string& device_path, int* error_number, const OpenAbandon&) {
  auto fail = [error_number](int code) {
    if (error_number) *error_number = code;
    return INVALID_HANDLE_VALUE;
  };
  // A name with a zero byte in it would open a shorter, different path.
  if (device_path.empty() || device_path.find('\0') != std::string::npos) return fail(EINVAL);

  // Non-blocking: a modem line without carrier, or a FIFO without a writer, must not
  // hold the open. O_RDWR refuses directories by itself.
  int fd;
  do {
    fd = open(device_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno);

  // The advisory lock is what keeps out a second opener that has the right to ignore
  // TIOCEXCL (root); TIOCEXCL keeps out everybody else who does not look at locks.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    const int code = errno;
    close(fd);
    return fail(code);
  }
  // A terminal program or serial monitor takes neither the lock nor TIOCEXCL and
  // would read the bridge's replies away: a terminal that anyone else holds is busy.
  // Looked at once the device is known to be a terminal, so that /dev/null and the
  // like keep their own failure.
  if (!OtherPortUsers(device_path).empty()) {
    close(fd);
    return fail(EBUSY);
  }
  return fd;
}

bool ConfigureLine(HANDLE port) {
  termios settings{};
  if (tcgetattr(port, &settings) != 0) return false;
  SavedLineSettings().Keep(port, settings);

  // Raw 8-bit both ways: page data holds every byte value, among them CR, LF, 0x11
  // and 0x13, so nothing may be translated, echoed, buffered by line or taken as a
  // control character.
  settings.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                IXON | IXOFF | IXANY | INPCK | IMAXBEL);
  settings.c_oflag &= ~tcflag_t(OPOST);
  settings.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // No hardware flow control, whatever an earlier program of the adapter left set: on
  // an adapter whose CTS is not wired, CTS never rises and every byte would be held
  // back. The bridge paces the line itself, by its replies.
  settings.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  settings.c_cflag |= tcflag_t(CS8 | CLOCAL | CREAD);
  // HUPCL stays as the device has it. The bridge board wires DTR and RTS to its reset
  // and boot-mode pins. The kernel raised both when the port opened; with HUPCL it
  // lowers them at the last close, back to where they were before the run, and without
  // it they stay as the user of the adapter chose. Keeping the device's choice makes a
  // run that is killed (no settings put back) end on the lines exactly as a run that
  // closes cleanly does.
  // Reads never wait in the driver; the deadlines are kept by poll().
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  static_assert(LINE_BAUD == 115200, "the speed constant below must follow LINE_BAUD");
  if (cfsetispeed(&settings, B115200) != 0 || cfsetospeed(&settings, B115200) != 0)
    return false;
  if (tcsetattr(port, TCSANOW, &settings) != 0) return false;

  // tcsetattr reports success when any part of the change was taken; check the parts
  // the line depends on.
  termios applied{};
  if (tcgetattr(port, &applied) != 0) return false;
  const tcflag_t cflag_mask = CSIZE | PARENB | CSTOPB | CRTSCTS;
  const bool taken =
      (applied.c_cflag & cflag_mask) == (settings.c_cflag & cflag_mask) &&
      (applied.c_lflag & (ICANON | ECHO | ISIG)) == 0 &&
      (applied.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP)) == 0 &&
      (applied.c_oflag & OPOST) == 0 && cfgetispeed(&applied) == B115200 &&
      cfgetospeed(&applied) == B115200;
  if (!taken) errno = EINVAL;
  return taken;
}

std::size_t ReadWithTimeouts(HANDLE port, std::uint8_t* buffer, std::size_t n) {
  if (port < 0 || buffer == nullptr || n == 0) return 0;
  const std::int64_t deadline =
      MonotonicNs() + (std::int64_t(n) * READ_TOTAL_TIMEOUT_MULTIPLIER_MS +
                       READ_TOTAL_TIMEOUT_CONSTANT_MS) * posix::NS_PER_MS;
  const std::int64_t interval = std::int64_t(READ_INTERVAL_TIMEOUT_MS) * posix::NS_PER_MS;
  std::size_t total = 0;
  std::int64_t news_at = 0;  // when a look last found new bytes
  for (;;) {
    const std::size_t before = total;
    if (!TakeWaiting(port, buffer, n, total) || total == n) return total;
    const std::int64_t now = MonotonicNs();
    if (total > before)
      news_at = now;
    else if (total > 0 && now - news_at >= interval)
      return total;  // quiet for a whole interval after a first byte
    const std::int64_t left = deadline - now;
    if (left <= 0) return total;
    if (total == 0) {
      // Nothing yet: poll() wakes at the first byte.
      const short seen = PollFor(port, POLLIN, left);
      if (seen == 0 || (seen & POLLIN) == 0) return total;  // the deadline, or a hang-up
      continue;
    }
    // A first byte came: the rest cannot be there before its line time, so sleep
    // through that rather than wake for every chunk of it; after a look that found
    // nothing, at least until the line has been quiet for the interval.
    std::int64_t wait = std::max(LineTimeNs(n - total), MIN_RECHECK_NS);
    if (total == before) wait = std::max(wait, news_at + interval - now);
    SleepNs(std::min(wait, left));
  }
}

bool WriteWithTimeout(HANDLE port, const std::uint8_t* bytes, std::size_t n) {
  if (port < 0 || (bytes == nullptr && n > 0)) return false;
  const std::int64_t deadline =
      MonotonicNs() + (std::int64_t(n) * WRITE_TOTAL_TIMEOUT_MULTIPLIER_MS +
                       WRITE_TOTAL_TIMEOUT_CONSTANT_MS) * posix::NS_PER_MS;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = write(port, bytes + done, n - done);
    if (put > 0) {
      done += std::size_t(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN) return false;  // EIO after a hangup, for one
    const std::int64_t wait = deadline - MonotonicNs();
    if (wait <= 0) return false;
    const short seen = PollFor(port, POLLOUT, wait);
    if (seen & (POLLHUP | POLLERR | POLLNVAL)) return false;
  }
  return true;
}

std::size_t InputQueued(HANDLE port) {
  int queued = 0;
  if (port < 0 || ioctl(port, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return std::size_t(queued);
}

bool LineGone(HANDLE port) {
  if (port < 0) return true;
  // A hung-up terminal reports POLLHUP (with POLLERR for a removed device) for ever;
  // a quiet line reports nothing.
  return (PollFor(port, POLLIN, 0) & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool WaitForInput(HANDLE port, std::size_t count, int timeout_ms) {
  const std::int64_t deadline = MonotonicNs() + std::int64_t(timeout_ms) * posix::NS_PER_MS;
  for (;;) {
    const std::size_t queued = InputQueued(port);
    if (queued >= count) return true;
    const std::int64_t left = deadline - MonotonicNs();
    if (left <= 0) return false;
    if (port < 0) {
      SleepNs(left);
      return false;
    }
    if (queued > 0) {
      // poll() wakes on the first byte only; the bytes still missing need their line
      // time before a look again can find them.
      SleepNs(std::min(std::max(LineTimeNs(count - queued), MIN_RECHECK_NS), left));
      continue;
    }
    const short seen = PollFor(port, POLLIN, left);
    if (seen & (POLLHUP | POLLERR | POLLNVAL)) {
      // A hung-up line stays "ready" for ever: spend the rest of the wait asleep.
      if (InputQueued(port) >= count) return true;
      SleepNs(deadline - MonotonicNs());
      return false;
    }
  }
}

bool SetModemLines(HANDLE port, bool dtr, bool rts) {
  if (port < 0) return false;
  int lines = 0;
  if (ioctl(port, TIOCMGET, &lines) != 0) return false;  // a pseudo-terminal: ENOTTY
  lines = dtr ? (lines | TIOCM_DTR) : (lines & ~TIOCM_DTR);
  lines = rts ? (lines | TIOCM_RTS) : (lines & ~TIOCM_RTS);
  return ioctl(port, TIOCMSET, &lines) == 0;
}

LineLatency LowerLatency(HANDLE port, const std::string& device_path) {
  LineLatency latency;
  const int saved_errno = errno;  // nothing here is a failure the caller reports
  serial_struct serial{};
  if (port >= 0 && ioctl(port, TIOCGSERIAL, &serial) == 0) {
    SavedSerialFlags().Keep(port, serial.flags);
    if ((serial.flags & ASYNC_LOW_LATENCY) == 0) {
      serial.flags |= ASYNC_LOW_LATENCY;
      (void)ioctl(port, TIOCSSERIAL, &serial);
    }
    // A driver may take the request and ignore the flag: what it keeps counts.
    serial_struct kept{};
    latency.low_latency =
        ioctl(port, TIOCGSERIAL, &kept) == 0 && (kept.flags & ASYNC_LOW_LATENCY) != 0;
  }
  latency.timer_ms = posix::ReadLatencyTimer(device_path);
  errno = saved_errno;
  return latency;
}

std::string LatencyTimerHint(const std::string& device_path) {
  const std::string tty = posix::TtyNameOf(device_path);
  return LATENCY_HINT + posix::LatencyTimerFile(tty.empty() ? UNKNOWN_TTY : tty);
}

void BreakPulse(HANDLE port) {
  if (port < 0) return;
  (void)ioctl(port, TIOCSBRK);
  (void)ioctl(port, TIOCCBRK);
}

void PurgeInput(HANDLE port) {
  if (port >= 0) (void)tcflush(port, TCIFLUSH);
}

void PurgeOutput(HANDLE port) {
  if (port >= 0) (void)tcflush(port, TCOFLUSH);
}

void ClosePort(HANDLE port) {
  if (port < 0) return;
  // Both at once: dropping them one after the other passes a state that resets the
  // bridge board's chip or boots its ROM loader.
  (void)SetModemLines(port, false, false);
  if (const std::optional<termios> found = SavedLineSettings().Take(port)) {
    // TCSANOW: every exchange of a run ends with a reply pause, so nothing of ours is
    // still on its way out; TCSADRAIN could wait for ever on a stalled line.
    (void)tcsetattr(port, TCSANOW, &*found);
  }
  if (const std::optional<int> flags = SavedSerialFlags().Take(port)) {
    serial_struct serial{};
    if (ioctl(port, TIOCGSERIAL, &serial) == 0 && serial.flags != *flags) {
      serial.flags = *flags;
      (void)ioctl(port, TIOCSSERIAL, &serial);
    }
  }
  (void)flock(port, LOCK_UN);
  // The exclusive mode belongs to the terminal, not to this descriptor: a pty slave
  // keeps it while its master stays open, and would refuse every later open by an
  // unprivileged user. Hand the port back as it was found.
  (void)ioctl(port, TIOCNXCL);
  // No EINTR retry: on Linux the descriptor is gone after close() whatever it says.
  (void)close(port);
}

}  // namespace platform
