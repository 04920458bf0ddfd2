/*
 * Holds one process-wide set of run settings and turns it into the front end's context just before
 * a procedure, which receives that front end as its untyped argument, starts.
 */
#include "tests/support/run_setup.h"

namespace tovrak_test {

RunContext RunSetup::Context() const {
  return RunContext{
      .image_path = image_path, .port_name = port_name, .stop = StopToken(stop), .clock = clock};
}

void RunSetup::Fresh() {
  image_path.reset();
  port_name = "empty";
  stop.store(0);
  clock = nullptr;
}

RunSetup& Setup() {
  static RunSetup setup;
  return setup;
}

unsigned RunProc(unsigned (*procedure)(void*), FrontEnd& front_end) {
  front_end.context = Setup().Context();
  return procedure(&front_end);
}

}  // namespace tovrak_test
