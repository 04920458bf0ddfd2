// The operator window: port box, image box, BROWSE, BEGIN, EXIT and the log view the
// flashing job writes into.
//
// One window starts at most one job (BEGIN stays disabled afterwards). The job runs on
// a worker thread that the window owns; the window is the job's FrontEnd.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "engine/job_state.h"

class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QUrl;
class CRichLogView;

// ---- Texts and sizes of the window ---------------------------------------------------
namespace tovrak {
inline constexpr char DLG_CAPTION[] = "tovraktool";
inline constexpr char TXT_LABEL_IMAGE[] = "Firmware file :";
inline constexpr char TXT_LABEL_PORT[] = "PORT";
inline constexpr char TXT_BROWSE[] = "BROWSE";
inline constexpr char TXT_BEGIN_BUTTON[] = "BEGIN";
inline constexpr char TXT_EXIT[] = "EXIT";
inline constexpr char FMT_PORT_ENTRY[] = "COM%d";
inline constexpr int PORT_ENTRY_FIRST = 1;
inline constexpr int PORT_ENTRY_END = 20;  // COM1 .. COM19
inline constexpr char TXT_ABORT_QUESTION[] = "FLASH in progress\nAbort?";
inline constexpr char TXT_ABORT_CAPTION[] = "Alert";
inline constexpr int EXIT_GRACE_MS = 500;
inline constexpr char TXT_CHOOSER_TITLE[] = "Navigate to the desired folder then select a file";
inline constexpr char TXT_CHOOSER_FILTER[] = "RawProgramData (*.rpd)";
inline constexpr char TXT_CHOOSER_FILTER_ALL[] = "All files (*)";
inline constexpr char TXT_CHOOSER_NAME[] = "*.rpd";
inline constexpr char TXT_FILE_ERROR[] = "file error";
inline constexpr char HELP_DOCUMENT[] = "ConstructionGuide.pdf";
inline constexpr int DLG_FONT_POINTS = 8;
inline constexpr int DLG_WIDTH_DU = 394;
inline constexpr int DLG_HEIGHT_DU = 196;
// How long the end of the program waits for a running job's closing sequence.
inline constexpr std::chrono::milliseconds JOB_END_BOUND{3000};
}  // namespace tovrak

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

class CTovraktoolDlg : public QDialog, public FrontEnd {
  Q_OBJECT

 public:
  // The procedure BEGIN starts on the worker thread (FlashThreadProc unless changed).
  using JobProcedure = unsigned (*)(void*);

  explicit CTovraktoolDlg(QWidget* parent = nullptr);
  // A job still running is asked to stop and given JOB_END_BOUND to end; after that the
  // process ends at once, since the job would reach a destroyed window.
  ~CTovraktoolDlg() override;
  CTovraktoolDlg(const CTovraktoolDlg&) = delete;
  CTovraktoolDlg& operator=(const CTovraktoolDlg&) = delete;

  // FrontEnd: the log view, valid for the life of this window.
  LogView* GetLogView() override;

  // Handlers.
  void OnInitDialog();
  void OnBrowse();
  void OnBegin();
  void OnKillfocusPort();
  void OnExit();
  void OnOK();
  void OnHelp();

  void SetJobProcedure(JobProcedure procedure) { m_jobProcedure = procedure; }

  // After the window has closed: when a job runs, sets the abort flag and waits up to
  // `bound` for the worker to end. True when no worker is left.
  bool EndJob(std::chrono::milliseconds bound = tovrak::JOB_END_BOUND);

  // The controls, in template (= tab) order of the window: image label, image box,
  // BROWSE, log view, BEGIN, port label, port box, EXIT.
  QPushButton* m_btnBrowse = nullptr;
  QPushButton* m_btnBegin = nullptr;
  QComboBox* m_cboPort = nullptr;
  QPlainTextEdit* m_richLog = nullptr;
  QLineEdit* m_editImage = nullptr;
  QPushButton* m_btnExit = nullptr;
  QIcon m_hIcon;

  // Dialog units to pixels with this window's font (MFC's rules: a horizontal unit is a
  // quarter of the average character width, a vertical unit an eighth of its height).
  QRect DialogUnitsToPixels(int x, int y, int width, int height) const;

 protected:
  void done(int result) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLabel* m_lblImage = nullptr;
  QLabel* m_lblPort = nullptr;
  std::shared_ptr<CRichLogView> m_logView;
  JobProcedure m_jobProcedure;
  std::thread m_worker;
  std::future<void> m_workerEnded;
};

// Writes the port box's text to the settings file and g_strPortName (the box is read
// only when the file could be opened).
void WritePortSetting(QComboBox& port_box);
