// Other users of a serial device, found through /proc before the bridge link takes it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/platform.h"
#include "engine/platform/port_users.h"
#include "engine/serial_link.h"
#include "tests/link/pty_pair.h"
#include "tests/support/support.h"

namespace {

using tovrak_test::HoldDeviceOpen;

// Checks who else holds a serial device and how a failed open is explained to the user. A helper
// program holds the slave of a pseudo-terminal; the user list, the open and the reason text must
// then agree on that one holder, until it is gone and the port opens. The other tests cover what
// must not count as another user, and the wording for single error numbers.
TEST(PortUsers, ATerminalProgramWithoutALockMakesThePortBusyAndIsNamed) {
  tovrak_test::PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  auto holder = HoldDeviceOpen(pty.SlavePath());
  ASSERT_TRUE(holder) << "no program could hold " << pty.SlavePath();

  const auto users = platform::OtherPortUsers(pty.SlavePath());
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].pid, long(holder->Pid()));
  EXPECT_EQ(users[0].program, "sleep");

  int error_number = 0;
  EXPECT_EQ(OpenBridgePort(pty.SlavePath(), &error_number), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error_number, EBUSY);
  // Only the path is passed in, so the holder must still be running here for its name and pid to
  // appear in the text.
  EXPECT_EQ(PortOpenFailureReason(pty.SlavePath()),
            "cannot open " + pty.SlavePath() + ": " + std::strerror(EBUSY) +
                " (the port is held by another program: sleep (pid " +
                std::to_string(holder->Pid()) + "); close it and try again)");

  // Gone again: the port is free.
  holder.reset();
  // The holder's end may not show in /proc at once, so this polls for up to five seconds instead
  // of looking once.
  ASSERT_TRUE(tovrak_test::WaitUntil(
      [&] { return platform::OtherPortUsers(pty.SlavePath()).empty(); }, std::chrono::seconds(5)));
  const HANDLE port = OpenBridgePort(pty.SlavePath());
  EXPECT_NE(port, INVALID_HANDLE_VALUE);
  CloseHandle(port);
}

TEST(PortUsers, TheFarEndOfAPseudoTerminalAndThisProcessAreNoOtherUsers) {
  tovrak_test::TempDir dir;
  // The simulated bridge holds the master side and, to keep the line up, the slave too.
  auto sim = tovrak_test::SimProcess::Start(dir.Path());
  ASSERT_TRUE(sim);
  EXPECT_TRUE(platform::OtherPortUsers(sim->PortPath()).empty());
  const HANDLE port = OpenBridgePort(sim->PortPath());
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::OtherPortUsers(sim->PortPath()).empty());  // this process itself
  EXPECT_EQ(PortOpenFailureReason(sim->PortPath()).find("held by another program: "),
            std::string::npos);  // held here, by the exclusive open: no program named
  CloseHandle(port);
}

TEST(PortUsers, DevicesThatAreNoTerminalKeepTheirOwnFailure) {
  // Every process may hold /dev/null; it fails as what it is, not as busy.
  int error_number = 0;
  EXPECT_EQ(platform::OpenExclusive("/dev/null", &error_number), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error_number, ENOTTY);
  tovrak_test::TempDir dir;
  // A missing path and a folder both give an empty list, not an error.
  EXPECT_TRUE(platform::OtherPortUsers((dir / "missing").string()).empty());
  EXPECT_TRUE(platform::OtherPortUsers(dir.Path().string()).empty());
}

TEST(PortUsers, ReasonsTellWhatToDo) {
  // EACCES stands twice because its one text must contain both hints. The EBUSY hint names no
  // program, since the text is built from just a path and an error number.
  struct Case {
    int error_number;
    const char* hint;
  } const cases[] = {
      {EACCES, "(the tovraktool package's udev rule /lib/udev/rules.d/60-tovraktool.rules "
               "gives the person at the desk"},
      {EACCES, "join the 'dialout' group: sudo usermod -aG dialout \"$USER\", then log in again)"},
      {EPERM, "'dialout' group"},
      {EBUSY, "(the port is held by another program; close it and try again)"},
      {EWOULDBLOCK, "held by another program"},
      {ENOENT, "No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string text = PortOpenFailureText("/dev/ttyUSB9", c.error_number);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("cannot open /dev/ttyUSB9: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.hint), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

}  // namespace
