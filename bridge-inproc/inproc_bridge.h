// The serial part of the platform layer for the job fuzzer: one simulated bridge in
// this process, reached through a port of a fixed name, on a virtual clock.
//
// Everything the engine does with the port and with time (waits, timeouts, sleeps,
// clock readings) moves the virtual clock; the bridge answers at virtual times. A run
// therefore costs no real time and is the same on every machine.
#pragma once

#include <cstdint>

#include "bridge-sim/sim_core.h"

namespace fuzz_bridge {

// The device path that reaches the bridge; every other path fails as a missing device.
inline constexpr char kBridgeDevice[] = "/dev/tovrak-fuzz-bridge";
// A run that takes longer than this in virtual time is taken for a hang: the process
// aborts with a message.
inline constexpr std::int64_t kVirtualTimeLimitMs = 30LL * 60 * 1000;

// A fresh bridge (blank flash, nothing queued) and the virtual clock back at 0.
void Reset(const tovrak_sim::Config& config);
tovrak_sim::SimCore& Bridge();
int OpenPorts();               // ports opened and not yet closed
std::int64_t VirtualNowMs();   // virtual milliseconds since Reset

}  // namespace fuzz_bridge
