#include "cli/run.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "engine/job_state.h"
#include "tovraktoolSettings.h"

namespace {

// Writes all of `text` to `fd`; a terminal that went away is no reason to stop a run.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Width of the bar drawn after a progress text on a terminal.
constexpr int kProgressBarWidth = 30;

// The progress bar for a text of the page loop, or nothing for any other text.
std::string ProgressBarFor(const std::string& text) {
  float percent = 0.0f;
  if (std::sscanf(text.c_str(), "Flashing %f%%", &percent) != 1) return {};
  if (percent < 0.0f) percent = 0.0f;
  if (percent > 100.0f) percent = 100.0f;
  const int filled = static_cast<int>(percent * kProgressBarWidth / 100.0f);
  return "  [" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(kProgressBarWidth - filled), '.') + "]";
}

std::size_t CountNewlines(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (c == '\n');
  return count;
}

// The command line's log view. It holds the text the window's log view would hold
// and, when a terminal is given, mirrors it there as it changes: appended text is
// written as it comes, a replaced text is redrawn over the block drawn so far.
class CliLogView final : public LogView, public FrontEnd {
 public:
  CliLogView(std::string_view initial, int live_fd) : m_text(initial), m_liveFd(live_fd) {
    if (m_liveFd >= 0) Draw(m_text);
  }

  LogView* GetLogView() override { return this; }

  void Append(std::string_view text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_liveFd >= 0 && !m_bar.empty()) {
      // The bar stands at the end of the last line; take it away before the text
      // goes on there.
      WriteAll(m_liveFd, "\x1b[" + std::to_string(m_bar.size()) + "D\x1b[K");
      m_drawn.resize(m_drawn.size() - m_bar.size());
      m_bar.clear();
    }
    m_text.append(text);
    if (m_liveFd >= 0) {
      WriteAll(m_liveFd, text);
      m_drawn.append(text);
    }
  }

  void Replace(std::string_view text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.assign(text);
    if (m_liveFd >= 0) Redraw(m_text);
  }

  // A line of the command line's own, below the block drawn so far; later redraws
  // start below it.
  void Note(std::string_view line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_liveFd < 0) {
      WriteAll(STDERR_FILENO, line);
      return;
    }
    if (!m_drawn.empty() && m_drawn.back() != '\n') WriteAll(m_liveFd, "\n");
    WriteAll(m_liveFd, line);
    m_drawn.clear();
    m_bar.clear();
  }

  // Ends the live block on a fresh line, so that the shell's prompt follows it.
  void Finish() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_liveFd >= 0 && !m_drawn.empty() && m_drawn.back() != '\n') WriteAll(m_liveFd, "\n");
  }

  std::string Text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }

 private:
  void Draw(const std::string& text) {
    m_bar = ProgressBarFor(text);
    m_drawn = text + m_bar;
    WriteAll(m_liveFd, m_drawn);
  }

  // Back to the start of the drawn block (its first column), clear to the end of the
  // screen, draw anew.
  void Redraw(const std::string& text) {
    std::string erase = "\r";
    const std::size_t lines_up = CountNewlines(m_drawn);
    if (lines_up > 0) erase += "\x1b[" + std::to_string(lines_up) + "A";
    erase += "\x1b[J";
    WriteAll(m_liveFd, erase);
    Draw(text);
  }

  mutable std::mutex m_mutex;
  std::string m_text;
  int m_liveFd;
  std::string m_drawn;  // what stands on the terminal since the block began
  std::string m_bar;    // the bar at the end of m_drawn, if any
};

// SIGINT and SIGTERM are taken as file-descriptor events for the time of one run,
// so that nothing but plain reads happens on a signal; the mask before the run is
// restored afterwards.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGINT);
    sigaddset(&m_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
    m_fd = signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~StopSignals() {
    if (m_fd >= 0) ::close(m_fd);
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int Fd() const { return m_fd; }

  // The signal waiting on Fd(), or 0.
  int Take() {
    signalfd_siginfo info{};
    if (::read(m_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
  }

  // Ends the process by `signal_number` with its default action, as an
  // interrupted program does.
  [[noreturn]] void EndBy(int signal_number) {
    signal(signal_number, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
  }

 private:
  sigset_t m_set{};
  sigset_t m_previous{};
  int m_fd = -1;
};

class EventFd {
 public:
  EventFd() : m_fd(eventfd(0, EFD_CLOEXEC)) {}
  ~EventFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int Fd() const { return m_fd; }
  void Signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
  }

 private:
  int m_fd;
};

constexpr char kStopNote[] =
    "tovraktool-cli: stopping; the bridge is taken out of flash mode first "
    "(press Ctrl-C again to quit at once)\n";

}  // namespace

std::string ResolvePortName(const std::optional<std::string>& port_option) {
  if (port_option) {
    g_strPortName.Set(*port_option);
  } else {
    ReadPortSetting();
  }
  return g_strPortName.Get();
}

int RunOnWorker(unsigned (*procedure)(void*), std::string_view initial_log) {
  const bool stdout_live = isatty(STDOUT_FILENO) == 1;
  const bool stderr_live = !stdout_live && isatty(STDERR_FILENO) == 1;
  const int live_fd = stdout_live ? STDOUT_FILENO : (stderr_live ? STDERR_FILENO : -1);

  CliLogView view(initial_log, live_fd);
  StopSignals signals;  // before the worker starts, so that it inherits the mask
  EventFd finished;
  std::atomic<unsigned> result{0};

  g_bJobRunning.store(1);
  {
    std::jthread worker([&] {
      result.store(procedure(static_cast<FrontEnd*>(&view)));
      finished.Signal();
    });

    bool stop_requested = false;
    for (;;) {
      pollfd fds[2] = {{finished.Fd(), POLLIN, 0}, {signals.Fd(), POLLIN, 0}};
      const int ready = poll(fds, signals.Fd() >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;  // nothing left to wait on but the worker itself: join it
      }
      if (fds[0].revents & POLLIN) break;
      if (fds[1].revents & POLLIN) {
        const int signal_number = signals.Take();
        if (signal_number == 0) continue;
        if (stop_requested && signal_number == SIGINT) {
          view.Finish();
          signals.EndBy(SIGINT);
        }
        if (!stop_requested) view.Note(kStopNote);
        stop_requested = true;
        g_bAbortRequested.store(1);
      }
    }
  }  // joins the worker

  view.Finish();
  if (!stdout_live) WriteAll(STDOUT_FILENO, view.Text());
  return static_cast<int>(result.load());
}
