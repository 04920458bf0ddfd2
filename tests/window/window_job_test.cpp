// Whole flashing jobs started from the window as an operator would, against the
// simulated bridge running as its own process on a pseudo-terminal.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "engine/constants.h"
#include "tests/window/window_fixture.h"

using namespace tovrak;

namespace {

using namespace std::chrono_literals;
using tovrak_test::RealFixture;
using tovrak_test::SimProcess;

constexpr char PADDED_IMAGE[] = "cyclone3-b-padded.rpd";  // 2048 pages: a complete run

using tovrak_test::VirtualClock;

class WindowJob : public WindowTest {
 protected:
  // Types the port and the image into the window and clicks BEGIN, as an operator does.
  void StartJob(CTovraktoolDlg& dlg, const std::string& port, const std::string& image) {
    QTest::mouseClick(dlg.m_cboPort->lineEdit(), Qt::LeftButton);
    dlg.m_cboPort->lineEdit()->selectAll();
    QTest::keyClicks(dlg.m_cboPort->lineEdit(), QString::fromStdString(port));
    QTest::mouseClick(dlg.m_editImage, Qt::LeftButton);  // the port box loses the focus
    QTest::keyClicks(dlg.m_editImage, QString::fromStdString(image));
    QTest::mouseClick(dlg.m_btnBegin, Qt::LeftButton);
    EXPECT_EQ(g_strPortName.Get(), port);
  }

  static bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(WindowJob, RealImageReachesTheCompletionTextInRealTime) {
  const auto image = RealFixture(PADDED_IMAGE);
  if (!image) GTEST_SKIP() << PADDED_IMAGE << " is missing from the fixtures folder";
  auto sim = SimProcess::Start(m_dir.Path());
  ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";

  CTovraktoolDlg& dlg = Open();
  bool saw_countdown = false, saw_progress = false, saw_check = false;
  QObject::connect(dlg.m_richLog, &QPlainTextEdit::textChanged, dlg.m_richLog, [&] {
    const QString text = dlg.m_richLog->toPlainText();
    saw_countdown = saw_countdown || text.startsWith("erasing flash..... wait ");
    saw_progress = saw_progress || text.startsWith("Flashing ");
    saw_check = saw_check || text.startsWith("Verifying ");
  });
  StartJob(dlg, sim->PortPath(), image->string());

  // VERIFY is checked at the start: the check's result, then the power-down request.
  const QString done =
      "100.00% complete\nAll 2048 pages match\nPls power-down the gadget for the next step.";
  EXPECT_TRUE(QTest::qWaitFor([&] { return g_bJobRunning.load() == 0; }, 150000));
  // The last texts reach the view on the window's thread, after the job has ended.
  EXPECT_TRUE(ShowsAtLast(dlg, done)) << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_TRUE(saw_countdown);
  EXPECT_TRUE(saw_progress);
  EXPECT_TRUE(saw_check);
  EXPECT_TRUE(dlg.EndJob(1s));

  EXPECT_EQ(sim->Flash(), tovrak_test::ReadFileBytes(*image));
  const auto transcript = sim->Transcript();
  EXPECT_TRUE(Contains(transcript, "FRAME C7 0 0 0"));
  EXPECT_TRUE(Contains(transcript, "FRAME 99 8 255 0"));
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back(), "AT AT");
  EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
}

// A page the bridge stores wrongly: the check's lines and the power-down request, then the
// verdict, and as BEGIN stays disabled after the erase, how to go on.
TEST_F(WindowJob, APageReadBackWrongEndsWithTheVerdictAndHowToGoOn) {
  auto sim = SimProcess::Start(m_dir.Path(), {"--corrupt", "0:3"});
  ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";
  std::vector<std::uint8_t> bytes(6 * 256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::filesystem::path image = m_dir.Path() / "image.rpd";
  tovrak_test::WriteFileBytes(image, tovrak_test::ShapedLikeRawImage(bytes));

  CTovraktoolDlg& dlg = Open();
  StartJob(dlg, sim->PortPath(), image.string());
  EXPECT_TRUE(QTest::qWaitFor([&] { return g_bJobRunning.load() == 0; }, 60000));
  const QString shown =
      "100.00% complete\n6 of 6 pages checked\nmismatch: sector 0, page 3\n1 page differs\n"
      "Pls power-down the gadget for the next step.\n"
      "The flash does NOT hold the image: 1 page differs (sector 0, page 3).\n"
      "Power the kit down and up, then flash it again.\n"
      "BEGIN stays disabled, as the kit was erased. To flash it again:\n"
      "close this window, power the kit down and up, start tovraktool again.\n";
  EXPECT_TRUE(ShowsAtLast(dlg, shown)) << dlg.m_richLog->toPlainText().toStdString();
  EXPECT_TRUE(dlg.EndJob(1s));
  EXPECT_FALSE(dlg.m_btnBegin->isEnabled());
}

TEST_F(WindowJob, ClosingTheWindowDuringThePageLoopSendsTheClosingFrame) {
  const auto image = RealFixture(PADDED_IMAGE);
  if (!image) GTEST_SKIP() << PADDED_IMAGE << " is missing from the fixtures folder";
  VirtualClock clock;
  InstallClock(&clock);
  // Real line timing: a whole image would take most of a minute.
  auto sim = SimProcess::Start(m_dir.Path(), {"--baud-timing"});
  ASSERT_TRUE(sim) << "tovrak-bridge-sim did not start";

  CTovraktoolDlg& dlg = Open();
  StartJob(dlg, sim->PortPath(), image->string());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return dlg.m_richLog->toPlainText().startsWith("Flashing "); }, 30000));
  QTest::qWait(300);

  // The desktop ending the program closes at once, without a question (a key or the
  // close box would ask it).
  dlg.windowHandle()->close();
  ASSERT_FALSE(dlg.isVisible());
  const QString last_shown = dlg.m_richLog->toPlainText();
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(dlg.EndJob());
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
  EXPECT_EQ(g_bJobRunning.load(), 0);
  EXPECT_EQ(g_bAbortRequested.load(), 0);  // cleared by the closing sequence
  EXPECT_EQ(dlg.m_richLog->toPlainText(), last_shown);

  const auto transcript = sim->Transcript();
  const auto leave = std::find_if(transcript.begin(), transcript.end(), [](const std::string& line) {
    return line.starts_with("FRAME 99 ");
  });
  ASSERT_NE(leave, transcript.end()) << "no closing frame";
  EXPECT_NE(*leave, "FRAME 99 8 255 0");  // stopped inside the image, not at its end
  ASSERT_NE(leave + 1, transcript.end());
  EXPECT_EQ(*(leave + 1), "AT AT");
}

}  // namespace
