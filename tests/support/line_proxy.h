// A serial line with one fault on it: a pseudo-terminal of its own, which a program
// opens as its port, passing every byte to and from another device (the simulated
// bridge's pty) on a thread of this process, except for one byte at a chosen place,
// which it drops, flips, puts another byte in front of or holds back (with every byte
// after it in that direction) for a while; or it closes the line there, as a USB
// adapter pulled out does. A purge of the line by the program (which stands
// for the break on opening) is passed on as a purge of the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tovrak_test {

struct LineFault {
  enum class Direction { ToBridge, ToHost };
  enum class Kind { None, Drop, Flip, Insert, Delay, Close };
  Kind kind = Kind::None;
  Direction direction = Direction::ToBridge;
  // The place: `offset` bytes after the end of the `occurrence`-th (from 1) appearance
  // of `anchor` in that direction; with an empty anchor, `offset` bytes from the first.
  std::string anchor;
  int occurrence = 1;
  std::size_t offset = 0;
  std::uint8_t flip_mask = 0x01;  // Flip: the byte XOR this
  std::uint8_t inserted = 0x00;   // Insert: this byte goes first
  int delay_ms = 0;               // Delay: how long the byte and those after it wait
};

class LineProxy {
 public:
  // Opens its pty and `device_path`, and starts passing bytes. nullptr when either
  // cannot be set up.
  static std::unique_ptr<LineProxy> Start(const std::string& device_path, const LineFault& fault);
  ~LineProxy();  // Stop()
  LineProxy(const LineProxy&) = delete;
  LineProxy& operator=(const LineProxy&) = delete;

  // The path of the pty to open as the port.
  const std::string& PortPath() const;
  // Whether the place of the fault was reached (and the fault done).
  bool FaultDone() const;
  // Ends the thread and closes both sides; the device is then free for another opener.
  void Stop();

  struct State;

 private:
  explicit LineProxy(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace tovrak_test
