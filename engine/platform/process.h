// The process itself: what every program makes sure of before it opens anything.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The program's arguments as its users typed them, in UTF-8, args[0] its name; `argc`
// and `argv` are main()'s. On POSIX argv as it stands. On Windows from the wide command
// line (GetCommandLineW, CommandLineToArgvW), since the C library's argv holds only
// what the ANSI code page can say; there a lone "/?" asks for the help and becomes
// "--help", and the double quotes that cmd leaves in an argument ("C:\images\" comes as
// C:\images") are dropped: no Windows name holds one.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Makes sure the standard input, output and error streams exist, so that no file or
// port opened later takes their place (on POSIX: each of the descriptors 0, 1 and 2
// that is not open becomes /dev/null). Every program calls it first thing in main().
// Ends the process (abort) when that cannot be done, since nothing could be reported.
void OpenStandardDescriptors();

// A reader of the program's output that goes away (a pipe closed, a terminal gone) is
// no reason to end the program: writes to it fail instead (on POSIX: SIGPIPE ignored).
// A front end calls it once at its start.
void IgnoreBrokenPipe();

// Ends the process at once with `status`, after flushing the C streams: no destructor
// and no exit handler runs, and no other thread is waited for. For a program whose
// objects a thread still inside a call would go on to reach.
[[noreturn]] void EndProcessNow(int status);

// Says, for as long as it lives, that a program of tovraktool runs: on Windows it holds
// the named mutex TOVRAK_RUNNING_MUTEX (from the build), which the installer and the
// uninstaller look for before they replace or remove the programs; nothing elsewhere.
// Every program makes one at the start of main() and keeps it to the end.
class RunningMark {
 public:
  RunningMark();
  ~RunningMark();
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  [[maybe_unused]] void* m_handle = nullptr;  // the system's handle, where there is one
};

}  // namespace platform
