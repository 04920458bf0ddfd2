/*
 * Looks up a pair of USB ids by scanning the constant table in order; the pointer returned stays
 * valid until the program ends.
 */
#include "engine/bridge_adapters.h"

namespace {

bool SameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to F are folded, so "1A86" matches "1a86"; other characters must be equal.
    const char x = (a[i] >= 'A' && a[i] <= 'F') ? char(a[i] - 'A' + 'a') : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'F') ? char(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const tovrak::BridgeAdapter* FindBridgeAdapter(std::string_view vendor_id,
                                               std::string_view product_id) {
  for (const tovrak::BridgeAdapter& adapter : tovrak::BRIDGE_ADAPTERS) {
    if (SameHex(adapter.vendor_id, vendor_id) && SameHex(adapter.product_id, product_id))
      return &adapter;
  }
  return nullptr;
}
