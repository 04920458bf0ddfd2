// What an engine test hands a run, as a front end keeps it between runs: the image and
// the port chosen, the stop flag a test sets, the clock. One per test process (its tests
// run one at a time); Fresh() puts it back. RunProc starts a procedure with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/job_state.h"

namespace tovrak_test {

struct RunSetup {
  std::optional<std::string> image_path;  // nullopt: no image chosen
  std::string port_name = "empty";
  std::atomic<std::uint8_t> stop{0};
  Clock* clock = nullptr;  // nullptr: the real clock

  // The context a run gets from this: the texts copied, the stop flag and the clock
  // referred to.
  RunContext Context() const;
  // Back to the start: no image, the port "empty", no stop, the real clock.
  void Fresh();
};

RunSetup& Setup();

// Runs `procedure` on this thread with `front_end`, whose context Setup() gives, and
// returns its result.
unsigned RunProc(unsigned (*procedure)(void*), FrontEnd& front_end);

}  // namespace tovrak_test
