#include "window/qt/tovraktoolDlg.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QMimeData>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/constants.h"
#include "engine/platform/device_monitor.h"
#include "engine/platform/devices.h"
#include "settings/tovraktoolSettings.h"

using namespace tovrak;
using platform::SerialDeviceInfo;
namespace dlg = tovrak::dialog;

// ---- The log view --------------------------------------------------------------------

// Hands the job's log calls from the worker thread to the window's thread without
// waiting for it. The calls are kept in order under a lock until the window's thread
// applies them; a Replace makes everything before it pointless, so what is pending is
// at most one Replace followed by the texts appended after it. At most one drain is
// queued on the window's thread at a time and applies whatever is pending when it runs:
// however fast the job goes, the view draws only as often as the window's event loop
// comes round, and the last text always stands in it in the end.
//
// A progress value is handed over the same way: only the latest one pending counts, and
// it is drawn (through the window's callback) before the texts handed after it.
//
// The window declares the view closed when it closes: from then on the calls do
// nothing, and what is pending is dropped. Queued drains hold the view by shared_ptr,
// so it outlives the last of them even when the window itself is gone; the text edit
// is touched only on the window's thread and only while the view is open.
class CRichLogView final : public LogView, public std::enable_shared_from_this<CRichLogView> {
 public:
  using ProgressShower = std::function<void(const RunProgress&)>;
  // `show_progress` is called on the window's thread only, while the view is open.
  CRichLogView(QPlainTextEdit* edit, ProgressShower show_progress)
      : m_edit(edit), m_owner(edit->thread()), m_showProgress(std::move(show_progress)) {}

  void Append(std::string_view text) override { Hand(Call::Append, text); }
  void Replace(std::string_view text) override { Hand(Call::Replace, text); }
  void Progress(const RunProgress& progress) override { Hand(Call::Progress, {}, progress); }

  // On the window's thread: applies what is pending now, before anything that must
  // find the job's texts standing (the end of the job). A call made while the edit
  // takes a text (from a slot of its own) is applied after that text.
  void ApplyPending() {
    if (m_applying) return;
    m_applying = true;
    for (;;) {
      Pending pending;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed || (!m_pending.replace && m_pending.appends.empty() && !m_pending.progress))
          break;
        pending = std::exchange(m_pending, Pending{});
      }
      if (pending.progress) m_showProgress(*pending.progress);
      if (pending.replace)
        m_edit->setPlainText(
            QString::fromUtf8(pending.replace->data(), qsizetype(pending.replace->size())));
      if (!pending.appends.empty()) {
        // Each text read on its own, as a view that takes one call at a time reads it.
        QString appended;
        for (const std::string& text : pending.appends)
          appended += QString::fromUtf8(text.data(), qsizetype(text.size()));
        QTextCursor cursor = m_edit->textCursor();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(appended);
        m_edit->setTextCursor(cursor);
      }
    }
    m_applying = false;
  }

  // On the window's thread, as the window closes.
  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_pending = Pending{};
  }

 private:
  // What the calls not yet applied leave to do: the view's whole text replaced (when a
  // Replace is among them), then the texts appended after it, the caret after them.
  // The latest progress value comes before both.
  struct Pending {
    std::optional<RunProgress> progress;
    std::optional<std::string> replace;
    std::vector<std::string> appends;
  };

  enum class Call { Append, Replace, Progress };

  void Hand(Call call, std::string_view text, const RunProgress& progress = {}) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closed) return;
    if (call == Call::Progress) {
      m_pending.progress = progress;
    } else if (call == Call::Replace) {
      m_pending.replace.emplace(text);
      m_pending.appends.clear();
    } else {
      m_pending.appends.emplace_back(text);
    }
    if (QThread::currentThread() == m_owner) {
      // Already on the window's thread (a caller other than the worker): applied at
      // once, after what the worker left pending.
      lock.unlock();
      ApplyPending();
      return;
    }
    if (m_drainQueued) return;
    m_drainQueued = true;
    // The context object is the edit: Qt drops the drain if it has been destroyed (the
    // view is closed before that).
    //
    // Qt's event queue orders the posting before the drain, but inside Qt, where a race
    // detector cannot follow it; the hand-over lock states that order in this code: the
    // drain is built under it, and the window's thread takes it before it reads what
    // the worker built. A drain Qt drops unrun is dropped after Close(), which takes
    // m_mutex, held here while the drain is built.
    std::lock_guard<std::mutex> posting(HandOverLock());
    QMetaObject::invokeMethod(
        m_edit,
        [self = shared_from_this()] {
          { std::lock_guard<std::mutex> built(HandOverLock()); }
          self->Drain();
        },
        Qt::QueuedConnection);
  }

  // The queued drain: from now on a call queues the next one.
  void Drain() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_drainQueued = false;
    }
    ApplyPending();
  }

  static std::mutex& HandOverLock() {
    static std::mutex hand_over;
    return hand_over;
  }

  QPlainTextEdit* const m_edit;
  QThread* const m_owner;  // the window's thread, the only one that touches m_edit
  const ProgressShower m_showProgress;
  std::mutex m_mutex;      // guards the three members that follow it
  bool m_closed = false;
  bool m_drainQueued = false;
  Pending m_pending;
  bool m_applying = false;  // the window's thread only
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

PortLister& CurrentPortLister() {
  static PortLister lister;
  return lister;
}

std::vector<SerialDeviceInfo> ListAdapters() {
  const PortLister& lister = CurrentPortLister();
  return lister ? lister() : platform::UsbSerialAdapters(platform::ListSerialDevices());
}

QString FromLocal(const std::string& text) {
  return QFile::decodeName(QByteArray::fromStdString(text));
}

std::string ToLocalPath(const QString& text) { return QFile::encodeName(text).toStdString(); }

// The template was measured for a narrower face than the sans faces of a Linux desktop
// at the same size. A text that does not fit its control is set a little smaller
// instead, so that every control keeps the place and size the template gives it.
void FitFont(QWidget& widget, const QString& text, int room) {
  QFont font = widget.font();
  while (QFontMetricsF(font).horizontalAdvance(text) > room &&
         font.pointSizeF() - FIT_STEP_POINTS >= FIT_MIN_POINTS)
    font.setPointSizeF(font.pointSizeF() - FIT_STEP_POINTS);
  widget.setFont(font);
}

// A control's text as it shows: without its mnemonic marker.
QString Shown(const QString& keyed) {
  return QString::fromStdString(dlg::WithoutMnemonic(keyed.toStdString()));
}

QRect Place(const CTovraktoolDlg& window, const dlg::DialogBox& box) {
  return window.DialogUnitsToPixels(box.x, box.y, box.width, box.height);
}

// Draws each entry of the port list with its label (device path and description),
// while the entry's own text, which the box takes when the entry is picked, stays the
// device path.
class CPortEntryDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    const QVariant label = index.data(PORT_LABEL_ROLE);
    if (label.isValid()) option->text = label.toString();
  }
};

// The port box for screen readers: named by its label, its text the value. Qt's own
// interface of an editable combo box gives its text as its name on X11, which says
// "COM3" rather than what the box is for.
class CPortBoxAccessible final : public QAccessibleWidget {
 public:
  explicit CPortBoxAccessible(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}
  QString text(QAccessible::Text t) const override {
    const auto* box = static_cast<const QComboBox*>(widget());
    if (t == QAccessible::Name) return box->accessibleName();
    if (t == QAccessible::Value) return box->currentText();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* PortBoxAccessible(const QString&, QObject* object) {
  auto* box = qobject_cast<QComboBox*>(object);
  if (!box || box->objectName() != QLatin1String(PORT_BOX_OBJECT_NAME)) return nullptr;
  return new CPortBoxAccessible(box);
}

}  // namespace

void SetFileDialogRunner(FileDialogRunner runner) { CurrentFileDialogRunner() = std::move(runner); }

void SetUrlOpener(UrlOpener opener) { CurrentUrlOpener() = std::move(opener); }

void SetPortLister(PortLister lister) { CurrentPortLister() = std::move(lister); }

QString ProgramFolder() { return QCoreApplication::applicationDirPath() + QDir::separator(); }

QString ChooseImageFile(const QString& initial_folder) {
  QFileDialog dialog(nullptr, QString::fromLatin1(dlg::TXT_CHOOSER_TITLE), initial_folder);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Any name may be given, an existing file or not: the job reports what it cannot open.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(
      {QString::fromLatin1(TXT_CHOOSER_FILTER), QString::fromLatin1(TXT_CHOOSER_FILTER_ALL)});
  dialog.selectFile(QString::fromLatin1(dlg::TXT_CHOOSER_NAME));
  const FileDialogRunner& runner = CurrentFileDialogRunner();
  const int result = runner ? runner(dialog) : dialog.exec();
  const QStringList chosen = dialog.selectedFiles();
  if (result != QDialog::Accepted || chosen.isEmpty() || chosen.front().isEmpty())
    return QString::fromLatin1(dlg::TXT_FILE_ERROR);
  return chosen.front();
}

void WritePortSetting(QComboBox& port_box) {
  if (const std::optional<std::string> written =
          WritePortSettingText([&port_box] { return ToLocalPath(port_box.currentText()); }))
    g_strPortName.Set(*written);
}

// ---- The window ----------------------------------------------------------------------

CTovraktoolDlg::CTovraktoolDlg(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_hIcon(QStringLiteral(":/res/tovraktool.png")),
      m_controller(*this, *this) {
  setWindowTitle(QString::fromLatin1(dlg::DLG_CAPTION));
  QFont dialog_font = QApplication::font();
  dialog_font.setPointSize(dlg::DLG_FONT_POINTS);
  setFont(dialog_font);

  // Created in template order, which Qt takes as the tab order.
  m_lblImage = new QLabel(QString::fromLatin1(dlg::TXT_LABEL_IMAGE_KEYED), this);
  m_lblImage->setGeometry(Place(*this, dlg::BOX_LABEL_IMAGE));

  m_editImage = new QLineEdit(this);
  m_editImage->setGeometry(Place(*this, dlg::BOX_IMAGE));

  m_btnBrowse = new QPushButton(QString::fromLatin1(dlg::TXT_BROWSE_KEYED), this);
  m_btnBrowse->setGeometry(Place(*this, dlg::BOX_BROWSE));

  m_richLog = new QPlainTextEdit(this);
  m_richLog->setGeometry(Place(*this, dlg::BOX_LOG));
  m_richLog->setReadOnly(true);
  m_richLog->setUndoRedoEnabled(false);
  m_richLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  m_richLog->setFocusPolicy(Qt::StrongFocus);
  m_richLog->setTabChangesFocus(true);
  m_richLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont log_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  log_font.setPointSizeF(std::min(log_font.pointSizeF(), double(dlg::DLG_FONT_POINTS)));
  m_richLog->setFont(log_font);
  m_richLog->setContextMenuPolicy(Qt::CustomContextMenu);

  m_barProgress = new QProgressBar(this);
  m_barProgress->setGeometry(Place(*this, dlg::BOX_PROGRESS));
  m_barProgress->setFocusPolicy(Qt::NoFocus);
  m_barProgress->setAccessibleName(QString::fromLatin1(dlg::TXT_PROGRESS_NAME));
  m_barProgress->setAlignment(Qt::AlignCenter);

  m_btnBegin = new QPushButton(QString::fromLatin1(dlg::TXT_BEGIN_BUTTON_KEYED), this);
  m_btnBegin->setGeometry(Place(*this, dlg::BOX_BEGIN));

  m_chkVerify = new QCheckBox(QString::fromLatin1(dlg::TXT_VERIFY), this);
  m_chkVerify->setGeometry(Place(*this, dlg::BOX_VERIFY));
  m_chkVerify->setChecked(true);

  m_lblPort = new QLabel(QString::fromLatin1(dlg::TXT_LABEL_PORT_KEYED), this);
  m_lblPort->setGeometry(Place(*this, dlg::BOX_LABEL_PORT));

  // Its accessible interface is made once, when first asked for: the factory must be
  // there and the name set before anything asks.
  static const bool port_box_interface = [] {
    QAccessible::installFactory(&PortBoxAccessible);
    return true;
  }();
  (void)port_box_interface;
  m_cboPort = new QComboBox(this);
  m_cboPort->setObjectName(QLatin1String(PORT_BOX_OBJECT_NAME));
  m_cboPort->setEditable(true);
  m_cboPort->setInsertPolicy(QComboBox::NoInsert);
  m_cboPort->setDuplicatesEnabled(true);
  m_cboPort->setItemDelegate(new CPortEntryDelegate(m_cboPort));
  // No inline completion: "COM" and Tab must store "COM", not the first entry it begins.
  m_cboPort->setCompleter(nullptr);
  const QRect port_box = Place(*this, dlg::BOX_PORT);
  m_cboPort->setGeometry(port_box.x(), port_box.y(), port_box.width(),
                         m_cboPort->sizeHint().height());
  m_cboPort->installEventFilter(this);

  m_btnExit = new QPushButton(QString::fromLatin1(dlg::TXT_EXIT_KEYED), this);
  m_btnExit->setGeometry(Place(*this, dlg::BOX_EXIT));

  // No button is a default button: Enter goes to keyPressEvent.
  for (QPushButton* button : {m_btnBrowse, m_btnBegin, m_btnExit}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  // For screen readers and the keyboard: each label names its control and hands it its
  // mnemonic; the log view shows no label, so it gets a name of its own.
  m_lblImage->setBuddy(m_editImage);
  m_lblPort->setBuddy(m_cboPort);
  m_editImage->setAccessibleName(QString::fromLatin1(dlg::TXT_LABEL_IMAGE));
  m_cboPort->setAccessibleName(QString::fromLatin1(dlg::TXT_LABEL_PORT));
  m_cboPort->lineEdit()->setAccessibleName(QString::fromLatin1(dlg::TXT_LABEL_PORT));

  m_richLog->setAccessibleName(QString::fromLatin1(dlg::TXT_LOG_NAME));
  setTabOrder(m_editImage, m_btnBrowse);
  setTabOrder(m_btnBrowse, m_richLog);
  setTabOrder(m_richLog, m_btnBegin);
  setTabOrder(m_btnBegin, m_chkVerify);
  setTabOrder(m_chkVerify, m_cboPort);
  setTabOrder(m_cboPort, m_btnExit);

  // Files dropped anywhere on the window reach dropEvent; the text fields would
  // otherwise insert a dropped file's URI into what they hold.
  setAcceptDrops(true);
  m_editImage->setAcceptDrops(false);
  m_cboPort->lineEdit()->setAcceptDrops(false);

  setFixedSize(Place(*this, dlg::DLG_SIZE).size());
  setSizeGripEnabled(false);
  FitTexts();

  m_logView = std::make_shared<CRichLogView>(
      m_richLog, [this](const RunProgress& progress) { ShowProgress(progress); });
  DrawBar();

  connect(m_btnBrowse, &QPushButton::clicked, this, &CTovraktoolDlg::OnBrowse);
  connect(m_btnBegin, &QPushButton::clicked, this, &CTovraktoolDlg::OnBegin);
  connect(m_btnExit, &QPushButton::clicked, this, &CTovraktoolDlg::OnExit);
  // The mouse's right button and the keyboard's menu key alike.
  connect(m_richLog, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    CreateLogMenu()->exec(m_richLog->viewport()->mapToGlobal(at));
  });

  // Adapters plugged in or pulled out while the window is open, watched on its thread.
  m_deviceMonitor = std::make_unique<platform::SerialDeviceMonitor>();
  if (m_deviceMonitor->IsOpen()) {
    m_deviceNotifier =
        new QSocketNotifier(m_deviceMonitor->WaitHandle(), QSocketNotifier::Read, this);
    connect(m_deviceNotifier, &QSocketNotifier::activated, this, [this] {
      if (m_deviceMonitor->TakeChanges()) OnPortsChanged();
    });
  }

  OnInitDialog();
}

CTovraktoolDlg::~CTovraktoolDlg() {
  m_logView->Close();
  m_controller.EndJobOrEndProcess();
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

void CTovraktoolDlg::FitTexts() {
  // Controls of one kind keep one size between them: the smallest any of them needs.
  auto same_size = [](std::initializer_list<QWidget*> widgets) {
    double points = 0.0;
    for (QWidget* widget : widgets)
      points = points == 0.0 ? widget->font().pointSizeF()
                             : std::min(points, widget->font().pointSizeF());
    for (QWidget* widget : widgets) {
      QFont font = widget->font();
      font.setPointSizeF(points);
      widget->setFont(font);
    }
  };
  for (QLabel* label : {m_lblImage, m_lblPort})
    FitFont(*label, Shown(label->text()), label->contentsRect().width());
  same_size({m_lblImage, m_lblPort});
  for (QPushButton* button : {m_btnBrowse, m_btnBegin, m_btnExit}) {
    const int margins = 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
    FitFont(*button, Shown(button->text()), button->width() - margins);
  }
  same_size({m_btnBrowse, m_btnBegin, m_btnExit});
  // The log view holds the longest of the job's fixed lines on one line: the room is
  // the width its document lays text out in (no scroll bar is ever taken from it, as
  // the bar is always shown).
  const int room = m_richLog->width() - 2 * m_richLog->frameWidth() -
                   m_richLog->verticalScrollBar()->sizeHint().width() -
                   2 * int(std::ceil(m_richLog->document()->documentMargin())) -
                   m_richLog->cursorWidth();
  QString longest;
  double widest = -1.0;
  const QFontMetricsF metrics(m_richLog->font());
  for (const std::string& line : dlg::FixedLogLines()) {
    const QString text = QString::fromStdString(line);
    if (metrics.horizontalAdvance(text) > widest) {
      widest = metrics.horizontalAdvance(text);
      longest = text;
    }
  }
  FitFont(*m_richLog, longest, room);
}

void CTovraktoolDlg::FillPortList(const std::vector<SerialDeviceInfo>& adapters) {
  // Refilling the list must not change what the box holds, nor where its caret is.
  const QString text = m_cboPort->currentText();
  const int caret = m_cboPort->lineEdit()->cursorPosition();
  m_cboPort->clear();
  int widest = m_cboPort->width();
  const QFontMetrics metrics(m_cboPort->view()->font());
  for (const dlg::PortEntry& entry : dlg::PortEntries(adapters)) {
    const QString label = FromLocal(entry.label);
    m_cboPort->addItem(FromLocal(entry.name));
    m_cboPort->setItemData(m_cboPort->count() - 1, label, PORT_LABEL_ROLE);
    m_cboPort->setItemData(m_cboPort->count() - 1, label, Qt::ToolTipRole);
    widest = std::max(widest, metrics.horizontalAdvance(label) + 4 * metrics.averageCharWidth());
  }
  // The dropped list is as wide as its widest label needs.
  m_cboPort->view()->setMinimumWidth(widest);
  m_cboPort->setCurrentIndex(-1);
  m_cboPort->setEditText(text);
  m_cboPort->lineEdit()->setCursorPosition(caret);
}

QWidget* CTovraktoolDlg::ControlWidget(dlg::Control control) const {
  switch (control) {
    case dlg::Control::ImageBox:
      return m_editImage;
    case dlg::Control::Browse:
      return m_btnBrowse;
    case dlg::Control::LogView:
      return m_richLog;
    case dlg::Control::Begin:
      return m_btnBegin;
    case dlg::Control::PortBox:
      return m_cboPort;
    case dlg::Control::Verify:
      return m_chkVerify;
    case dlg::Control::Exit:
      break;
  }
  return m_btnExit;
}

std::unique_ptr<QMenu> CTovraktoolDlg::CreateLogMenu() {
  std::unique_ptr<QMenu> menu(m_richLog->createStandardContextMenu());
  menu->addSeparator();
  QAction* strict = menu->addAction(QString::fromLatin1(dlg::TXT_STRICT_TIMING_ITEM));
  strict->setCheckable(true);
  strict->setChecked(m_controller.StrictTiming());
  connect(strict, &QAction::triggered, this, [this] { m_controller.ToggleStrictTiming(); });
  menu->addSeparator();
  for (const bool read_page : {false, true}) {
    QAction* check = menu->addAction(QString::fromLatin1(
        read_page ? dlg::TXT_CHECK_CONNECTION_PAGE_ITEM : dlg::TXT_CHECK_CONNECTION_ITEM));
    check->setEnabled(m_controller.CanStartJob());
    connect(check, &QAction::triggered, this, [this, read_page] { OnCheckConnection(read_page); });
  }
  return menu;
}

void CTovraktoolDlg::OnInitDialog() {
  setWindowIcon(m_hIcon);
  const std::vector<SerialDeviceInfo> adapters = ListAdapters();
  FillPortList(adapters);
  const std::string shown = dlg::TakePortAtStart(adapters);
  m_cboPort->setCurrentIndex(-1);
  m_cboPort->setEditText(FromLocal(shown));
}

void CTovraktoolDlg::ShowPortAtStart(const std::string& name) {
  g_strPortName.Set(name);
  m_cboPort->setCurrentIndex(-1);
  m_cboPort->setEditText(FromLocal(name));
}

void CTovraktoolDlg::OnPortsChanged() { FillPortList(ListAdapters()); }

void CTovraktoolDlg::OnBrowse() {
  const std::string folder = dlg::BrowseStartFolder(ToLocalPath(m_editImage->text()),
                                                    ToLocalPath(QDir::currentPath()));
  m_editImage->setText(ChooseImageFile(FromLocal(folder)));
}

void CTovraktoolDlg::OnBegin() {
  m_controller.OnBegin(ToLocalPath(m_editImage->text()), m_chkVerify->isChecked());
}

void CTovraktoolDlg::OnCheckConnection(bool read_page) {
  // The focus leaves the port box before the job starts, which stores the box's text.
  m_controller.OnCheckConnection(read_page);
}

void CTovraktoolDlg::OnDropFiles(const QMimeData& dropped) {
  for (const QUrl& url : dropped.urls()) {
    if (!url.isLocalFile()) continue;
    m_editImage->setText(url.toLocalFile());
    return;
  }
  // A text dropped from elsewhere (a path, a URI): its first line, as the image box
  // reads it.
  if (dropped.hasText()) {
    const QString first_line = dropped.text().section(QLatin1Char('\n'), 0, 0);
    m_editImage->setText(FromLocal(dlg::ImagePathFromBox(ToLocalPath(first_line))));
  }
}

void CTovraktoolDlg::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls() || event->mimeData()->hasText()) event->acceptProposedAction();
}

void CTovraktoolDlg::dropEvent(QDropEvent* event) {
  OnDropFiles(*event->mimeData());
  event->acceptProposedAction();
}

void CTovraktoolDlg::OnKillfocusPort() { WritePortSetting(*m_cboPort); }

void CTovraktoolDlg::OnExit() { m_controller.OnCloseRequest(dlg::CloseRequest::ExitButton); }

void CTovraktoolDlg::ShowLog(std::string_view text) {
  m_richLog->setPlainText(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

void CTovraktoolDlg::SetFocus(dlg::Control control) {
  ControlWidget(control)->setFocus(Qt::OtherFocusReason);
}

void CTovraktoolDlg::Disable(dlg::Control control) { ControlWidget(control)->setEnabled(false); }

void CTovraktoolDlg::Enable(dlg::Control control) { ControlWidget(control)->setEnabled(true); }

void CTovraktoolDlg::ShowProgress(const RunProgress& progress) {
  m_bar = dlg::BarForProgress(progress);
  DrawBar();
}

void CTovraktoolDlg::ShowJobStart(RunKind) {
  m_bar = dlg::BarView{};
  DrawBar();
}

void CTovraktoolDlg::ShowJobEnd(RunKind kind, unsigned job_result) {
  m_bar = dlg::BarAtEnd(kind, job_result, m_bar);
  DrawBar();
}

void CTovraktoolDlg::DrawBar() {
  const dlg::BarView bar = m_asking ? dlg::BarWhileAsking(m_bar) : m_bar;
  // The text first: whoever follows the value reads the text that goes with it. The
  // format's fields ("%p", "%v", "%m") begin with '%' and a letter: "37%" is no field.
  m_barProgress->setFormat(QString::fromStdString(dlg::BarText(bar)));
  m_barProgress->setRange(0, bar.maximum);
  m_barProgress->setValue(bar.value);
  // A failure and a stop also show in the bar's colour, where the style draws the bar
  // in the palette's highlight.
  QPalette palette = QApplication::palette(m_barProgress);
  if (bar.state == dlg::BarState::Failed) {
    palette.setColor(QPalette::Highlight, QColor(Qt::red).darker(120));
  } else if (bar.state == dlg::BarState::Stopped || bar.state == dlg::BarState::Paused) {
    palette.setColor(QPalette::Highlight, QColor(0xc0, 0x90, 0x00));
  }
  m_barProgress->setPalette(palette);
}

void CTovraktoolDlg::PostJobEnded() {
  // From the worker thread, after the job's last log call; the window may be closing,
  // in which case Qt drops the call with the window. The job's texts still pending are
  // applied first, so that the end of the job finds them standing whatever order the
  // window's events come in. As for the log view, a lock states the order that Qt's
  // event queue keeps out of a race detector's sight: the call is built under it, and
  // the window's thread takes it before it runs what the worker built.
  static std::mutex hand_over;
  std::lock_guard<std::mutex> posting(hand_over);
  QMetaObject::invokeMethod(
      this,
      [this] {
        { std::lock_guard<std::mutex> built(hand_over); }
        m_logView->ApplyPending();
        m_controller.OnJobEnded();
      },
      Qt::QueuedConnection);
}

dlg::AbortAnswer CTovraktoolDlg::AskAbortQuestion() {
  QMessageBox question(QMessageBox::NoIcon, QString::fromLatin1(dlg::TXT_ABORT_CAPTION),
                       QString::fromLatin1(dlg::TXT_ABORT_QUESTION),
                       QMessageBox::Yes | QMessageBox::No, this);
  question.setTextFormat(Qt::PlainText);
  question.setDefaultButton(dlg::ABORT_DEFAULT_ANSWER == dlg::AbortAnswer::Yes ? QMessageBox::Yes
                                                                              : QMessageBox::No);
  question.setEscapeButton(QMessageBox::No);
  m_asking = true;
  DrawBar();
  const bool yes = question.exec() == QMessageBox::Yes;
  m_asking = false;
  // After a Yes the job stops during the grace period: the bar stays paused till then.
  if (!yes) DrawBar();
  return yes ? dlg::AbortAnswer::Yes : dlg::AbortAnswer::No;
}

bool CTovraktoolDlg::AskWriteAnyway(const std::string& question) {
  QMessageBox box(QMessageBox::Warning, QString::fromLatin1(dlg::DLG_CAPTION),
                  QString::fromUtf8(question.data(), qsizetype(question.size())),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(dlg::WRITE_ANYWAY_DEFAULT ? QMessageBox::Yes : QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void CTovraktoolDlg::StandStill(std::chrono::milliseconds time) {
  QThread::msleep(static_cast<unsigned long>(time.count()));
}

void CTovraktoolDlg::Close(dlg::CloseRequest request, dlg::CloseCause cause) {
  if (cause == dlg::CloseCause::Request && request == dlg::CloseRequest::EnterKey) {
    OnOK();
    return;
  }
  if (cause == dlg::CloseCause::Request && request == dlg::CloseRequest::EscapeKey) {
    reject();
    return;
  }
  // The close box's own event was refused to ask first; a new one closes.
  CloseDecided();
}

void CTovraktoolDlg::CloseDecided() {
  m_closeDecided = true;
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void CTovraktoolDlg::OnOK() { accept(); }

void CTovraktoolDlg::OnHelp() {
  const std::string help = dlg::HelpFileFor(ToLocalPath(ProgramFolder()));
  if (help.empty()) return;
  const QUrl url = QUrl::fromLocalFile(FromLocal(help));
  if (const UrlOpener& opener = CurrentUrlOpener())
    opener(url);
  else
    QDesktopServices::openUrl(url);
}

void CTovraktoolDlg::done(int result) {
  // Every way of closing (OK, Cancel, Esc, close box, EXIT) ends here: from now on the
  // job's log output goes nowhere, and what it left pending is dropped.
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
        m_controller.OnCloseRequest(dlg::CloseRequest::EnterKey);
      }
      return;
    case Qt::Key_Escape:
      if (!plain) break;
      m_controller.OnCloseRequest(dlg::CloseRequest::EscapeKey);
      return;
    case Qt::Key_F1:
      if (event->modifiers() != Qt::NoModifier) break;
      OnHelp();
      return;
    default:
      break;
  }
  QDialog::keyPressEvent(event);
}

void CTovraktoolDlg::closeEvent(QCloseEvent* event) {
  if (m_closeDecided || !event->spontaneous() ||
      !m_controller.AsksBeforeClosing(dlg::CloseRequest::CloseBox)) {
    // Decided already, asked for by the program or by the desktop ending it (the end of
    // the program then asks a running job to stop), or no job to protect.
    QDialog::closeEvent(event);
    return;
  }
  event->ignore();
  m_controller.OnCloseRequest(dlg::CloseRequest::CloseBox);
}

bool CTovraktoolDlg::eventFilter(QObject* watched, QEvent* event) {
  // The list dropping down takes the focus only for a moment: that is no loss of focus
  // of the port box.
  if (watched == m_cboPort && event->type() == QEvent::FocusOut &&
      static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
    OnKillfocusPort();
  return QDialog::eventFilter(watched, event);
}
