// The settings file: the one remembered setting, the serial port the operator chose.
//
// The file holds the port name followed by CR LF (no INI syntax). It is looked for
// as "Debug/tovraktool.ini", then "tovraktool.ini", both relative to the current
// directory at the moment of use. Nothing here reports a failure: the sentinel
// texts "COM?", "COMn" and "COMx" in g_strPortName are the only sign.
#pragma once

#include <functional>
#include <string>

namespace tovrak {

#ifdef _WIN32
inline constexpr char SETTINGS_PATH_DEBUG[] = ".\\Debug\\tovraktool.ini";
#else
inline constexpr char SETTINGS_PATH_DEBUG[] = "Debug/tovraktool.ini";
#endif
inline constexpr char SETTINGS_PATH[] = "tovraktool.ini";
inline constexpr char PORT_NO_FILE[] = "COM?";     // no settings file could be opened
inline constexpr char PORT_TOO_SHORT[] = "COMn";   // fewer than 4 bytes before the end
inline constexpr char PORT_NOT_COM[] = "COMx";     // does not begin with COM
}  // namespace tovrak

// The path to read or write now: the Debug one when it can be opened for reading.
std::string GetSettingsPath();

// Sets g_strPortName from the settings file (or to a sentinel text).
void ReadPortSetting();

// Opens the settings file for writing; when that succeeds, takes the port text from
// `read_port_text` (called only then), stores it in g_strPortName and writes it.
// When the file cannot be opened nothing changes and nothing is reported.
void WritePortSettingText(const std::function<std::string()>& read_port_text);
