// The decisions of the operator window, free of any widget library, so that every
// drawing of the window (Qt on Linux, Win32 on Windows) takes them from one place:
// what the port list offers, how a close request is answered, what BEGIN hands to the
// job, where BROWSE starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/platform/devices.h"

namespace window_rules {

// One entry of the port box's list: the name stored and opened, and the text shown.
struct PortEntry {
  std::string name;
  std::string shown;
  bool operator==(const PortEntry&) const = default;
};

// What the system tells of a device, in one line ("maker product, serial S"), or
// "" when it tells nothing.
std::string DescribeDevice(const platform::SerialDeviceInfo& device);

// The list: COM1 to COM19 in this order, then every device of `devices` whose name is
// not one of them, in the order given. An entry whose name is a device's is shown with
// that device's description after two spaces.
std::vector<PortEntry> PortEntries(const std::vector<platform::SerialDeviceInfo>& devices);

// The port name behind a text of the list as the operator picked it: the entry's name
// when `shown` is an entry's shown text, else `shown` unchanged (a typed name).
std::string PortNameForText(const std::vector<PortEntry>& entries, const std::string& shown);

// How Enter, Esc, the close box and EXIT are answered: at once when no job runs,
// after the abort question while one does.
enum class CloseAnswer { CloseNow, AskFirst };
CloseAnswer AnswerCloseRequest(bool job_running);

// The image path BEGIN hands to the job: the box's text unchanged, or nothing (the
// path stays as it was) when the box is empty.
std::optional<std::string> ImagePathForBegin(const std::string& box_text);

// The folder the file chooser starts in: the folder of the path in the image box when
// that folder exists, else `current_folder`.
std::string BrowseStartFolder(const std::string& box_text, const std::string& current_folder);

}  // namespace window_rules
