// One run of tovraktool-cli as a child process, for the benchmarks that time whole
// command-line runs: stdout and stderr go to /dev/null, and wait4 gives the child's
// resource usage together with that of its own children that it waited for.
#pragma once

#include <string>
#include <vector>

namespace tovrak_bench {

struct ChildRun {
  int exit_status = -1;  // 128 + signal when killed; -1 when it could not start
  double wall_seconds = 0;
  double cpu_seconds = 0;  // user + system
  long max_rss_kib = 0;    // the largest peak of the child and its waited-for children
};

// Runs tovraktool-cli with `args` and waits for it. A failure to start is printed on
// stderr and gives exit_status -1.
ChildRun RunCli(const std::vector<std::string>& args);

}  // namespace tovrak_bench
