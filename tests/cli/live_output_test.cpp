// The command line's live output: never waits, and writes where the stream stands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/platform/console.h"
#include "tests/support/support.h"

namespace {

// stderr redirected to a file (`2> log`): the note goes after what the file holds.
TEST(LiveOutput, OnAFileWritesWhereTheStreamStands) {
  tovrak_test::TempDir dir;
  const std::string path = (dir / "log.txt").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, "before\n", 7) != 7 || dup2(fd, STDERR_FILENO) < 0) _exit(10);
    {
      platform::LiveOutput err(platform::OutputStream::Err);
      err.Write("note\n");
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto bytes = tovrak_test::ReadFileBytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "before\nnote\n");
}

}  // namespace
