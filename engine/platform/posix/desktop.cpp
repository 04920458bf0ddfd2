// The desktop probes on Linux (see desktop.h), from the files the kernel, udev and
// systemd keep below the root folder: /proc for the running programs, sysfs for the USB
// devices and the ttys, udev's database in /run/udev/data, the rules folders, systemd's
// unit links in /etc/systemd/system. Only reads; what is missing or unreadable is left out.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/platform/desktop.h"
#include "engine/platform/posix/latency_timer.h"
#include "engine/platform/serial.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The program files, process names and systemd units of each program.
struct ProgramFacts {
  const char* file;  // in one of the program folders
  const char* comm;  // /proc/<pid>/comm: at most 15 characters
  std::initializer_list<const char*> units;
};

constexpr ProgramFacts BRLTTY{"brltty", "brltty", {"brltty-udev.service", "brltty.service"}};
constexpr ProgramFacts MODEM_MANAGER{"ModemManager", "ModemManager", {"ModemManager.service"}};

constexpr const char* PROGRAM_FOLDERS[] = {"usr/sbin", "usr/bin", "sbin", "bin"};
constexpr char PROC_FOLDER[] = "proc";
constexpr char SYSTEMD_UNITS_FOLDER[] = "etc/systemd/system";
constexpr char MASKED_TARGET[] = "/dev/null";
constexpr char USB_DEVICES_FOLDER[] = "sys/bus/usb/devices";
constexpr char TTY_CLASS_FOLDER[] = "sys/class/tty";
constexpr char UDEV_DATA_FOLDER[] = "run/udev/data";
constexpr const char* RULE_FOLDERS[] = {"etc/udev/rules.d", "run/udev/rules.d", "lib/udev/rules.d",
                                        "usr/lib/udev/rules.d", "usr/local/lib/udev/rules.d"};
constexpr char PACKAGE_RULE_FOLDER[] = "/lib/udev/rules.d";
constexpr char MM_IGNORE_LINE[] = "E:ID_MM_DEVICE_IGNORE=1";
// A sysfs attribute or a udev record is a few lines; more is not what is looked for.
constexpr std::size_t SMALL_FILE_MAX = 64 * 1024;

// A path below the root.
fs::path Below(const std::string& root, std::string_view inside) { return fs::path(root) / fs::path(inside); }

// The whole of a small file, or "" when it cannot be read.
std::string SmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(SMALL_FILE_MAX, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(std::size_t(in.gcount()));
  return text;
}

// The first line of a small file, without its line end and the blanks at its end.
std::string FirstLine(const fs::path& path) {
  std::string text = SmallFile(path);
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

// The last part of the target of a link ("../../bus/usb/drivers/usbfs" -> "usbfs"); ""
// when `path` is no link.
std::string LinkName(const fs::path& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  return error ? std::string() : target.filename().string();
}

// The tty the device path names: its target's name, every link followed, else the
// path's own last part.
std::string TtyOf(const std::string& device_path) {
  const std::string tty = posix::TtyNameOf(device_path);
  return tty.empty() ? fs::path(device_path).filename().string() : tty;
}

std::vector<long> Running(const std::string& root, const char* comm) {
  std::vector<long> pids;
  std::error_code error;
  for (fs::directory_iterator it(Below(root, PROC_FOLDER), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    long pid = 0;
    const auto [stop, failure] = std::from_chars(name.data(), name.data() + name.size(), pid, 10);
    if (failure != std::errc() || stop != name.data() + name.size()) continue;  // "self", "sys"
    if (FirstLine(it->path() / "comm") == comm) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool Masked(const std::string& root, const ProgramFacts& facts) {
  for (const char* unit : facts.units) {
    std::error_code error;
    const fs::path target = fs::read_symlink(Below(root, SYSTEMD_UNITS_FOLDER) / unit, error);
    if (error || target != MASKED_TARGET) return false;
  }
  return true;
}

// Whether a tty stands under the interface folder: ttyUSB0 of a usb-serial driver, or
// the tty folder (with ttyACM0 in it) of cdc_acm.
bool HasTty(const fs::path& interface_folder) {
  std::error_code error;
  for (fs::directory_iterator it(interface_folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("tty")) return true;
  }
  return false;
}

}  // namespace

ProgramPresence FindDesktopProgram(DesktopProgram program, const std::string& root) {
  const ProgramFacts& facts = program == DesktopProgram::Brltty ? BRLTTY : MODEM_MANAGER;
  ProgramPresence presence;
  presence.applies = true;
  for (const char* folder : PROGRAM_FOLDERS) {
    std::error_code error;
    if (fs::exists(Below(root, folder) / facts.file, error)) presence.installed = true;
  }
  presence.masked = presence.installed && Masked(root, facts);
  presence.running = Running(root, facts.comm);
  return presence;
}

UsbDevices ListUsbDevices(const std::string& root) {
  UsbDevices found;
  found.applies = true;
  std::error_code error;
  for (fs::directory_iterator it(Below(root, USB_DEVICES_FOLDER), error), end; !error && it != end;
       it.increment(error)) {
    const fs::path folder = it->path();
    UsbDevice device;
    device.name = folder.filename().string();
    device.vendor_id = FirstLine(folder / "idVendor");
    device.product_id = FirstLine(folder / "idProduct");
    // An interface ("1-2:1.0", beside its device here) has no ids of its own.
    if (device.vendor_id.empty()) continue;
    std::vector<fs::path> interfaces;
    std::error_code inner;
    for (fs::directory_iterator entry(folder, inner), last; !inner && entry != last;
         entry.increment(inner)) {
      if (entry->path().filename().string().starts_with(device.name + ":"))
        interfaces.push_back(entry->path());
    }
    std::sort(interfaces.begin(), interfaces.end());
    for (const fs::path& interface_folder : interfaces) {
      device.has_serial_port = device.has_serial_port || HasTty(interface_folder);
      if (device.interface_driver.empty()) device.interface_driver = LinkName(interface_folder / "driver");
    }
    found.devices.push_back(std::move(device));
  }
  std::sort(found.devices.begin(), found.devices.end(),
            [](const UsbDevice& a, const UsbDevice& b) { return a.name < b.name; });
  return found;
}

std::string SerialPortDriver(const std::string& device_path, const std::string& root) {
  return LinkName(Below(root, TTY_CLASS_FOLDER) / TtyOf(device_path) / "device" / "driver");
}

RuleFile FindUdevRule(const std::string& file_name, const std::string& key, const std::string& root) {
  RuleFile rule;
  rule.applies = true;
  rule.path = (fs::path(PACKAGE_RULE_FOLDER) / file_name).string();
  for (const char* folder : RULE_FOLDERS) {
    const fs::path path = Below(root, folder) / file_name;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) continue;
    rule.found = true;
    rule.path = (fs::path("/") / folder / file_name).string();
    rule.sets_key = SmallFile(path).find(key) != std::string::npos;
    break;
  }
  return rule;
}

DeviceSetupFacts ReadDeviceSetupFacts() { return {}; }

ModemManagerMark ModemManagerMarkOf(const std::string& device_path, const std::string& root) {
  // The device's numbers ("188:0") name its record: c188:0 for a character device.
  const std::string numbers = FirstLine(Below(root, TTY_CLASS_FOLDER) / TtyOf(device_path) / "dev");
  const std::string text = SmallFile(Below(root, UDEV_DATA_FOLDER) / ("c" + numbers));
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start) == MM_IGNORE_LINE) return ModemManagerMark::Ignore;
    start = end + 1;
  }
  return ModemManagerMark::NotMarked;
}

bool SameSerialDevice(const std::string& port_a, const std::string& port_b) {
  const std::string a = DevicePathForPortName(port_a);
  const std::string b = DevicePathForPortName(port_b);
  if (a == b) return true;
  std::error_code error_a, error_b;
  const fs::path real_a = fs::canonical(a, error_a);
  const fs::path real_b = fs::canonical(b, error_b);
  return !error_a && !error_b && real_a == real_b;
}

}  // namespace platform
