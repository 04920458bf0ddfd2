// The serial ports of this machine: the system's list of COM names in the registry
// (HARDWARE\DEVICEMAP\SERIALCOMM, kept by the serial drivers), described by what
// SetupAPI knows of the device behind each name. Nothing here opens a port. Every text
// comes through the wide calls, so that a name in any language (a German or Japanese
// Windows names its own devices) stays whole; the code page's calls would give '?'.
#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/desktop.h"
#include "engine/platform/devices.h"
#include "engine/platform/win32/wide_text.h"

namespace platform {
namespace {

using win32::Utf16;
using win32::Utf8;

constexpr wchar_t SERIAL_COMM_KEY[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr wchar_t PORT_NAME_VALUE[] = L"PortName";
constexpr char USB_ENUMERATOR[] = "USB";
constexpr char FTDI_ENUMERATOR[] = "FTDIBUS";  // FTDI's driver enumerates its own bus
// The Bluetooth stack's serial ports (the "Standard Serial over Bluetooth link" ones).
constexpr char BLUETOOTH_ENUMERATOR[] = "BTHENUM";
constexpr char COM_PREFIX[] = "COM";
// The longest name of a registry value, in characters with its end.
constexpr DWORD VALUE_NAME_CHARS = 16384;

// A REG_SZ's characters as the registry gave them, `bytes` long: up to its first end
// (a value need not carry one, and may carry more).
std::string StringData(const std::vector<wchar_t>& data, DWORD bytes) {
  const std::size_t chars = std::min<std::size_t>(bytes / sizeof(wchar_t), data.size());
  const std::wstring_view text(data.data(), chars);
  return Utf8(text.substr(0, text.find(L'\0')));
}

// The COM names the drivers registered.
std::vector<std::string> ComNamesFromRegistry() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SERIAL_COMM_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return names;
  std::vector<wchar_t> value_name(VALUE_NAME_CHARS);
  std::vector<wchar_t> data(64);
  for (DWORD index = 0;;) {
    DWORD value_name_chars = DWORD(value_name.size());
    DWORD data_bytes = DWORD(data.size() * sizeof(wchar_t));
    DWORD type = 0;
    const LSTATUS status = RegEnumValueW(key, index, value_name.data(), &value_name_chars, nullptr,
                                         &type, reinterpret_cast<LPBYTE>(data.data()), &data_bytes);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA && data_bytes > data.size() * sizeof(wchar_t)) {
      data.resize(data_bytes / sizeof(wchar_t) + 1);  // the same value again, with room
      continue;
    }
    ++index;
    if (status != ERROR_SUCCESS || type != REG_SZ) continue;
    const std::string name = StringData(data, data_bytes);
    if (!name.empty()) names.push_back(name);
  }
  RegCloseKey(key);
  return names;
}

// A text property of the device (REG_SZ, or REG_MULTI_SZ of which its first string), in
// UTF-8; "" when the device has none.
std::string RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD bytes = 0;
  DWORD type = 0;
  SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &bytes);
  if (bytes == 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
  std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                         reinterpret_cast<PBYTE>(text.data()), bytes, &bytes) ||
      (type != REG_SZ && type != REG_MULTI_SZ))
    return {};
  return StringData(text, bytes);
}

// The device's instance id ("USB\VID_1A86&PID_7523\5&2A8F3C1&0&2"), in UTF-8.
std::string InstanceId(HDEVINFO set, SP_DEVINFO_DATA& device) {
  DWORD chars = 0;
  SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, &chars);
  if (chars == 0) return {};
  std::vector<wchar_t> id(chars + 1, L'\0');
  if (!SetupDiGetDeviceInstanceIdW(set, &device, id.data(), DWORD(id.size()), nullptr)) return {};
  return Utf8(id.data());
}

// The port name in the device's own key (PortName), in UTF-8; "" when it has none.
std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  std::vector<wchar_t> port(64);
  DWORD bytes = DWORD(port.size() * sizeof(wchar_t));
  DWORD type = 0;
  LSTATUS status = RegQueryValueExW(key, PORT_NAME_VALUE, nullptr, &type,
                                    reinterpret_cast<LPBYTE>(port.data()), &bytes);
  if (status == ERROR_MORE_DATA) {
    port.resize(bytes / sizeof(wchar_t) + 1);
    bytes = DWORD(port.size() * sizeof(wchar_t));
    status = RegQueryValueExW(key, PORT_NAME_VALUE, nullptr, &type,
                              reinterpret_cast<LPBYTE>(port.data()), &bytes);
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? StringData(port, bytes) : std::string();
}

// The two texts are the same but for the case of their letters, as the system compares
// names of ports and buses (in any script, not only in the code page's).
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  const std::wstring wide_a = Utf16(a), wide_b = Utf16(b);
  return CompareStringOrdinal(wide_a.data(), int(wide_a.size()), wide_b.data(), int(wide_b.size()),
                              TRUE) == CSTR_EQUAL;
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
  const HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    if (!SameIgnoringCase(PortNameOf(set, device), com_name)) continue;
    found = true;
    out.friendly_name = RegistryProperty(set, device, SPDRP_FRIENDLYNAME);
    out.manufacturer = RegistryProperty(set, device, SPDRP_MFG);
    out.enumerator = RegistryProperty(set, device, SPDRP_ENUMERATOR_NAME);
    out.hardware_id = RegistryProperty(set, device, SPDRP_HARDWAREID);
    out.instance_id = InstanceId(set, device);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

bool IsUsb(const PortDevice& device) {
  return SameIgnoringCase(device.enumerator, USB_ENUMERATOR) ||
         SameIgnoringCase(device.enumerator, FTDI_ENUMERATOR);
}

// The enumerator as SetupAPI names it, or where a driver leaves that property out, the
// first part of the instance id ("BTHENUM\{00001101-...}\..."), which is the same name.
bool EnumeratedBy(const PortDevice& device, const char* enumerator) {
  if (!device.enumerator.empty()) return SameIgnoringCase(device.enumerator, enumerator);
  const std::size_t slash = device.instance_id.find('\\');
  return slash != std::string::npos && SameIgnoringCase(device.instance_id.substr(0, slash), enumerator);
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
      SameIgnoringCase(name.substr(name.size() - suffix.size()), suffix))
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
      info.bluetooth = EnumeratedBy(device, BLUETOOTH_ENUMERATOR);
    }
    devices.push_back(std::move(info));
  }
  std::sort(devices.begin(), devices.end(), [](const SerialDeviceInfo& a, const SerialDeviceInfo& b) {
    return PortNameLess(a.path, b.path);
  });
  return devices;
}

namespace {

constexpr char USB_INSTANCE_PREFIX[] = "USB\\";
constexpr char BLUETOOTH_INSTANCE_PREFIX[] = "BTHENUM\\";

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  const std::size_t length = std::char_traits<char>::length(prefix);
  return text.size() >= length && SameIgnoringCase(text.substr(0, length), prefix);
}

}  // namespace

DeviceSetupFacts ReadDeviceSetupFacts() {
  DeviceSetupFacts facts;
  facts.applies = true;
  const HDEVINFO set =
      SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return facts;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    const std::string id = InstanceId(set, device);
    const bool port = IsEqualGUID(device.ClassGuid, GUID_DEVCLASS_PORTS) != 0;
    if (port && StartsWithIgnoringCase(id, BLUETOOTH_INSTANCE_PREFIX)) {
      const std::string name = PortNameOf(set, device);
      if (!name.empty()) facts.bluetooth_ports.push_back(name);
      continue;
    }
    // A driver installed leaves the name of its key; a device without one has none.
    if (port || !StartsWithIgnoringCase(id, USB_INSTANCE_PREFIX) ||
        !RegistryProperty(set, device, SPDRP_DRIVER).empty())
      continue;
    UsbDevice usb;
    usb.name = id;
    usb.vendor_id = HexAfter(id, "VID_");
    usb.product_id = HexAfter(id, "PID_");
    facts.without_driver.push_back(std::move(usb));
  }
  SetupDiDestroyDeviceInfoList(set);
  std::sort(facts.bluetooth_ports.begin(), facts.bluetooth_ports.end(), PortNameLess);
  return facts;
}

}  // namespace platform
