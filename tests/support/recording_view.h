// A log view for the tests that run a procedure on their own thread or on a worker: it
// keeps what the run showed, and may be read from any thread meanwhile.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job_state.h"

namespace tovrak_test {

class RecordingView final : public LogView, public FrontEnd {
 public:
  // `initial`: what the view holds before the run, as a front end leaves it.
  explicit RecordingView(std::string initial = {});
  LogView* GetLogView() override { return this; }
  void Append(std::string_view text) override;
  void Replace(std::string_view text) override;
  void Notice(std::string_view line) override;  // kept, then appended as by default

  std::string Text() const;  // the view's whole text now
  // Every text given by Replace, in order.
  std::vector<std::string> Replaced() const;
  // The pieces Text() is made of: the last Replace's text (or the initial one, when
  // not empty), then each Append after it as one entry.
  std::vector<std::string> Appends() const;
  std::vector<std::string> Notices() const;  // every Notice, in order

  // Called on the run's thread after each Replace, with its text. Set before the run.
  std::function<void(const std::string&)> on_replace;

 private:
  mutable std::mutex m_mutex;
  std::string m_text;
  std::vector<std::string> m_replaced;
  std::vector<std::string> m_appends;
  std::vector<std::string> m_notices;
};

}  // namespace tovrak_test
