// The machine's serial devices, as the test says they are: USB adapters at the paths in
// $TOVRAK_TEST_USB_ADAPTERS, separated by ':', each a CH340 unless its path is followed
// by "=VVVV.PPPP" (its USB vendor and product id); a path followed by "=" alone is a
// built-in port, with no USB device behind it. Linked into a copy of tovraktool-cli in
// place of the platform's own listing, so that `--port auto` meets simulated bridges.
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/platform/devices.h"

namespace platform {

std::vector<SerialDeviceInfo> ListSerialDevices() {
  std::vector<SerialDeviceInfo> devices;
  const char* listed = std::getenv("TOVRAK_TEST_USB_ADAPTERS");
  std::string rest = listed ? listed : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    if (colon != 0) {
      SerialDeviceInfo device;
      device.path = rest.substr(0, colon);
      device.vendor_id = "1a86";  // a CH340, as bridge boards carry
      device.product_id = "7523";
      if (const std::size_t ids = device.path.find('='); ids != std::string::npos) {
        const bool usb = device.path.size() > ids + 1;
        device.vendor_id = usb ? device.path.substr(ids + 1, 4) : "";
        device.product_id = usb ? device.path.substr(ids + 6, 4) : "";
        device.path.erase(ids);
      }
      devices.push_back(std::move(device));
    }
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return devices;
}

}  // namespace platform
