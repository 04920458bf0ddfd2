// The serial devices of this machine, from sysfs. Nothing here opens a device: a
// listing must not disturb a port that another program is using.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/platform/devices.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

const fs::path kTtyClass = "/sys/class/tty";
const fs::path kDevFolder = "/dev";
const fs::path kById = "/dev/serial/by-id";

// The first line of a sysfs attribute, or "" when it is not there.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

// The serial core gives every port it registers, present or not, a "type" attribute;
// 0 (PORT_UNKNOWN) marks a legacy ttyS slot without a UART behind it.
bool IsAbsentUart(const fs::path& tty) {
  const std::string type = ReadAttribute(tty / "type");
  return type == "0";
}

// Walks up from the tty's device to the USB device that carries idVendor.
void AddUsbDetails(const fs::path& tty, SerialDeviceInfo& info) {
  std::error_code error;
  fs::path node = fs::canonical(tty / "device", error);
  if (error) return;
  for (; !node.empty() && node != node.root_path(); node = node.parent_path()) {
    if (!fs::exists(node / "idVendor", error)) continue;
    info.vendor_id = ReadAttribute(node / "idVendor");
    info.product_id = ReadAttribute(node / "idProduct");
    info.manufacturer = ReadAttribute(node / "manufacturer");
    info.product = ReadAttribute(node / "product");
    info.serial_number = ReadAttribute(node / "serial");
    return;
  }
}

// The /dev/serial/by-id/ link that points at `device_path`, if any.
std::string ByIdLinkFor(const fs::path& device_path) {
  std::error_code error;
  if (!fs::is_directory(kById, error)) return {};
  for (const auto& entry : fs::directory_iterator(kById, error)) {
    std::error_code link_error;
    const fs::path target = fs::canonical(entry.path(), link_error);
    if (!link_error && target == device_path) return entry.path().string();
  }
  return {};
}

}  // namespace

std::vector<SerialDeviceInfo> ListSerialDevices() {
  std::vector<SerialDeviceInfo> devices;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kTtyClass, error)) {
    const fs::path tty = entry.path();
    std::error_code entry_error;
    // Virtual terminals, pseudo-terminals and the console have no device behind them.
    if (!fs::exists(tty / "device", entry_error) || IsAbsentUart(tty)) continue;
    const fs::path device_path = kDevFolder / tty.filename();
    if (!fs::exists(device_path, entry_error)) continue;
    SerialDeviceInfo info;
    info.path = device_path.string();
    info.by_id = ByIdLinkFor(device_path);
    AddUsbDetails(tty, info);
    devices.push_back(std::move(info));
  }
  std::sort(devices.begin(), devices.end(),
            [](const SerialDeviceInfo& a, const SerialDeviceInfo& b) { return a.path < b.path; });
  return devices;
}

}  // namespace platform
