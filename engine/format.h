// printf-style formatting into a std::string, of any length.
//
// The format is always one of the fixed texts of constants.h; names and paths from
// outside are passed as "%s" arguments, so they are shown literally.
#pragma once

#include <string>

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
