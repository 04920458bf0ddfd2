/*
 * Relays bytes both ways between a pseudo-terminal it creates and an opened device, applying at
 * most one fault on the way. LineProxy::Start prepares the descriptors in a State, then starts one
 * thread in State::Run, which reads the side that is ready, sends the data through Pass and writes
 * the result to the other side. Pass asks a Place, one per direction, whether the current byte is
 * where the fault belongs. The caller reaches the running thread through the atomics and the wake
 * descriptor, and Stop joins it before closing the descriptors it uses.
 */
#include "tests/support/line_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

namespace tovrak_test {

namespace {

constexpr int kPollMs = 50;

// Raw mode keeps echo, control characters and newline translation from changing the bytes on their
// way. Both the pty slave and the device need it.
bool MakeRaw(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  cfsetispeed(&settings, B115200);
  cfsetospeed(&settings, B115200);
  settings.c_cflag |= CLOCAL | CREAD;
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

// Finds the place of the fault in one direction's bytes, as they pass.
class Place {
 public:
  explicit Place(const LineFault& fault)
      : m_anchor(fault.anchor), m_occurrence(fault.occurrence), m_offset(fault.offset) {
    m_armed = m_anchor.empty();
  }
  // Called for every byte in order; true for the byte at the place (once).
  bool IsPlace(std::uint8_t byte) {
    if (m_done) return false;
    if (m_armed) {
      // The counter is compared before it grows, so offset 0 is the byte right after the anchor.
      // With anchor "AB" and offset 1, the bytes A B x y give false for A, B and x, then true for
      // y.
      if (m_after++ == m_offset) {
        m_done = true;
        return true;
      }
      return false;
    }
    m_window.push_back(char(byte));
    if (m_window.size() > m_anchor.size()) m_window.pop_front();
    // The count grows on a full match alone, because && stops at the first false term. Appearances
    // may overlap: with anchor "AA", the bytes A A A count as two.
    if (m_window.size() == m_anchor.size() &&
        std::equal(m_window.begin(), m_window.end(), m_anchor.begin()) &&
        ++m_seen == m_occurrence) {
      m_armed = true;
    }
    return false;
  }

 private:
  std::string m_anchor;
  int m_occurrence;
  std::size_t m_offset;
  std::deque<char> m_window;
  int m_seen = 0;
  bool m_armed = false;
  std::size_t m_after = 0;  // bytes since the anchor
  bool m_done = false;
};

}  // namespace

struct LineProxy::State {
  LineFault fault;
  std::string port_path;
  int host_master = -1;
  int host_slave = -1;  // held, so that the master sees no hang-up between host opens
  int bridge = -1;
  int wake = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> fault_done{false};
  std::thread thread;
  // Delay: the bytes held back, and when they go on.
  std::vector<std::uint8_t> held;
  bool holding = false;
  std::chrono::steady_clock::time_point release{};

  ~State() {
    // When Start fails, this closes whatever was opened so far. After Stop the other three are -1
    // and just the wake descriptor is left to close.
    for (int fd : {host_master, host_slave, bridge, wake})
      if (fd >= 0) close(fd);
  }

  // Writes all of `bytes` to a non-blocking `fd`; gives up when it stays full or fails.
  void WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size() && !stop.load()) {
      const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
      if (put > 0) {
        done += std::size_t(put);
        continue;
      }
      if (put < 0 && errno != EAGAIN && errno != EINTR) return;
      // The descriptor is full, so wait for room, but briefly: the loop must get back to testing
      // `stop`, or Stop() would hang in its join.
      pollfd entry{fd, POLLOUT, 0};
      if (poll(&entry, 1, kPollMs) < 0 && errno != EINTR) return;
    }
  }

  void CloseHost() {
    close(host_master);
    close(host_slave);
    host_master = -1;
    host_slave = -1;
  }

  // The bytes of one read in `direction`, with the fault applied where it falls.
  std::vector<std::uint8_t> Pass(Place& place, LineFault::Direction direction,
                                 const std::uint8_t* bytes, std::size_t n, bool& close_now) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t byte = bytes[i];
      const bool faulted = fault.direction == direction;
      // Once a delay has begun, later bytes queue behind the delayed one; otherwise they would
      // overtake it.
      if (faulted && holding) {
        held.push_back(byte);
        continue;
      }
      if (!faulted || !place.IsPlace(byte)) {
        out.push_back(byte);
        continue;
      }
      // Set for Kind::None too, so a fault that changes nothing still reports that its place was
      // reached.
      fault_done.store(true);
      switch (fault.kind) {
        case LineFault::Kind::None:
          out.push_back(byte);
          break;
        case LineFault::Kind::Drop:
          break;
        case LineFault::Kind::Flip:
          out.push_back(std::uint8_t(byte ^ fault.flip_mask));
          break;
        case LineFault::Kind::Insert:
          out.push_back(fault.inserted);
          out.push_back(byte);
          break;
        case LineFault::Kind::Delay:
          holding = true;
          held.push_back(byte);
          release = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.delay_ms);
          break;
        case LineFault::Kind::Close:
          // The byte at the place and the rest of this read are dropped. The bytes before it are
          // returned, and Run writes them before it closes the host side.
          close_now = true;
          return out;
      }
    }
    return out;
  }

  void Run() {
    Place to_bridge(fault);
    Place to_host(fault);
    std::uint8_t buffer[4096];
    while (!stop.load()) {
      pollfd fds[3] = {{bridge, POLLIN, 0}, {wake, POLLIN, 0}, {host_master, POLLIN, 0}};
      const int count = host_master >= 0 ? 3 : 2;
      // While bytes are held the wait shrinks to 1 ms, so that they go on close to their release
      // time.
      if (poll(fds, nfds_t(count), holding ? 1 : kPollMs) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      bool close_now = false;
      if (count == 3 && (fds[2].revents & POLLIN)) {
        // Packet mode: a status byte alone, or a zero byte and data.
        const ssize_t got = read(host_master, buffer, sizeof buffer);
        if (got > 0 && buffer[0] != TIOCPKT_DATA) {
          // Either flush flag empties both queues of the device.
          if (buffer[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
            (void)tcflush(bridge, TCIFLUSH);
            (void)tcflush(bridge, TCOFLUSH);
          }
        } else if (got > 1) {
          // The count includes the status byte: a read of 5 carries 4 data bytes, starting at
          // buffer + 1.
          WriteAll(bridge, Pass(to_bridge, LineFault::Direction::ToBridge, buffer + 1,
                                std::size_t(got - 1), close_now));
        }
      }
      if (!close_now && (fds[0].revents & POLLIN)) {
        const ssize_t got = read(bridge, buffer, sizeof buffer);
        if (got > 0) {
          const auto bytes =
              Pass(to_host, LineFault::Direction::ToHost, buffer, std::size_t(got), close_now);
          // After a Close the device is still read and its bytes are discarded.
          if (host_master >= 0) WriteAll(host_master, bytes);
        }
      }
      if (close_now && host_master >= 0) CloseHost();
      // Tested after the reads, so bytes that arrived in this round are already in `held` and
      // leave in their order.
      if (holding && std::chrono::steady_clock::now() >= release) {
        holding = false;
        const int to = fault.direction == LineFault::Direction::ToBridge ? bridge : host_master;
        if (to >= 0) WriteAll(to, std::exchange(held, {}));
      }
    }
  }
};

LineProxy::LineProxy(std::unique_ptr<State> state) : m_state(std::move(state)) {}

std::unique_ptr<LineProxy> LineProxy::Start(const std::string& device_path,
                                            const LineFault& fault) {
  auto state = std::make_unique<State>();
  state->fault = fault;
  state->host_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (state->host_master < 0 || grantpt(state->host_master) != 0 ||
      unlockpt(state->host_master) != 0)
    return nullptr;
  char name[128];
  if (ptsname_r(state->host_master, name, sizeof name) != 0) return nullptr;
  state->port_path = name;
  state->host_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int packet_mode = 1;
  if (state->host_slave < 0 || !MakeRaw(state->host_slave) ||
      ioctl(state->host_master, TIOCPKT, &packet_mode) != 0)
    return nullptr;
  state->bridge = open(device_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (state->bridge < 0 || !MakeRaw(state->bridge)) return nullptr;
  state->wake = eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) return nullptr;
  // The thread starts last, so the failing returns above have none to join. The raw pointer stays
  // valid because moving the unique_ptr does not move the State.
  State* running = state.get();
  state->thread = std::thread([running] { running->Run(); });
  return std::unique_ptr<LineProxy>(new LineProxy(std::move(state)));
}

LineProxy::~LineProxy() { Stop(); }

const std::string& LineProxy::PortPath() const { return m_state->port_path; }

bool LineProxy::FaultDone() const { return m_state->fault_done.load(); }

void LineProxy::Stop() {
  if (!m_state || !m_state->thread.joinable()) return;
  m_state->stop.store(true);
  const std::uint64_t one = 1;
  // A wake-up that does not go through leaves the thread to see `stop` at its next poll.
  [[maybe_unused]] const ssize_t woken = write(m_state->wake, &one, sizeof one);
  // Joining comes before closing; a descriptor closed earlier could be reused elsewhere while the
  // thread still reads or writes it.
  m_state->thread.join();
  for (int* fd : {&m_state->host_master, &m_state->host_slave, &m_state->bridge}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace tovrak_test
