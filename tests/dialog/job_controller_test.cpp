// The window's job controller against a window that records what it is asked to do:
// the order of those calls, the question never asked twice, and the end of the job
// serving the window's thread, which no toolkit window shows on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/constants.h"
#include "engine/doctor.h"
#include "engine/job_state.h"
#include "engine/platform/devices.h"
#include "engine/result.h"
#include "settings/tovraktoolSettings.h"
#include "tests/support/support.h"
#include "window/rules/job_controller.h"

namespace {

using namespace std::chrono_literals;
using namespace tovrak;
namespace dlg = tovrak::dialog;
using dlg::AbortAnswer;
using dlg::CloseRequest;
using Events = std::vector<std::string>;

std::string Name(dlg::Control control) {
  const char* names[] = {"ImageBox", "Browse", "LogView", "Begin", "PortBox", "Exit", "Verify"};
  return names[int(control)];
}

std::string Name(CloseRequest request) {
  const char* names[] = {"ExitButton", "EnterKey", "EscapeKey", "CloseBox", "DesktopEnd"};
  return names[int(request)];
}

// A window that records each call. A log call of the job that waits for the window's
// thread stands for `g_callWaiting`; only ServeJobCalls() carries it out.
std::atomic<bool> g_callWaiting{false};
std::atomic<bool> g_callServed{false};

class RecordingWindow final : public dlg::JobWindow, public FrontEnd {
 public:
  LogView* GetLogView() override { return nullptr; }
  void ShowLog(std::string_view text) override { events.push_back("log " + std::string(text)); }
  void SetFocus(dlg::Control control) override { events.push_back("focus " + Name(control)); }
  void Disable(dlg::Control control) override { events.push_back("disable " + Name(control)); }
  void Enable(dlg::Control control) override { events.push_back("enable " + Name(control)); }
  // On the worker thread: only a flag, which the test's own "window thread" reads.
  void PostJobEnded() override { ended_posted = true; }
  AbortAnswer AskAbortQuestion() override {
    events.push_back("ask");
    // Once: a second question would otherwise ask again without end.
    if (const std::function<void()> nested = std::exchange(while_asking, nullptr)) nested();
    return answer;
  }
  bool AskWriteAnyway(const std::string& question) override {
    events.push_back("question " + question);
    return write_anyway;
  }
  void StandStill(std::chrono::milliseconds time) override {
    events.push_back("still " + std::to_string(time.count()) + " abort " +
                     std::to_string(g_bAbortRequested.load()));
  }
  void Close(CloseRequest request, dlg::CloseCause cause) override {
    events.push_back("close " + Name(request) +
                     (cause == dlg::CloseCause::AbortYes ? " after yes" : ""));
  }
  void ServeJobCalls() override {
    if (g_callWaiting.load()) g_callServed = true;
  }
  void ShowJobStart(RunKind kind) override {
    if (record_bar) events.push_back("bar start " + std::to_string(int(kind)));
  }
  void ShowJobEnd(RunKind kind, unsigned job_result) override {
    if (record_bar)
      events.push_back("bar end " + std::to_string(int(kind)) + " " + std::to_string(job_result));
  }

  Events events;
  std::atomic<bool> ended_posted{false};
  AbortAnswer answer = AbortAnswer::No;
  bool write_anyway = false;
  std::function<void()> while_asking;
  bool record_bar = false;  // ShowJobStart and ShowJobEnd among the events
};

class JobController : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetJobState();
    g_callWaiting = false;
    g_callServed = false;
  }
  void TearDown() override { ResetJobState(); }

  RecordingWindow m_window;
  dlg::JobController m_controller{m_window, m_window};
};

// ---- BEGIN -------------------------------------------------------------------------------

std::atomic<void*> g_argument{nullptr};
std::string g_portAtStart;
std::atomic<int> g_runningAtStart{-1};
std::atomic<bool> g_verifyAtStart{false};

unsigned RecordingJob(void* front_end) {
  g_argument = front_end;
  g_portAtStart = g_strPortName.Get();
  g_runningAtStart = g_bJobRunning.load();
  g_verifyAtStart = static_cast<FrontEnd*>(front_end)->request.verify;
  g_bJobRunning.store(0);
  return RUN_OK;
}

TEST_F(JobController, BeginMovesTheFocusBeforeDisablingAndStartsTheJobOnThePortNamed) {
  struct Case {
    std::string box;
    bool verify;
    const char* image;  // g_strImagePath afterwards, "(unset)" for none
  };
  const Case cases[] = {
      {"", true, "(unset)"},  // the job then asks for an image
      {"/images/kit.rpd", false, "/images/kit.rpd"},
      {"\"/images/kit.rpd\"", true, "/images/kit.rpd"},  // the box's rule is applied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("image box: " + c.box);
    ResetJobState();
    m_window.events.clear();
    dlg::JobController controller(m_window, m_window);
    controller.SetJobProcedure(&RecordingJob);
    g_strPortName.Set("/dev/ttyUSB3");
    controller.OnBegin(c.box, c.verify);
    EXPECT_EQ(m_window.events, (Events{"log " + std::string(TXT_BEGIN), "focus Exit",
                                       "disable Browse", "disable Begin", "disable Verify"}));
    ASSERT_TRUE(controller.EndJob(5s));
    EXPECT_EQ(g_argument.load(), static_cast<FrontEnd*>(&m_window));
    EXPECT_EQ(g_portAtStart, "/dev/ttyUSB3");
    EXPECT_EQ(g_runningAtStart.load(), 1);
    EXPECT_EQ(g_verifyAtStart.load(), c.verify);
    EXPECT_EQ(g_strImagePath.GetIfSet().value_or("(unset)"), c.image);
  }
}

// The port a window shows at its start is the one BEGIN opens, before the operator ever
// touched the port box: with no settings file and one adapter, that adapter, not "COM?".
TEST_F(JobController, BeginOpensThePortTheBoxShowedAtStart) {
  tovrak_test::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> previous_config =
      config_home ? std::optional<std::string>(config_home) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (dir.Path() / "config").c_str(), 1);
  platform::SerialDeviceInfo one, two;
  one.path = "/dev/ttyUSB4";
  two.path = "/dev/ttyUSB5";
  struct Case {
    const char* file;  // the settings file's bytes, nullptr for none
    std::vector<platform::SerialDeviceInfo> adapters;
    std::string opened;
  };
  const Case cases[] = {
      {nullptr, {one}, one.path},
      {nullptr, {one, two}, PORT_NO_FILE},  // the box shows "COM?", and the run is told so
      {"/dev/ttyACM7\r\n", {one}, "/dev/ttyACM7"},  // a remembered port wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("file: ") + (c.file ? c.file : "(none)"));
    std::filesystem::remove(SETTINGS_PATH);
    if (c.file) std::ofstream(SETTINGS_PATH, std::ios::binary) << c.file;
    ResetJobState();
    dlg::JobController controller(m_window, m_window);
    controller.SetJobProcedure(&RecordingJob);
    EXPECT_EQ(dlg::TakePortAtStart(c.adapters), c.opened);
    controller.OnBegin("/images/kit.rpd", true);
    ASSERT_TRUE(controller.EndJob(5s));
    EXPECT_EQ(g_portAtStart, c.opened);
  }
  std::filesystem::current_path(previous);
  if (previous_config) ::setenv("XDG_CONFIG_HOME", previous_config->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// ---- After the job ------------------------------------------------------------------------

std::atomic<bool> g_eraseSent{false};
std::atomic<int> g_jobsRun{0};

unsigned JobEndingBeforeOrAfterTheErase(void* front_end) {
  static_cast<FrontEnd*>(front_end)->outcome.erase_frame_sent = g_eraseSent.load();
  ++g_jobsRun;
  g_bJobRunning.store(0);
  return g_eraseSent.load() ? RUN_OK : RUN_PORT_ERROR;
}

// Only a job that sent the erase frame spends the window's one job; any other leaves
// BROWSE, BEGIN and VERIFY usable, and BEGIN then starts the next job.
TEST_F(JobController, AJobThatEndedBeforeTheEraseEnablesBeginAgain) {
  struct Case {
    bool erase_sent;
    Events after_end;
  };
  const Case cases[] = {
      {false, {"enable Browse", "enable Begin", "enable Verify"}},
      {true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.erase_sent ? "after the erase frame" : "before the erase frame");
    ResetJobState();
    g_jobsRun = 0;
    g_eraseSent = c.erase_sent;
    m_window.ended_posted = false;
    dlg::JobController controller(m_window, m_window);
    controller.SetJobProcedure(&JobEndingBeforeOrAfterTheErase);
    controller.OnBegin("/images/kit.rpd", true);
    ASSERT_TRUE(tovrak_test::WaitUntil([&] { return m_window.ended_posted.load(); }, 5s));
    m_window.events.clear();
    controller.OnJobEnded();
    EXPECT_EQ(m_window.events, c.after_end);
    EXPECT_EQ(g_bJobRunning.load(), 0);
    if (!c.erase_sent) {
      // The operator mends the mistake and presses BEGIN again.
      m_window.ended_posted = false;
      controller.OnBegin("/images/kit.rpd", true);
      ASSERT_TRUE(tovrak_test::WaitUntil([&] { return m_window.ended_posted.load(); }, 5s));
      controller.OnJobEnded();
      EXPECT_EQ(g_jobsRun.load(), 2);
    }
    ASSERT_TRUE(controller.EndJob(5s));
  }
}

// The window's progress bar learns of each job's start before the job runs, and of its
// kind and result at its end, before the controls come back.
std::atomic<unsigned> g_resultToGive{RUN_OK};

unsigned JobGivingItsResult(void*) {
  g_bJobRunning.store(0);
  return g_resultToGive.load();
}

TEST_F(JobController, TheWindowLearnsOfEachJobsStartAndResult) {
  struct Case {
    bool check;  // the connection check rather than BEGIN
    unsigned result;
  };
  const Case cases[] = {{false, RUN_OK}, {false, RUN_ABORTED}, {false, RUN_PORT_ERROR}, {true, RUN_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + (c.check ? " of the check" : " of BEGIN's job"));
    ResetJobState();
    m_window.ended_posted = false;
    m_window.record_bar = true;
    g_resultToGive = c.result;
    dlg::JobController controller(m_window, m_window);
    controller.SetJobProcedure(&JobGivingItsResult);
    controller.SetCheckProcedure(&JobGivingItsResult);
    m_window.events.clear();
    if (c.check) {
      controller.OnCheckConnection(false);
    } else {
      controller.OnBegin("/images/kit.rpd", true);
    }
    ASSERT_TRUE(tovrak_test::WaitUntil([&] { return m_window.ended_posted.load(); }, 5s));
    const std::string kind = std::to_string(int(c.check ? RunKind::Doctor : RunKind::Flash));
    ASSERT_FALSE(m_window.events.empty());
    EXPECT_EQ(m_window.events.back(), "bar start " + kind);  // after the controls, before the job
    m_window.events.clear();
    controller.OnJobEnded();
    EXPECT_EQ(m_window.events, (Events{"bar end " + kind + " " + std::to_string(c.result),
                                       "enable Browse", "enable Begin", "enable Verify"}));
    ASSERT_TRUE(controller.EndJob(5s));
  }
}

// ---- Checking the connection -------------------------------------------------------------

std::atomic<int> g_checksRun{0};
std::atomic<bool> g_checkMayEnd{false};
std::atomic<int> g_kindAtStart{-1};
std::atomic<bool> g_readPageAtStart{false};

unsigned HeldCheck(void* front_end) {
  const RunRequest& request = static_cast<FrontEnd*>(front_end)->request;
  g_kindAtStart = int(request.kind);
  g_readPageAtStart = request.read_page;
  g_portAtStart = g_strPortName.Get();
  ++g_checksRun;
  (void)tovrak_test::WaitUntil([] { return g_checkMayEnd.load(); }, 5s);
  g_bJobRunning.store(0);
  return DOCTOR_BRIDGE_PROBLEM;
}

// The check runs as a job of its own kind on the port named, with the controls as for
// BEGIN; while it runs, and after a job that sent its erase frame, no job starts.
TEST_F(JobController, TheConnectionCheckIsAJobOfItsOwnKindAndOnlyOneRunsAtATime) {
  for (const bool read_page : {false, true}) {
    SCOPED_TRACE(read_page ? "with the page read" : "without the page read");
    ResetJobState();
    g_checksRun = 0;
    g_checkMayEnd = false;
    m_window.ended_posted = false;
    m_window.events.clear();
    dlg::JobController controller(m_window, m_window);
    controller.SetCheckProcedure(&HeldCheck);
    g_strPortName.Set("/dev/ttyUSB2");
    EXPECT_TRUE(controller.CanStartJob());
    controller.OnCheckConnection(read_page);
    EXPECT_EQ(m_window.events,
              (Events{"log ", "focus Exit", "disable Browse", "disable Begin", "disable Verify"}));
    EXPECT_FALSE(controller.CanStartJob());
    m_window.events.clear();
    controller.OnCheckConnection(read_page);  // the item, had it been left enabled
    EXPECT_TRUE(m_window.events.empty());
    EXPECT_TRUE(controller.AsksBeforeClosing(CloseRequest::ExitButton));
    g_checkMayEnd = true;
    ASSERT_TRUE(tovrak_test::WaitUntil([&] { return m_window.ended_posted.load(); }, 5s));
    controller.OnJobEnded();
    EXPECT_EQ(m_window.events, (Events{"enable Browse", "enable Begin", "enable Verify"}));
    EXPECT_TRUE(controller.CanStartJob());
    EXPECT_EQ(g_checksRun.load(), 1);
    EXPECT_EQ(g_kindAtStart.load(), int(RunKind::Doctor));
    EXPECT_EQ(g_readPageAtStart.load(), read_page);
    EXPECT_EQ(g_portAtStart, "/dev/ttyUSB2");
    ASSERT_TRUE(controller.EndJob(5s));
  }
  // After a job that sent its erase frame the kit must be powered down first.
  ResetJobState();
  g_eraseSent = true;
  m_window.ended_posted = false;
  dlg::JobController controller(m_window, m_window);
  controller.SetJobProcedure(&JobEndingBeforeOrAfterTheErase);
  controller.SetCheckProcedure(&HeldCheck);
  controller.OnBegin("/images/kit.rpd", true);
  ASSERT_TRUE(tovrak_test::WaitUntil([&] { return m_window.ended_posted.load(); }, 5s));
  controller.OnJobEnded();
  EXPECT_EQ(g_bJobRunning.load(), 0);
  EXPECT_FALSE(controller.CanStartJob());
  m_window.events.clear();
  g_checksRun = 0;
  controller.OnCheckConnection(false);
  EXPECT_TRUE(m_window.events.empty());
  ASSERT_TRUE(controller.EndJob(5s));
  EXPECT_EQ(g_checksRun.load(), 0);
}

// An image that is not raw programming data is asked about before the job starts; one
// that is, or that the job is to report itself, is not.
TEST_F(JobController, BeginAsksAboutAnImageThatIsNotRecognisedBeforeAnyPortIsOpened) {
  tovrak_test::TempDir dir;
  const std::string raw = (dir / "kit.rpd").string();
  tovrak_test::WriteFileBytes(raw, tovrak_test::ShapedLikeRawImage(std::vector<std::uint8_t>(600, 0)));
  const std::string text = (dir / "README.txt").string();
  tovrak_test::WriteFileBytes(text, {'h', 'e', 'l', 'l', 'o', '\n'});
  const std::string missing = (dir / "missing.rpd").string();
  const std::string not_recognised =
      "README.txt does not look like raw programming data (.rpd) for this kit.\n"
      "It looks like text.\n";
  const Events started{"log " + std::string(TXT_BEGIN), "focus Exit", "disable Browse",
                       "disable Begin", "disable Verify"};
  const std::string question = "question README.txt does not look like raw programming data "
                               "(.rpd) for this kit.\nWrite it anyway?";
  const struct {
    const char* name;
    std::string image_box;
    bool write_anyway;
    Events expected;  // before the job's own start, when it starts
    bool job_starts;
  } cases[] = {
      {"raw data", raw, false, started, true},
      {"no image chosen", "", false, started, true},
      {"a file that does not open", missing, false, started, true},
      {"text, answered No", text, false,
       {"log " + not_recognised, question, "log " + not_recognised + TXT_HELP_IMAGE,
        "focus ImageBox"},
       false},
      {"text, answered Yes", text, true, {"log " + not_recognised, question}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetJobState();
    g_argument = nullptr;
    m_window.events.clear();
    m_window.write_anyway = c.write_anyway;
    m_window.request.any_image = !c.write_anyway;  // the controller sets it either way
    dlg::JobController controller(m_window, m_window);
    controller.SetJobProcedure(&RecordingJob);
    controller.OnBegin(c.image_box, true);
    Events expected = c.expected;
    if (c.write_anyway) expected.insert(expected.end(), started.begin(), started.end());
    EXPECT_EQ(m_window.events, expected);
    ASSERT_TRUE(controller.EndJob(5s));
    EXPECT_EQ(g_argument.load() != nullptr, c.job_starts);
    EXPECT_EQ(m_window.request.any_image, c.write_anyway);
    EXPECT_EQ(g_bJobRunning.load(), 0);
  }
}

// ---- Closing -----------------------------------------------------------------------------

struct CloseCase {
  CloseRequest request;
  bool job_running;
  AbortAnswer answer;
  Events expected;
  int abort_flag;
};

TEST_F(JobController, ACloseAsksOnlyDuringAJobAndAYesAbortsBeforeTheGraceThenCloses) {
  const CloseCase cases[] = {
      {CloseRequest::EnterKey, false, AbortAnswer::Yes, {"close EnterKey"}, 0},
      {CloseRequest::ExitButton, true, AbortAnswer::No, {"ask"}, 0},
      {CloseRequest::CloseBox, true, AbortAnswer::Yes,
       {"ask", "still 500 abort 1", "close CloseBox after yes"}, 1},
      {CloseRequest::DesktopEnd, true, AbortAnswer::Yes, {"close DesktopEnd"}, 0},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(Name(c.request) + (c.job_running ? " during a job" : " with no job"));
    ResetJobState();
    m_window.events.clear();
    m_window.answer = c.answer;
    g_bJobRunning.store(c.job_running ? 1 : 0);
    m_controller.OnCloseRequest(c.request);
    EXPECT_EQ(m_window.events, c.expected);
    EXPECT_EQ(g_bAbortRequested.load(), c.abort_flag);
  }
}

TEST_F(JobController, ARequestWhileTheQuestionIsOpenAsksNothingAgain) {
  g_bJobRunning.store(1);
  // The key and the close box arrive through the question's own event loop; only the
  // desktop ending the program still closes.
  for (const CloseRequest nested : {CloseRequest::EscapeKey, CloseRequest::DesktopEnd}) {
    SCOPED_TRACE(Name(nested));
    m_window.events.clear();
    m_window.while_asking = [&] { m_controller.OnCloseRequest(nested); };
    m_controller.OnCloseRequest(CloseRequest::ExitButton);
    const Events expected = nested == CloseRequest::DesktopEnd
                                ? Events{"ask", "close DesktopEnd"}
                                : Events{"ask"};
    EXPECT_EQ(m_window.events, expected);
  }
  // The question is closed again: the next request asks.
  m_window.events.clear();
  m_controller.OnCloseRequest(CloseRequest::CloseBox);
  EXPECT_EQ(m_window.events, Events{"ask"});
}

// ---- The end of the job -------------------------------------------------------------------

// Runs until asked to stop, then logs its closing line through a call that returns
// only once the window's thread has carried it out (bounded, so that a fault cannot
// hang the test).
unsigned JobLoggingAtItsEnd(void*) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (g_bAbortRequested.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  g_callWaiting = true;
  while (!g_callServed.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  g_bJobRunning.store(0);
  return RUN_OK;
}

TEST_F(JobController, TheEndOfTheJobStopsItAndServesTheWindowUntilItEnds) {
  EXPECT_TRUE(m_controller.EndJob(0ms));  // no job started: nothing to wait for
  m_controller.SetJobProcedure(&JobLoggingAtItsEnd);
  m_controller.OnBegin("", true);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(m_controller.EndJob(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_TRUE(g_callServed.load());
}

}  // namespace
