#include "engine/job_state.h"

#include "engine/constants.h"

using namespace tovrak;

SharedText g_strPortName{EMPTY_TEXT};
SharedText g_strImagePath{EMPTY_TEXT};
std::atomic<LogView*> g_pLogView{nullptr};
std::atomic<void*> g_pMainDlg{nullptr};
std::atomic<std::uint8_t> g_bAbortRequested{0};
std::atomic<std::uint8_t> g_bJobRunning{0};

FrontEnd* BindFrontEnd(void* front_end) {
  g_pMainDlg.store(front_end);
  auto* bound = static_cast<FrontEnd*>(front_end);
  g_pLogView.store(bound ? bound->GetLogView() : nullptr);
  return bound;
}

BoundRun::BoundRun(void* front_end) : m_outcome(&m_unbound) {
  if (FrontEnd* bound = BindFrontEnd(front_end)) {
    m_request = bound->request;
    m_outcome = &bound->outcome;
  }
  *m_outcome = RunOutcome{};
}

void LogAppend(std::string_view text) {
  if (LogView* view = g_pLogView.load()) view->Append(text);
}

void LogReplace(std::string_view text) {
  if (LogView* view = g_pLogView.load()) view->Replace(text);
}

void LogProgress(const RunProgress& progress) {
  if (LogView* view = g_pLogView.load()) view->Progress(progress);
}

void LogNotice(std::string_view line) {
  if (LogView* view = g_pLogView.load()) view->Notice(line);
}

void ResetJobState() {
  g_strPortName.Unset();
  g_strImagePath.Unset();
  g_pLogView.store(nullptr);
  g_pMainDlg.store(nullptr);
  g_bAbortRequested.store(0);
  g_bJobRunning.store(0);
}
