// What a run is given besides its request: which image, which port, how it is asked to
// stop and which clock it keeps time by. Its caller owns each of them and hands them
// over as values (the texts) or references (the stop flag, the clock) that outlive the
// run; the run reads nothing of the kind from anywhere else.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/clock.h"
#include "engine/constants.h"

// A view of a stop flag its owner sets (the window on a Yes to its abort question, the
// command line on a signal). A run only reads it: several runs may share one flag, and
// its owner puts it back once they have ended.
class StopToken {
 public:
  StopToken() = default;  // never asks to stop
  explicit StopToken(const std::atomic<std::uint8_t>& flag) : m_flag(&flag) {}
  bool Requested() const { return m_flag != nullptr && m_flag->load() != 0; }

 private:
  const std::atomic<std::uint8_t>* m_flag = nullptr;
};

struct RunContext {
  // The image the run writes or compares; nullopt when none was chosen (a file that is
  // literally named "empty" is an image).
  std::optional<std::string> image_path{};
  // The port as the operator gave it (a COM name, a device path, "auto" for the doctor).
  std::string port_name = tovrak::EMPTY_TEXT;
  StopToken stop{};
  // The clock of the run's long waits and estimates (engine/clock.h); nullptr: the real
  // one. Not owned.
  Clock* clock = nullptr;
};
