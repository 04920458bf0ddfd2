#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/platform/devices.h"

namespace {

constexpr char SERIAL_BY_ID_DIR[] = "/dev/serial/by-id";
constexpr char DEVICE_DIR[] = "/dev";
constexpr const char* USB_SERIAL_PREFIXES[] = {"ttyUSB", "ttyACM"};

}  // namespace

namespace platform {

std::vector<std::string> UsbBridgePortNames() {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  // The by-id links stay the same from one plug-in to the next, whereas ttyUSB0 may
  // be another adapter tomorrow; so they are preferred when udev provides them.
  for (fs::directory_iterator it(SERIAL_BY_ID_DIR, error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().string());
  if (names.empty()) {
    error.clear();
    for (fs::directory_iterator it(DEVICE_DIR, error), end; !error && it != end;
         it.increment(error)) {
      const std::string file = it->path().filename().string();
      for (const char* prefix : USB_SERIAL_PREFIXES)
        if (file.starts_with(prefix)) names.push_back(it->path().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform
