// `tovraktool-cli verify`, `read` and `ports`: checking the flash against an image,
// saving the flash to a file, and finding the bridge among the serial devices.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console_out.h"
#include "cli/multi_flash.h"
#include "cli/output_options.h"
#include "cli/port_auto.h"
#include "cli/run.h"
#include "engine/job_state.h"
#include "engine/platform/console.h"
#include "engine/platform/devices.h"
#include "engine/platform/errors.h"
#include "engine/platform/files.h"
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
  g_strPortName.Set(port_name);
  g_strImagePath.Set(image_path);
  return RunExplained(request, VERIFY_BEGIN, port_name, output);
}

std::string Canonical(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(platform::PathOf(path), error);
  return error ? path : platform::Utf8Of(resolved);
}

// Every serial device of the machine, or only the named ones (each with what sysfs
// tells of it when it is one of them): probing sends a break and "AT" down each line,
// which a device other than the bridge may not expect.
int RunPorts(bool probe, bool verbose, const std::vector<std::string>& named_paths,
             WireTrace* trace) {
  std::vector<SerialDeviceInfo> devices = platform::ListSerialDevices();
  if (!named_paths.empty()) {
    std::vector<SerialDeviceInfo> named;
    for (const std::string& path : named_paths) {
      const std::string resolved = Canonical(path);
      SerialDeviceInfo info;
      for (const SerialDeviceInfo& device : devices) {
        if (device.path == resolved) info = device;
      }
      info.path = path;
      named.push_back(std::move(info));
    }
    devices = std::move(named);
  }
  if (devices.empty()) {
    WriteWhole("no serial devices found\n");
    return 0;
  }

  std::vector<std::string> offered;
  for (const SerialDeviceInfo& adapter : platform::UsbSerialAdapters(platform::ListSerialDevices()))
    offered.push_back(adapter.path);

  for (const SerialDeviceInfo& device : devices) {
    std::string line = Printable(device.path);
    if (!device.by_id.empty()) line += "  " + Printable(device.by_id);
    if (!device.vendor_id.empty()) {
      line += "  usb " + Printable(device.vendor_id) + ":" + Printable(device.product_id);
    }
    if (!device.manufacturer.empty()) line += "  \"" + Printable(device.manufacturer) + "\"";
    if (!device.product.empty()) line += "  \"" + Printable(device.product) + "\"";
    if (!device.serial_number.empty()) line += "  serial " + Printable(device.serial_number);
    const std::string resolved = Canonical(device.path);
    for (const std::string& name : offered) {
      if (name == resolved) {
        line += "  [offered]";
        break;
      }
    }
    if (probe) line += "  " + ProbeText(ProbeBridgePort(device.path, trace), verbose);
    line += "\n";
    WriteWhole(line);
  }
  return 0;
}

struct ReadbackOptions {
  std::string port;
  std::vector<std::string> verify_ports;
  std::string image;
  std::string out;
  bool force = false;
  bool any_image = false;
  bool probe = false;
  bool verbose = false;
  std::vector<std::string> probe_paths;
  OutputOptions verify_output;
  OutputOptions read_output;
  OutputOptions ports_output;
};

}  // namespace

void RegisterReadbackCommands(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<ReadbackOptions>();

  CLI::App* verify = app.add_subcommand(
      "verify",
      "Read back every page IMAGE covers and compare it with the flash.\n"
      "Exit status: 0 all pages match, 1 no image, 2 image cannot be opened or does not "
      "fit, 3 port or bridge (a short read, or more bytes than asked for, included), 5 "
      "stopped (SIGINT/SIGTERM), "
      "6 mismatch; with several --port, 8 when not every bridge matched");
  AddPortsOption(*verify, options->verify_ports, options->verify_output.quiet);
  AddAnyImageFlag(*verify, options->any_image);
  AddOutputOptions(*verify, options->verify_output);
  verify->add_option("IMAGE", options->image, "raw programming data file (*.rpd)")->required();
  verify->callback([options, &exit_status] {
    const std::vector<std::string>& ports = options->verify_ports;
    if (IsSeveralPorts(ports)) {
      exit_status = RunOnSeveralPorts({.command = SeveralPortsRequest::Command::Verify,
                                       .ports = ports,
                                       .image = options->image,
                                       .any_image = options->any_image,
                                       .trace = options->verify_output.trace,
                                       .json = options->verify_output.json,
                                       .quiet = options->verify_output.quiet});
      return;
    }
    std::unique_ptr<WireTrace> trace;
    if (const int refused = ApplyOutputOptions(options->verify_output, trace); refused != 0) {
      exit_status = refused;
      return;
    }
    const std::optional<std::string> port_name = ResolvePortName(
        ports.empty() ? std::nullopt : std::optional<std::string>(ports.front()), trace.get());
    exit_status = port_name ? RunVerify(*port_name, options->image,
                                        {.kind = RunKind::Verify,
                                         .any_image = options->any_image,
                                         .trace = trace.get()},
                                        options->verify_output)
                            : RUN_PORT_ERROR;
  });

  CLI::App* read = app.add_subcommand(
      "read",
      "Read the whole flash (512 KiB) into OUT, a backup that `flash` can write back.\n"
      "OUT is written only once every page came in full.\n"
      "Exit status: 0 saved, 2 OUT exists (without --force), is no regular file (a device, "
      "FIFO, symlink or folder is never replaced) or cannot be written, 3 port or bridge "
      "(more bytes than asked for included), "
      "5 stopped (SIGINT/SIGTERM), 7 short read");
  CLI::Option* read_port = AddPortOption(*read, options->port, options->read_output.quiet);
  read->add_flag("--force", options->force, "replace OUT when it is an existing regular file");
  AddOutputOptions(*read, options->read_output);
  read->add_option("OUT", options->out, "file to write")->required();
  read->callback([options, read_port, &exit_status] {
    std::unique_ptr<WireTrace> trace;
    if (const int refused = ApplyOutputOptions(options->read_output, trace); refused != 0) {
      exit_status = refused;
      return;
    }
    const std::optional<std::string> port_name =
        ResolvePortName(OptionValue(read_port, options->port), trace.get());
    if (!port_name) {
      exit_status = RUN_PORT_ERROR;
      return;
    }
    const RunRequest request{
        .kind = RunKind::Read,
        .out_path = options->out,
        .out_policy = options->force ? OutputPolicy::Replace : OutputPolicy::KeepExisting,
        .trace = trace.get()};
    exit_status = RunExplained(request, READ_BEGIN, *port_name, options->read_output);
  });

  CLI::App* ports = app.add_subcommand(
      "ports",
      "List the serial devices of this machine (or only the PATHs given), marking [offered] "
      "those the window's port list offers.\nWith --probe, open each free one as a run "
      "does, send \"AT\" and show whether a bridge answers; a busy port is never opened "
      "by force.");
  ports->add_flag("--probe", options->probe, "ask each free port for the bridge");
  ports->add_flag("--verbose", options->verbose,
                  "with --probe, show the bridge's masked echo (AT.....OK..) too");
  ports->add_option("PATH", options->probe_paths,
                    "devices to list (and probe) instead of all, e.g. a pseudo-terminal");
  AddOutputOptions(*ports, options->ports_output, false);
  ports->callback([options, &exit_status] {
    std::unique_ptr<WireTrace> trace;
    if (const int refused = ApplyOutputOptions(options->ports_output, trace); refused != 0) {
      exit_status = refused;
      return;
    }
    exit_status = RunPorts(options->probe, options->verbose, options->probe_paths, trace.get());
  });
}
