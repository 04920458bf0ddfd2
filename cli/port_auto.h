// `--port auto` and the texts of a port probe, for the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/readback.h"
#include "engine/trace.h"

// `text` with every byte that is not printable ASCII written as \xNN: names from sysfs
// and bridge replies are outside input and must not drive the terminal.
std::string Printable(const std::string& text);

// What a probe found, in a few words ("bridge answers", "busy (held by another
// program)", ...); with `with_reply`, a bridge's answer is followed by its masked echo.
std::string ProbeText(const ProbeResult& probe, bool with_reply);

// Probes the USB serial adapters of the machine (platform::UsbSerialAdapters) that
// bridge boards carry (engine/bridge_adapters.h; other USB serial devices are listed as
// not probed) and returns the one on which a bridge answers; says on stderr which one it
// took. With no adapter, none answering or more than one, lists on stderr what was tried
// and what it gave, and returns nullopt (the command then ends with RUN_PORT_ERROR). The probes'
// bytes go into `trace` when given.
std::optional<std::string> FindBridgeOnUsbAdapters(WireTrace* trace = nullptr);

// `--port auto-all`: probes the same adapters and returns every one on which a bridge
// answers (a busy adapter is never opened), in the order probed; lists on stderr each
// adapter tried and what it gave, and "no bridge answered" when the list is empty.
std::vector<std::string> FindBridgesOnUsbAdapters();
