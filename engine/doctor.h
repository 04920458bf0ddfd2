// The doctor: the chain from this computer to the bridge, walked in order, one check at
// a time, without writing anything into the flash.
//
// DoctorProc has the shape of every run (argument: a FrontEnd*; result: a RunResult).
// It checks the port its RunContext names, or, when that is PORT_AUTO
// (engine/port_search.h), every USB serial adapter of a kind bridge boards carry
// (engine/bridge_adapters.h), each in turn. The checks, in order:
//   adapters      the machine's USB serial adapters, and whether the port is one of them;
//                 on Windows also a bridge adapter without its driver (a failure) and
//                 the Bluetooth COM ports, never opened unless named
//                 (platform::ReadDeviceSetupFacts)
//   brltty        a bridge adapter left without a serial port (brltty, a driver)
//   then for each port:
//   port          the port opens (else: no permission, held by whom, or missing)
//   ModemManager  running, and not told to ignore the adapter
//   latency timer the adapter's timer, and whether low latency was set
//   bridge        the bridge answers "AT" (with its echo, without it, after noise)
//   flash mode    a bridge that did not answer is taken out of flash mode (the closing
//                 sequence of `reset`) and greeted again
//   firmware      what it answers to AT+GMR, shown as it came (no verdict)
//   page read     RunRequest::read_page: flash mode entered as verify enters it, page 0
//                 of sector 0 read twice and compared, flash mode left, "AT" answered;
//                 without it flash mode is never entered
// Each check is one line in the log view (DoctorLine), and the last line is
// the verdict of the whole; the checks and the verdict stand in RunOutcome::doctor.
// The desktop's facts come from platform/desktop.h below RunRequest::desktop_root.
//
// Result: RUN_OK when every check passed on a port (without a port: on one of the
// adapters), DOCTOR_BRIDGE_PROBLEM (3) when the chain breaks at the bridge,
// DOCTOR_COMPUTER_PROBLEM (2) when it breaks on this computer (an adapter without its
// serial port, a port that does not open, ModemManager probing the adapter), RUN_ABORTED
// when the context's stop ended it (a bridge it took into flash mode is taken out
// first). Of several ports the one whose chain came furthest gives the result.
// Reads `read_page`, `desktop_root`, `timing` and `trace` of its RunRequest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/doctor_report.h"
#include "engine/result.h"

namespace platform {
struct LineLatency;  // engine/platform/serial.h
}  // namespace platform

namespace tovrak {

// ---- The doctor's numbers and texts ----------------------------------------------------
inline constexpr RunResult DOCTOR_COMPUTER_PROBLEM = RUN_FILE_ERROR;  // 2
inline constexpr RunResult DOCTOR_BRIDGE_PROBLEM = RUN_PORT_ERROR;    // 3

// What the AT firmware says of its version; its answer is read until the line has been
// quiet for LINE_QUIET_MS, for at most FIRMWARE_REPLY_WAIT_MS in all.
inline constexpr char AT_FIRMWARE_VERSION[] = "AT+GMR\r\n";  // 8 bytes
inline constexpr int FIRMWARE_REPLY_WAIT_MS = 1500;
// The firmware's lines are shown in one line, joined by this.
inline constexpr char FIRMWARE_LINES_JOINED[] = " | ";

// The package's udev rule, and the property by which it tells ModemManager to leave an
// adapter alone.
inline constexpr char UDEV_RULE_FILE[] = "60-tovraktool.rules";
inline constexpr char MODEM_MANAGER_IGNORE[] = "ID_MM_DEVICE_IGNORE";

// A check's line: verdict word, heading ("port on /dev/ttyUSB0", "brltty"), detail;
// FMT_DOCTOR_FIX follows it when there is a thing to do.
inline constexpr char FMT_DOCTOR_LINE[] = "%-4s %s: %s";
inline constexpr char FMT_DOCTOR_FIX[] = "; to do: %s";
inline constexpr char FMT_DOCTOR_ON_PORT[] = "%s on %s";  // label, port
inline constexpr char FMT_DOCTOR_PASSED[] = "Verdict: every check passed: the bridge answers on %s\n";
inline constexpr char FMT_DOCTOR_COMPUTER[] = "Verdict: the chain breaks on this computer (%s)\n";
inline constexpr char FMT_DOCTOR_BRIDGE[] = "Verdict: the chain breaks at the bridge (%s)\n";
inline constexpr char TXT_DOCTOR_STOPPED[] = "Verdict: stopped before every check was made\n";

// Windows: an adapter of a bridge board without its driver (chip, USB ids), and a
// Bluetooth COM port, after its name.
inline constexpr char FMT_DOCTOR_NO_DRIVER[] = "the %s (usb %s:%s) has no driver, so no COM port";
inline constexpr char TXT_DOCTOR_BLUETOOTH[] =
    " is a Bluetooth link: no bridge, and its open may block while the radio looks for its peer";
inline constexpr char TXT_DOCTOR_NOT_OPENED[] = " (not opened)";
inline constexpr char TXT_DOCTOR_OPENED_AS_ASKED[] = "; opened as asked";

inline constexpr char TXT_NOT_REACHED_PORT[] = "not reached: the port did not open";
inline constexpr char TXT_NOT_REACHED_BRIDGE[] = "not reached: the bridge does not answer";
inline constexpr char TXT_READ_PAGE_NOT_ASKED[] =
    "not asked for: flash mode is entered only to read a page";
inline constexpr char TXT_FIX_POWER_CYCLE[] =
    "power the kit down and up, check that its cable carries data and that this is the "
    "bridge's port";
inline constexpr char TXT_FIX_REFUSED[] =
    "power the kit down and up; if it refuses again, its firmware has no flash mode (see its "
    "version above)";
inline constexpr char TXT_FIX_PLUG_IN[] =
    "plug the bridge board in with a cable that carries data (a charging cable has no data "
    "lines), or name its port";
inline constexpr char TXT_FIX_MASK_BRLTTY[] =
    "sudo systemctl mask brltty-udev.service brltty.service, then unplug the adapter and "
    "plug it in again";
inline constexpr char TXT_FIX_NO_DRIVER[] =
    "unplug the adapter and plug it in again, then see what the kernel said of it: sudo dmesg | tail";
inline constexpr char TXT_FIX_MODEM_MANAGER_RULE[] =
    "install the tovraktool package (its udev rule sets ID_MM_DEVICE_IGNORE) and plug the "
    "adapter in again, or stop ModemManager: sudo systemctl stop ModemManager";
inline constexpr char TXT_FIX_REPLUG[] =
    "unplug the adapter and plug it in again, or: sudo udevadm trigger --subsystem-match=tty";
inline constexpr char TXT_FIX_CLOSE_HOLDER[] =
    "close that program (a serial monitor, a terminal program, another flashing tool), then "
    "check again";
inline constexpr char TXT_FIX_MISSING_PORT[] =
    "name one of the ports present, or plug the bridge board in with a cable that carries data";
inline constexpr char TXT_FIX_NOT_SERIAL[] = "check that this names the bridge's serial port";

}  // namespace tovrak

// The check's name in machine-readable output ("adapters", "port", "page_read", ...),
// its label in the lines ("latency timer"), and a verdict's word ("ok", "FAIL", "info",
// "n/a", "skip").
const char* DoctorCheckId(DoctorCheckKind kind);
const char* DoctorCheckLabel(DoctorCheckKind kind);
const char* CheckVerdictWord(CheckVerdict verdict);
// Whether a failure of this check is one of this computer (else of the bridge).
bool FailsOnTheComputer(DoctorCheckKind kind);

// "port on /dev/ttyUSB0" (a port's check) or "brltty" (the machine's).
std::string DoctorHeading(const DoctorCheck& check);
// The check's line: FMT_DOCTOR_LINE, FMT_DOCTOR_FIX when it has a fix, and "\n".
std::string DoctorLine(const DoctorCheck& check);

// The latency timer's check of `port` from what its open found (OpenBridgePort's
// LineLatency): passed at LATENCY_TIMER_NOTICE_MS or less, or with low latency set; a
// fact (Noted) when no timer is shown, and when one above that stays, with the way to
// lower it (platform::LatencyTimerHint) as its fix.
DoctorCheck LatencyTimerCheck(const std::string& port, const platform::LineLatency& latency);

// What the firmware answered to AT_FIRMWARE_VERSION (`reply`, its bytes as they came)
// in one line: each line of it but the echoed command and the empty ones, joined by
// FIRMWARE_LINES_JOINED, every byte outside 0x20..0x7E as \xNN; "" for a reply with no
// such line.
std::string FirmwareText(std::string_view reply);

unsigned DoctorProc(void* front_end);
