// printf-style formatting into a std::string, of any length, and outside text made
// printable.
//
// The format is always one of the fixed texts of constants.h; names and paths from
// outside are passed as "%s" arguments, so they are shown literally.
#pragma once

#include <string>
#include <string_view>

// `text` with every byte that is not printable ASCII written as \xNN (upper-case hex):
// names from sysfs and bridge replies are outside input and must not drive a terminal.
std::string Printable(std::string_view text);

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
