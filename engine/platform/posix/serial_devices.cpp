// The serial devices of this machine, from udev: its enumeration of the "tty"
// subsystem, the one its device monitor watches (udev_tty.h). Nothing here opens a
// device: a listing must not disturb a port that another program is using.
//
// Without a running udev daemon the enumeration still reads sysfs; only udev's own
// properties (database names, the by-id link, which udev alone makes) are missing then,
// and the USB device's own attributes describe it.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/platform/devices.h"
#include "engine/platform/posix/udev_tty.h"

namespace platform {

namespace posix {

std::string ByIdLink(std::string_view devlinks) {
  constexpr std::string_view BY_ID_FOLDER = "/dev/serial/by-id/";
  while (!devlinks.empty()) {
    const std::size_t space = devlinks.find(' ');
    const std::string_view link = devlinks.substr(0, space);
    if (link.size() > BY_ID_FOLDER.size() && link.starts_with(BY_ID_FOLDER))
      return std::string(link);
    if (space == std::string_view::npos) break;
    devlinks.remove_prefix(space + 1);
  }
  return {};
}

std::string Text(const char* value) {
  std::string text = value != nullptr ? value : "";
  // sysfs ends a value with a newline; some devices pad their USB strings with spaces.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

std::string FirstName(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string text = Text(name);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace posix

namespace {

namespace fs = std::filesystem;
using posix::UdevPtr;

constexpr char USB_SUBSYSTEM[] = "usb";
constexpr char USB_DEVICE_TYPE[] = "usb_device";
// The serial core gives every port it registers, present or not, a "type" attribute;
// 0 (PORT_UNKNOWN) marks a legacy ttyS slot without a UART behind it.
constexpr char UART_TYPE_ABSENT[] = "0";

const char* Property(udev_device* device, const char* name) {
  return udev_device_get_property_value(device, name);
}

const char* Attribute(udev_device* device, const char* name) {
  return udev_device_get_sysattr_value(device, name);
}

// The USB device the tty sits on, if any: its numbers from sysfs, its names from udev's
// hardware database when udev has them.
void AddUsbDetails(udev_device* tty, SerialDeviceInfo& info) {
  // Owned by `tty`, not referenced: not to be released here.
  udev_device* usb =
      udev_device_get_parent_with_subsystem_devtype(tty, USB_SUBSYSTEM, USB_DEVICE_TYPE);
  if (usb == nullptr) return;
  info.vendor_id = posix::Text(Attribute(usb, "idVendor"));
  info.product_id = posix::Text(Attribute(usb, "idProduct"));
  info.manufacturer = posix::FirstName({Property(tty, "ID_VENDOR_FROM_DATABASE"),
                                        Property(tty, "ID_VENDOR"),
                                        Attribute(usb, "manufacturer")});
  info.product = posix::FirstName({Property(tty, "ID_MODEL_FROM_DATABASE"),
                                   Property(tty, "ID_MODEL"), Attribute(usb, "product")});
  info.serial_number = posix::Text(Attribute(usb, "serial"));
}

// The device `syspath` stands for, when it is a serial port with a device behind it
// and a node in /dev; false for virtual terminals, pseudo-terminals, the console and an
// empty UART slot.
bool Describe(udev* context, const char* syspath, SerialDeviceInfo& info) {
  std::error_code error;
  if (!fs::exists(fs::path(syspath) / "device", error)) return false;
  const UdevPtr<udev_device> tty(udev_device_new_from_syspath(context, syspath));
  if (!tty) return false;
  const char* type = Attribute(tty.get(), "type");
  if (type != nullptr && std::string_view(type) == UART_TYPE_ABSENT) return false;
  const char* node = udev_device_get_devnode(tty.get());
  if (node == nullptr || !fs::exists(node, error)) return false;
  info.path = node;
  if (const char* links = Property(tty.get(), "DEVLINKS")) info.by_id = posix::ByIdLink(links);
  AddUsbDetails(tty.get(), info);
  return true;
}

}  // namespace

std::vector<SerialDeviceInfo> ListSerialDevices() {
  std::vector<SerialDeviceInfo> devices;
  const UdevPtr<udev> context(udev_new());
  if (!context) return devices;
  const UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate ||
      udev_enumerate_add_match_subsystem(enumerate.get(), posix::TTY_SUBSYSTEM) < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0)
    return devices;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    SerialDeviceInfo info;
    if (Describe(context.get(), udev_list_entry_get_name(entry), info))
      devices.push_back(std::move(info));
  }
  std::sort(devices.begin(), devices.end(),
            [](const SerialDeviceInfo& a, const SerialDeviceInfo& b) { return a.path < b.path; });
  return devices;
}

}  // namespace platform
