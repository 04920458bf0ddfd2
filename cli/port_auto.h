// `--port auto` and the texts of a port probe, for the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/port_search.h"
#include "engine/readback.h"
#include "engine/trace.h"

// What the search says of a Bluetooth port it leaves alone.
inline constexpr char TXT_BLUETOOTH_NOT_PROBED[] =
    "not probed: a Bluetooth port, no bridge adapter (its open may block; name it with --port)";


// What a probe found, in a few words ("bridge answers", "busy (held by another
// program)", ...); with `with_reply`, a bridge's answer is followed by its masked echo.
std::string ProbeText(const ProbeResult& probe, bool with_reply);

// Probes the USB serial adapters of the machine (platform::UsbSerialAdapters) that
// bridge boards carry (engine/bridge_adapters.h; other USB serial devices and Bluetooth
// ports are listed as not probed, and never opened) and returns the one on which a bridge answers; says on stderr which one it
// took. With no adapter, none answering or more than one, lists on stderr what was tried
// and what it gave, and returns nullopt (the command then ends with RUN_PORT_ERROR). The probes'
// bytes go into `trace` when given.
std::optional<std::string> FindBridgeOnUsbAdapters(WireTrace* trace = nullptr);

// The USB serial adapters of the machine that bridge boards carry (engine/bridge_adapters.h),
// each by its /dev/serial/by-id/ link where it has one, in the order they are probed.
std::vector<std::string> UsbAdapterNames();

// `--port auto-all`: probes `candidates` (UsbAdapterNames) and returns what each gave
// (a busy adapter is never opened), in the order probed; lists on stderr each adapter
// tried and what it gave, and the USB serial devices left unprobed as no bridge adapter, and, when no bridge answered, says so and names `reset` for
// a bridge left in flash mode. The probes' bytes go into `trace` when given.
BridgeSearch FindBridgesOnUsbAdapters(const std::vector<std::string>& candidates,
                                      WireTrace* trace = nullptr);

// For an adapter on which a probe found no bridge: a bridge left in flash mode by an
// interrupted run answers no AT, and `tovraktool-cli reset --port PORT` takes it out.
// One line, beginning with `what` ("PORT did not answer; a bridge left ...\n").
std::string NoAnswerHint(const std::string& what, const std::string& port);
