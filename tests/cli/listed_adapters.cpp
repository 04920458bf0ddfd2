// The machine's serial devices, as the test says they are: USB adapters at the paths in
// $TOVRAK_TEST_USB_ADAPTERS, separated by ':'. Linked into a copy of tovraktool-cli in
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
      devices.push_back(std::move(device));
    }
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return devices;
}

}  // namespace platform
