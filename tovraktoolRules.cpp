/*
 * Answers the operator window's questions from plain strings and device records, keeping no state
 * between calls; only the browse rule looks at the file system. The port list and its lookup
 * belong together: PortNameForText compares whole shown texts, so it needs the entries the
 * operator picked from.
 */
#include "tovraktoolRules.h"

#include <filesystem>
#include <system_error>

namespace window_rules {
namespace {

using platform::SerialDeviceInfo;

constexpr char PORT_ENTRY_PREFIX[] = "COM";
constexpr int FIRST_PORT_ENTRY = 1;
constexpr int END_PORT_ENTRY = 20;  // COM1 .. COM19
constexpr char DESCRIPTION_GAP[] = "  ";

// The name an operator types for a device: on Windows its COM name; on Linux the
// by-id link, which stays the same from one plug-in to the next, else its path.
const std::string& NameOf(const SerialDeviceInfo& device) {
  return device.by_id.empty() ? device.path : device.by_id;
}

}  // namespace

std::string DescribeDevice(const platform::SerialDeviceInfo& device) {
  std::string text = device.manufacturer;
  // A product equal to the maker is left out, and separators follow only existing text: a lone
  // serial 7 gives "serial 7", without a comma.
  if (!device.product.empty() && device.product != device.manufacturer) {
    if (!text.empty()) text += ' ';
    text += device.product;
  }
  if (!device.serial_number.empty()) {
    if (!text.empty()) text += ", ";
    text += "serial " + device.serial_number;
  }
  return text;
}

std::vector<PortEntry> PortEntries(const std::vector<platform::SerialDeviceInfo>& devices) {
  std::vector<PortEntry> entries;
  for (int n = FIRST_PORT_ENTRY; n < END_PORT_ENTRY; ++n) {
    const std::string name = PORT_ENTRY_PREFIX + std::to_string(n);
    entries.push_back({name, name});
  }
  for (const platform::SerialDeviceInfo& device : devices) {
    const std::string& name = NameOf(device);
    const std::string description = DescribeDevice(device);
    const std::string shown = description.empty() ? name : name + DESCRIPTION_GAP + description;
    bool offered = false;
    // Entries added for earlier devices are searched too, so a repeated name adds no second row;
    // the later device's text replaces the earlier one.
    for (PortEntry& entry : entries) {
      if (entry.name != name) continue;
      entry.shown = shown;
      offered = true;
    }
    if (!offered) entries.push_back({name, shown});
  }
  return entries;
}

std::string PortNameForText(const std::vector<PortEntry>& entries, const std::string& shown) {
  // A typed "COM3" matches no entry shown as "COM3  Bridge", yet comes back unchanged as the right
  // name.
  for (const PortEntry& entry : entries)
    if (entry.shown == shown) return entry.name;
  return shown;
}

CloseAnswer AnswerCloseRequest(bool job_running) {
  return job_running ? CloseAnswer::AskFirst : CloseAnswer::CloseNow;
}

std::optional<std::string> ImagePathForBegin(const std::string& box_text) {
  if (box_text.empty()) return std::nullopt;
  return box_text;
}

std::string BrowseStartFolder(const std::string& box_text, const std::string& current_folder) {
  if (box_text.empty()) return current_folder;
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::path(box_text).parent_path();
  // A bare "a.rpd" has an empty parent and falls through; with the error code, a failed lookup
  // counts as no folder instead of throwing.
  if (!folder.empty() && std::filesystem::is_directory(folder, error)) return folder.string();
  return current_folder;
}

}  // namespace window_rules
