// The process on Windows. A program without a console or with its standard handles
// closed gets no descriptor numbers handed to the files and ports it opens later, and a
// write to a pipe whose reader went away fails without a signal: nothing to do.
#include <windows.h>

#include <cstdio>

#include "engine/platform/process.h"

namespace platform {

void OpenStandardDescriptors() {}

void IgnoreBrokenPipe() {}

void EndProcessNow(int status) {
  std::fflush(nullptr);
  // Not ExitProcess: that would still call every DLL's detach code, which may wait for
  // a lock the stopped thread holds.
  TerminateProcess(GetCurrentProcess(), UINT(status));
  // Nothing of this process runs once the system takes it down; the loop only keeps
  // this thread from coming back meanwhile.
  for (;;) Sleep(INFINITE);
}

// Only the mutex's existence counts: the installer opens it by name, and it exists while
// any program holds a handle to it. None of the programs owns it, so that several (the
// window and the command line with a child per port) can run at once.
RunningMark::RunningMark() : m_handle(CreateMutexW(nullptr, FALSE, TOVRAK_RUNNING_MUTEX)) {}

RunningMark::~RunningMark() {
  if (m_handle) CloseHandle(m_handle);
}

}  // namespace platform
