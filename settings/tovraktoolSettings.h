// The settings file: the one remembered setting, the serial port the operator chose.
//
// Where: "Debug/tovraktool.ini", then "tovraktool.ini", both relative to the current
// directory at the moment of use, when one of them is a regular file that can be read;
// otherwise tovraktool.ini in the user's settings folder (platform::UserConfigFolder: on
// Linux $XDG_CONFIG_HOME/tovraktool/, by default ~/.config/tovraktool/, on Windows
// %APPDATA%\tovraktool\), so that an installed program started from the desktop or the
// Start menu and the command line in any folder find the same port. Anything that is not a regular file
// (a FIFO, a device, a folder) counts as no file and is never waited on.
//
// Format: the port name followed by CR LF (no INI syntax). A name shorter than four
// characters is zero-filled to four, so such a file is exactly 6 bytes. A longer name
// is stored whole: a reader that takes only the first four bytes still finds there what
// a 6-byte file of that name would hold (COM12 gives COM1), while this reader takes the
// line up to CR or LF and gets the whole name back.
//
// A second line may follow: SETTINGS_STRICT_TIMING when the operator chose the slower
// pace of the link (the window's "Strict timing (slower)"); no second line otherwise. A
// reader of the first four bytes, or of the first line, never sees it. Writing the port
// keeps the second line, and writing the pace keeps the first line's text (byte for byte
// in a file this program wrote; a file in UTF-16 or with a byte order mark is written
// back as this program writes it, in UTF-8 without one).
//
// Reading (PortNameOfRecord): a file that begins with a byte order mark, UTF-8 (EF BB BF)
// or UTF-16 little-endian (FF FE: Notepad's "Unicode", PowerShell 5.1's `>`) or
// big-endian (FE FF: Notepad's "Unicode big endian"), is read as the UTF-8 text it holds. The first line gives the well-formed name at its start, up to
// its end, a blank or ';' (a hand-written "COM12 ;lab bench" gives COM12): COM and digits
// in either case, also in the device namespace (\\.\COM12 gives COM12 on every system;
// on Linux COM12 stands for its ttyS device as a written COM12 does), upper-cased; a
// device path or a bare device name such as ttyUSB0 (see IsBareDeviceName), both kept as
// written. A name of more than 4096 bytes is none: it would come back cut short. Only
// when no such name stands at the start is the line read as a 6-byte file is: its first
// four bytes, upper-cased, are the name when they begin with COM and are not the start of
// a longer number ("COM3xyz" gives COM3, "COM12x" no name, never COM1), otherwise a
// sentinel. Nothing here reports a failure: the sentinel texts "COM?", "COMn" and "COMx"
// are the only sign.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrak {

// The Debug settings file below the current directory; DebugSettingsPath() writes it as
// the system does (on Windows ".\Debug\tovraktool.ini").
inline constexpr char SETTINGS_PATH_DEBUG[] = "Debug/tovraktool.ini";
inline constexpr char SETTINGS_PATH[] = "tovraktool.ini";
inline constexpr char SETTINGS_FOLDER_NAME[] = "tovraktool";  // in the user's settings folder
inline constexpr char PORT_NO_FILE[] = "COM?";     // no settings file could be opened
inline constexpr char PORT_TOO_SHORT[] = "COMn";   // fewer than 4 bytes before the end
inline constexpr char PORT_NOT_COM[] = "COMx";     // does not begin with COM
inline constexpr char SETTINGS_STRICT_TIMING[] = "strict-timing";  // the second line
}  // namespace tovrak

// SETTINGS_PATH_DEBUG as this system writes a path below the current directory
// (platform::PathBelowCurrentFolder).
std::string DebugSettingsPath();

// The path to read or write now: the Debug one or the one in the current directory
// when it is a regular file that can be read, else the one in the user's settings
// folder ("tovraktool.ini" when no home folder is known).
std::string GetSettingsPath();

// tovraktool.ini in the user's settings folder; "" when no home folder is known.
std::string UserSettingsPath();

// True for the name of a device file in /dev as a user types it without the folder:
// a lower-case letter, then letters, digits, '_', '-' or '.', ending in a digit
// (ttyUSB0, ttyACM1, ttyS0, rfcomm0).
bool IsBareDeviceName(std::string_view name);

// The port name that the settings file's bytes `data` give (or a sentinel text).
std::string PortNameOfRecord(std::string_view data);

// The port name the settings file gives (or a sentinel text).
std::string ReadPortSetting();

// Opens the settings file for writing (creating the user's settings folder when that
// is where it goes); when that succeeds, takes the port text from `read_port_text`
// (called only then), writes it and returns it. When the file cannot be opened nothing
// changes, nothing is reported, and it returns nullopt.
std::optional<std::string> WritePortSettingText(
    const std::function<std::string()>& read_port_text);

// Whether the settings file's second line is SETTINGS_STRICT_TIMING; false when there is
// no file or no such line.
bool ReadStrictTimingSetting();

// Writes the settings file with its first line as it stands (when there is no file or no
// first line, the record of `port_name`) and SETTINGS_STRICT_TIMING as its second line
// when `strict`. Nothing is reported when the file cannot be written.
void WriteStrictTimingSetting(bool strict, const std::string& port_name);
