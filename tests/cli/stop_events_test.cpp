// The stop requests of the command line, in this process: each stop signal arrives as
// its request and a wake-up as None, also when no signalfd or eventfd can be made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "engine/platform/stop.h"

namespace {

using namespace std::chrono_literals;
using platform::StopEvents;
using platform::StopRequest;

// While it lives, this process can open no further descriptor.
class NoMoreDescriptors {
 public:
  NoMoreDescriptors() {
    getrlimit(RLIMIT_NOFILE, &m_before);
    // A new descriptor takes the lowest free number: a limit at that number refuses it.
    const int lowest_free = dup(0);
    if (lowest_free >= 0) close(lowest_free);
    rlimit none = m_before;
    none.rlim_cur = rlim_t(std::max(lowest_free, 0));
    setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoMoreDescriptors() { setrlimit(RLIMIT_NOFILE, &m_before); }

 private:
  rlimit m_before{};
};

TEST(StopEvents, EachStopSignalArrivesAsItsRequest) {
  StopEvents stops;
  const std::pair<int, StopRequest> cases[] = {{SIGINT, StopRequest::Interrupt},
                                               {SIGTERM, StopRequest::Terminate},
                                               {SIGHUP, StopRequest::Terminate},
                                               {SIGQUIT, StopRequest::Terminate}};
  for (const auto& [signal_number, request] : cases) {
    SCOPED_TRACE(signal_number);
    std::jthread sender([signal_number] {
      std::this_thread::sleep_for(20ms);
      kill(getpid(), signal_number);
    });
    EXPECT_EQ(stops.Wait(), request);
  }
  std::jthread waker([&stops] {
    std::this_thread::sleep_for(20ms);
    stops.Wake();
  });
  EXPECT_EQ(stops.Wait(), StopRequest::None);
}

TEST(StopEvents, WithoutDescriptorsForThemStopsStillArrive) {
  std::optional<NoMoreDescriptors> limit;
  limit.emplace();
  // The limit holds: nothing more can be opened.
  const int probe = dup(0);
  if (probe >= 0) close(probe);
  ASSERT_LT(probe, 0);
  StopEvents stops;
  limit.reset();  // the events were made without descriptors; later opens are free again
  const std::pair<int, StopRequest> cases[] = {{SIGINT, StopRequest::Interrupt},
                                               {SIGHUP, StopRequest::Terminate}};
  for (const auto& [signal_number, request] : cases) {
    SCOPED_TRACE(signal_number);
    std::jthread sender([signal_number] {
      std::this_thread::sleep_for(20ms);
      kill(getpid(), signal_number);
    });
    EXPECT_EQ(stops.Wait(), request);
  }
  std::jthread waker([&stops] {
    std::this_thread::sleep_for(20ms);
    stops.Wake();
  });
  EXPECT_EQ(stops.Wait(), StopRequest::None);
}

}  // namespace
