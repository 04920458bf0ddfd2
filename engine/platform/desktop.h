// What the desktop around the program does to a bridge board's USB serial adapter, for
// the doctor (engine/doctor.h): the programs that claim such adapters or probe them
// (brltty, ModemManager), the USB devices that have no serial port under them, the
// driver behind a port, and whether udev told ModemManager to leave a port alone.
//
// Facts only: everything is read from the system's own files below a root folder
// (DESKTOP_ROOT, or a tree a test lays out like the system's), nothing here opens a
// device, signals a process or changes a setting, and nothing fails: what cannot be read
// is missing from the answer. On a system that has none of these programs (Windows)
// every answer says that it does not apply; the probes that system needs (an adapter
// without its driver, a Bluetooth COM port) belong beside these, each with its own
// answer that says whether it applies.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The folder the system's files are read below: "/" for the machine itself (every
// `root` below is such a folder).
inline constexpr char DESKTOP_ROOT[] = "/";

// The desktop programs that meet USB serial adapters.
enum class DesktopProgram {
  // brltty (braille displays): on some desktops its udev rules hand CH340 and CP210x
  // adapters to it, and the adapter then gets no serial port.
  Brltty,
  // ModemManager: opens a serial adapter that appears and sends AT commands of its own
  // to find a modem, unless udev marked the device ID_MM_DEVICE_IGNORE.
  ModemManager,
};

struct ProgramPresence {
  bool applies = false;      // false: the system has no such program (Windows)
  bool installed = false;    // its program file is there
  bool masked = false;       // installed, and every service that starts it is masked
  std::vector<long> running;  // its processes, by id, as far as this process sees them
};

// Linux: installed when its program stands in usr/sbin, usr/bin, sbin or bin of `root`;
// running when a process of <root>/proc has its name as `comm`; masked when each of
// its systemd units in <root>/etc/systemd/system is a link to /dev/null.
ProgramPresence FindDesktopProgram(DesktopProgram program, const std::string& root = DESKTOP_ROOT);

// A USB device and whether a serial port stands under it.
struct UsbDevice {
  std::string name;        // the system's name of it (Linux: its sysfs name, "1-2")
  std::string vendor_id;   // idVendor as the system gives it, 4 hex digits
  std::string product_id;  // idProduct
  bool has_serial_port = false;  // a tty (ttyUSB, ttyACM) under one of its interfaces
  // The driver bound to its first interface that has one ("usbfs": a program took the
  // device for itself, as brltty does); "" when none is bound.
  std::string interface_driver;
};

struct UsbDevices {
  bool applies = false;  // false: the system is not asked this way (Windows)
  std::vector<UsbDevice> devices;  // sorted by name
};

// Linux: every device of <root>/sys/bus/usb/devices, with its ids (the interfaces there,
// which have none, are left out).
UsbDevices ListUsbDevices(const std::string& root = DESKTOP_ROOT);

// The driver behind the serial port `device_path` (Linux: the driver of the tty's
// device, "ch341-uart", "cp210x", "ftdi_sio", "cdc_acm"); "" when the system does not
// tell. The device is named by its path with every link followed, or by the path's
// last part when it leads to nothing on this machine.
std::string SerialPortDriver(const std::string& device_path, const std::string& root = DESKTOP_ROOT);

// A udev rule file, looked for by name in the folders udev reads its rules from.
struct RuleFile {
  bool applies = false;   // false: the system has no udev (Windows)
  bool found = false;
  bool sets_key = false;  // the file names `key` (a property it sets)
  // Where it was found, as the system names it (without `root`); else where the
  // package puts it.
  std::string path;
};

// Linux: etc/udev/rules.d, run/udev/rules.d, lib/udev/rules.d, usr/lib/udev/rules.d
// and usr/local/lib/udev/rules.d of `root`, in that order; the package's place is
// /lib/udev/rules.d.
RuleFile FindUdevRule(const std::string& file_name, const std::string& key,
                      const std::string& root = DESKTOP_ROOT);

// Whether udev's database gives the device behind `device_path` ID_MM_DEVICE_IGNORE=1,
// which makes ModemManager leave it alone (named as SerialPortDriver names it).
enum class ModemManagerMark {
  NotApplicable,  // no udev (Windows)
  Ignore,         // marked: ModemManager does not open it
  NotMarked,      // no such mark, or no record of the device (no udev daemon, a pseudo-terminal)
};
ModemManagerMark ModemManagerMarkOf(const std::string& device_path,
                                    const std::string& root = DESKTOP_ROOT);

// What Windows' device setup registry tells of the devices no COM port stands for as a
// bridge: USB devices that no driver took (Device Manager's "Other devices": a serial
// adapter there has no COM port until its driver is installed), and the COM ports of
// Bluetooth links (enumerated under BTHENUM): no bridge, and their open may block while
// the radio looks for its peer.
struct DeviceSetupFacts {
  bool applies = false;  // false: the system keeps no such registry (Linux)
  // `name` is the device's instance id; `has_serial_port` is false for each.
  std::vector<UsbDevice> without_driver;
  std::vector<std::string> bluetooth_ports;  // their COM names, sorted
};

// Windows: every present device whose instance id begins with USB\ and that has neither
// a driver nor the class Ports, with the ids of its hardware id; every device of the
// class Ports whose instance id begins with BTHENUM\, by its PortName. Linux: applies
// is false.
DeviceSetupFacts ReadDeviceSetupFacts();

// Whether two port names (as platform::DevicePathForPortName takes them) name the same
// device: on POSIX with every symbolic link followed (a /dev/serial/by-id/ link and the
// tty it leads to), on Windows the COM names without regard to case.
bool SameSerialDevice(const std::string& port_a, const std::string& port_b);

}  // namespace platform
