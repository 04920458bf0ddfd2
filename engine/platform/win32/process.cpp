// The process on Windows. A program without a console or with its standard handles
// closed gets no descriptor numbers handed to the files and ports it opens later, and a
// write to a pipe whose reader went away fails without a signal: nothing to do.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>

#include "engine/platform/process.h"
#include "engine/platform/win32/wide_text.h"

namespace platform {
namespace {

constexpr wchar_t HELP_SWITCH[] = L"/?";
constexpr char HELP_OPTION[] = "--help";

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    // Nothing better to go on than the C library's own arguments.
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 0; i < count; ++i) {
    std::wstring arg = wide[i];
    if (i > 0 && arg == HELP_SWITCH) {
      args.emplace_back(HELP_OPTION);
      continue;
    }
    // "C:\My Images\" comes as C:\My Images" (the backslash escapes the quote), and a
    // quote stands in the middle of a name that completion quoted in part.
    arg.erase(std::remove(arg.begin(), arg.end(), L'"'), arg.end());
    args.push_back(win32::Utf8(arg));
  }
  LocalFree(wide);
  return args;
}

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
