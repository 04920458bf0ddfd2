// The platform layer's serial and time functions against an in-process simulated
// bridge on a virtual clock (see inproc_bridge.h).
//
// Bytes from the host reach the bridge at the moment they are written; its answers
// become readable at the virtual time the bridge reaches after its pauses. The port
// timeouts are kept as the POSIX layer keeps them, only measured on the virtual clock.
#include "bridge-inproc/inproc_bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "engine/platform/serial.h"
#include "engine/platform/timing.h"

namespace inproc_bridge {
namespace {

constexpr HANDLE kBridgeHandle = 1000;  // never a real descriptor here
constexpr std::int64_t kUsPerMs = 1000;

struct Incoming {
  std::int64_t arrival_us;
  std::uint8_t byte;
};

struct State {
  std::unique_ptr<tovrak_sim::SimCore> core;
  std::int64_t now_us = 0;
  std::int64_t bridge_busy_until_us = 0;  // the bridge answers in order, after its pauses
  std::deque<Incoming> incoming;          // towards the host, in arrival order
  int open_ports = 0;
  std::vector<TranscriptLine> transcript;
  std::int64_t alarm_us = -1;
  std::function<void()> alarm;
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

void TakeBridgeActions() {
  State& s = S();
  std::int64_t cursor = std::max(s.now_us, s.bridge_busy_until_us);
  for (tovrak_sim::Action& action : s.core->TakeActions()) {
    switch (action.kind) {
      case tovrak_sim::Action::Kind::kPause:
        cursor += static_cast<std::int64_t>(action.pause_ms * kUsPerMs);
        break;
      case tovrak_sim::Action::Kind::kSend:
        for (std::uint8_t byte : action.bytes) s.incoming.push_back({cursor, byte});
        break;
      case tovrak_sim::Action::Kind::kHangup:
        // A hang-up ends a pseudo-terminal, which this bridge has not: the tests of
        // hang-ups run against the simulated bridge's own process.
        std::fprintf(stderr, "in-process bridge: a hang-up is not simulated here\n");
        std::abort();
    }
  }
  s.bridge_busy_until_us = cursor;
  for (std::string& line : s.core->TakeTranscript())
    s.transcript.push_back({s.now_us / kUsPerMs, std::move(line)});
  // Flash changes are not followed: the flash is compared whole.
  (void)s.core->TakeFlashChanges();
}

}  // namespace

void Reset(const tovrak_sim::Config& config) {
  State& s = S();
  s.core = std::make_unique<tovrak_sim::SimCore>(config);
  s.now_us = 0;
  s.bridge_busy_until_us = 0;
  s.incoming.clear();
  s.open_ports = 0;
  s.transcript.clear();
  s.alarm_us = -1;
  s.alarm = {};
}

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

std::string DevicePathForPortName(const std::string& port_name) {
  if (port_name.find('/') != std::string::npos) return port_name;
  return "/dev/" + port_name;
}

HANDLE OpenExclusive(const std::string& device_path, int* error_number) {
  int code = 0;
  if (device_path != inproc_bridge::kBridgeDevice) code = ENOENT;
  else if (S().open_ports > 0) code = EBUSY;
  if (error_number) *error_number = code;
  if (code != 0) return INVALID_HANDLE_VALUE;
  ++S().open_ports;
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
  S().core->Feed(bytes, n);
  inproc_bridge::TakeBridgeActions();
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

void ClosePort(HANDLE port) {
  if (IsBridge(port)) --S().open_ports;
}

std::int64_t MonotonicMs() { return S().now_us / inproc_bridge::kUsPerMs; }

void SleepMs(std::int64_t ms) { Advance(ms * inproc_bridge::kUsPerMs); }

}  // namespace platform
