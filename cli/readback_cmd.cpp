// `tovraktool-cli verify`, `read` and `ports`: checking the flash against an image,
// saving the flash to a file, and finding the bridge among the serial devices.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console_out.h"
#include "cli/json_line.h"
#include "cli/multi_flash.h"
#include "cli/output_options.h"
#include "cli/port_auto.h"
#include "engine/format.h"
#include "cli/run.h"
#include "cli/utf8_text.h"
#include "engine/bridge_adapters.h"
#include "engine/job_state.h"
#include "engine/platform/console.h"
#include "engine/platform/devices.h"
#include "engine/platform/errors.h"
#include "engine/platform/files.h"
#include "engine/platform/serial.h"
#include "engine/readback.h"
#include "engine/run_request.h"
#include "engine/trace.h"

using namespace tovrak;
using platform::SerialDeviceInfo;

namespace {

constexpr char VERIFY_BEGIN[] = "verify...\n";
constexpr char READ_BEGIN[] = "read...\n";

RunResult RunVerify(const std::string& port_name, const std::string& image_path,
                    const RunRequest& request, const OutputOptions& output) {
  return RunExplained(request, {.image_path = image_path, .port_name = port_name}, VERIFY_BEGIN,
                      output);
}

// Resolves symlinks, so that a /dev/serial/by-id/ link compares equal to the device path it points
// to. When the path cannot be resolved it comes back unchanged, and the error_code overload keeps
// a missing file from throwing; the comparison is then one of plain text.
std::string Canonical(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(platform::PathOf(path), error);
  return error ? path : platform::Utf8Of(resolved);
}

// A name the system gives a device (its maker, its model), as `ports` shows it: in its
// own characters (a German or a Japanese Windows names its devices in its language; a
// byte that is no part of UTF-8 as AsUtf8 shows it), with every control character, C1's
// too, escaped as Printable() escapes its bytes.
std::string ShownName(const std::string& name) {
  constexpr unsigned char C1_LEAD = 0xC2, C1_END = 0xA0;  // U+0080..U+009F: C2 80..C2 9F
  const std::string text = AsUtf8(name);
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == C1_LEAD && static_cast<unsigned char>(text[i + 1]) < C1_END) {
      shown += Printable(text.substr(i, 2));
      // Steps over the second byte, which the next round would otherwise copy raw, being 0x80 or
      // above.
      ++i;
    } else {
      // Bytes from 0x80 up are copied one at a time and so rebuild their character in order;
      // Printable sees only the ASCII ones here.
      shown += byte >= 0x80 ? text.substr(i, 1) : Printable(text.substr(i, 1));
    }
  }
  return shown;
}

// A device of the port list as `ports` shows it: `listed` when the system's device list
// has it (a PATH named on the command line may be none, a pseudo-terminal).
struct ShownDevice {
  SerialDeviceInfo info;
  bool listed = false;
};

// The COM name that stands for `path` where the system numbers its devices as COMn is
// numbered (COM1 is /dev/ttyS0): the number after the stem of COM1's device, if COM n+1
// gives that very path back. "" for every other path, and on Windows, where a port is
// listed by its COM name and COM1's device is \\.\COM1.
std::string ComNameOf(const std::string& path) {
  const std::string first = platform::DevicePathForPortName("COM1");
  // Drops the one digit of COM1's device: "/dev/ttyS0" leaves "/dev/ttyS". A path such as
  // "/dev/ttyUSB0" does not start with that and is turned away on the next line, as is the bare
  // stem without a number.
  const std::string stem = first.substr(0, first.size() - 1);
  if (!path.starts_with(stem) || path.size() == stem.size()) return {};
  unsigned long number = 0;
  const char* digits = path.data() + stem.size();
  const auto [end, error] = std::from_chars(digits, path.data() + path.size(), number, 10);
  // The number must reach the end of the path, so "/dev/ttyS1x" is refused; a number too large for
  // the type is refused through the error code.
  if (error != std::errc() || end != path.data() + path.size()) return {};
  const std::string com = "COM" + std::to_string(number + 1);
  // The way back catches spellings that parse but are not the device's name: "/dev/ttyS03" gives 3
  // and COM4, whose device is "/dev/ttyS3", so the result is "". "/dev/ttyS3" itself passes and
  // gives COM4.
  return platform::DevicePathForPortName(com) == path ? com : std::string();
}

// "built-in serial port (COM1)" for /dev/ttyS0: a port without a USB device behind it,
// a UART of the machine or of a card.
std::string BuiltInText(const std::string& path) {
  const std::string com = ComNameOf(path);
  return com.empty() ? "built-in serial port" : "built-in serial port (" + com + ")";
}

// The words of the JSON "probe" field, which programs reading the output depend on. The switch has
// no default, so a compiler can warn when a state is added without a word; OpenFailed leaves the
// switch for the shared return at the end.
const char* ProbeName(ProbeState state) {
  switch (state) {
    case ProbeState::BridgeAnswers: return "bridge_answers";
    case ProbeState::OtherAnswer: return "other_answer";
    case ProbeState::NoAnswer: return "no_answer";
    case ProbeState::Busy: return "busy";
    case ProbeState::NoPermission: return "no_permission";
    case ProbeState::Missing: return "missing";
    case ProbeState::OpenFailed: break;
  }
  return "open_failed";
}

// Every serial device of the machine, or only the named ones (each with what sysfs
// tells of it when it is one of them): probing sends a break and "AT" down each line,
// which a device other than the bridge may not expect. With `probe`, exits 3 when no
// port answers as a bridge.
int RunPorts(bool probe, bool verbose, bool json, const std::vector<std::string>& named_paths,
             WireTrace* trace) {
  // The full list is fetched even when paths are named, because the details of a named device and
  // the [offered] mark both come from it.
  const std::vector<SerialDeviceInfo> all = platform::ListSerialDevices();
  std::vector<ShownDevice> devices;
  if (named_paths.empty()) {
    for (const SerialDeviceInfo& device : all) devices.push_back({device, true});
  } else {
    for (const std::string& path : named_paths) {
      const std::string resolved = Canonical(path);
      ShownDevice shown;
      for (const SerialDeviceInfo& device : all) {
        // The resolved path finds the entry, and the entry replaces the blank one whole, its path
        // included. A name that matches nothing keeps listed at false and is still shown and
        // probed.
        if (device.path == resolved) shown = {device, true};
      }
      // Puts the name back as the user typed it, so that the output and the probe use the link or
      // path given and not the one it resolved to.
      shown.info.path = path;
      devices.push_back(std::move(shown));
    }
  }
  // Finding nothing is an error only for a probe: a plain listing exits 0 even with no devices,
  // while --probe then exits 3.
  const int none_answered = probe ? int(RUN_PORT_ERROR) : int(RUN_OK);
  // Reached only when no path was named, as each named path adds an entry. Under JSON the output
  // is simply empty, so a reader that takes one object per line needs no special case.
  if (devices.empty()) {
    if (!json) WriteWhole("no serial devices found\n");
    return none_answered;
  }

  std::vector<std::string> offered;
  for (const SerialDeviceInfo& adapter : platform::UsbSerialAdapters(all)) offered.push_back(adapter.path);

  bool answered = false;
  for (const ShownDevice& shown : devices) {
    const SerialDeviceInfo& device = shown.info;
    // Resolved a second time because a named device carries the typed path again; without this a
    // by-id link would not be found among the offered paths.
    const std::string resolved = Canonical(device.path);
    const bool is_offered = std::find(offered.begin(), offered.end(), resolved) != offered.end();
    // A vendor id is what marks a USB device here. The adapter lookup below is made only for
    // those, and a null result means the ids are not in the table of bridge adapters.
    const bool usb = !device.vendor_id.empty();
    const tovrak::BridgeAdapter* adapter = usb ? FindBridgeAdapter(device.vendor_id, device.product_id) : nullptr;
    // Stays empty for a device that is not probed, and both forms of output use that to leave the
    // answer out.
    std::optional<ProbeResult> result;
    // A Bluetooth port is probed only when named: its open may block, and it is no bridge.
    const bool left_alone = device.bluetooth && named_paths.empty();
    if (probe && !left_alone) {
      result = ProbeBridgePort(device.path, trace);
      // One bridge is enough for exit status 0, but the loop goes on, so the remaining devices are
      // still probed and shown.
      answered = answered || result->state == ProbeState::BridgeAnswers;
    }
    if (json) {
      // The order of the tests decides the kind: Bluetooth comes before USB, and only a device
      // that is neither is told apart by whether the system lists it.
      JsonFields fields{{"path", device.path},
                        {"kind", device.bluetooth ? "bluetooth"
                                 : usb            ? "usb"
                                 : shown.listed   ? "built-in"
                                                  : "unlisted"}};
      // Details the system did not give are left out rather than written empty. The exception is
      // "bridge_adapter", which a USB device always carries, as "" when its ids are unknown.
      if (!device.by_id.empty()) fields["by_id"] = device.by_id;
      if (usb) {
        fields["usb_id"] = device.vendor_id + ":" + device.product_id;
        fields["bridge_adapter"] = adapter != nullptr ? std::string(adapter->chip) : "";
      }
      if (!device.manufacturer.empty()) fields["manufacturer"] = device.manufacturer;
      if (!device.product.empty()) fields["product"] = device.product;
      if (!device.serial_number.empty()) fields["serial"] = device.serial_number;
      fields["offered"] = is_offered;
      if (result) {
        fields["probe"] = ProbeName(result->state);
        if (!result->reply.empty()) fields["reply"] = result->reply;
      }
      // With --probe every object thus has a "probe" field, either a state or "not_probed";
      // without --probe none has.
      if (probe && left_alone) fields["probe"] = "not_probed";
      // Written as each device is done, so the lines come out while later probes are still
      // running.
      WriteWhole(JsonLine(fields));
      continue;
    }
    // Paths, ids and names come from outside the program, so each goes through Printable or
    // ShownName before it reaches the terminal; a control character in a product name cannot act
    // on it. The JSON branch above hands the raw values to JsonLine instead.
    std::string line = Printable(device.path);
    if (!device.by_id.empty()) line += "  " + Printable(device.by_id);
    if (device.bluetooth) {
      line += "  bluetooth";
    } else if (usb) {
      line += "  usb " + Printable(device.vendor_id) + ":" + Printable(device.product_id);
    } else if (shown.listed) {
      // A named path the system does not list gets no kind in the text form, where JSON says
      // "unlisted".
      line += "  " + BuiltInText(device.path);
    }
    if (!device.manufacturer.empty()) line += "  \"" + ShownName(device.manufacturer) + "\"";
    if (!device.product.empty()) line += "  \"" + ShownName(device.product) + "\"";
    if (!device.serial_number.empty()) line += "  serial " + Printable(device.serial_number);
    if (is_offered) line += "  [offered]";
    if (result) line += "  " + ProbeText(*result, verbose);
    if (probe && left_alone) line += "  not probed (a Bluetooth port: name it to probe it)";
    line += "\n";
    WriteWhole(line);
  }
  // Without a probe answered stays false, and none_answered is then RUN_OK.
  return answered ? int(RUN_OK) : none_answered;
}

// The ports `ports` probes, as a trace's header names them.
std::string PortsAsked(const std::vector<std::string>& paths) {
  if (paths.empty()) return "every serial device of the machine";
  std::string text;
  // The separator goes in front of each path but the first: two paths give "A, B".
  for (const std::string& path : paths) text += (text.empty() ? "" : ", ") + path;
  return text;
}

// Holds the parsed values of all three commands. Each has its own OutputOptions, so a flag
// declared for one leaves the others alone.
struct ReadbackOptions {
  std::string port;
  std::vector<std::string> verify_ports;
  std::string image;
  std::string out;
  bool force = false;
  bool once = false;
  bool any_image = false;
  bool probe = false;
  std::vector<std::string> probe_paths;
  OutputOptions verify_output;
  OutputOptions read_output;
  OutputOptions ports_output;
};

}  // namespace

// Only declares the commands; the work is done in the OnRun callbacks, after parsing. They hold
// exit_status by reference, so the caller's variable has to outlive them.
void RegisterReadbackCommands(tovrak_cli::Command app, int& exit_status,
                              const std::string& command_line) {
  // Shared because the parser fills these fields and the callbacks read them after this function
  // has returned; each callback's copy of the pointer keeps them alive.
  auto options = std::make_shared<ReadbackOptions>();

  tovrak_cli::Command verify = app.AddCommand(
      "verify",
      "Read back every page IMAGE covers and compare it with the flash.\n"
      "Exit status: 0 all pages match, 2 image cannot be opened or does not fit, 3 port "
      "or bridge (a short read, or more bytes than asked for, included), 5 stopped "
      "(SIGINT/SIGTERM), 6 mismatch; with several --port, 8 when not every bridge "
      "matched; 64 no IMAGE given, or another usage error");
  AddPortsOption(verify, options->verify_ports, options->verify_output.quiet);
  AddAnyImageFlag(verify, options->any_image);
  AddOutputOptions(verify, options->verify_output, command_line);
  verify.AddOption("IMAGE", options->image, "raw programming data file (*.rpd)").Required();
  verify.OnRun([options, &exit_status] {
    const std::vector<std::string>& ports = options->verify_ports;
    // This branch passes the output options on as they are and returns before a trace is made
    // here. Below it only the first port of the list is looked at.
    if (IsSeveralPorts(ports)) {
      exit_status = RunOnSeveralPorts({.command = SeveralPortsRequest::Command::Verify,
                                       .ports = ports,
                                       .image = options->image,
                                       .any_image = options->any_image,
                                       .trace = options->verify_output.trace,
                                       .verbose = options->verify_output.verbose,
                                       .json = options->verify_output.json,
                                       .quiet = options->verify_output.quiet,
                                       .command_line = options->verify_output.command_line});
      return;
    }
    // An empty list becomes nullopt, which leaves the choice of port to ResolvePortName.
    const std::optional<std::string> port_option =
        ports.empty() ? std::nullopt : std::optional<std::string>(ports.front());
    std::unique_ptr<WireTrace> trace;
    // This has to come before the port is resolved, because `--port auto` probes the adapters and
    // those bytes belong in the trace too. The unique_ptr stays in this callback, so the raw
    // pointers handed out below are valid until the run has returned.
    if (const RunResult refused =
            ApplyOutputOptions(options->verify_output, trace, PortAsked(port_option));
        refused != RUN_OK) {
      exit_status = EndedBeforeRun(RunKind::Verify, refused, options->verify_output);
      return;
    }
    const std::optional<std::string> port_name = ResolvePortName(port_option, trace.get());
    // With no port found nothing is run, and the command ends through EndedBeforeRun with the port
    // error, exit status 3.
    exit_status = port_name ? RunVerify(*port_name, options->image,
                                        {.kind = RunKind::Verify,
                                         .any_image = options->any_image,
                                         .trace = trace.get()},
                                        options->verify_output)
                            : EndedBeforeRun(RunKind::Verify, RUN_PORT_ERROR,
                                             options->verify_output);
  });

  tovrak_cli::Command read = app.AddCommand(
      "read",
      "Read the whole flash (512 KiB) into OUT, a backup that `flash` can write back.\n"
      "The flash is read twice (about 48 s more than once): a page whose two reads differ "
      "is read again, up to three times, until two reads are alike. OUT is written only "
      "once every page came in full and alike twice.\n"
      "Exit status: 0 saved, 2 OUT exists (without --force), is no regular file (a device, "
      "FIFO, symlink or folder is never replaced; on Windows nor is a device's name such as "
      "NUL or COM1.rpd), cannot be created or cannot be written, 3 port or bridge "
      "(more bytes than asked for included), "
      "5 stopped (SIGINT/SIGTERM), 6 a page read five times with no two reads alike, "
      "7 short read");
  tovrak_cli::Option read_port = AddPortOption(read, options->port, options->read_output.quiet);
  read.AddFlag("--force", options->force, "replace OUT when it is an existing regular file");
  read.AddFlag("--once", options->once,
               "read each page once and save it as it came, without the second read that "
               "catches a bit or an address the line changed (about 48 s less)");
  AddOutputOptions(read, options->read_output, command_line);
  read.AddOption("OUT", options->out, "file to write").Required();
  read.OnRun([options, read_port, &exit_status] {
    // Unlike verify, read takes a single port, so its value comes through the option handle
    // captured above and not from a list.
    const std::optional<std::string> port_option = OptionValue(read_port, options->port);
    std::unique_ptr<WireTrace> trace;
    if (const RunResult refused =
            ApplyOutputOptions(options->read_output, trace, PortAsked(port_option));
        refused != RUN_OK) {
      exit_status = EndedBeforeRun(RunKind::Read, refused, options->read_output);
      return;
    }
    const std::optional<std::string> port_name = ResolvePortName(port_option, trace.get());
    if (!port_name) {
      exit_status = EndedBeforeRun(RunKind::Read, RUN_PORT_ERROR, options->read_output);
      return;
    }
    // Without --force the policy is KeepExisting, under which an OUT that already exists ends the
    // command with status 2. The request holds a plain pointer to the trace and does not own it.
    const RunRequest request{
        .kind = RunKind::Read,
        .out_path = options->out,
        .out_policy = options->force ? OutputPolicy::Replace : OutputPolicy::KeepExisting,
        .read_once = options->once,
        .trace = trace.get()};
    exit_status =
        RunExplained(request, {.port_name = *port_name}, READ_BEGIN, options->read_output);
  });

  tovrak_cli::Command ports = app.AddCommand(
      "ports",
      "List the serial devices of this machine (or only the PATHs given), marking [offered] "
      "those the window's port list offers.\nWith --probe, open each free one as a run "
      "does, send \"AT\" and show whether a bridge answers; a busy port is never opened "
      "by force, a Bluetooth port (Windows) only when it is named: its open may block.\n"
      "Exit status: 0 listed (with --probe: a bridge answers on a port), 3 with --probe: "
      "no port answers as a bridge");
  ports.AddFlag("--probe", options->probe, "ask each free port for the bridge");
  ports.AddOption("PATH", options->probe_paths,
                  "devices to list (and probe) instead of all, e.g. a pseudo-terminal");
  ports.AddFlag("--json", options->ports_output.json,
                "one JSON object per device on stdout: path, kind (usb, built-in, bluetooth or "
                "unlisted), by_id, usb_id, bridge_adapter, maker and product, offered; with --probe "
                "its answer (probe, reply)");
  AddOutputOptions(ports, options->ports_output, command_line, false,
                   "with --probe, show each exchange with a port as a short line on stderr "
                   "(as every command that talks to a bridge does), and the bridge's masked "
                   "echo (AT.....OK..) in its line");
  ports.OnRun([options, &exit_status] {
    std::unique_ptr<WireTrace> trace;
    // A refusal here only sets the exit status: ports starts no run, so there is no run result to
    // report through EndedBeforeRun as verify and read do.
    if (const int refused = ApplyOutputOptions(options->ports_output, trace,
                                               PortsAsked(options->probe_paths));
        refused != 0) {
      exit_status = refused;
      return;
    }
    // The trace is used only by probes; a plain listing opens no port and sends nothing.
    exit_status = RunPorts(options->probe, options->ports_output.verbose,
                           options->ports_output.json, options->probe_paths, trace.get());
  });
}
