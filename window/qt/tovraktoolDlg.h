// The operator window: port box, image box, BROWSE, BEGIN, EXIT and the log view the
// flashing job writes into.
//
// One window starts at most one job that reaches the kit's flash (BEGIN stays disabled
// after a job that sent its erase frame). What BEGIN, the end of a job and closing do
// is the JobController's to decide; the window draws what it asks for and
// is the job's FrontEnd.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "window/rules/dialog_rules.h"
#include "window/rules/job_controller.h"
#include "window/rules/progress_bar.h"
#include "engine/job_state.h"
#include "window/rules/window_state.h"
#include "engine/platform/devices.h"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QDragEnterEvent;
class QDropEvent;
class QMimeData;
class QFileDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QUrl;
class CRichLogView;
class QSocketNotifier;
namespace platform {
class SerialDeviceMonitor;
}

// ---- Texts and sizes of the Qt window only (the rest: window/rules/dialog_rules.h) --
namespace tovrak {
inline constexpr char TXT_CHOOSER_FILTER[] = "RawProgramData (*.rpd)";
inline constexpr char TXT_CHOOSER_FILTER_ALL[] = "All files (*)";
inline constexpr auto JOB_END_BOUND = dialog::JOB_END_BOUND;
// The smallest size a text is shrunk to so that it fits its control.
inline constexpr double FIT_MIN_POINTS = 5.0;
inline constexpr double FIT_STEP_POINTS = 0.25;
// The role of a port list entry that holds the text the list shows for it.
inline constexpr int PORT_LABEL_ROLE = Qt::UserRole + 1;
// The port box's object name, by which its accessible interface is found.
inline constexpr char PORT_BOX_OBJECT_NAME[] = "portBox";
}  // namespace tovrak

// Lists the USB serial adapters for the port list (the USB ones of
// platform::ListSerialDevices() by default); tests install their own.
using PortLister = std::function<std::vector<platform::SerialDeviceInfo>()>;
void SetPortLister(PortLister lister);  // empty: the default again

// Runs the open-file dialog set up by ChooseImageFile; returns QDialog::Accepted or
// QDialog::Rejected. The default runs it modally; tests install their own.
using FileDialogRunner = std::function<int(QFileDialog&)>;
void SetFileDialogRunner(FileDialogRunner runner);  // empty: the default again

// Opens a URL with the desktop's viewer (QDesktopServices by default).
using UrlOpener = std::function<void(const QUrl&)>;
void SetUrlOpener(UrlOpener opener);  // empty: the default again

// The open-file dialog for the image, starting in `initial_folder`: the chosen path,
// or "file error" when the operator cancels or the dialog fails.
QString ChooseImageFile(const QString& initial_folder);

// The folder of the running program (where ConstructionGuide.pdf is looked for).
QString ProgramFolder();

class CTovraktoolDlg : public QDialog, public FrontEnd, private tovrak::dialog::JobWindow {
  Q_OBJECT

 public:
  // The procedure BEGIN starts on the worker thread (FlashThreadProc unless changed).
  using JobProcedure = tovrak::dialog::JobController::JobProcedure;

  explicit CTovraktoolDlg(QWidget* parent = nullptr);
  // A job still running is asked to stop and given JOB_END_BOUND to end; after that the
  // process ends at once, since the job would reach a destroyed window
  // (JobController::EndJobOrEndProcess).
  ~CTovraktoolDlg() override;
  CTovraktoolDlg(const CTovraktoolDlg&) = delete;
  CTovraktoolDlg& operator=(const CTovraktoolDlg&) = delete;

  // FrontEnd: the log view, valid for the life of this window.
  LogView* GetLogView() override;

  // Puts `name` into the port box, over the remembered port, as the port a job started
  // now uses (for a port named at the program's start). The settings file is written
  // only when the operator leaves the box, as for any text there.
  void ShowPortAtStart(const std::string& name);

  // Handlers.
  void OnInitDialog();
  void OnBrowse();
  void OnBegin();
  void OnKillfocusPort();
  void OnExit();
  void OnOK();
  void OnHelp();
  // A serial device came or went: the port list follows, the port box keeps its text.
  void OnPortsChanged();

  void SetJobProcedure(JobProcedure procedure) { m_controller.SetJobProcedure(procedure); }

  // "Check the connection" (and read a page): the doctor's checks on the port box's
  // port, as a job whose lines fill the log view (JobController::OnCheckConnection).
  void OnCheckConnection(bool read_page);

  // The log view's context menu: the text edit's own items, then the check item
  // TXT_STRICT_TIMING_ITEM, which toggles the pace of the next job, then
  // TXT_CHECK_CONNECTION_ITEM and TXT_CHECK_CONNECTION_PAGE_ITEM (OnCheckConnection),
  // enabled when a job may start. A child of the log view (for its look), to be
  // destroyed before the window.
  std::unique_ptr<QMenu> CreateLogMenu();

  // After the window has closed: JobController::EndJob.
  bool EndJob(std::chrono::milliseconds bound = tovrak::JOB_END_BOUND) {
    return m_controller.EndJob(bound);
  }
  // After the window has closed: JobController::EndJobOrEndProcess.
  void EndJobOrEndProcess() { m_controller.EndJobOrEndProcess(); }

  // A file dropped on the window (from a file manager) sets the image box.
  void OnDropFiles(const QMimeData& dropped);

  // The controls, in template (= tab) order of the window: image label, image box,
  // BROWSE, log view, BEGIN, VERIFY, port label, port box, EXIT; and the progress bar
  // under the log view, which takes no focus.
  QPushButton* m_btnBrowse = nullptr;
  QPushButton* m_btnBegin = nullptr;
  QCheckBox* m_chkVerify = nullptr;  // checked at every start
  QComboBox* m_cboPort = nullptr;
  QPlainTextEdit* m_richLog = nullptr;
  QLineEdit* m_editImage = nullptr;
  QPushButton* m_btnExit = nullptr;
  QProgressBar* m_barProgress = nullptr;  // what BarText and progress_bar.h's rules give
  QIcon m_hIcon;

  // Dialog units to pixels with this window's font (MFC's rules: a horizontal unit is a
  // quarter of the average character width, a vertical unit an eighth of its height).
  QRect DialogUnitsToPixels(int x, int y, int width, int height) const;

 protected:
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;
  // From the window system (spontaneous): the close box. Any other close event comes
  // from the program or from the desktop ending it, and closes at once.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // JobWindow: what the controller asks of the window.
  void ShowLog(std::string_view text) override;
  void SetFocus(tovrak::dialog::Control control) override;
  void Disable(tovrak::dialog::Control control) override;
  void Enable(tovrak::dialog::Control control) override;
  tovrak::dialog::AbortAnswer AskAbortQuestion() override;
  bool AskWriteAnyway(const std::string& question) override;
  void StandStill(std::chrono::milliseconds time) override;
  void ShowJobStart(RunKind kind) override;
  void ShowJobEnd(RunKind kind, unsigned job_result) override;
  // Enter with no job closes through OK, Esc with no job through Cancel at once; every
  // other close through Cancel once the current event is done.
  void Close(tovrak::dialog::CloseRequest request, tovrak::dialog::CloseCause cause) override;
  // Nothing: the log view lets no call wait.
  void ServeJobCalls() override {}
  // A queued call on the window's thread: the log view's pending texts, then
  // JobController::OnJobEnded.
  void PostJobEnded() override;

  void CloseDecided();  // closes through Cancel, past every question
  // A progress value of the job, on the window's thread.
  void ShowProgress(const RunProgress& progress);
  // Draws m_bar, paused while the abort question is open.
  void DrawBar();
  void FillPortList(const std::vector<platform::SerialDeviceInfo>& adapters);
  void FitTexts();
  QWidget* ControlWidget(tovrak::dialog::Control control) const;

  QLabel* m_lblImage = nullptr;
  QLabel* m_lblPort = nullptr;
  std::shared_ptr<CRichLogView> m_logView;
  tovrak::dialog::JobController m_controller;
  std::unique_ptr<platform::SerialDeviceMonitor> m_deviceMonitor;
  QSocketNotifier* m_deviceNotifier = nullptr;
  bool m_closeDecided = false;
  tovrak::dialog::BarView m_bar;  // what the bar shows, the question aside
  bool m_asking = false;          // the abort question is open
};

// Writes the port box's text to the settings file and g_strPortName (the box is read
// only when the file could be opened).
void WritePortSetting(QComboBox& port_box);
