// The USB serial adapters that bridge boards carry, by their USB vendor and product ids:
// the devices `--port auto` probes for a bridge, and those the udev rule
// (res/60-tovraktool.rules) and the AppStream data name. A test holds both to this table.
#pragma once

#include <string_view>

namespace tovrak {

struct BridgeAdapter {
  std::string_view vendor_id;   // 4 hex digits, lower case, as sysfs gives them
  std::string_view product_id;
  std::string_view chip;
};

inline constexpr BridgeAdapter BRIDGE_ADAPTERS[] = {
    {"1a86", "7523", "CH340"},  {"1a86", "5523", "CH341"},  {"1a86", "55d4", "CH9102"},
    {"10c4", "ea60", "CP210x"}, {"10c4", "ea70", "CP2105"}, {"0403", "6001", "FT232R"},
    {"0403", "6010", "FT2232"}, {"0403", "6015", "FT231X"}, {"067b", "2303", "PL2303"},
};

}  // namespace tovrak

// The entry of BRIDGE_ADAPTERS for a USB device's ids (hex digits in either case:
// Windows gives them in upper case), or nullptr for a device bridge boards do not carry.
const tovrak::BridgeAdapter* FindBridgeAdapter(std::string_view vendor_id,
                                               std::string_view product_id);
