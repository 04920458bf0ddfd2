// Programs this one starts and watches: the several-ports command runs one child
// process per port and reads what each writes on its stdout.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/stop.h"

namespace platform {

// A path that starts the running program's own executable again, also when its file
// has been replaced or removed since it started (an upgrade meanwhile); empty when the
// system gives none.
std::string OwnProgramPath();

// A group of child processes, each with stdin and stderr on the null device and
// stdout on a pipe to this process. Every child starts with the stop signals
// unblocked and at their default action, whatever this process does with them, and in
// a process group of its own: stops from the terminal reach it only through Signal().
// The group's destructor kills (SIGKILL on POSIX) and reaps every child still
// running; a caller that wants them to stop cleanly asks with Signal() and waits.
class ChildGroup {
 public:
  ChildGroup();
  ~ChildGroup();
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  // Starts the program at `path` with the arguments `args` (args[0], the name it is
  // given, included). Returns the child's number (0, 1, ... in the order started), or
  // -1 with *error_number set when it could not be started.
  int Start(const std::string& path, const std::vector<std::string>& args,
            int* error_number = nullptr);

  struct Event {
    enum class Kind { Output, Ended };
    Kind kind = Kind::Output;
    int child = -1;
    std::string bytes;    // Output: what came, as it came (not cut at line ends)
    int exit_status = 0;  // Ended: the exit code, or 128 + the signal that ended it
  };

  // Waits up to timeout_ms for output or for a child to end, and returns what
  // happened (nothing after a timeout). A child is reported Ended once, after all its
  // output, when it has closed its stdout and exited.
  std::vector<Event> Wait(int timeout_ms);

  // From any thread: passes `request` on to every child that has not ended, as the
  // signal that stands for it (on Windows every request is a Ctrl-Break, which a
  // child takes as its first or its second Ctrl-C).
  void Signal(StopRequest request);

  std::size_t Running() const;  // children started and not yet reported Ended

 private:
  struct State;  // per system
  std::unique_ptr<State> m_state;
};

}  // namespace platform
