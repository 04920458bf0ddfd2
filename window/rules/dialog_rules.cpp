/*
 * Turns what the operator does, what the system lists and how a job ended into values and texts
 * that a window can show, with no toolkit call. The functions are free and keep no state between
 * calls, so a result depends on the arguments and, for the port reason, BROWSE and F1, on what the
 * system answers at that moment. A close request goes through OnCloseRequest, and OnAbortAnswer is
 * needed only when that asks the question. PortEntries builds its labels through EntryLabel and
 * DescribeDevice, and JobEndLines gets the reason of a failed open from PortReasonLine. Empty
 * strings mean "nothing to show" throughout, which lets callers append results without testing
 * them.
 */
#include "window/rules/dialog_rules.h"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/readback.h"
#include "engine/result.h"
#include "engine/result_meaning.h"
#include "engine/format.h"
#include "engine/image_scan.h"
#include "engine/platform/files.h"
#include "engine/serial_link.h"
#include "settings/tovraktoolSettings.h"

namespace tovrak::dialog {

std::string WithoutMnemonic(std::string_view keyed) {
  std::string shown;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    // Skips the marker and lets the next line copy the character behind it, whatever it is:
    // "B&ROWSE" gives "BROWSE", and "&&" gives one '&'. A lone '&' at the very end marks nothing
    // and is kept; the bound also keeps the index inside the text.
    if (keyed[i] == '&' && i + 1 < keyed.size()) ++i;
    shown += keyed[i];
  }
  return shown;
}

CloseStep OnCloseRequest(CloseRequest request, bool job_running) {
  if (!job_running || request == CloseRequest::DesktopEnd) return CloseStep::CloseNow;
  return CloseStep::AskAbortQuestion;
}

// The fields are request_abort, grace_ms and close, in that order. The window acts on them in the
// same order, so the job is told to stop before the grace period starts.
AfterAbortAnswer OnAbortAnswer(AbortAnswer answer) {
  if (answer == AbortAnswer::Yes) return {true, EXIT_GRACE_MS, true};
  return {false, 0, false};
}

Control FocusAfterBegin() { return Control::Exit; }

std::string JobEndLines(RunKind kind, unsigned job_result, const std::string& port_name,
                        LinkTiming timing, const RunOutcome& outcome) {
  std::string lines;
  // The order of the lines is the order ResultHints gives; this loop only translates hints into
  // texts. A hint that belongs in the window needs its own case here, otherwise it adds nothing to
  // the log.
  for (const ResultHint hint : ResultHints(FrontEndKind::Window, kind,
                                           static_cast<RunResult>(job_result), timing, outcome)) {
    switch (hint) {
      case ResultHint::PortReason:
        lines += PortReasonLine(port_name);
        break;
      case ResultHint::StrictTiming:
        lines += TXT_STRICT_TIMING_HINT;
        break;
      case ResultHint::GoOnAfterErase:
        lines += TXT_GO_ON_AFTER_ERASE;
        break;
      case ResultHint::CheckConnection:
        lines += TXT_CHECK_CONNECTION_HINT;
        break;
      // The command line's: the window has no reset command and asks about the image first.
      case ResultHint::ResetOncePortBack:
      case ResultHint::ResetAfterNoAnswer:
      case ResultHint::ResetAfterClosing:
      case ResultHint::AnyImage:
        break;
    }
  }
  return lines;
}

std::string ImageQuestion(const std::string& image_path) {
  std::string question = FormatText(FMT_IMAGE_NOT_RECOGNISED, ImageFileName(image_path).c_str());
  return question + TXT_WRITE_ANYWAY;
}

namespace {

// Falls back step by step: the system's own name, then maker and product, then the USB ids, with
// the serial number added to whichever was found. Maker "FTDI" and product "FT232R USB UART" are
// joined, while a product "FTDI FT232R" already starts with the maker and stands alone.
std::string DescribeWhatTheSystemTells(const SerialDeviceInfo& device) {
  // Where the system has a name of its own for the device, the operator knows it from
  // there (Device Manager on Windows).
  if (!device.display_name.empty()) {
    return device.serial_number.empty() ? device.display_name
                                        : device.display_name + ", serial " + device.serial_number;
  }
  std::string text = device.manufacturer;
  if (!device.product.empty()) {
    // Many adapters repeat their maker at the start of the product name.
    if (text.empty() || device.product.starts_with(text))
      text = device.product;
    else
      text += " " + device.product;
  }
  // The ids are used only when neither maker nor product is known, since they say little to an
  // operator.
  if (text.empty() && !device.vendor_id.empty())
    text = "USB " + device.vendor_id + ":" + device.product_id;
  if (!device.serial_number.empty())
    text += (text.empty() ? "serial " : ", serial ") + device.serial_number;
  return text;
}

}  // namespace

std::string DescribeDevice(const SerialDeviceInfo& device) {
  const std::string text = DescribeWhatTheSystemTells(device);
  // Said in our words whatever the system's language names it: no bridge, and an open
  // of it may block while the radio looks for its peer.
  if (!device.bluetooth) return text;
  return text.empty() ? std::string(TXT_BLUETOOTH_PORT) : text + " (" + TXT_BLUETOOTH_PORT + ")";
}

namespace {

// Folds only the ASCII letters, so the result does not depend on the locale; "com3" equals "COM3".
bool SameNameInAnyCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

std::string EntryLabel(const std::string& name, const SerialDeviceInfo& device) {
  const std::string description = DescribeDevice(device);
  return description.empty() ? name : name + TXT_PORT_DESCRIPTION_SEPARATOR + description;
}

}  // namespace

// Works in up to three passes that share `shown`, one flag for each device, set once the device
// has its place in the list. A pass skips flagged devices, which is what keeps a device from being
// listed twice.
std::vector<PortEntry> PortEntries(const std::vector<SerialDeviceInfo>& devices,
                                   ComNameDeviceOf com_device) {
  std::vector<PortEntry> entries;
  std::vector<bool> shown(devices.size(), false);
  // One probe with COM1 settles for the whole list whether COMn is an alias here.
  const bool com_names_another_device = !com_device(FormatText(FMT_PORT_ENTRY, PORT_ENTRY_FIRST)).empty();
  // There a USB adapter never has a COM name: the adapters are what an operator looks for.
  if (com_names_another_device) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].vendor_id.empty()) continue;
      entries.push_back({devices[i].path, EntryLabel(devices[i].path, devices[i])});
      shown[i] = true;
    }
  }
  for (int n = PORT_ENTRY_FIRST; n < PORT_ENTRY_END; ++n) {
    const std::string name = FormatText(FMT_PORT_ENTRY, n);
    const std::string device = com_device(name);
    const std::string titled =
        device.empty() ? name : FormatText(FMT_PORT_ENTRY_DEVICE, name.c_str(), device.c_str());
    PortEntry entry{name, titled};
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // An alias is compared exactly, as device paths are case sensitive where COMn is one: COM3
      // standing for /dev/ttyS2 takes the description of that path. Otherwise the path is itself a
      // COM name, and case is ignored.
      const bool same = device.empty() ? SameNameInAnyCase(devices[i].path, name) : devices[i].path == device;
      if (shown[i] || !same) continue;
      entry.label = EntryLabel(titled, devices[i]);
      shown[i] = true;
    }
    // Added whether or not a device matched, so a port the system does not list can still be
    // chosen.
    entries.push_back(std::move(entry));
  }
  // Catches what the passes above left over, for example COM20 and higher, as PORT_ENTRY_END is
  // exclusive.
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (!shown[i]) entries.push_back({devices[i].path, EntryLabel(devices[i].path, devices[i])});
  return entries;
}

std::string PortTextAtStart(const std::string& remembered,
                            const std::vector<SerialDeviceInfo>& adapters) {
  // With two or more adapters there is no telling which is the kit's, so none is chosen.
  if (remembered == PORT_NO_FILE && adapters.size() == 1) return adapters.front().path;
  return remembered;
}

std::string PortReasonLine(const std::string& port_name) {
  const std::string reason = PortOpenFailureReason(port_name);
  return reason.empty() ? reason : reason + "\n";
}

namespace {

constexpr char FILE_URI_SCHEME[] = "file://";
constexpr char FILE_URI_HOST[] = "localhost";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `prefix` must be in lower case: only the letters of `text` are folded before the comparison.
bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

// A URI's path with its %XX escapes decoded; a '%' not followed by two hex digits
// stays as it is.
std::string Unescaped(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the text: "%41" at the end decodes to 4 * 16 + 1 = 65, 'A', but
    // "%4" stays. Decoded output is not scanned again, so "%2541" becomes "%41".
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
        HexValue(path[i + 2]) >= 0) {
      out += char(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string ImagePathFromBox(const std::string& image_box_text) {
  // Line ends go first, as one behind the closing quote would hide it from the quote test below.
  std::string text = image_box_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && (text[lead] == '\n' || text[lead] == '\r')) ++lead;
  text.erase(0, lead);
  // The length test keeps a single '"' from counting as both the opening and the closing quote.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  if (!StartsWithIgnoringCase(text, FILE_URI_SCHEME)) return text;
  // file://host/path: the path begins at the first slash after the scheme. A file on
  // another host is no path of this machine: the text stays.
  const std::size_t host_start = sizeof FILE_URI_SCHEME - 1;
  const std::size_t path_start = text.find('/', host_start);
  if (path_start == std::string::npos) return text;
  const std::string host = text.substr(host_start, path_start - host_start);
  // The prefix test here and the length test below together demand exactly "localhost", so a
  // longer host that merely begins with it is refused.
  if (!host.empty() && !StartsWithIgnoringCase(host, FILE_URI_HOST)) return text;
  if (!host.empty() && host.size() != sizeof FILE_URI_HOST - 1) return text;
  std::string path = Unescaped(text.substr(path_start));
  // Tested after decoding, so "/C%3A/a.rpd" is recognised too and becomes "C:/a.rpd".
  if (path.size() >= 3 && path[0] == '/' && IsDriveLetter(path[1]) && path[2] == ':')
    path.erase(0, 1);
  return path;
}

std::string BrowseStartFolder(const std::string& image_box_text,
                              const std::string& current_folder) {
  namespace fs = std::filesystem;
  if (image_box_text.empty()) return current_folder;
  fs::path path = platform::PathOf(image_box_text);
  // A relative path is taken from `current_folder`, which need not be the working directory of the
  // process.
  if (path.is_relative()) path = platform::PathOf(current_folder) / path;
  // With an error code the checks report a missing or unreadable path as false instead of
  // throwing.
  std::error_code error;
  if (fs::is_directory(path, error)) return platform::Utf8Of(path.lexically_normal());
  const fs::path folder = path.parent_path();
  // Only the folder has to exist: a mistyped file name still starts the chooser where the file was
  // expected.
  if (!folder.empty() && fs::is_directory(folder, error))
    return platform::Utf8Of(folder.lexically_normal());
  return current_folder;
}

std::string HelpFileFor(const std::string& program_folder) {
  namespace fs = std::filesystem;
  const fs::path folder = platform::PathOf(program_folder);
  const fs::path candidates[] = {folder / HELP_DOCUMENT, folder / HELP_MANUAL,
                                 folder / HELP_MANUAL_DATA_FOLDER / HELP_MANUAL};
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    // A folder with a candidate's name is passed over. Normalising folds the ".." of the data
    // folder: from "/usr/bin" the manual becomes "/usr/share/tovraktool/tovraktool-manual.html".
    if (fs::is_regular_file(candidate, error)) return platform::Utf8Of(candidate.lexically_normal());
  }
  return {};
}

std::vector<std::string> FixedLogLines() {
  // Figures are filled in at their largest, such as the last sector and page (counted from 0) and
  // 100.0 percent, because the widest form decides whether a line fits.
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
      FormatText(FMT_VERIFY_PROGRESS_LEFT, 100.0, double(BEST_ESTIMATE_START_SECONDS)),
      FormatText(FMT_CHECK_ALL_MATCH, FLASH_PAGES),
      FormatText(FMT_VERIFY_PAGES_CHECKED, FLASH_PAGES, FLASH_PAGES),
      FormatText(FMT_VERIFY_MISMATCH, FLASH_SECTORS - 1, PAGES_PER_SECTOR - 1),
      FormatText(FMT_VERIFY_MISMATCH_COUNT, FLASH_PAGES),
      FormatText(FMT_VERDICT_ONE_DIFFERS, FLASH_SECTORS - 1, PAGES_PER_SECTOR - 1),
      FormatText(FMT_VERDICT_PAGES_DIFFER, FLASH_PAGES, FLASH_SECTORS - 1, PAGES_PER_SECTOR - 1),
      TXT_VERDICT_AFTER_FLASH,
      TXT_VERDICT_AFTER_CHECK,
      TXT_GO_ON_AFTER_ERASE,
      FormatText(FMT_SHORT_READ, FLASH_SECTORS - 1, PAGES_PER_SECTOR - 1, int(PAGE_BYTES) - 1),
      FormatText(FMT_READBACK_STOPPED, FLASH_SECTORS - 1, PAGES_PER_SECTOR - 1),
      TXT_WRITTEN_NOT_CHECKED,
      TXT_CHECK_CONNECTION_HINT,
  };
  std::vector<std::string> lines;
  for (const std::string& text : texts) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // Blank lines and the empty rest after a final line end are dropped: "a\nb\n" gives "a" and
      // "b". The step past `end` takes `start` beyond the size after the last piece, which ends
      // the loop.
      if (end > start) lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  return lines;
}

}  // namespace tovrak::dialog
