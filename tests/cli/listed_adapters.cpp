// The machine's USB serial adapters, as the test says they are: the paths in
// $TOVRAK_TEST_USB_ADAPTERS, separated by ':'. Linked into a copy of tovraktool-cli in
// place of the platform's own listing, so that `--port auto` meets simulated bridges.
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/platform/devices.h"

namespace platform {

std::vector<std::string> UsbBridgePortNames() {
  std::vector<std::string> names;
  const char* listed = std::getenv("TOVRAK_TEST_USB_ADAPTERS");
  std::string rest = listed ? listed : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    if (colon != 0) names.push_back(rest.substr(0, colon));
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return names;
}

}  // namespace platform
