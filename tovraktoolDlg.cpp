#include "tovraktoolDlg.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/platform/devices.h"
#include "tovraktoolSettings.h"

using namespace tovrak;

// ---- The log view --------------------------------------------------------------------

// Carries the job's log calls from the worker thread to the window's thread and waits
// there until the text stands in the view. The window declares it closed when it
// closes: from then on the calls do nothing, and a call that is waiting is released.
// Queued calls hold it by shared_ptr, so it outlives the last of them even when the
// window itself is gone; the text edit is touched only on the window's thread and only
// while the view is open.
class CRichLogView final : public LogView, public std::enable_shared_from_this<CRichLogView> {
 public:
  explicit CRichLogView(QPlainTextEdit* edit) : m_edit(edit), m_owner(edit->thread()) {}

  void Append(std::string_view text) override {
    Run([text = QString::fromUtf8(text.data(), qsizetype(text.size()))](QPlainTextEdit& edit) {
      QTextCursor cursor = edit.textCursor();
      cursor.movePosition(QTextCursor::End);
      cursor.insertText(text);
      edit.setTextCursor(cursor);
    });
  }

  void Replace(std::string_view text) override {
    Run([text = QString::fromUtf8(text.data(), qsizetype(text.size()))](QPlainTextEdit& edit) {
      edit.setPlainText(text);
    });
  }

  // On the window's thread, as the window closes.
  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
  }

 private:
  using Operation = std::function<void(QPlainTextEdit&)>;

  void Run(Operation operation) {
    if (QThread::currentThread() == m_owner) {
      // Already on the window's thread (a caller other than the worker): no hand-over.
      if (!IsClosed()) operation(*m_edit);
      return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closed) return;
    const std::uint64_t ticket = ++m_posted;
    lock.unlock();
    // The context object is the edit: Qt drops the call if it has been destroyed, and
    // the window closes the view before that, which releases the wait below.
    //
    // Qt's event queue orders the posting before the call, but inside Qt, where a
    // race detector cannot follow it; the hand-over lock states that order in this
    // code: the call is built under it, and the window's thread takes it before it
    // reads what the worker built.
    {
      std::lock_guard<std::mutex> posting(HandOverLock());
      QMetaObject::invokeMethod(
          m_edit,
          [self = shared_from_this(), operation = std::move(operation), ticket] {
            { std::lock_guard<std::mutex> built(HandOverLock()); }
            if (!self->IsClosed()) operation(*self->m_edit);
            std::lock_guard<std::mutex> done(self->m_mutex);
            self->m_done = ticket;
            self->m_changed.notify_all();
          },
          Qt::QueuedConnection);
    }
    lock.lock();
    m_changed.wait(lock, [&] { return m_closed || m_done >= ticket; });
  }

  static std::mutex& HandOverLock() {
    static std::mutex hand_over;
    return hand_over;
  }

  bool IsClosed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
  }

  QPlainTextEdit* const m_edit;
  QThread* const m_owner;  // the window's thread, the only one that touches m_edit
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_closed = false;
  std::uint64_t m_posted = 0;
  std::uint64_t m_done = 0;
};

// ---- Replaceable desktop services ---------------------------------------------------

namespace {

FileDialogRunner& CurrentFileDialogRunner() {
  static FileDialogRunner runner;
  return runner;
}

UrlOpener& CurrentUrlOpener() {
  static UrlOpener opener;
  return opener;
}

std::string ToLocalPath(const QString& text) { return QFile::encodeName(text).toStdString(); }

// The label boxes of the template were measured for a narrower face than the usual
// Linux sans at the same size: a label whose text does not fit its box keeps the box's
// right edge, next to the control it names, and grows to the left instead of clipping.
void PlaceLabel(QLabel& label, const QRect& box) {
  const int needed = label.fontMetrics().horizontalAdvance(label.text());
  QRect placed = box;
  if (needed > box.width()) placed.setLeft(std::max(0, box.right() + 1 - needed));
  label.setGeometry(placed);
}

}  // namespace

void SetFileDialogRunner(FileDialogRunner runner) { CurrentFileDialogRunner() = std::move(runner); }

void SetUrlOpener(UrlOpener opener) { CurrentUrlOpener() = std::move(opener); }

QString ProgramFolder() { return QCoreApplication::applicationDirPath() + QDir::separator(); }

QString ChooseImageFile(const QString& initial_folder) {
  QFileDialog dialog(nullptr, QString::fromLatin1(TXT_CHOOSER_TITLE), initial_folder);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Any name may be given, an existing file or not: the job reports what it cannot open.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(
      {QString::fromLatin1(TXT_CHOOSER_FILTER), QString::fromLatin1(TXT_CHOOSER_FILTER_ALL)});
  dialog.selectFile(QString::fromLatin1(TXT_CHOOSER_NAME));
  const FileDialogRunner& runner = CurrentFileDialogRunner();
  const int result = runner ? runner(dialog) : dialog.exec();
  const QStringList chosen = dialog.selectedFiles();
  if (result != QDialog::Accepted || chosen.isEmpty() || chosen.front().isEmpty())
    return QString::fromLatin1(TXT_FILE_ERROR);
  return chosen.front();
}

void WritePortSetting(QComboBox& port_box) {
  WritePortSettingText([&port_box] { return ToLocalPath(port_box.currentText()); });
}

// ---- The window ----------------------------------------------------------------------

CTovraktoolDlg::CTovraktoolDlg(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_hIcon(QStringLiteral(":/res/tovraktool.png")),
      m_jobProcedure(&FlashThreadProc) {
  setWindowTitle(QString::fromLatin1(DLG_CAPTION));
  QFont dialog_font = QApplication::font();
  dialog_font.setPointSize(DLG_FONT_POINTS);
  setFont(dialog_font);

  // Created in template order, which Qt takes as the tab order.
  m_lblImage = new QLabel(QString::fromLatin1(TXT_LABEL_IMAGE), this);
  PlaceLabel(*m_lblImage, DialogUnitsToPixels(7, 22, 44, 8));

  m_editImage = new QLineEdit(this);
  m_editImage->setGeometry(DialogUnitsToPixels(53, 22, 284, 14));

  m_btnBrowse = new QPushButton(QString::fromLatin1(TXT_BROWSE), this);
  m_btnBrowse->setGeometry(DialogUnitsToPixels(338, 22, 50, 14));

  m_richLog = new QPlainTextEdit(this);
  m_richLog->setGeometry(DialogUnitsToPixels(7, 40, 324, 149));
  m_richLog->setReadOnly(true);
  m_richLog->setUndoRedoEnabled(false);
  m_richLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  m_richLog->setFocusPolicy(Qt::StrongFocus);
  m_richLog->setTabChangesFocus(true);
  m_richLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  m_richLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

  m_btnBegin = new QPushButton(QString::fromLatin1(TXT_BEGIN_BUTTON), this);
  m_btnBegin->setGeometry(DialogUnitsToPixels(338, 44, 50, 14));

  m_lblPort = new QLabel(QString::fromLatin1(TXT_LABEL_PORT), this);
  PlaceLabel(*m_lblPort, DialogUnitsToPixels(28, 7, 22, 11));

  m_cboPort = new QComboBox(this);
  m_cboPort->setEditable(true);
  m_cboPort->setInsertPolicy(QComboBox::NoInsert);
  m_cboPort->setDuplicatesEnabled(true);
  const QRect port_box = DialogUnitsToPixels(53, 7, 48, 14);
  m_cboPort->setGeometry(port_box.x(), port_box.y(), port_box.width(),
                         m_cboPort->sizeHint().height());
  // The dropped list shows device paths in full, wider than the box itself.
  m_cboPort->view()->setMinimumWidth(DialogUnitsToPixels(0, 0, 284, 0).width());
  m_cboPort->installEventFilter(this);

  m_btnExit = new QPushButton(QString::fromLatin1(TXT_EXIT), this);
  m_btnExit->setGeometry(DialogUnitsToPixels(338, 175, 50, 14));

  // No button is a default button: Enter goes to keyPressEvent.
  for (QPushButton* button : {m_btnBrowse, m_btnBegin, m_btnExit}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  setTabOrder(m_editImage, m_btnBrowse);
  setTabOrder(m_btnBrowse, m_richLog);
  setTabOrder(m_richLog, m_btnBegin);
  setTabOrder(m_btnBegin, m_cboPort);
  setTabOrder(m_cboPort, m_btnExit);

  const QRect client = DialogUnitsToPixels(0, 0, DLG_WIDTH_DU, DLG_HEIGHT_DU);
  setFixedSize(client.size());
  setSizeGripEnabled(false);

  m_logView = std::make_shared<CRichLogView>(m_richLog);

  connect(m_btnBrowse, &QPushButton::clicked, this, &CTovraktoolDlg::OnBrowse);
  connect(m_btnBegin, &QPushButton::clicked, this, &CTovraktoolDlg::OnBegin);
  connect(m_btnExit, &QPushButton::clicked, this, &CTovraktoolDlg::OnExit);

  OnInitDialog();
}

CTovraktoolDlg::~CTovraktoolDlg() {
  m_logView->Close();
  if (!EndJob()) {
    // The job is still inside a serial exchange after the bound. It would go on to
    // reach this window and the job state, both about to be destroyed: end the process
    // here, without running any destructor.
    std::fflush(nullptr);
    std::quick_exit(0);
  }
}

LogView* CTovraktoolDlg::GetLogView() { return m_logView.get(); }

QRect CTovraktoolDlg::DialogUnitsToPixels(int x, int y, int width, int height) const {
  const QFontMetrics metrics(font());
  const int unit_x4 = metrics.averageCharWidth();  // pixels per 4 horizontal units
  const int unit_y8 = metrics.height();            // pixels per 8 vertical units
  auto horizontal = [unit_x4](int du) { return (du * unit_x4 + 2) / 4; };
  auto vertical = [unit_y8](int du) { return (du * unit_y8 + 4) / 8; };
  return QRect(horizontal(x), vertical(y), horizontal(width), vertical(height));
}

void CTovraktoolDlg::OnInitDialog() {
  setWindowIcon(m_hIcon);
  m_cboPort->clear();
  for (int n = PORT_ENTRY_FIRST; n < PORT_ENTRY_END; ++n)
    m_cboPort->addItem(QString::asprintf(FMT_PORT_ENTRY, n));
  for (const std::string& device : platform::UsbBridgePortNames())
    m_cboPort->addItem(QFile::decodeName(QByteArray::fromStdString(device)));
  ReadPortSetting();
  m_cboPort->setCurrentIndex(-1);
  m_cboPort->setEditText(QFile::decodeName(QByteArray::fromStdString(g_strPortName.Get())));
}

void CTovraktoolDlg::OnBrowse() { m_editImage->setText(ChooseImageFile(ProgramFolder())); }

void CTovraktoolDlg::OnBegin() {
  const QString image = m_editImage->text();
  if (!image.isEmpty()) g_strImagePath.Set(ToLocalPath(image));
  m_richLog->setPlainText(QString::fromLatin1(TXT_BEGIN));
  m_btnBrowse->setEnabled(false);
  m_btnBegin->setEnabled(false);
  g_bJobRunning.store(1);

  void* front_end = static_cast<FrontEnd*>(this);
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  try {
    m_worker = std::thread([procedure = m_jobProcedure, front_end, ended = std::move(ended)]() mutable {
      (void)procedure(front_end);
      ended.set_value();
    });
    m_workerEnded = std::move(ended_future);
  } catch (const std::system_error&) {
    // No worker: the buttons stay disabled and the job counts as running, so EXIT
    // still asks before it closes; there is nothing to wait for at the end.
  }
}

void CTovraktoolDlg::OnKillfocusPort() { WritePortSetting(*m_cboPort); }

void CTovraktoolDlg::OnExit() {
  if (g_bJobRunning.load() == 0) {
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    return;
  }
  QMessageBox question(QMessageBox::NoIcon, QString::fromLatin1(TXT_ABORT_CAPTION),
                       QString::fromLatin1(TXT_ABORT_QUESTION),
                       QMessageBox::Yes | QMessageBox::No, this);
  question.setTextFormat(Qt::PlainText);
  if (question.exec() != QMessageBox::Yes) return;
  g_bAbortRequested.store(1);
  // The window's thread stands still for the grace period; the job's log calls wait.
  QThread::msleep(EXIT_GRACE_MS);
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void CTovraktoolDlg::OnOK() { accept(); }

void CTovraktoolDlg::OnHelp() {
  const QString guide = ProgramFolder() + QString::fromLatin1(HELP_DOCUMENT);
  if (!QFileInfo(guide).isFile()) return;
  const QUrl url = QUrl::fromLocalFile(guide);
  if (const UrlOpener& opener = CurrentUrlOpener())
    opener(url);
  else
    QDesktopServices::openUrl(url);
}

bool CTovraktoolDlg::EndJob(std::chrono::milliseconds bound) {
  if (!m_worker.joinable()) return true;
  if (m_workerEnded.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
      g_bJobRunning.load() != 0)
    g_bAbortRequested.store(1);
  if (m_workerEnded.wait_for(bound) != std::future_status::ready) return false;
  m_worker.join();
  return true;
}

void CTovraktoolDlg::done(int result) {
  // Every way of closing (OK, Cancel, Esc, close box, EXIT) ends here: from now on the
  // job's log output goes nowhere, and a log call now waiting returns.
  m_logView->Close();
  QDialog::done(result);
}

void CTovraktoolDlg::keyPressEvent(QKeyEvent* event) {
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!plain) break;
      if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
        if (button->isEnabled()) button->click();
      } else {
        OnOK();
      }
      return;
    case Qt::Key_F1:
      if (event->modifiers() != Qt::NoModifier) break;
      OnHelp();
      return;
    default:
      break;
  }
  QDialog::keyPressEvent(event);  // Esc: reject, which closes at once
}

bool CTovraktoolDlg::eventFilter(QObject* watched, QEvent* event) {
  // The list dropping down takes the focus only for a moment: that is no loss of focus
  // of the port box.
  if (watched == m_cboPort && event->type() == QEvent::FocusOut &&
      static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
    OnKillfocusPort();
  return QDialog::eventFilter(watched, event);
}
