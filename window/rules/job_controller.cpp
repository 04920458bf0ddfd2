#include "window/rules/job_controller.h"

#include <algorithm>
#include <optional>

#include "engine/constants.h"
#include "engine/doctor.h"
#include "engine/flash_job.h"
#include "engine/image_scan.h"
#include "engine/platform/process.h"
#include "settings/tovraktoolSettings.h"
#include "window/rules/window_state.h"

namespace tovrak::dialog {

namespace {
// How long the end of the job waits at a time before it serves the window's job calls.
constexpr std::chrono::milliseconds JOB_END_STEP{5};
}  // namespace

JobController::JobController(JobWindow& window, FrontEnd& front_end)
    : m_window(window),
      m_frontEnd(front_end),
      m_procedure(&FlashThreadProc),
      m_checkProcedure(&DoctorProc),
      m_strictTiming(ReadStrictTimingSetting()) {}

void JobController::ToggleStrictTiming() {
  m_strictTiming = !m_strictTiming;
  WriteStrictTimingSetting(m_strictTiming, g_strPortName.Get());
}

bool JobController::ConfirmImage() {
  m_frontEnd.request.any_image = false;
  const std::optional<std::string> path = g_strImagePath.GetIfSet();
  if (!path) return true;
  // Only as much of the file as its look needs: a large file costs the window nothing.
  const std::optional<ImageLook> look = LookOfImageFile(*path);
  if (!look || IsRecognised(*look)) return true;
  m_window.ShowLog(ImageNotRecognisedText(*look, *path));
  if (m_window.AskWriteAnyway(ImageQuestion(*path))) {
    m_frontEnd.request.any_image = true;
    return true;
  }
  m_window.ShowLog(ImageNotRecognisedText(*look, *path) + TXT_HELP_IMAGE);
  m_window.SetFocus(Control::ImageBox);
  return false;
}

void JobController::OnBegin(const std::string& image_box_text, bool verify) {
  const std::string image_path = ImagePathFromBox(image_box_text);
  if (!image_path.empty()) g_strImagePath.Set(image_path);
  if (!ConfirmImage()) return;
  m_window.ShowLog(TXT_BEGIN);
  m_frontEnd.request.verify = verify;
  StartJob(m_procedure, RunKind::Flash);
}

bool JobController::CanStartJob() const {
  return !m_jobStarted && !m_eraseFrameSent && g_bJobRunning.load() == 0;
}

void JobController::OnCheckConnection(bool read_page) {
  if (!CanStartJob()) return;
  m_window.ShowLog("");
  m_frontEnd.request.read_page = read_page;
  StartJob(m_checkProcedure, RunKind::Doctor);
}

void JobController::StartJob(JobProcedure procedure, RunKind kind) {
  // A control that is disabled while it has the focus hands it on to the next one, the
  // port box, where a typed key would replace the port name.
  m_window.SetFocus(FocusAfterBegin());
  m_window.Disable(Control::Browse);
  m_window.Disable(Control::Begin);
  m_window.Disable(Control::Verify);
  // A job before this one ended before its erase frame; its thread is done.
  m_worker.Join();
  m_frontEnd.request.kind = kind;
  m_kind = kind;
  m_window.ShowJobStart(kind);
  m_jobStarted = true;
  g_bJobRunning.store(1);
  // The job is handed the image and the port as they stand now (the window may show
  // another port while it runs) and the window's abort flag as its stop; the reason line
  // speaks of that port. The clock stays the one the front end gave. No worker leaves
  // the job counted as running, so that closing still asks.
  m_frontEnd.request.timing = m_strictTiming ? LinkTiming::Strict : LinkTiming::Responsive;
  m_frontEnd.context.image_path = g_strImagePath.GetIfSet();
  m_frontEnd.context.port_name = g_strPortName.Get();
  m_frontEnd.context.stop = StopToken(g_bAbortRequested);
  g_pLogView.store(m_frontEnd.GetLogView());
  (void)m_worker.Start(procedure, &m_frontEnd, m_frontEnd.context.port_name,
                       m_frontEnd.request.timing,
                       [this] { m_window.PostJobEnded(); }, &m_frontEnd.outcome, kind);
}

void JobController::OnJobEnded() {
  if (!m_worker.Ended()) return;
  m_worker.Join();
  m_jobStarted = false;
  m_window.ShowJobEnd(m_kind, m_worker.Result());
  // The outcome was written by the job before it ended; the end is seen above.
  if (m_frontEnd.outcome.erase_frame_sent) {
    m_eraseFrameSent = true;
    return;
  }
  m_window.Enable(Control::Browse);
  m_window.Enable(Control::Begin);
  m_window.Enable(Control::Verify);
}

bool JobController::AsksBeforeClosing(CloseRequest request) const {
  return dialog::OnCloseRequest(request, g_bJobRunning.load() != 0) ==
         CloseStep::AskAbortQuestion;
}

void JobController::OnCloseRequest(CloseRequest request) {
  // The question's own loop still delivers the window's events; a second question over
  // the first would leave the first one's answer to a window already gone.
  if (m_asking && request != CloseRequest::DesktopEnd) return;
  if (!AsksBeforeClosing(request)) {
    m_window.Close(request, CloseCause::Request);
    return;
  }
  m_asking = true;
  const AbortAnswer answer = m_window.AskAbortQuestion();
  m_asking = false;
  const AfterAbortAnswer after = OnAbortAnswer(answer);
  if (after.request_abort) g_bAbortRequested.store(1);
  // The job sees the flag during the grace period, while its log calls wait.
  if (after.grace_ms > 0) m_window.StandStill(std::chrono::milliseconds(after.grace_ms));
  if (after.close) m_window.Close(request, CloseCause::AbortYes);
}

bool JobController::EndJob(std::chrono::milliseconds bound) {
  if (!m_worker.Ended() && g_bJobRunning.load() != 0) g_bAbortRequested.store(1);
  // The job's closing sequence may log; where those calls wait for the window's
  // thread, this thread serves them, or the job could not end within the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (m_worker.WaitEnded(std::clamp(left, std::chrono::milliseconds(0), JOB_END_STEP))) break;
    if (left <= JOB_END_STEP) return false;
    m_window.ServeJobCalls();
  }
  m_worker.Join();
  return true;
}

void JobController::EndJobOrEndProcess(std::chrono::milliseconds bound) {
  if (!EndJob(bound)) platform::EndProcessNow(0);
}

std::string TakePortAtStart(const std::vector<SerialDeviceInfo>& adapters) {
  const std::string shown = PortTextAtStart(ReadPortSetting(), adapters);
  g_strPortName.Set(shown);
  return shown;
}

}  // namespace tovrak::dialog
