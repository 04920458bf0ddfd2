// The standard streams on POSIX, written with write(2) so that a redraw reaches the
// terminal at once and in one piece.
#include <unistd.h>

#include <cerrno>

#include "engine/platform/console.h"

namespace platform {
namespace {

int DescriptorOf(OutputStream stream) {
  return stream == OutputStream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool IsTerminal(OutputStream stream) { return isatty(DescriptorOf(stream)) == 1; }

void WriteAll(OutputStream stream, std::string_view text) {
  const int fd = DescriptorOf(stream);
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace platform
