// The engine's serial line and clock against one simulated bridge in this process, on
// a virtual clock: the library tovrak_engine_inproc is the engine with the serial and
// time parts of its platform layer swapped for this, for fast tests and the job fuzzer.
//
// Everything the engine does with the port and with time (waits, timeouts, sleeps,
// clock readings) moves the virtual clock; the bridge answers at virtual times. A run
// therefore costs no real time and is the same on every machine. One thread at a time.
//
// The job's Clock (engine/clock.h) needs nothing installed for this: the real one reads
// and sleeps through the platform's timing functions, which here are the virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge-sim/sim_core.h"

namespace inproc_bridge {

// The device path that reaches the bridge; every other path fails as a missing device.
inline constexpr char kBridgeDevice[] = "/dev/tovrak-inproc-bridge";
// A run that takes longer than this in virtual time is taken for a hang: the process
// aborts with a message.
inline constexpr std::int64_t kVirtualTimeLimitMs = 30LL * 60 * 1000;

// The USB serial adapter between the engine and the in-process bridge, and the board's
// wiring of its modem lines (the usual auto-reset circuit: EN is held low while RTS
// alone is asserted, GPIO0 while DTR alone is; the chip boots when EN rises, into its
// ROM loader when GPIO0 is low at that moment).
struct Adapter {
  // DTR and RTS as the last program left them; the port opens with them. With RTS
  // alone the chip starts held in reset (silent, input lost).
  bool inherited_dtr = false;
  bool inherited_rts = false;
  // > 0: bytes reach the host in USB packets: when 62 wait, or when the free-running
  // timer of this period ticks. 0: at once.
  double latency_timer_ms = 0.0;
  // Whether platform::LowerLatency takes (an FTDI adapter on Linux): the timer is then
  // 1 ms, and LowerLatency reports it.
  bool low_latency_settable = true;
  // How long an open blocks before it succeeds (a Bluetooth COM port), virtual ms.
  int open_ms = 0;
};

// A fresh bridge (blank flash, nothing queued, no alarm) and the virtual clock back at 0.
void Reset(const tovrak_sim::Config& config, const Adapter& adapter = {});

// The modem lines as they stand, and the SetModemLines calls since Reset (ClosePort's
// drop of both lines is not one of them).
struct ModemLines {
  bool dtr = false;
  bool rts = false;
};
ModemLines Lines();
int ModemLineCalls();
tovrak_sim::SimCore& Bridge();
int OpenPorts();               // ports opened and not yet closed
std::int64_t VirtualNowMs();   // virtual milliseconds since Reset

// A transcript line of the bridge with the virtual time at which it received the
// input that made it.
struct TranscriptLine {
  std::int64_t at_ms = 0;
  std::string line;
};
// Beside the bridge's own lines, "LOST <n>" when n bytes written at that time never
// reached it (the chip held in reset, or more than a pause of the bridge keeps).
std::vector<TranscriptLine> TakeTranscript();  // since Reset or the last call

// Calls `action` once, when the virtual clock first reaches `at_ms` (inside whatever
// wait of the run gets there). Replaces an alarm not yet due.
void SetAlarm(std::int64_t at_ms, std::function<void()> action);

}  // namespace inproc_bridge
