// The process on Windows. A program without a console or with its standard handles
// closed gets no descriptor numbers handed to the files and ports it opens later, and a
// write to a pipe whose reader went away fails without a signal: nothing to do.
#include "engine/platform/process.h"

namespace platform {

void OpenStandardDescriptors() {}

void IgnoreBrokenPipe() {}

}  // namespace platform
