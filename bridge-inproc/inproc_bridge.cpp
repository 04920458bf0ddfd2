// The platform layer's serial and time functions against an in-process simulated
// bridge on a virtual clock (see inproc_bridge.h).
//
// Bytes from the host reach the bridge at the moment they are written (unless the chip
// is held in reset, or a pause of the bridge keeps only so many of them); its answers
// leave it at the virtual time the bridge reaches after its pauses, and become readable
// then, or with a latency timer when the adapter sends its USB packet. The port
// timeouts are kept as the POSIX layer keeps them, only measured on the virtual clock.
#include "bridge-inproc/inproc_bridge.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "engine/platform/errors.h"
#include "engine/platform/serial.h"
#include "engine/platform/timing.h"

namespace inproc_bridge {
namespace {

constexpr HANDLE kBridgeHandle = 1000;  // never a real descriptor here
constexpr std::int64_t kUsPerMs = 1000;
// An FTDI adapter's USB packet: 64 bytes, of which 2 are its modem status.
constexpr std::size_t kUsbPacketBytes = 62;
// The timer that low latency sets.
constexpr int kLowLatencyTimerMs = 1;
constexpr char kLatencyHint[] =
    "lower the adapter's latency timer to 1 ms (the in-process bridge's Adapter::latency_timer_ms)";

struct Incoming {
  std::int64_t arrival_us;  // readable by the host from then on
  std::int64_t left_us;     // when it left the bridge
  std::uint8_t byte;
};

// A pause of the bridge during which at most `kept` more bytes of input reach it.
struct InputWindow {
  std::int64_t start_us;
  std::int64_t end_us;
  int kept;
};

struct State {
  std::unique_ptr<tovrak_sim::SimCore> core;
  tovrak_sim::Config config;
  Adapter adapter;
  std::int64_t now_us = 0;
  std::int64_t bridge_busy_until_us = 0;  // the bridge answers in order, after its pauses
  std::deque<Incoming> incoming;          // towards the host, in arrival order
  std::vector<InputWindow> windows;       // in time order
  int open_ports = 0;
  std::vector<TranscriptLine> transcript;
  std::int64_t alarm_us = -1;
  std::function<void()> alarm;

  ModemLines lines;
  int modem_line_calls = 0;
  bool held_in_reset = false;  // EN low: RTS alone

  // The adapter's latency timer (0: none) and the one LowerLatency found (-1: not
  // lowered since the port opened).
  std::int64_t timer_us = 0;
  std::int64_t timer_found_us = -1;
  // The packet being filled: its bytes are the last ones of `incoming`, all due at
  // its tick (unless it fills first).
  std::size_t packet_bytes = 0;
  std::int64_t packet_tick_us = 0;
};

State& S() {
  static State state;
  return state;
}

void Advance(std::int64_t us) {
  if (us <= 0) return;
  S().now_us += us;
  if (S().now_us > kVirtualTimeLimitMs * kUsPerMs) {
    std::fprintf(stderr, "in-process bridge: the run did not end within %lld virtual ms\n",
                 static_cast<long long>(kVirtualTimeLimitMs));
    std::abort();
  }
  if (S().alarm && S().now_us >= S().alarm_us) std::exchange(S().alarm, {})();
}

void AdvanceTo(std::int64_t us) { Advance(us - S().now_us); }

bool IsBridge(HANDLE port) {
  return port == kBridgeHandle && S().open_ports > 0;
}

std::size_t Arrived() {
  std::size_t count = 0;
  for (const Incoming& in : S().incoming) {
    if (in.arrival_us > S().now_us) break;
    ++count;
  }
  return count;
}

void Note(std::string line) { S().transcript.push_back({S().now_us / kUsPerMs, std::move(line)}); }

// A byte leaves the bridge at `left_us` (never before one that left earlier) and
// reaches the host through the adapter.
void Deliver(std::int64_t left_us, std::uint8_t byte) {
  State& s = S();
  if (s.timer_us <= 0) {
    s.incoming.push_back({left_us, left_us, byte});
    return;
  }
  // A packet goes at the first tick of the free-running timer after its first byte.
  if (s.packet_bytes == 0 || left_us >= s.packet_tick_us) {
    s.packet_bytes = 0;
    s.packet_tick_us = (left_us / s.timer_us + 1) * s.timer_us;
  }
  s.incoming.push_back({s.packet_tick_us, left_us, byte});
  if (++s.packet_bytes < kUsbPacketBytes) return;
  // A full packet goes at once.
  for (auto it = s.incoming.end() - std::ptrdiff_t(kUsbPacketBytes); it != s.incoming.end(); ++it)
    it->arrival_us = left_us;
  s.packet_bytes = 0;
}

void TakeBridgeActions() {
  State& s = S();
  std::int64_t cursor = std::max(s.now_us, s.bridge_busy_until_us);
  for (tovrak_sim::Action& action : s.core->TakeActions()) {
    switch (action.kind) {
      case tovrak_sim::Action::Kind::kPause: {
        const std::int64_t end = cursor + static_cast<std::int64_t>(action.pause_ms * kUsPerMs);
        if (action.input_kept >= 0 && end > cursor)
          s.windows.push_back({cursor, end, action.input_kept});
        cursor = end;
        break;
      }
      case tovrak_sim::Action::Kind::kSend:
        for (std::uint8_t byte : action.bytes) Deliver(cursor, byte);
        break;
      case tovrak_sim::Action::Kind::kHangup:
        // A hang-up ends a pseudo-terminal, which this bridge has not: the tests of
        // hang-ups run against the simulated bridge's own process.
        std::fprintf(stderr, "in-process bridge: a hang-up is not simulated here\n");
        std::abort();
    }
  }
  s.bridge_busy_until_us = cursor;
  for (std::string& line : s.core->TakeTranscript()) Note(std::move(line));
  // Flash changes are not followed: the flash is compared whole.
  (void)s.core->TakeFlashChanges();
}

// How many of `n` bytes written now reach the bridge: all, unless a pause that keeps
// only so many is under way (its allowance shrinks by those taken).
std::size_t InputTaken(std::size_t n) {
  State& s = S();
  std::erase_if(s.windows, [&s](const InputWindow& window) { return window.end_us <= s.now_us; });
  for (InputWindow& window : s.windows) {
    if (window.start_us > s.now_us) break;
    const std::size_t taken = std::min(n, std::size_t(window.kept));
    window.kept -= int(taken);
    return taken;
  }
  return n;
}

// EN fell: the chip stops where it was; what it had not yet sent never leaves it.
void HoldInReset() {
  State& s = S();
  s.held_in_reset = true;
  while (!s.incoming.empty() && s.incoming.back().left_us > s.now_us) {
    s.incoming.pop_back();
    if (s.packet_bytes > 0) --s.packet_bytes;
  }
  s.windows.clear();
  s.bridge_busy_until_us = s.now_us;
}

// EN rose: the chip boots, into its ROM loader when GPIO0 is low at that moment.
void ReleaseReset(bool gpio0_low) {
  State& s = S();
  s.held_in_reset = false;
  const double boot_ms = s.config.faults.boot_noise_ms >= 0.0 ? s.config.faults.boot_noise_ms
                                                             : tovrak_sim::kDefaultBootMs;
  s.core->Reboot(gpio0_low ? tovrak_sim::Boot::RomLoader : tovrak_sim::Boot::Firmware, boot_ms);
  TakeBridgeActions();
}

// The board's auto-reset circuit: EN low while RTS alone is asserted, GPIO0 low while
// DTR alone is.
void ChangeLines(bool dtr, bool rts) {
  State& s = S();
  s.lines = {dtr, rts};
  const bool en_low = rts && !dtr;
  if (en_low && !s.held_in_reset) HoldInReset();
  else if (!en_low && s.held_in_reset) ReleaseReset(dtr && !rts);
}

}  // namespace

void Reset(const tovrak_sim::Config& config, const Adapter& adapter) {
  State& s = S();
  s.core = std::make_unique<tovrak_sim::SimCore>(config);
  s.config = config;
  s.adapter = adapter;
  s.now_us = 0;
  s.bridge_busy_until_us = 0;
  s.incoming.clear();
  s.windows.clear();
  s.open_ports = 0;
  s.transcript.clear();
  s.alarm_us = -1;
  s.alarm = {};
  s.lines = {adapter.inherited_dtr, adapter.inherited_rts};
  s.modem_line_calls = 0;
  s.held_in_reset = adapter.inherited_rts && !adapter.inherited_dtr;
  s.timer_us = std::llround(std::max(adapter.latency_timer_ms, 0.0) * kUsPerMs);
  s.timer_found_us = -1;
  s.packet_bytes = 0;
  s.packet_tick_us = 0;
}

ModemLines Lines() { return S().lines; }
int ModemLineCalls() { return S().modem_line_calls; }
tovrak_sim::SimCore& Bridge() { return *S().core; }
int OpenPorts() { return S().open_ports; }
std::int64_t VirtualNowMs() { return S().now_us / kUsPerMs; }

std::vector<TranscriptLine> TakeTranscript() { return std::exchange(S().transcript, {}); }

void SetAlarm(std::int64_t at_ms, std::function<void()> action) {
  S().alarm_us = at_ms * kUsPerMs;
  S().alarm = std::move(action);
}

}  // namespace inproc_bridge

namespace platform {

using inproc_bridge::Advance;
using inproc_bridge::AdvanceTo;
using inproc_bridge::IsBridge;
using inproc_bridge::S;
using inproc_bridge::State;

std::string DevicePathForPortName(const std::string& port_name) {
  if (port_name.find('/') != std::string::npos) return port_name;
  return "/dev/" + port_name;
}

std::string PortNameInMessages(const std::string& port_name) { return DevicePathForPortName(port_name); }

// A slow open waits as the Windows one does: asking `abandon` after every OPEN_LOOK_MS
// of it, and giving up the port (which is then never opened) once it says so.
HANDLE OpenExclusive(const std::string& device_path, int* error_number,
                     const OpenAbandon& abandon) {
  int code = 0;
  if (device_path != inproc_bridge::kBridgeDevice) code = ENOENT;
  else if (S().open_ports > 0) code = EBUSY;
  const std::int64_t opened_us = S().now_us + std::int64_t(S().adapter.open_ms) * inproc_bridge::kUsPerMs;
  while (code == 0 && S().now_us < opened_us) {
    AdvanceTo(std::min(opened_us, S().now_us + std::int64_t(OPEN_LOOK_MS) * inproc_bridge::kUsPerMs));
    if (S().now_us < opened_us && abandon && abandon()) code = OPEN_ABANDONED;
  }
  if (error_number) *error_number = code;
  if (code != 0) return INVALID_HANDLE_VALUE;
  ++S().open_ports;
  S().core->HostOpened();
  return inproc_bridge::kBridgeHandle;
}

bool ConfigureLine(HANDLE port) { return IsBridge(port); }

std::size_t ReadWithTimeouts(HANDLE port, std::uint8_t* buffer, std::size_t n) {
  if (!IsBridge(port) || n == 0) return 0;
  auto& incoming = S().incoming;
  const std::int64_t deadline = S().now_us + std::int64_t(n + 1) * inproc_bridge::kUsPerMs;
  std::size_t got = 0;
  std::int64_t last_byte_us = 0;
  for (;;) {
    while (got < n && !incoming.empty() && incoming.front().arrival_us <= S().now_us) {
      last_byte_us = std::max(last_byte_us, incoming.front().arrival_us);
      buffer[got++] = incoming.front().byte;
      incoming.pop_front();
    }
    if (got == n) return got;
    std::int64_t limit = deadline;
    if (got > 0) limit = std::min(limit, last_byte_us + inproc_bridge::kUsPerMs);
    if (!incoming.empty() && incoming.front().arrival_us <= limit) {
      AdvanceTo(incoming.front().arrival_us);
      continue;
    }
    AdvanceTo(limit);
    return got;
  }
}

bool WriteWithTimeout(HANDLE port, const std::uint8_t* bytes, std::size_t n) {
  if (!IsBridge(port)) return false;
  State& s = S();
  std::size_t lost = 0;
  // A chip held in reset hears nothing.
  if (s.held_in_reset) lost = n;
  std::size_t done = lost;
  while (done < n) {
    // While the bridge is idle, a byte can start a pause that keeps only so many of the
    // bytes after it (a reboot, a page program): those go in one at a time. Once it is
    // busy, any new pause starts later than now, and the rest goes in at once.
    const bool idle = s.bridge_busy_until_us <= s.now_us;
    const std::size_t part = idle ? 1 : n - done;
    const std::size_t taken = inproc_bridge::InputTaken(part);
    if (taken > 0) {
      s.core->Feed(bytes + done, taken);
      inproc_bridge::TakeBridgeActions();
    }
    lost += part - taken;
    done += part;
  }
  if (lost > 0) inproc_bridge::Note("LOST " + std::to_string(lost));
  return true;
}

bool WaitForInput(HANDLE port, std::size_t count, int timeout_ms) {
  if (!IsBridge(port)) {
    Advance(std::int64_t(timeout_ms) * inproc_bridge::kUsPerMs);
    return false;
  }
  const auto& incoming = S().incoming;
  const std::int64_t limit = S().now_us + std::int64_t(timeout_ms) * inproc_bridge::kUsPerMs;
  if (count == 0) return true;
  if (incoming.size() >= count && incoming[count - 1].arrival_us <= limit) {
    AdvanceTo(std::max(S().now_us, incoming[count - 1].arrival_us));
    return true;
  }
  AdvanceTo(limit);
  return false;
}

std::size_t InputQueued(HANDLE port) { return IsBridge(port) ? inproc_bridge::Arrived() : 0; }

// The in-process bridge never hangs up (see TakeBridgeActions).
bool LineGone(HANDLE port) { return !IsBridge(port); }

void BreakPulse(HANDLE) {}

void PurgeInput(HANDLE port) {
  if (!IsBridge(port)) return;
  auto& incoming = S().incoming;
  while (!incoming.empty() && incoming.front().arrival_us <= S().now_us) incoming.pop_front();
}

void PurgeOutput(HANDLE) {}

bool SetModemLines(HANDLE port, bool dtr, bool rts) {
  if (!IsBridge(port)) return false;
  ++S().modem_line_calls;
  inproc_bridge::ChangeLines(dtr, rts);
  return true;
}

LineLatency LowerLatency(HANDLE port, const std::string&) {
  State& s = S();
  if (!IsBridge(port) || s.timer_us <= 0) return {};
  if (!s.adapter.low_latency_settable)
    return {int(std::llround(double(s.timer_us) / inproc_bridge::kUsPerMs)), false};
  if (s.timer_found_us < 0) s.timer_found_us = s.timer_us;
  s.timer_us = std::int64_t(inproc_bridge::kLowLatencyTimerMs) * inproc_bridge::kUsPerMs;
  return {inproc_bridge::kLowLatencyTimerMs, true};
}

std::string LatencyTimerHint(const std::string&) { return inproc_bridge::kLatencyHint; }

void ClosePort(HANDLE port) {
  if (!IsBridge(port)) return;
  State& s = S();
  inproc_bridge::ChangeLines(false, false);  // not one of the SetModemLines calls counted
  if (s.timer_found_us >= 0) s.timer_us = std::exchange(s.timer_found_us, -1);
  --s.open_ports;
}

std::int64_t MonotonicMs() { return S().now_us / inproc_bridge::kUsPerMs; }

void SleepMs(std::int64_t ms) { Advance(ms * inproc_bridge::kUsPerMs); }

}  // namespace platform
