// The help's words on POSIX: the words it is written in.
#include "engine/platform/help_words.h"

namespace platform {

std::string HelpInSystemWords(std::string help) { return help; }

std::string UsageProgramName(const std::string& first_argument) { return first_argument; }

}  // namespace platform
