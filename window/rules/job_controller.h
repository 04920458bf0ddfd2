// The window's one job, from BEGIN to the end of the program, for every window of the
// program (the Qt window and the native Windows dialog alike).
//
// The window draws its controls and passes BEGIN, each close request and its own end
// on to a JobController; the controller decides what follows (using the rules of
// dialog_rules.h) and calls back through JobWindow for what only the window's toolkit
// can do. Everything here runs on the window's thread, except the job itself, which
// runs on the controller's JobWorker.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/job_state.h"
#include "window/rules/window_state.h"
#include "window/rules/dialog_rules.h"
#include "window/rules/job_worker.h"

namespace tovrak::dialog {

// What closes the window: the operator's request itself, when no job stands in its
// way, or a Yes to the abort question the request led to.
enum class CloseCause { Request, AbortYes };

// What the controller asks of the window. Called on the window's thread only.
class JobWindow {
 public:
  // The log view holds exactly `text` (lines end with '\n').
  virtual void ShowLog(std::string_view text) = 0;
  virtual void SetFocus(Control control) = 0;
  virtual void Disable(Control control) = 0;
  virtual void Enable(Control control) = 0;
  // Asks TXT_ABORT_QUESTION under TXT_ABORT_CAPTION with Yes and No, modally, Enter
  // giving ABORT_DEFAULT_ANSWER; returns the operator's answer.
  virtual AbortAnswer AskAbortQuestion() = 0;
  // Asks `question` (ImageQuestion) under DLG_CAPTION with Yes and No, modally, Enter
  // giving WRITE_ANYWAY_DEFAULT; true for Yes.
  virtual bool AskWriteAnyway(const std::string& question) = 0;
  // The window's thread stands still for `time`, serving nothing: a log view that makes
  // the job's calls wait (the Win32 one) holds the job meanwhile; the Qt one draws later.
  virtual void StandStill(std::chrono::milliseconds time) = 0;
  // The progress bar: emptied as a job of `kind` starts, and its end state once the job
  // has ended with `job_result` (engine/result.h), before the controls are enabled again
  // (progress_bar.h decides what it shows). Nothing by default.
  virtual void ShowJobStart(RunKind kind) { (void)kind; }
  virtual void ShowJobEnd(RunKind kind, unsigned job_result) {
    (void)kind;
    (void)job_result;
  }
  // Closes the window past every question; `request` is what asked for it.
  virtual void Close(CloseRequest request, CloseCause cause) = 0;
  // Carries out, without waiting, the job's log calls pending on the window's thread
  // (nothing for a window whose log view never lets them wait once it is closed).
  virtual void ServeJobCalls() = 0;
  // Called last on the job's worker thread, once the job has ended and made its last log
  // call: the window draws what of them is pending, then calls JobController::OnJobEnded
  // on its own thread, without making the worker wait (a queued call, a posted message).
  // A window already closed drops it.
  virtual void PostJobEnded() = 0;

 protected:
  ~JobWindow() = default;
};

class JobController {
 public:
  // The procedure BEGIN starts on the worker thread.
  using JobProcedure = JobWorker::Procedure;

  // `window` and `front_end` (the job's argument) must outlive the controller; the
  // procedure is FlashThreadProc until SetJobProcedure changes it.
  JobController(JobWindow& window, FrontEnd& front_end);
  // Whether the image g_strImagePath names may be written: true when it is recognised,
  // when the operator answered Yes, and when the job is to report it (none chosen, or it
  // does not open).
  bool ConfirmImage();

  void SetJobProcedure(JobProcedure procedure) { m_procedure = procedure; }
  // The procedure the connection check starts (DoctorProc until changed).
  void SetCheckProcedure(JobProcedure procedure) { m_checkProcedure = procedure; }

  // The pace of the next job: strict timing when the settings file says so at the
  // controller's start, until the operator toggles it (TXT_STRICT_TIMING_ITEM), which
  // the settings file then remembers.
  bool StrictTiming() const { return m_strictTiming; }
  void ToggleStrictTiming();

  // BEGIN: the image box's text, as ImagePathFromBox() reads it, becomes g_strImagePath
  // when it is not empty. An image that opens and whose look is not recognised
  // (image_scan.h) is shown in the log view as not recognised and asked about
  // (ImageQuestion), before any port is opened: No leaves the window as it was, with
  // the focus in the image box and the help line below; Yes lets the job write it
  // (RunRequest::any_image). Then the log view shows TXT_BEGIN, the job's pace is
  // StrictTiming(), the focus moves to FocusAfterBegin() before BROWSE, BEGIN and
  // VERIFY are disabled, and the job starts on the port g_strPortName names, reading
  // back what it wrote when `verify` (the VERIFY box) is set. When no thread can be
  // made the job still counts as running (the controls stay disabled and closing
  // still asks); there is then nothing to wait for at the end.
  void OnBegin(const std::string& image_box_text, bool verify);

  // Whether a job may start now, by BEGIN or by the connection check: no job runs (one
  // started counts until OnJobEnded has seen its end), and no job before sent its erase
  // frame. The window's items TXT_CHECK_CONNECTION_ITEM and
  // TXT_CHECK_CONNECTION_PAGE_ITEM are enabled exactly then.
  bool CanStartJob() const;

  // "Check the connection": when CanStartJob(), the log view is emptied, the focus and
  // the controls go as for BEGIN, and the doctor's checks run as a job (RunKind::Doctor,
  // at StrictTiming()'s pace) on the port g_strPortName names, writing their lines and
  // the verdict into the log view; flash mode is entered only when `read_page`. Closing
  // asks and stops it as it does a job; its end enables the controls again.
  void OnCheckConnection(bool read_page);

  // On the window's thread, after PostJobEnded: the window shows the job's end
  // (ShowJobEnd) first. A job that ended before its erase frame
  // was sent (RunOutcome::erase_frame_sent) left the kit as it was: BROWSE, BEGIN and
  // VERIFY are enabled again and the log keeps the job's texts, so that the operator
  // can mend the image or the port and press BEGIN again. After the erase frame they
  // stay disabled: the kit must be powered down before anything else.
  void OnJobEnded();

  // True when `request` would ask the abort question now rather than close.
  bool AsksBeforeClosing(CloseRequest request) const;

  // Any request to close: closes at once, or asks the abort question; a Yes sets
  // g_bAbortRequested, stands still EXIT_GRACE_MS and then closes, a No leaves
  // everything as it was. A request while the question is open asks nothing again
  // (the desktop ending the program still closes).
  void OnCloseRequest(CloseRequest request);

  // After the window has closed: when a job runs, sets the abort flag and waits up to
  // `bound` for the worker to end, serving the window's job calls meanwhile. True when
  // no worker is left.
  bool EndJob(std::chrono::milliseconds bound = JOB_END_BOUND);

  // EndJob(bound); when the job is still running after it, ends the process at once
  // without running a destructor: the job would go on to reach the window and the job
  // state, both about to be destroyed. For the end of the window and of the program.
  void EndJobOrEndProcess(std::chrono::milliseconds bound = JOB_END_BOUND);

 private:
  JobWindow& m_window;
  FrontEnd& m_frontEnd;
  JobProcedure m_procedure;
  JobProcedure m_checkProcedure;
  JobWorker m_worker;
  bool m_asking = false;
  bool m_strictTiming = false;
  bool m_jobStarted = false;      // until OnJobEnded has seen the job's end
  bool m_eraseFrameSent = false;  // by a job before: the kit must be powered down
  RunKind m_kind = RunKind::Flash;  // of the job started last
  // Disables the controls as BEGIN does and starts `procedure` as a job of `kind`.
  void StartJob(JobProcedure procedure, RunKind kind);
};

// The port box's text when a window opens, which is also the port the next run opens:
// the settings file is read (ReadPortSetting), PortTextAtStart decides with `adapters`
// (the USB adapters present), and g_strPortName takes that text, so that BEGIN before
// the operator ever left the port box opens the port the box shows, not the text the
// file gave. The file is written only when the operator leaves the box.
std::string TakePortAtStart(const std::vector<SerialDeviceInfo>& adapters);

}  // namespace tovrak::dialog
