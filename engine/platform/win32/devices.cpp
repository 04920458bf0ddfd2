// The serial ports of this machine: the system's list of COM names in the registry
// (HARDWARE\DEVICEMAP\SERIALCOMM, kept by the serial drivers), described by what
// SetupAPI knows of the device behind each name. Nothing here opens a port.
#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/platform/devices.h"

namespace platform {
namespace {

constexpr char SERIAL_COMM_KEY[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char PORT_NAME_VALUE[] = "PortName";
constexpr char USB_ENUMERATOR[] = "USB";
constexpr char FTDI_ENUMERATOR[] = "FTDIBUS";  // FTDI's driver enumerates its own bus
constexpr char COM_PREFIX[] = "COM";

// The COM names the drivers registered.
std::vector<std::string> ComNamesFromRegistry() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIAL_COMM_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return names;
  for (DWORD index = 0;; ++index) {
    char value_name[256];
    DWORD value_name_size = sizeof value_name;
    BYTE data[256];
    DWORD data_size = sizeof data - 1;
    DWORD type = 0;
    const LSTATUS status =
        RegEnumValueA(key, index, value_name, &value_name_size, nullptr, &type, data, &data_size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS || type != REG_SZ) continue;
    data[data_size] = 0;
    std::string name(reinterpret_cast<const char*>(data));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (!name.empty()) names.push_back(name);
  }
  RegCloseKey(key);
  return names;
}

std::string RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  char text[512];
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(set, &device, property, &type,
                                         reinterpret_cast<PBYTE>(text), sizeof text - 1, nullptr))
    return {};
  text[sizeof text - 1] = 0;
  return text;  // REG_MULTI_SZ: its first string
}

// "USB\VID_1A86&PID_7523\..." -> the four hex digits after `tag`, or "".
std::string HexAfter(const std::string& id, const char* tag) {
  const std::size_t at = id.find(tag);
  if (at == std::string::npos || id.size() < at + std::char_traits<char>::length(tag) + 4) return {};
  return id.substr(at + std::char_traits<char>::length(tag), 4);
}

struct PortDevice {
  std::string friendly_name;
  std::string manufacturer;
  std::string enumerator;
  std::string hardware_id;
  std::string instance_id;
};

// What SetupAPI knows of the device whose port name is `com_name`.
bool DescribePort(const std::string& com_name, PortDevice& out) {
  const HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    char port[64] = {};
    DWORD size = sizeof port - 1;
    DWORD type = 0;
    const bool named = RegQueryValueExA(key, PORT_NAME_VALUE, nullptr, &type,
                                        reinterpret_cast<LPBYTE>(port), &size) == ERROR_SUCCESS &&
                       type == REG_SZ;
    RegCloseKey(key);
    if (!named || _stricmp(port, com_name.c_str()) != 0) continue;
    found = true;
    out.friendly_name = RegistryProperty(set, device, SPDRP_FRIENDLYNAME);
    out.manufacturer = RegistryProperty(set, device, SPDRP_MFG);
    out.enumerator = RegistryProperty(set, device, SPDRP_ENUMERATOR_NAME);
    out.hardware_id = RegistryProperty(set, device, SPDRP_HARDWAREID);
    char instance[512] = {};
    if (SetupDiGetDeviceInstanceIdA(set, &device, instance, sizeof instance - 1, nullptr))
      out.instance_id = instance;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

bool IsUsb(const PortDevice& device) {
  return _stricmp(device.enumerator.c_str(), USB_ENUMERATOR) == 0 ||
         _stricmp(device.enumerator.c_str(), FTDI_ENUMERATOR) == 0;
}

// COM2 before COM10: by number when both are COM names, else by text.
bool PortNameLess(const std::string& a, const std::string& b) {
  const bool a_com = a.rfind(COM_PREFIX, 0) == 0, b_com = b.rfind(COM_PREFIX, 0) == 0;
  if (a_com && b_com) {
    const long na = std::strtol(a.c_str() + 3, nullptr, 10);
    const long nb = std::strtol(b.c_str() + 3, nullptr, 10);
    if (na != nb) return na < nb;
  }
  return a < b;
}

// The serial number is the last part of a USB instance id ("USB\VID_..&PID_..\A50285BI");
// a driver-made one contains '&'.
std::string SerialFromInstance(const std::string& instance_id) {
  const std::size_t slash = instance_id.rfind('\\');
  if (slash == std::string::npos) return {};
  const std::string last = instance_id.substr(slash + 1);
  return last.find('&') == std::string::npos ? last : std::string();
}

// "USB-SERIAL CH340 (COM3)" -> "USB-SERIAL CH340": Device Manager's name carries the COM
// name, which the port list shows already.
std::string WithoutComSuffix(std::string name, const std::string& com_name) {
  const std::string suffix = " (" + com_name + ")";
  if (name.size() > suffix.size() &&
      _stricmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

}  // namespace

std::vector<SerialDeviceInfo> ListSerialDevices() {
  std::vector<SerialDeviceInfo> devices;
  for (const std::string& name : ComNamesFromRegistry()) {
    SerialDeviceInfo info;
    info.path = name;
    PortDevice device;
    if (DescribePort(name, device)) {
      info.vendor_id = HexAfter(device.hardware_id, "VID_");
      info.product_id = HexAfter(device.hardware_id, "PID_");
      info.manufacturer = device.manufacturer;
      info.product = device.friendly_name;
      info.display_name = WithoutComSuffix(device.friendly_name, name);
      if (IsUsb(device)) info.serial_number = SerialFromInstance(device.instance_id);
    }
    devices.push_back(std::move(info));
  }
  std::sort(devices.begin(), devices.end(), [](const SerialDeviceInfo& a, const SerialDeviceInfo& b) {
    return PortNameLess(a.path, b.path);
  });
  return devices;
}

}  // namespace platform
