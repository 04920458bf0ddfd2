// Appends into the window's log view as it fills up to 1 MiB of text, from a worker
// thread as the job calls it (each call waits until the text stands in the view).
// Prints the mean time per call for each 128 KiB of text already in the view; a view
// that slows down with its size shows as a rising column.
//
//   logview_bench            offscreen unless QT_QPA_PLATFORM says otherwise
#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/job_state.h"
#include "window/qt/tovraktoolDlg.h"

using namespace tovrak;

namespace {

constexpr std::size_t kTargetBytes = std::size_t(1) << 20;  // 1 MiB
constexpr std::size_t kBucketBytes = std::size_t(128) << 10;
// A line as long as the refusal texts of the job.
const std::string kLine = "If problem persists, pls read Section 6 of ConstructionGuide.pdf\n";

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  CTovraktoolDlg dlg;
  dlg.show();
  LogView& view = *static_cast<FrontEnd&>(dlg).GetLogView();

  struct Bucket {
    std::size_t calls = 0;
    double seconds = 0;
    double worst = 0;
  };
  std::vector<Bucket> buckets(kTargetBytes / kBucketBytes);
  std::thread worker([&] {
    std::size_t held = 0;
    while (held < kTargetBytes) {
      const auto start = std::chrono::steady_clock::now();
      view.Append(kLine);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      Bucket& bucket = buckets[held / kBucketBytes];
      ++bucket.calls;
      bucket.seconds += seconds;
      if (seconds > bucket.worst) bucket.worst = seconds;
      held += kLine.size();
    }
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  });
  app.exec();
  worker.join();

  std::printf("Appends of %zu-byte lines from a worker thread into the log view\n",
              kLine.size());
  std::printf("%-22s %8s %14s %14s\n", "text in view (KiB)", "calls", "mean us/call",
              "worst us");
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const Bucket& b = buckets[i];
    std::printf("%8zu - %-11zu %8zu %14.1f %14.1f\n", i * kBucketBytes >> 10,
                (i + 1) * kBucketBytes >> 10, b.calls, b.seconds * 1e6 / double(b.calls),
                b.worst * 1e6);
  }
  const std::size_t shown = std::size_t(dlg.m_richLog->toPlainText().size());
  std::printf("characters in the view at the end: %zu\n", shown);
  dlg.reject();
  return shown >= kTargetBytes ? 0 : 1;
}
