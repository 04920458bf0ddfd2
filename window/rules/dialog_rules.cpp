#include "window/rules/dialog_rules.h"

#include <cstddef>
#include <filesystem>
#include <system_error>

#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/result.h"
#include "engine/format.h"
#include "engine/image_scan.h"
#include "engine/serial_link.h"
#include "settings/tovraktoolSettings.h"

namespace tovrak::dialog {

std::string WithoutMnemonic(std::string_view keyed) {
  std::string shown;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (keyed[i] == '&' && i + 1 < keyed.size()) ++i;
    shown += keyed[i];
  }
  return shown;
}

CloseStep OnCloseRequest(CloseRequest request, bool job_running) {
  if (!job_running || request == CloseRequest::DesktopEnd) return CloseStep::CloseNow;
  return CloseStep::AskAbortQuestion;
}

AfterAbortAnswer OnAbortAnswer(AbortAnswer answer) {
  if (answer == AbortAnswer::Yes) return {true, EXIT_GRACE_MS, true};
  return {false, 0, false};
}

Control FocusAfterBegin() { return Control::Exit; }

std::string PaceHintLine(unsigned job_result, LinkTiming timing) {
  if (job_result != RUN_PAGE_REFUSED || timing != LinkTiming::Responsive) return {};
  return TXT_STRICT_TIMING_HINT;
}

std::string ImageQuestion(const std::string& image_path) {
  std::string question = FormatText(FMT_IMAGE_NOT_RECOGNISED, ImageFileName(image_path).c_str());
  return question + TXT_WRITE_ANYWAY;
}

std::string DescribeDevice(const SerialDeviceInfo& device) {
  std::string text = device.manufacturer;
  if (!device.product.empty()) {
    // Many adapters repeat their maker at the start of the product name.
    if (text.empty() || device.product.starts_with(text))
      text = device.product;
    else
      text += " " + device.product;
  }
  if (text.empty() && !device.vendor_id.empty())
    text = "USB " + device.vendor_id + ":" + device.product_id;
  if (!device.serial_number.empty())
    text += (text.empty() ? "serial " : ", serial ") + device.serial_number;
  return text;
}

std::vector<PortEntry> PortEntries(const std::vector<SerialDeviceInfo>& adapters) {
  std::vector<PortEntry> entries;
  for (int n = PORT_ENTRY_FIRST; n < PORT_ENTRY_END; ++n) {
    const std::string name = FormatText(FMT_PORT_ENTRY, n);
    entries.push_back({name, name});
  }
  for (const SerialDeviceInfo& adapter : adapters) {
    const std::string description = DescribeDevice(adapter);
    entries.push_back({adapter.path, description.empty()
                                         ? adapter.path
                                         : adapter.path + TXT_PORT_DESCRIPTION_SEPARATOR +
                                               description});
  }
  return entries;
}

std::string PortTextAtStart(const std::string& remembered,
                            const std::vector<SerialDeviceInfo>& adapters) {
  if (remembered == PORT_NO_FILE && adapters.size() == 1) return adapters.front().path;
  return remembered;
}

std::string PortReasonLine(unsigned job_result, const std::string& port_name) {
  if (job_result != RUN_PORT_ERROR) return {};
  const std::string reason = PortOpenFailureReason(port_name);
  return reason.empty() ? reason : reason + "\n";
}

std::string BrowseStartFolder(const std::string& image_box_text,
                              const std::string& current_folder) {
  namespace fs = std::filesystem;
  if (image_box_text.empty()) return current_folder;
  fs::path path(image_box_text);
  if (path.is_relative()) path = fs::path(current_folder) / path;
  std::error_code error;
  if (fs::is_directory(path, error)) return path.lexically_normal().string();
  const fs::path folder = path.parent_path();
  if (!folder.empty() && fs::is_directory(folder, error)) return folder.lexically_normal().string();
  return current_folder;
}

std::string HelpFileFor(const std::string& program_folder) {
  namespace fs = std::filesystem;
  const fs::path folder(program_folder);
  const fs::path candidates[] = {folder / HELP_DOCUMENT, folder / HELP_MANUAL,
                                 folder / HELP_MANUAL_DATA_FOLDER / HELP_MANUAL};
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate.lexically_normal().string();
  }
  return {};
}

std::vector<std::string> FixedLogLines() {
  const std::string texts[] = {
      TXT_BEGIN,
      TXT_SELECT_IMAGE,
      TXT_HELP_IMAGE,
      TXT_FILE_NOT_FOUND,
      TXT_HELP_OPEN_PORT,
      TXT_HELP_NO_BRIDGE,
      FormatText(FMT_ERASE_COUNTDOWN, ERASE_WAIT_SECONDS),
      FormatText(FMT_PROGRESS, 100.0, double(BEST_ESTIMATE_START_SECONDS)),
      FormatText(FMT_COMPLETE, 100.0),
      FormatText(FMT_FLASH_ERROR, FLASH_SECTORS - 1, PAGES_PER_SECTOR - 1),
      TXT_FLASH_ERROR_POWER,
      TXT_FLASH_ERROR_HELP,
  };
  std::vector<std::string> lines;
  for (const std::string& text : texts) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  return lines;
}

}  // namespace tovrak::dialog
