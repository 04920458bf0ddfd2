// The serial devices of this machine, for the port list and `tovraktool-cli ports`.
#pragma once

#include <string>
#include <vector>

namespace platform {

// One serial device with what the system tells of it (fields empty where it tells
// nothing): on Linux udev, on Windows the device setup registry.
struct SerialDeviceInfo {
  std::string path;          // /dev/ttyUSB0, /dev/ttyACM0, /dev/ttyS0, ...
  std::string by_id;         // its /dev/serial/by-id/ link, if any
  std::string vendor_id;     // USB idVendor, 4 hex digits
  std::string product_id;    // USB idProduct
  std::string manufacturer;  // on Linux the maker's name from udev's hardware database
  std::string product;       // ... and the model's, where it has them
  std::string serial_number;
  // On Windows the device's name as Device Manager shows it, without its " (COMn)"
  // ("USB-SERIAL CH340"); empty on Linux and where the system names no device.
  std::string display_name;
  // The port is a Bluetooth link (on Windows a device enumerated under BTHENUM): no
  // bridge adapter, and its open may block for as long as the radio looks for its peer.
  // Never set on Linux, where such ports are not listed.
  bool bluetooth = false;
};

// Every serial device the machine has (USB, ACM and the on-board ttyS that a driver
// claims), sorted by path.
std::vector<SerialDeviceInfo> ListSerialDevices();

// The devices of `devices` that sit on USB (adapters, boards with a USB serial chip):
// the ones offered for a bridge, in the same order. A Bluetooth port never is, whatever
// ids its driver gives it.
inline std::vector<SerialDeviceInfo> UsbSerialAdapters(std::vector<SerialDeviceInfo> devices) {
  std::vector<SerialDeviceInfo> adapters;
  for (SerialDeviceInfo& device : devices)
    if (!device.vendor_id.empty() && !device.bluetooth) adapters.push_back(std::move(device));
  return adapters;
}

// What an operator whose port does not exist is told besides the system's reason: on
// Windows the COM ports present now with their names, and what usually makes an
// adapter's port appear (its driver, a cable that carries data); "" where the system
// has nothing to add (Linux, where the reason line stays the system's own).
std::string MissingPortHint();

// The device that a port name COMn stands for where COMn is not the system's own name
// of a port: on Linux /dev/ttyS(n-1), a serial port on the board ("COM3" ->
// "/dev/ttyS2"), as DevicePathForPortName (serial.h) opens it. "" on Windows, where COMn
// is the port's own name, and for a name that is not COMn.
std::string ComNameDevice(const std::string& port_name);

// What an operator whose port `port_name` did not open is told of the name itself: on
// Linux, for a COMn name, which device it names and that `tovraktool-cli ports` lists
// the adapters by their own names; "" for any other name, and on Windows.
std::string PortNameHint(const std::string& port_name);

}  // namespace platform
