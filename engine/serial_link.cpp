// The serial link to the bridge.
//
// The bridge answers slowly compared with the 1 ms port timeouts; the time it needs
// is given by the explicit pauses here (200 ms after an AT line, 100 ms between the
// attempts of a patient read). They are waits for the bridge, in real time.
#include "engine/serial_link.h"

#include <algorithm>
#include <vector>

#include "engine/constants.h"
#include "engine/frames.h"
#include "engine/platform/devices.h"
#include "engine/platform/errors.h"
#include "engine/platform/port_users.h"
#include "engine/platform/serial.h"
#include "engine/platform/timing.h"
#include "engine/trace.h"

using namespace tovrak;

namespace {

std::string LatencyNote(const platform::LineLatency& latency) {
  if (latency.timer_ms < 0) return latency.low_latency ? "low latency set" : "no latency timer shown";
  return "latency timer " + std::to_string(latency.timer_ms) + " ms" +
         (latency.low_latency ? " (low latency set)" : "");
}

}  // namespace

HANDLE OpenBridgePort(const std::string& port_name, int* error_number, WireTrace* trace,
                      platform::LineLatency* latency, const StopToken& stop) {
  int code = 0;
  // An open that blocks is given up once the run is asked to stop.
  const HANDLE port = platform::OpenExclusive(platform::DevicePathForPortName(port_name), &code,
                                              [&stop] { return stop.Requested(); });
  if (port == INVALID_HANDLE_VALUE) {
    if (error_number) *error_number = code;
    return INVALID_HANDLE_VALUE;
  }
  if (!platform::ConfigureLine(port)) {
    // Taken before closing the port may change it.
    code = platform::LastErrorCode();
    platform::ClosePort(port);
    if (error_number) *error_number = code;
    return INVALID_HANDLE_VALUE;
  }
  // The break makes the bridge drop a half-received frame; the purges start the run
  // with empty queues. A device that refuses either is still usable.
  const std::string device = platform::DevicePathForPortName(port_name);
  // Both lines in one request: on the usual auto-reset circuit equal lines let the chip
  // run, and no moment of RTS alone (reset) or DTR alone (boot mode) passes between them.
  const bool lines_set = platform::SetModemLines(port, true, true);
  const platform::LineLatency found = platform::LowerLatency(port, device);
  if (latency) *latency = found;
  platform::BreakPulse(port);
  platform::PurgeInput(port);
  platform::PurgeOutput(port);
  if (trace) {
    // By the name the messages use: COM7 on Windows, not the device namespace's \\.\COM7.
    trace->Note("opened " + platform::PortNameInMessages(port_name) + " at 115200 8N1, " +
                (lines_set ? "DTR and RTS asserted" : "no modem lines") + ", " +
                LatencyNote(found) + ", break sent, queues purged");
  }
  if (error_number) *error_number = 0;
  return port;
}

std::string PortOpenFailureText(const std::string& device_path, int error_number,
                                const std::string& shown) {
  std::string line = "cannot open " + (shown.empty() ? device_path : shown) + ": " +
                     platform::ErrorText(error_number);
  switch (platform::ClassifyOpenError(error_number)) {
    case platform::OpenFailure::NoPermission:
      line += " (" + platform::NoPermissionHint() + ")";
      break;
    case platform::OpenFailure::Busy: {
      const std::vector<platform::PortUser> users = platform::OtherPortUsers(device_path);
      std::string named;
      for (const platform::PortUser& user : users) {
        named += named.empty() ? ": " : ", ";
        named += (user.program.empty() ? std::string("a program") : user.program) + " (pid " +
                 std::to_string(user.pid) + ")";
      }
      line += " (the port is held by another program" + named + "; close it and try again)";
      break;
    }
    case platform::OpenFailure::Missing: {
      const std::string hint = platform::MissingPortHint();
      if (!hint.empty()) line += " (" + hint + ")";
      break;
    }
    case platform::OpenFailure::Other:
      break;
  }
  return line;
}

std::string PortOpenFailureReason(const std::string& port_name) {
  const std::string device = platform::DevicePathForPortName(port_name);
  int code = 0;
  const HANDLE port = platform::OpenExclusive(device, &code);
  if (port != INVALID_HANDLE_VALUE) {
    // Only the line set-up remains of what OpenBridgePort does; no break, nothing sent.
    code = platform::ConfigureLine(port) ? 0 : platform::LastErrorCode();
    platform::ClosePort(port);
  }
  if (code == 0) return {};
  const std::string text =
      PortOpenFailureText(device, code, platform::PortNameInMessages(port_name));
  const std::string hint = platform::PortNameHint(port_name);
  return hint.empty() ? text : text + " (" + hint + ")";
}

bool PortWrite(const BridgeLink& link, const std::uint8_t* bytes, std::size_t n) {
  const bool written = platform::WriteWithTimeout(link.port, bytes, n);
  if (link.trace) link.trace->Write(bytes, n, written);
  return written;
}

std::size_t PortReadOnce(const BridgeLink& link, std::uint8_t* buffer, std::size_t n) {
  if (buffer == nullptr) return 0;
  const std::size_t count = platform::ReadWithTimeouts(link.port, buffer, n);
  if (link.trace) link.trace->Read(buffer, count);
  buffer[count] = 0;
  return count;
}

std::size_t PortReadPatient(const BridgeLink& link, std::uint8_t* buffer, std::size_t n) {
  if (buffer == nullptr) return 0;
  n = std::min(n, PATIENT_READ_MAX);
  const bool responsive = link.timing == LinkTiming::Responsive;
  std::size_t total = 0;
  for (int attempt = 0; attempt < PATIENT_READ_ATTEMPTS && total < n; ++attempt) {
    const std::size_t got = platform::ReadWithTimeouts(link.port, buffer + total, n - total);
    if (link.trace) link.trace->Read(buffer + total, got);
    total += got;
    if (total == n) break;
    // The pause ends early only when the whole rest is waiting: the next attempt then
    // takes exactly that, so the count, the deadline of a reply that never completes
    // and what stays queued are the same as with a blind pause.
    if (responsive)
      platform::WaitForInput(link.port, n - total, PATIENT_READ_PAUSE_MS);
    else
      platform::SleepMs(PATIENT_READ_PAUSE_MS);
  }
  return total;
}

void DropInput(const BridgeLink& link) {
  // Read rather than purged: a purge reaches every byte the read would, and a bridge
  // behind a line that carries a purge as a break (a pseudo-terminal to the simulated
  // bridge) would drop a half-received page block for it, which a real line never does.
  // Bounded: a line that never stops talking is left after this much.
  constexpr int DROP_READS_MAX = 16;
  std::uint8_t buffer[AT_REPLY_MAX + 1];
  for (int i = 0; i < DROP_READS_MAX && platform::InputQueued(link.port) > 0; ++i)
    PortReadOnce(link, buffer, AT_REPLY_MAX);
}

void PurgeLinkInput(const BridgeLink& link) {
  platform::PurgeInput(link.port);
  if (link.trace) link.trace->Note("input purged");
}

std::string AtExchange(const BridgeLink& link, const void* command, std::size_t count) {
  PortWrite(link, static_cast<const std::uint8_t*>(command), count);
  platform::SleepMs(AT_REPLY_PAUSE_MS);
  std::uint8_t reply[AT_REPLY_MAX + 1];
  const std::size_t got = PortReadOnce(link, reply, AT_REPLY_MAX);
  std::string text(got, REPLY_MASK_CHAR);
  for (std::size_t i = 0; i < got; ++i)
    if (reply[i] >= REPLY_MASK_BELOW) text[i] = char(reply[i]);
  return text;
}

bool ProgramPage(const BridgeLink& link, std::uint8_t* page_buffer, std::uint8_t sector,
                 std::uint8_t page) {
  AddPageTrailer(page_buffer);
  std::uint8_t frame[FRAME_SIZE];
  EncodeFrame(frame, OP_PROGRAM_PAGE, sector, page, 0);
  // The write outcomes are not judged here: a lost frame or block shows as a missing
  // or wrong acknowledgement.
  PortWrite(link, frame, FRAME_SIZE);
  PortWrite(link, page_buffer, PAGE_BLOCK_SIZE);
  const std::size_t got = PortReadPatient(link, page_buffer, PAGE_ACK_SIZE);
  const auto* ack = reinterpret_cast<const std::uint8_t*>(PAGE_ACK);
  return got == PAGE_ACK_SIZE && BytesEqual(page_buffer, ack, int(PAGE_ACK_SIZE));
}
