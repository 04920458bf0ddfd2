// A pseudo-terminal pair for link tests: the test drives the master side as the
// bridge would, the code under test opens the slave by its path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tovrak_test {

class PtyPair {
 public:
  PtyPair() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
    if (const char* name = ptsname(m_master)) m_slavePath = name;
  }
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return m_master >= 0 && !m_slavePath.empty(); }
  const std::string& SlavePath() const { return m_slavePath; }

  // Hangs up the line as seen from the slave.
  void CloseMaster() {
    if (m_master >= 0) close(m_master);
    m_master = -1;
  }

  bool Send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = write(m_master, bytes.data() + done, bytes.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += std::size_t(put);
    }
    return true;
  }
  bool Send(const std::string& text) { return Send(std::vector<std::uint8_t>(text.begin(), text.end())); }

  // Bytes the slave side wrote: until `count` have come or `timeout` has passed.
  std::vector<std::uint8_t> Receive(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{m_master, POLLIN, 0};
      const int ready = poll(&entry, 1, int(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (entry.revents & POLLIN) == 0) break;
      std::uint8_t chunk[1024];
      const ssize_t n = read(m_master, chunk, std::min(sizeof(chunk), count - got.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

 private:
  int m_master = -1;
  std::string m_slavePath;
};

// A scripted bridge on the master side: waits for `expect` bytes from the host, then
// sends each chunk after its delay. Joined on destruction.
class ScriptedPeer {
 public:
  struct Chunk {
    std::chrono::milliseconds delay;
    std::vector<std::uint8_t> bytes;
  };
  ScriptedPeer(PtyPair& pty, std::size_t expect, std::vector<Chunk> chunks)
      : m_thread([this, &pty, expect, chunks = std::move(chunks)] {
          m_received = pty.Receive(expect);
          for (const Chunk& chunk : chunks) {
            std::this_thread::sleep_for(chunk.delay);
            pty.Send(chunk.bytes);
          }
        }) {}
  ~ScriptedPeer() { Join(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // What the host sent (valid after Join()).
  const std::vector<std::uint8_t>& Join() {
    if (m_thread.joinable()) m_thread.join();
    return m_received;
  }

 private:
  std::vector<std::uint8_t> m_received;
  std::thread m_thread;
};

inline std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace tovrak_test
