/*
 * Diagnoses the link between this computer and a bridge board, from the USB adapter to a page
 * read, and turns what it finds into one verdict. DoctorProc makes the machine's checks first,
 * which also choose the ports, then walks the chain of checks on each chosen port until a stop is
 * asked for. Checks sends a result to the log and to the report in the same call, so both hold the
 * same order. The first failure decides how a port is judged, and a failure among the machine's
 * checks overrides the ports' own results. The helpers that talk to the bridge share one
 * BridgeLink, and flash mode, once entered, is left again before its result is reported.
 */
#include "engine/doctor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bridge_adapters.h"
#include "engine/constants.h"
#include "engine/flash_mode.h"
#include "engine/format.h"
#include "engine/job_state.h"
#include "engine/platform/desktop.h"
#include "engine/platform/devices.h"
#include "engine/platform/errors.h"
#include "engine/platform/port_users.h"
#include "engine/platform/serial.h"
#include "engine/platform/timing.h"
#include "engine/port_search.h"
#include "engine/serial_link.h"

using namespace tovrak;
using platform::SerialDeviceInfo;

namespace {

// Reads of what waits, at most, when the line is settled: a line that never stops
// talking is left after this many.
constexpr int DROP_READS_MAX = 16;
// The echo of AT_FIRMWARE_VERSION, as its first line shows it.
constexpr std::string_view FIRMWARE_ECHO = "AT+GMR";
// How every text of a line gone begins after "the port".
constexpr char TXT_WENT_AWAY[] = "went away";

// The separator goes in only once some text is there, so one part comes back unchanged and an
// empty list gives an empty string: {"a", "b"} with ", " becomes "a, b".
std::string Joined(const std::vector<std::string>& parts, const char* between) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : between) + part;
  return text;
}

// Expects at least one pid, and both callers look first that the running list is not empty. {12}
// gives "pid 12", {12, 40} gives "pids 12, 40".
std::string Pids(const std::vector<long>& pids) {
  std::vector<std::string> named;
  for (const long pid : pids) named.push_back(std::to_string(pid));
  return (pids.size() == 1 ? "pid " : "pids ") + Joined(named, ", ");
}

bool IsBridgeAdapter(const SerialDeviceInfo& device) {
  return FindBridgeAdapter(device.vendor_id, device.product_id) != nullptr;
}

// "/dev/ttyUSB0 is a CH340 (usb 1a86:7523, "USB Serial", serial 0001, driver ch341-uart)";
// a USB device of another kind "... is usb 2341:0043 (...)", one without USB "... is a
// built-in serial port".
std::string DeviceText(const SerialDeviceInfo& device, const std::string& root) {
  // Strings that come from a device or the system go through Printable here, because the finished
  // text is put into log lines and verdicts without another pass.
  const std::string path = Printable(device.path);
  // An empty vendor id is the mark of a port without USB; the same test decides in
  // CheckModemManager and CheckAdapters.
  if (device.vendor_id.empty()) return path + " is a built-in serial port";
  const BridgeAdapter* adapter = FindBridgeAdapter(device.vendor_id, device.product_id);
  const std::string ids = "usb " + Printable(device.vendor_id) + ":" + Printable(device.product_id);
  std::vector<std::string> facts;
  // The ids are listed among the facts only when a chip name leads the text. For an unknown device
  // they are the lead themselves and would otherwise appear twice.
  if (adapter != nullptr) facts.push_back(ids);
  if (!device.product.empty()) facts.push_back("\"" + Printable(device.product) + "\"");
  if (!device.serial_number.empty()) facts.push_back("serial " + Printable(device.serial_number));
  const std::string driver = platform::SerialPortDriver(device.path, root);
  if (!driver.empty()) facts.push_back("driver " + Printable(driver));
  const std::string what = adapter != nullptr ? "a " + std::string(adapter->chip) : ids;
  return path + " is " + (facts.empty() ? what : what + " (" + Joined(facts, ", ") + ")");
}

// The checks of the run as they are made: each is shown in the log view at once.
class Checks {
 public:
  // Holds references and copies nothing, so the log and the report must outlive this object. In
  // DoctorProc both belong to the run, which is declared before it.
  Checks(LogView& log, DoctorReport& report) : m_log(log), m_report(report) {}

  void Add(DoctorCheckKind kind, const std::string& port, CheckVerdict verdict, std::string detail,
           std::string fix = {}) {
    Add(DoctorCheck{kind, port, verdict, std::move(detail), std::move(fix)});
  }
  // The line is logged before the check is moved into the report, since the move leaves `check`
  // without its texts.
  void Add(DoctorCheck check) {
    m_log.Append(DoctorLine(check));
    m_report.checks.push_back(std::move(check));
  }

  // The checks from `kind` to the last one, not made for `why`.
  void SkipFrom(DoctorCheckKind kind, const std::string& port, const char* why) {
    // Walks the enum by number, so it depends on DoctorCheckKind being contiguous, in chain order,
    // with PageRead last. A new kind placed after PageRead would be left out here. Skipped is not
    // Failed, so these entries never become the failure that decides a verdict.
    for (int next = int(kind); next <= int(DoctorCheckKind::PageRead); ++next)
      Add(DoctorCheckKind(next), port, CheckVerdict::Skipped, why);
  }

  // Serves as a bookmark: the count taken before a port's chain is the index of that chain's first
  // check.
  std::size_t Count() const { return m_report.checks.size(); }

  // The first check from `from` on that failed; nullptr when none did.
  const DoctorCheck* FirstFailure(std::size_t from, std::size_t to) const {
    // `to` is exclusive and is also held to the size of the report. The pointer returned leads
    // into the report's vector, and a later Add may move the elements, so take what is needed from
    // it before the next check is added.
    for (std::size_t i = from; i < to && i < m_report.checks.size(); ++i)
      if (m_report.checks[i].verdict == CheckVerdict::Failed) return &m_report.checks[i];
    return nullptr;
  }

 private:
  LogView& m_log;
  DoctorReport& m_report;
};

// ---- The machine's checks --------------------------------------------------------------

// The adapters of bridge boards that Windows lists without a driver, one text each.
std::vector<std::string> AdaptersWithoutDriver(const platform::DeviceSetupFacts& setup) {
  std::vector<std::string> texts;
  for (const platform::UsbDevice& device : setup.without_driver) {
    const BridgeAdapter* adapter = FindBridgeAdapter(device.vendor_id, device.product_id);
    // Devices without a driver that are no known bridge adapter are passed over, so some other
    // unconfigured USB device does not fail the check.
    if (adapter == nullptr) continue;
    texts.push_back(FormatText(FMT_DOCTOR_NO_DRIVER, std::string(adapter->chip).c_str(), Printable(device.vendor_id).c_str(),
                               Printable(device.product_id).c_str()));
  }
  return texts;
}

bool IsBluetoothPort(const platform::DeviceSetupFacts& setup, const std::string& port) {
  // Compares with SameSerialDevice and not as plain strings, the same comparison that matches the
  // asked port to the listed devices.
  return std::any_of(setup.bluetooth_ports.begin(), setup.bluetooth_ports.end(),
                     [&](const std::string& name) { return platform::SameSerialDevice(port, name); });
}

// The adapters present and whether the port asked for is one of them. `every`: the
// chain is to be walked on every adapter of a bridge board, whose ports go to `ports`.
// An adapter of a bridge board without its driver fails the check (the hint at the
// driver its fix); a Bluetooth port is said to be one, and never walked unless asked.
void CheckAdapters(Checks& checks, const std::string& asked, bool every,
                   const std::vector<SerialDeviceInfo>& devices,
                   const platform::DeviceSetupFacts& setup, const std::string& root,
                   std::vector<std::string>& ports) {
  std::vector<std::string> bridge_adapters, others;
  for (const SerialDeviceInfo& device : platform::UsbSerialAdapters(devices)) {
    if (IsBridgeAdapter(device)) {
      bridge_adapters.push_back(DeviceText(device, root));
      // Only the automatic choice collects ports here. With a named port the adapters are still
      // described, for the text shown when that port is not listed.
      if (every) ports.push_back(device.path);
    } else {
      others.push_back(DeviceText(device, root) + ", no adapter of a bridge board");
    }
  }
  const std::vector<std::string> driverless = AdaptersWithoutDriver(setup);
  const std::string no_driver = Joined(driverless, ", ");
  // With a bridge adapter that has no driver the chain breaks here, whatever else is found.
  auto add = [&](CheckVerdict verdict, std::string detail, std::string fix = {}) {
    // A driverless adapter overrides the caller's verdict and fix but keeps its detail. A "1
    // adapter of a bridge board: ..." that would have passed is thus logged as Failed, with the
    // missing driver added after "; ".
    if (!driverless.empty()) {
      checks.Add(DoctorCheckKind::Adapters, {}, CheckVerdict::Failed, detail + "; " + no_driver,
                 platform::MissingPortHint());
      return;
    }
    checks.Add(DoctorCheckKind::Adapters, {}, verdict, std::move(detail), std::move(fix));
  };
  if (every) {
    // Bluetooth ports are only mentioned on an automatic run. They are not added to `ports`, so
    // the chain does not open them.
    std::vector<std::string> bluetooth;
    for (const std::string& port : setup.bluetooth_ports)
      bluetooth.push_back(Printable(port) + TXT_DOCTOR_BLUETOOTH);
    if (!bluetooth.empty()) others.push_back(Joined(bluetooth, ", ") + TXT_DOCTOR_NOT_OPENED);
    // `ports` is still empty on this path and the check fails whichever way `add` goes. DoctorProc
    // relies on that: with no port to walk, the machine's result is a failure and supplies the
    // heading of the verdict.
    if (bridge_adapters.empty()) {
      std::string detail = "no USB serial adapter of a bridge board is plugged in";
      if (!driverless.empty()) detail = "no USB serial adapter of a bridge board has a port";
      if (!others.empty()) detail += "; only " + Joined(others, ", ");
      add(CheckVerdict::Failed, detail, TXT_FIX_PLUG_IN);
      return;
    }
    std::string detail = std::to_string(bridge_adapters.size()) +
                         (bridge_adapters.size() == 1 ? " adapter of a bridge board: "
                                                      : " adapters of bridge boards: ") +
                         Joined(bridge_adapters, ", ");
    if (!others.empty()) detail += "; not checked: " + Joined(others, ", ");
    add(CheckVerdict::Passed, detail);
    return;
  }
  // The asked port is added before anything is known about it, so the chain is walked even on a
  // port the system does not list, such as a pseudo-terminal.
  ports.push_back(asked);
  // Tested before the device list, so a Bluetooth port is described as one even if `devices` holds
  // it as well.
  if (IsBluetoothPort(setup, asked)) {
    add(CheckVerdict::Noted, Printable(asked) + TXT_DOCTOR_BLUETOOTH + TXT_DOCTOR_OPENED_AS_ASKED);
    return;
  }
  for (const SerialDeviceInfo& device : devices) {
    if (!platform::SameSerialDevice(asked, device.path)) continue;
    const bool bridge = IsBridgeAdapter(device);
    std::string detail = DeviceText(device, root);
    if (!bridge && !device.vendor_id.empty()) detail += ", not an adapter bridge boards carry";
    // An unknown adapter or a built-in port is Noted and not Failed, because it may still lead to
    // a bridge. The later checks on the port find that out.
    add(bridge ? CheckVerdict::Passed : CheckVerdict::Noted, detail);
    return;
  }
  add(CheckVerdict::Noted,
      Printable(asked) + " is not among the serial devices the system lists (no such "
      "device, or a virtual one such as a pseudo-terminal); adapters of bridge boards: " +
          (bridge_adapters.empty() ? std::string("none") : Joined(bridge_adapters, ", ")));
}

// A bridge adapter whose USB device has no serial port under it: brltty took it, or no
// driver did.
void CheckBrltty(Checks& checks, const std::string& root) {
  const platform::ProgramPresence brltty =
      platform::FindDesktopProgram(platform::DesktopProgram::Brltty, root);
  const platform::UsbDevices usb = platform::ListUsbDevices(root);
  // Either source alone is enough to go on: the USB list can show an adapter without a port even
  // where brltty does not apply.
  if (!brltty.applies && !usb.applies) {
    checks.Add(DoctorCheckKind::Brltty, {}, CheckVerdict::NotApplicable, "not on this system");
    return;
  }
  std::vector<std::string> orphans;
  for (const platform::UsbDevice& device : usb.devices) {
    const BridgeAdapter* adapter = FindBridgeAdapter(device.vendor_id, device.product_id);
    // What is left after this test is a known bridge adapter that is plugged in but has no serial
    // port, the one condition that fails this check.
    if (adapter == nullptr || device.has_serial_port) continue;
    std::string text = "the " + std::string(adapter->chip) + " at usb " + Printable(device.name) +
                       " (" + Printable(device.vendor_id) + ":" + Printable(device.product_id) +
                       ") has no serial port";
    if (!device.interface_driver.empty()) text += " (taken by " + Printable(device.interface_driver) + ")";
    orphans.push_back(text);
  }
  std::string state = "not installed";
  // The order sets which state is told: a running brltty is reported as running even if its
  // services are masked, since masking does not end a process already started.
  if (!brltty.running.empty()) state = "running (" + Pids(brltty.running) + ")";
  else if (brltty.masked) state = "installed, its services masked";
  else if (brltty.installed) state = "installed";
  // True when brltty may take an adapter: it runs now, or it is installed and not masked. This
  // only selects the explanation and the fix; without an orphaned adapter the check passes either
  // way.
  const bool claims = !brltty.running.empty() || (brltty.installed && !brltty.masked);
  if (!orphans.empty()) {
    const std::string adapters = Joined(orphans, ", ");
    if (claims) {
      checks.Add(DoctorCheckKind::Brltty, {}, CheckVerdict::Failed,
                 state + ", and " + adapters +
                     ": brltty takes CH340 and CP210x adapters on some desktops",
                 TXT_FIX_MASK_BRLTTY);
    } else {
      checks.Add(DoctorCheckKind::Brltty, {}, CheckVerdict::Failed,
                 state + ", but " + adapters + ": no driver took it", TXT_FIX_NO_DRIVER);
    }
    return;
  }
  // A brltty that could claim adapters but has not done so passes, with its state kept in the
  // detail for whoever reads the log later.
  checks.Add(DoctorCheckKind::Brltty, {}, CheckVerdict::Passed,
             claims ? state + ", but every adapter of a bridge board has its serial port" : state);
}

// ---- A port's checks -------------------------------------------------------------------

void CheckPortFailure(Checks& checks, const std::string& port, int error_number,
                      const std::vector<SerialDeviceInfo>& devices) {
  const std::string device = platform::DevicePathForPortName(port);
  // The device is named where a message names it otherwise than the port's own name
  // (COM1 is /dev/ttyS0 on Linux; Windows tells COM99 as given, not as \\.\COM99).
  const std::string shown = platform::PortNameInMessages(port);
  // The prefix appears only when the system's messages use another name than the port's own. For
  // COM1 on Linux the text begins "cannot open /dev/ttyS0: ", while for a port named by its own
  // path it is the error text alone.
  const std::string cannot = (shown == port ? std::string() : "cannot open " + Printable(shown) + ": ") +
                             Printable(platform::ErrorText(error_number));
  switch (platform::ClassifyOpenError(error_number)) {
    case platform::OpenFailure::NoPermission:
      checks.Add(DoctorCheckKind::Port, port, CheckVerdict::Failed, cannot, platform::NoPermissionHint());
      return;
    case platform::OpenFailure::Busy: {
      // The holders may not be found, or may be found without a program name. The check then says
      // just "held by another program", or "a program (pid 812)" for a nameless one.
      std::vector<std::string> users;
      for (const platform::PortUser& user : platform::OtherPortUsers(device)) {
        users.push_back((user.program.empty() ? std::string("a program") : Printable(user.program)) +
                        " (pid " + std::to_string(user.pid) + ")");
      }
      checks.Add(DoctorCheckKind::Port, port, CheckVerdict::Failed,
                 "held by another program" + (users.empty() ? std::string() : ": " + Joined(users, ", ")),
                 TXT_FIX_CLOSE_HOLDER);
      return;
    }
    case platform::OpenFailure::Missing: {
      std::vector<std::string> present;
      // The ports listed come from the snapshot taken at the start of the run, so a device plugged
      // in since then is not among them.
      for (const SerialDeviceInfo& info : devices) present.push_back(Printable(info.path));
      const std::string hint = platform::MissingPortHint();
      // The platform's own hint is preferred; the general text stands in when that hint is empty.
      checks.Add(DoctorCheckKind::Port, port, CheckVerdict::Failed,
                 cannot + (present.empty() ? "; no serial port is present"
                                           : "; the serial ports present: " + Joined(present, ", ")),
                 hint.empty() ? std::string(TXT_FIX_MISSING_PORT) : hint);
      return;
    }
    case platform::OpenFailure::Other:
      // Leaves the switch for the general failure below, which pairs the system's error text with
      // the hint for a device that is not a serial port.
      break;
  }
  checks.Add(DoctorCheckKind::Port, port, CheckVerdict::Failed, cannot, TXT_FIX_NOT_SERIAL);
}

void CheckModemManager(Checks& checks, const std::string& port, const SerialDeviceInfo* device,
                       const std::string& root) {
  const platform::ProgramPresence modem_manager =
      platform::FindDesktopProgram(platform::DesktopProgram::ModemManager, root);
  const DoctorCheckKind kind = DoctorCheckKind::ModemManager;
  // The tests run from the cheapest excuse to the real problem: not on this system, not running,
  // told to ignore the adapter, not a USB adapter. Only a running ModemManager that may touch this
  // very adapter reaches the failures at the end.
  if (!modem_manager.applies) {
    checks.Add(kind, port, CheckVerdict::NotApplicable, "not on this system");
    return;
  }
  if (modem_manager.running.empty()) {
    checks.Add(kind, port, CheckVerdict::Passed, "not running");
    return;
  }
  const std::string running = "running (" + Pids(modem_manager.running) + ")";
  const std::string device_path = platform::DevicePathForPortName(port);
  // The mark on the device itself is read before the rule file, because the mark is what counts:
  // an adapter that carries it passes even if the rule file is missing or old.
  if (platform::ModemManagerMarkOf(device_path, root) == platform::ModemManagerMark::Ignore) {
    checks.Add(kind, port, CheckVerdict::Passed,
               running + ", told to leave this adapter alone (" + MODEM_MANAGER_IGNORE + ")");
    return;
  }
  // `device` is null when the port was not in the system's list, as with a pseudo-terminal. It
  // must be tested before its vendor id is read.
  if (device == nullptr || device->vendor_id.empty()) {
    checks.Add(kind, port, CheckVerdict::Passed,
               running + "; this port is no USB serial adapter, which it leaves alone");
    return;
  }
  const platform::RuleFile rule = platform::FindUdevRule(UDEV_RULE_FILE, MODEM_MANAGER_IGNORE, root);
  const std::string what_it_does =
      ": ModemManager opens a new adapter and sends AT commands of its own, which can leave the "
      "bridge with its echo off or hold the port";
  // Two causes need two fixes. If the rule is missing, or does not set the key, it has to be
  // installed. If it is in place and the adapter is still unmarked, udev has not applied it to
  // this device, and plugging the adapter in again is the fix given below.
  if (!rule.found || !rule.sets_key) {
    const std::string rule_state = rule.found ? " is an older one, without " + std::string(MODEM_MANAGER_IGNORE)
                                              : std::string(" is not installed");
    checks.Add(kind, port, CheckVerdict::Failed,
               running + ", and the udev rule " + Printable(rule.path) + rule_state + what_it_does,
               TXT_FIX_MODEM_MANAGER_RULE);
    return;
  }
  checks.Add(kind, port, CheckVerdict::Failed,
             running + ", and udev has not marked this adapter " + MODEM_MANAGER_IGNORE +
                 " (it was plugged in before the rule " + Printable(rule.path) + " came)" + what_it_does,
             TXT_FIX_REPLUG);
}

}  // namespace

// Judges by how the port was opened and does not touch the port itself. The result is Passed or
// Noted and never Failed, so latency alone cannot change the verdict of a run.
DoctorCheck LatencyTimerCheck(const std::string& port, const platform::LineLatency& latency) {
  DoctorCheck check{DoctorCheckKind::LatencyTimer, port, CheckVerdict::Passed, {}, {}};
  // Low latency is tested first because it makes the timer's value unimportant: a port with the
  // flag set and a timer of 16 is told as "16 ms (low latency set)" and passes. A negative
  // `timer_ms` means that no timer was shown.
  if (latency.low_latency) {
    check.detail = latency.timer_ms >= 0 ? std::to_string(latency.timer_ms) + " ms (low latency set)"
                                         : std::string("low latency set (no timer shown)");
  } else if (latency.timer_ms < 0) {
    check.verdict = CheckVerdict::Noted;
    check.detail = "none shown (a pseudo-terminal, or an adapter that shows none)";
  } else if (latency.timer_ms <= LATENCY_TIMER_NOTICE_MS) {
    check.detail = std::to_string(latency.timer_ms) + " ms";
  } else {
    // A slow answer breaks nothing: a fact, with how to do better.
    check.verdict = CheckVerdict::Noted;
    check.detail = std::to_string(latency.timer_ms) +
                   " ms, and low latency could not be set: every answer waits for its tick";
    check.fix = platform::LatencyTimerHint(platform::DevicePathForPortName(port));
  }
  return check;
}

namespace {

// What one greeting of the bridge found, as GreetBridge greets it with one "AT" and
// persists, with every byte that came before the answer counted.
struct Greeting {
  bool answered = false;
  bool echoed = false;
  std::size_t other_bytes = 0;  // while the line settled, in earlier replies, before the answer
  std::string last_reply;       // masked
};

std::size_t DropCounting(const BridgeLink& link) {
  std::uint8_t buffer[AT_REPLY_MAX + 1];
  std::size_t dropped = 0;
  // Ends when nothing is queued or after DROP_READS_MAX reads. The cap keeps a line that sends
  // without pause from holding the caller here; SettleCounting has its own deadline on top.
  for (int i = 0; i < DROP_READS_MAX && platform::InputQueued(link.port) > 0; ++i)
    dropped += PortReadOnce(link, buffer, AT_REPLY_MAX);
  return dropped;
}

// The line read and dropped until it has been quiet (as GreetBridge settles it).
std::size_t SettleCounting(const BridgeLink& link) {
  // The deadline is fixed once, before the loop, so new bytes prolong the settling only up to
  // LINE_SETTLE_MAX_MS in all.
  const std::int64_t until = platform::MonotonicMs() + LINE_SETTLE_MAX_MS;
  std::size_t dropped = 0;
  for (;;) {
    dropped += DropCounting(link);
    const std::int64_t left = until - platform::MonotonicMs();
    // Checked before the wait is worked out, so the wait is always positive, and the `min` keeps
    // the last one from running past the deadline.
    if (left <= 0) break;
    const int wait = int(std::min<std::int64_t>(left, LINE_SETTLE_QUIET_MS));
    // Waits for one byte more than is queued now. Bytes left over when DropCounting reached its
    // cap therefore do not count as new ones: with 5 still queued it waits for a 6th. If none
    // comes within the quiet time, the line is settled.
    if (!platform::WaitForInput(link.port, platform::InputQueued(link.port) + 1, wait)) break;
  }
  return dropped;
}

Greeting Greet(const BridgeLink& link) {
  Greeting greeting;
  greeting.other_bytes = SettleCounting(link);
  std::string reply = AtExchange(link, AT_PING, std::strlen(AT_PING));
  // Further pings are sent only when the first one brought something back. A silent line gets no
  // repeats here, and WalkChain decides whether to try the closing sequence on it.
  const bool heard = !reply.empty();
  // A board that reset as its port opened loses the first lines while it boots.
  for (int extra = 0; heard && !BridgeAnswered(reply) && extra < HANDSHAKE_EXTRA_PINGS; ++extra) {
    // The size is added before the reply is overwritten. A last reply that still holds no answer
    // is not counted but kept in `last_reply`, from which the failure text quotes it.
    greeting.other_bytes += reply.size();
    reply = AtExchange(link, AT_PING, std::strlen(AT_PING));
  }
  greeting.answered = BridgeAnswered(reply);
  greeting.echoed = AnswerEchoed(reply);
  if (greeting.answered) {
    const std::size_t answer = std::strlen(greeting.echoed ? AT_PING_REPLY_OK : AT_PING_REPLY_NO_ECHO);
    // Only the surplus around the answer counts as other output: a reply of 20 bytes with an
    // answer of 9 adds 11. The sizes are unsigned, so this rests on an accepted reply being at
    // least as long as the answer subtracted from it.
    greeting.other_bytes += reply.size() - answer;
    // What the runs after this one look at are the replies of a bridge that echoes.
    if (!greeting.echoed) AtExchange(link, AT_ECHO_ON, std::strlen(AT_ECHO_ON));
  }
  greeting.last_reply = reply;
  return greeting;
}

// Meant for a greeting that was answered; WalkChain words the unanswered case itself.
std::string AnswerText(const Greeting& greeting) {
  std::string text = greeting.echoed
                         ? "answers AT with its echo"
                         : "answers AT without its echo (echo was off, as a modem prober's ATE0 "
                           "leaves it); ATE1 sent";
  if (greeting.other_bytes > 0)
    text += ", after " + std::to_string(greeting.other_bytes) +
            " bytes of other output (the boot messages and \"ready\" of a board that resets as "
            "its port opens)";
  return text;
}

// AT_FIRMWARE_VERSION and its answer as it came, read until the line is quiet.
std::string FirmwareReply(const BridgeLink& link) {
  PortWrite(link, reinterpret_cast<const std::uint8_t*>(AT_FIRMWARE_VERSION),
            std::strlen(AT_FIRMWARE_VERSION));
  std::string reply;
  std::uint8_t buffer[AT_REPLY_MAX + 1];
  // One deadline covers the whole reply, so firmware that keeps sending cannot hold the loop much
  // beyond FIRMWARE_REPLY_WAIT_MS.
  const std::int64_t until = platform::MonotonicMs() + FIRMWARE_REPLY_WAIT_MS;
  for (;;) {
    const std::int64_t left = until - platform::MonotonicMs();
    if (left <= 0) break;
    // Before the answer: wait for its first byte; in it, for the next one.
    const int wait = reply.empty() ? int(left) : int(std::min<std::int64_t>(left, LINE_QUIET_MS));
    if (!platform::WaitForInput(link.port, 1, wait)) {
      // A wait that ends without input means two things. After some text it is the pause that ends
      // the reply; before any text the loop goes round again and leaves the decision to the
      // deadline, and the result is then empty.
      if (!reply.empty()) break;
      continue;
    }
    const std::size_t got = PortReadOnce(link, buffer, AT_REPLY_MAX);
    reply.append(reinterpret_cast<const char*>(buffer), got);
  }
  return reply;
}

// Flash mode entered as verify enters it, page 0 of sector 0 read twice, flash mode
// left. Sets the outcome's flags a front end names a reset for.
void CheckPageRead(Checks& checks, const std::string& port, const BridgeLink& link,
                   RunOutcome& outcome) {
  const DoctorCheckKind kind = DoctorCheckKind::PageRead;
  // A separate outcome, so that what the entry notes does not land in the doctor's own. Only the
  // flags set by hand in this function reach the front end.
  RunOutcome entry_outcome;  // what the entry notes for a run's own reports
  constexpr FlashModeEntry ENTRY{.pings = 2, .check_last_ping = true};
  const Entry entry = EnterFlashMode(link, ENTRY, entry_outcome);
  switch (entry) {
    case Entry::Entered:
      break;
    case Entry::NoBridge:
      checks.Add(kind, port, CheckVerdict::Failed, "no answer to AT as flash mode was to be entered",
                 TXT_FIX_POWER_CYCLE);
      return;
    // Both refusals set the same flag and get the same fix; they differ only in the answer quoted.
    // As with the other failed entries, the function returns without a closing sequence, because
    // flash mode was not entered.
    case Entry::FlashModeRefused:
    case Entry::StillBusy:
      outcome.flash_mode_refused = true;
      checks.Add(kind, port, CheckVerdict::Failed,
                 std::string("the bridge refused flash mode: it answered ") +
                     (entry == Entry::StillBusy ? TXT_ANSWER_BUSY : TXT_ANSWER_ERROR) +
                     " to AT+FLASH=t",
                 TXT_FIX_REFUSED);
      return;
    case Entry::PortGone:
      outcome.port_gone = true;
      checks.Add(kind, port, CheckVerdict::Failed, "the port went away as flash mode was entered",
                 TXT_FIX_POWER_CYCLE);
      return;
  }
  std::uint8_t first[PAGE_BUFFER_SIZE];
  std::uint8_t second[PAGE_BUFFER_SIZE];
  // From here on a problem is collected and not returned at once, because flash mode has been
  // entered and LeaveFlashMode must run whatever the reads gave. An empty text at the end means
  // success.
  std::string problem;
  // Tells LeaveFlashMode whether a block may still be unfinished. It becomes MayBeOpen when a read
  // came back short with the line still there, as the bridge may then be in the middle of a
  // transfer.
  BlockState block = BlockState::Closed;
  const std::size_t first_count = ReadPage(link, 0, 0, first);
  std::size_t second_count = 0;
  // The tests form a chain in which a later step runs only if the earlier ones were good. A short
  // read is first checked for a lost line, so a pulled cable is reported as such and not as, say,
  // "100 of 256 bytes".
  if (first_count < PAGE_BYTES && platform::LineGone(link.port)) {
    problem = "the port went away as page 0 of sector 0 was read";
  } else if (first_count < PAGE_BYTES) {
    problem = "page 0 of sector 0 came back with " + std::to_string(first_count) + " of 256 bytes";
    block = BlockState::MayBeOpen;
  } else if (SurplusWaiting(link)) {
    problem = "more bytes came than were asked for by the first read: the line or the bridge adds bytes";
  } else if ((second_count = ReadPage(link, 0, 0, second)) < PAGE_BYTES) {
    // The second page is read inside the condition above, so `second_count` has a meaning only
    // from this branch on; in the earlier ones it is still 0.
    problem = "the second read of page 0 of sector 0 came back with " + std::to_string(second_count) +
              " of 256 bytes";
    block = BlockState::MayBeOpen;
  } else if (SurplusArrives(link)) {
    problem = "more bytes came than were asked for by the second read: the line or the bridge adds bytes";
  } else if (!std::equal(first, first + PAGE_BYTES, second)) {
    problem = "two reads of page 0 of sector 0 differ: the line or the bridge loses or changes bytes";
  }
  switch (LeaveFlashMode(link, 0, 1, block)) {
    case LeaveResult::Answered:
      break;
    case LeaveResult::NotAnswered:
      outcome.closing_unanswered = true;
      // A problem in leaving is added after "; " to one found in reading, so the first cause stays
      // at the front of the text.
      problem += (problem.empty() ? "" : "; ") +
                 std::string("the bridge does not answer after the closing frame: it may still be in "
                             "flash mode");
      break;
    case LeaveResult::PortGone:
      outcome.port_gone = true;
      // The reading step may already have said that the port went away. Searching for
      // TXT_WENT_AWAY keeps the same event from being told twice, which is why the wording of both
      // texts has to keep containing it.
      if (problem.find(TXT_WENT_AWAY) == std::string::npos)
        problem += (problem.empty() ? "" : "; ") + std::string("the port went away as flash mode was left");
      break;
  }
  if (!problem.empty()) {
    checks.Add(kind, port, CheckVerdict::Failed, problem, TXT_FIX_POWER_CYCLE);
    return;
  }
  // Looking at the first copy is enough, as the two were found equal above. Blank or not is only
  // told: a page with data passes just as well.
  const bool blank = std::all_of(first, first + PAGE_BYTES, [](std::uint8_t b) { return b == BLANK_BYTE; });
  checks.Add(kind, port, CheckVerdict::Passed,
             std::string("flash mode entered, page 0 of sector 0 read twice (the same 256 bytes, ") +
                 (blank ? "blank" : "not blank") +
                 "), flash mode left and AT answered again; nothing was written");
}

// The checks of one port, in order; the run's stop ends them before the next
// step that talks to the bridge, after a bridge taken into flash mode is out again.
void WalkChain(Checks& checks, const std::string& port, const BoundRun& run,
               const std::vector<SerialDeviceInfo>& devices, RunOutcome& outcome) {
  // Stays null when the port is not in the list, which CheckModemManager accepts.
  const SerialDeviceInfo* device = nullptr;
  for (const SerialDeviceInfo& info : devices)
    if (platform::SameSerialDevice(port, info.path)) device = &info;

  int error_number = 0;
  platform::LineLatency latency;
  const RunRequest& request = run.Request();
  PortGuard guard(OpenBridgePort(port, &error_number, request.trace, &latency, run.Stop()));
  // A stop while the open blocked gave it up: the checks end there, with no verdict on it.
  if (!guard.IsOpen() && error_number == platform::OPEN_ABANDONED) return;
  if (!guard.IsOpen()) {
    CheckPortFailure(checks, port, error_number, devices);
    // Nothing past the port can be tested without an open one, yet the remaining checks are
    // entered as skipped, so the report still lists the whole chain for this port.
    checks.SkipFrom(DoctorCheckKind::ModemManager, port, TXT_NOT_REACHED_PORT);
    return;
  }
  checks.Add(DoctorCheckKind::Port, port, CheckVerdict::Passed, "opens");
  CheckModemManager(checks, port, device, request.desktop_root);
  checks.Add(LatencyTimerCheck(port, latency));
  // The outcome has one place for these values, so on a run over several ports they are those of
  // the port opened last.
  outcome.latency_timer_ms = latency.timer_ms;
  outcome.low_latency = latency.low_latency;
  if (run.StopRequested()) return;

  const BridgeLink link{guard.Get(), request.timing, request.trace};
  Greeting greeting = Greet(link);
  // No verdict is given for a silent bridge once a stop was asked for; the run ends as stopped and
  // not with a failure the stop may have shaped.
  if (!greeting.answered && run.StopRequested()) return;
  // The closing sequence is worth a try only while the line is there. This flag also tells the
  // failure branch below why no answer came: false there means that the port had gone.
  const bool closing_tried = !greeting.answered && !platform::LineGone(link.port);
  bool taken_out = false;
  if (closing_tried) {
    // A run that ended in flash mode left a bridge that answers no AT until its closing
    // frame: `reset`'s closing sequence, then the greeting again.
    (void)LeaveFlashMode(link, 0, 0, BlockState::MayBeOpen);
    greeting = Greet(link);
    // An answer that comes only after the closing sequence is taken as proof that the bridge had
    // been left in flash mode. The FlashMode check gets its result from this, without a query of
    // its own.
    taken_out = greeting.answered;
  }
  // Asked anew, since the port may also have gone during the closing sequence or the second
  // greeting.
  const bool gone = platform::LineGone(link.port);
  if (gone) outcome.port_gone = true;
  if (greeting.answered) {
    checks.Add(DoctorCheckKind::Bridge, port, CheckVerdict::Passed,
               AnswerText(greeting) + (taken_out ? ", once taken out of flash mode" : ""));
    checks.Add(DoctorCheckKind::FlashMode, port, CheckVerdict::Passed,
               taken_out ? "it was in flash mode (an interrupted run leaves it there): taken out"
                         : "not in it: it answered AT at once");
  } else {
    const std::string heard =
        gone ? "the port went away"
             : greeting.last_reply.empty()
                   ? "the line stayed silent"
                   : "only other bytes came: " + Printable(greeting.last_reply);
    checks.Add(DoctorCheckKind::Bridge, port, CheckVerdict::Failed, "no answer to AT (" + heard + ")",
               TXT_FIX_POWER_CYCLE);
    // With the closing sequence tried, flash mode has been ruled on and only the checks from
    // Firmware on are skipped. Without it, FlashMode was not tested either and is skipped with the
    // rest.
    if (closing_tried) {
      checks.Add(DoctorCheckKind::FlashMode, port, CheckVerdict::Failed,
                 "it does not answer after the closing sequence either: it was not left in flash mode",
                 TXT_FIX_POWER_CYCLE);
      checks.SkipFrom(DoctorCheckKind::Firmware, port, TXT_NOT_REACHED_BRIDGE);
    } else {
      checks.SkipFrom(DoctorCheckKind::FlashMode, port, "not reached: the port went away");
    }
    return;
  }

  // The reply is a temporary that lives to the end of this statement, long enough for the view
  // FirmwareText takes; the text returned is a copy of its own. The check is Noted with or without
  // an answer, so a missing firmware text does not fail the chain.
  const std::string firmware = FirmwareText(FirmwareReply(link));
  checks.Add(DoctorCheckKind::Firmware, port, CheckVerdict::Noted,
             firmware.empty() ? std::string("no answer to AT+GMR") : "AT+GMR answered: " + firmware);

  // The page read is made only on request, as it is the one check that takes the bridge into flash
  // mode.
  if (!request.read_page) {
    checks.Add(DoctorCheckKind::PageRead, port, CheckVerdict::Skipped, TXT_READ_PAGE_NOT_ASKED);
    return;
  }
  if (run.StopRequested()) return;
  CheckPageRead(checks, port, link, outcome);
}

// How far a chain came: passed, broke at the bridge, broke on this computer; a lower
// rank came further.
int Rank(RunResult result) {
  switch (result) {
    case RUN_OK: return 0;
    case DOCTOR_BRIDGE_PROBLEM: return 1;
    // Takes in DOCTOR_COMPUTER_PROBLEM and any other result, so an unexpected value ranks as the
    // worst and cannot displace a better chain.
    default: return 2;
  }
}

// One failure decides the result, and callers pass the first one, because those after it may
// merely follow from it. No failure at all means RUN_OK.
RunResult ResultOf(const DoctorCheck* failure) {
  if (failure == nullptr) return RUN_OK;
  return FailsOnTheComputer(failure->kind) ? DOCTOR_COMPUTER_PROBLEM : DOCTOR_BRIDGE_PROBLEM;
}

}  // namespace

// Ids in lower case with underscores, where DoctorCheckLabel gives the wording for people:
// "latency_timer" here, "latency timer" there. The switch has no default, which lets a compiler
// warn about a kind that was added but not handled; the return after it serves values outside the
// enum.
const char* DoctorCheckId(DoctorCheckKind kind) {
  switch (kind) {
    case DoctorCheckKind::Adapters: return "adapters";
    case DoctorCheckKind::Brltty: return "brltty";
    case DoctorCheckKind::Port: return "port";
    case DoctorCheckKind::ModemManager: return "modem_manager";
    case DoctorCheckKind::LatencyTimer: return "latency_timer";
    case DoctorCheckKind::Bridge: return "bridge";
    case DoctorCheckKind::FlashMode: return "flash_mode";
    case DoctorCheckKind::Firmware: return "firmware";
    case DoctorCheckKind::PageRead: return "page_read";
  }
  return "check";
}

const char* DoctorCheckLabel(DoctorCheckKind kind) {
  switch (kind) {
    case DoctorCheckKind::Adapters: return "adapters";
    case DoctorCheckKind::Brltty: return "brltty";
    case DoctorCheckKind::Port: return "port";
    case DoctorCheckKind::ModemManager: return "ModemManager";
    case DoctorCheckKind::LatencyTimer: return "latency timer";
    case DoctorCheckKind::Bridge: return "bridge";
    case DoctorCheckKind::FlashMode: return "flash mode";
    case DoctorCheckKind::Firmware: return "firmware";
    case DoctorCheckKind::PageRead: return "page read";
  }
  return "check";
}

const char* CheckVerdictWord(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::Passed: return "ok";
    case CheckVerdict::Failed: return "FAIL";
    case CheckVerdict::Noted: return "info";
    case CheckVerdict::NotApplicable: return "n/a";
    case CheckVerdict::Skipped: return "skip";
  }
  return "?";
}

// Draws the line between the two kinds of failure: up to the latency timer the cause lies on this
// computer, from the bridge on it lies beyond the port. ResultOf builds the result of the run on
// this, so a new kind must be put on the right side.
bool FailsOnTheComputer(DoctorCheckKind kind) {
  switch (kind) {
    case DoctorCheckKind::Adapters:
    case DoctorCheckKind::Brltty:
    case DoctorCheckKind::Port:
    case DoctorCheckKind::ModemManager:
    case DoctorCheckKind::LatencyTimer:
      return true;
    case DoctorCheckKind::Bridge:
    case DoctorCheckKind::FlashMode:
    case DoctorCheckKind::Firmware:
    case DoctorCheckKind::PageRead:
      return false;
  }
  return true;
}

std::string DoctorHeading(const DoctorCheck& check) {
  // The machine's checks carry no port and are headed by their label alone.
  if (check.port.empty()) return DoctorCheckLabel(check.kind);
  return FormatText(FMT_DOCTOR_ON_PORT, DoctorCheckLabel(check.kind), Printable(check.port).c_str());
}

std::string DoctorLine(const DoctorCheck& check) {
  // The detail and the fix go in as they are, so text from outside has to pass through Printable
  // before it is stored in a check.
  std::string line = FormatText(FMT_DOCTOR_LINE, CheckVerdictWord(check.verdict),
                                DoctorHeading(check).c_str(), check.detail.c_str());
  if (!check.fix.empty()) line += FormatText(FMT_DOCTOR_FIX, check.fix.c_str());
  return line + "\n";
}

// Turns a raw reply into one line. "AT+GMR\r\r\nv1\r\n\r\nOK\r\n" loses its echo and its blank
// lines, and "v1" and "OK" come back joined by FIRMWARE_LINES_JOINED. An empty reply, or one with
// the echo alone, gives an empty string, which the caller tells as no answer.
std::string FirmwareText(std::string_view reply) {
  std::vector<std::string> lines;
  bool first = true;
  while (!reply.empty()) {
    const std::size_t end = reply.find_first_of("\r\n");
    const std::string_view line = reply.substr(0, end);
    // Removes the line with its one end character. In "\r\n" the "\n" then yields an empty line,
    // which the blank test drops. Without an end character the rest of the reply is taken whole,
    // so the loop always finishes.
    reply.remove_prefix(end == std::string_view::npos ? reply.size() : end + 1);
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    // The echo of the command, when the firmware echoes, is its first line.
    if (first && line == FIRMWARE_ECHO) {
      // The echo is dropped only as the first line that is not blank. Blank lines before it leave
      // `first` set, and the same text further down is kept as part of the answer.
      first = false;
      continue;
    }
    first = false;
    lines.push_back(Printable(line));
  }
  return Joined(lines, FIRMWARE_LINES_JOINED);
}

unsigned DoctorProc(void* front_end) {
  BoundRun run(front_end);
  const RunRequest& request = run.Request();
  RunOutcome& outcome = run.Outcome();
  DoctorReport& report = outcome.doctor;
  Checks checks(run.Log(), report);
  const std::string asked = run.PortName();
  const bool every = asked == PORT_AUTO;
  // Listed once and handed to the checks, so the choice of ports and the messages about them rest
  // on the same picture of the machine.
  const std::vector<SerialDeviceInfo> devices = platform::ListSerialDevices();
  const platform::DeviceSetupFacts setup = platform::ReadDeviceSetupFacts();

  std::vector<std::string> ports;
  CheckAdapters(checks, asked, every, devices, setup, request.desktop_root, ports);
  CheckBrltty(checks, request.desktop_root);
  // Taken before a port's check is added, so it covers the machine's checks alone. The heading is
  // copied out right below because the pointer may not survive the next Add.
  const DoctorCheck* machine_failure = checks.FirstFailure(0, checks.Count());
  const RunResult machine = ResultOf(machine_failure);
  std::string machine_heading = machine_failure ? DoctorHeading(*machine_failure) : std::string();

  bool stopped = false;
  // Starts at the worst rank. The first port walked replaces it in any case, because `report.port`
  // is still empty then.
  RunResult best = DOCTOR_COMPUTER_PROBLEM;
  std::string best_heading = machine_heading;
  for (const std::string& port : ports) {
    if (run.StopRequested()) {
      stopped = true;
      break;
    }
    // Marks where this port's checks begin, so a failure on an earlier port is not counted against
    // this one.
    const std::size_t from = checks.Count();
    WalkChain(checks, port, run, devices, outcome);
    stopped = run.StopRequested();
    const DoctorCheck* failure = checks.FirstFailure(from, checks.Count());
    // A fault found on the machine outweighs whatever the port gave, even a chain that passed. The
    // ports are walked all the same, so their checks are in the report.
    const RunResult result = machine != RUN_OK ? machine : ResultOf(failure);
    // Keeps the port whose chain came furthest, and on a tie the earlier one. With a bridge
    // problem on the first port (rank 1) and two that pass (rank 0), the second is reported: it
    // beats the first, and the third only equals it.
    if (report.port.empty() || Rank(result) < Rank(best)) {
      best = result;
      report.port = port;
      best_heading = machine != RUN_OK ? machine_heading
                                       : failure ? DoctorHeading(*failure) : std::string();
    }
    if (stopped) break;
  }
  // With no port walked, the machine's result stands. It cannot be RUN_OK then, since an automatic
  // run without a bridge adapter has failed its first check, so the text for success always has a
  // port to name.
  RunResult result = ports.empty() ? machine : best;
  // A stop takes precedence over the result. A chain that was cut short may hold no failure and
  // would otherwise be reported as passed.
  if (stopped) {
    report.verdict = TXT_DOCTOR_STOPPED;
    result = RUN_ABORTED;
  } else if (result == RUN_OK) {
    report.verdict = FormatText(FMT_DOCTOR_PASSED, Printable(report.port).c_str());
  } else {
    // The heading names the check that broke the chain: the machine's when no port was walked,
    // otherwise the one kept with the best port.
    report.verdict = FormatText(result == DOCTOR_BRIDGE_PROBLEM ? FMT_DOCTOR_BRIDGE : FMT_DOCTOR_COMPUTER,
                                (ports.empty() ? machine_heading : best_heading).c_str());
  }
  run.Log().Append(report.verdict);
  return result;
}
