// Word from the system when a serial device appears or goes, for a front end that
// keeps a list of ports on screen.
//
// The monitor only says that something changed; the front end then lists the devices
// again (devices.h). It is meant to be watched on the front end's own thread.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

class SerialDeviceMonitor {
 public:
  // Starts listening. When the system offers no such word (no device manager
  // running, no right to listen), IsOpen() is false and the monitor stays silent.
  SerialDeviceMonitor();
  ~SerialDeviceMonitor();
  SerialDeviceMonitor(const SerialDeviceMonitor&) = delete;
  SerialDeviceMonitor& operator=(const SerialDeviceMonitor&) = delete;

  bool IsOpen() const;

  // What the front end's event loop watches for readability: the system's own object
  // to wait on, as an integer (the kind a socket notifier takes); -1 when not open.
  // When it is readable, TakeChanges() has news.
  std::intptr_t WaitHandle() const;

  // Takes every waiting notice without blocking; true when a serial device was
  // added or removed since the last call.
  bool TakeChanges();

 private:
  struct Parts;  // the system's listener
  std::unique_ptr<Parts> m_parts;
};

}  // namespace platform
