#include "window/rules/job_worker.h"

#include <system_error>
#include <utility>

#include "engine/job_state.h"
#include "window/rules/dialog_rules.h"
#include "window/rules/window_state.h"

namespace tovrak::dialog {

// Destroying a std::thread that is still joinable would terminate the program.
JobWorker::~JobWorker() { Join(); }

bool JobWorker::Start(Procedure procedure, void* front_end, std::string port_name,
                      LinkTiming timing, std::function<void()> on_end,
                      const RunOutcome* outcome, RunKind kind) {
  m_result.store(0);
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  try {
    m_thread = std::thread([procedure, front_end, port_name = std::move(port_name), timing,
                            on_end = std::move(on_end), ended = std::move(ended),
                            outcome, kind, this]() mutable {
      const unsigned result = procedure(front_end);
      // The run has closed its port: the window may start another one, and a stop it
      // asked for has been answered.
      g_bJobRunning.store(0);
      g_bAbortRequested.store(0);
      m_result.store(result);
      const std::string reason =
          JobEndLines(kind, result, port_name, timing, outcome ? *outcome : RunOutcome{});
      LogView* view = front_end ? static_cast<FrontEnd*>(front_end)->GetLogView() : nullptr;
      if (view && !reason.empty()) view->Append(reason);
      ended.set_value();
      // After the end is set, so that whoever on_end wakes finds the run ended.
      if (on_end) on_end();
    });
  } catch (const std::system_error&) {
    return false;
  }
  m_ended = std::move(ended_future);
  return true;
}

bool JobWorker::WaitEnded(std::chrono::milliseconds bound) const {
  if (!m_ended.valid()) return true;
  return m_ended.wait_for(bound) == std::future_status::ready;
}

void JobWorker::Join() {
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace tovrak::dialog
