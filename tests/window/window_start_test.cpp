// The window's program with --version and --help: it prints and ends without a window,
// so that neither a display nor a platform plugin is needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/constants.h"
#include "tests/support/support.h"

namespace {

TEST(WindowProgram, VersionAndHelpPrintWithoutADisplay) {
  // What the program inherits: no X server, no Wayland, no platform named.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(name);
  const struct {
    const char* arg;
    std::string starts;
  } cases[] = {
      {"--version", std::string("tovraktool ") + tovrak::TOVRAK_VERSION + "\n"},
      {"--help", "Usage: tovraktool [IMAGE]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const auto run = tovrak_test::RunProgram(TOVRAKTOOL_BINARY, {c.arg});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.starts)) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
