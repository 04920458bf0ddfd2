// A fresh window in a scratch current directory (the settings file is relative to it),
// with the user's settings folder inside it and no USB adapters unless a test lists its
// own: what the port box offers and remembers must not depend on the machine.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QString>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/job_state.h"
#include "tests/support/support.h"
#include "tests/support/virtual_clock.h"
#include "window/qt/tovraktoolDlg.h"

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    m_previous = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.Path());
    if (const char* previous = std::getenv("XDG_CONFIG_HOME")) m_previousConfigHome = previous;
    ::setenv("XDG_CONFIG_HOME", (m_dir.Path() / "config").c_str(), 1);
    ResetJobState();
    SetPortLister([this] { return m_adapters; });
  }

  void TearDown() override {
    if (m_dlg) {
      m_dlg->reject();
      EXPECT_TRUE(m_dlg->EndJob()) << "the job did not end after the window closed";
      m_dlg.reset();
    }
    SetFileDialogRunner({});
    SetUrlOpener({});
    SetPortLister({});
    InstallClock(nullptr);
    std::filesystem::current_path(m_previous);
    if (m_previousConfigHome) {
      ::setenv("XDG_CONFIG_HOME", m_previousConfigHome->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    ResetJobState();
  }

  // Builds and shows the window, and makes it the active one so that focus moves.
  CTovraktoolDlg& Open() {
    m_dlg = std::make_unique<CTovraktoolDlg>();
    m_dlg->context.clock = m_clock;
    m_dlg->show();
    QApplication::setActiveWindow(m_dlg.get());
    EXPECT_TRUE(QTest::qWaitForWindowActive(m_dlg.get()));
    return *m_dlg;
  }

  // Whether the log view comes to show `text` within `bound_ms` while the window's
  // events are served: the view draws the job's texts on the window's thread, after
  // the job's calls have returned (a job's end is seen on its worker before that).
  static bool ShowsAtLast(const CTovraktoolDlg& dlg, const QString& text, int bound_ms = 5000) {
    return QTest::qWaitFor([&] { return dlg.m_richLog->toPlainText() == text; }, bound_ms);
  }

  // The clock of the jobs of the window opened next (and of the one open now); nullptr:
  // the real one.
  void InstallClock(Clock* clock) {
    m_clock = clock;
    if (m_dlg) m_dlg->context.clock = clock;
  }

  tovrak_test::TempDir m_dir;
  Clock* m_clock = nullptr;
  std::filesystem::path m_previous;
  std::optional<std::string> m_previousConfigHome;
  std::unique_ptr<CTovraktoolDlg> m_dlg;
  std::vector<platform::SerialDeviceInfo> m_adapters;  // what the window's port lister finds
};
