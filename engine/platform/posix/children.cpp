// Child processes on POSIX: posix_spawn with the descriptors and the signal state set
// up by the spawn attributes, one poll() over the stdout pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "engine/platform/children.h"

extern char** environ;

namespace platform {
namespace {

constexpr char NULL_DEVICE[] = "/dev/null";
constexpr char OWN_EXECUTABLE_LINK[] = "/proc/self/exe";
constexpr int EXIT_SIGNAL_BASE = 128;
constexpr int STOP_SIGNAL_NUMBERS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int SignalFor(StopRequest request) {
  return request == StopRequest::Interrupt ? SIGINT : SIGTERM;
}

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return EXIT_SIGNAL_BASE + WTERMSIG(wait_status);
  return -1;
}

struct Child {
  pid_t pid = -1;
  int out_fd = -1;     // read end of the child's stdout; -1 once it reached its end
  bool ended = false;  // reaped and reported
};

}  // namespace

struct ChildGroup::State {
  mutable std::mutex mutex;  // the pids, between Wait() and Signal() on another thread
  std::vector<Child> children;
};

// The link itself, not where it points: executing it starts the file this process
// runs, even after a new file took its name.
std::string OwnProgramPath() {
  return ::access(OWN_EXECUTABLE_LINK, X_OK) == 0 ? OWN_EXECUTABLE_LINK : std::string();
}

ChildGroup::ChildGroup() : m_state(std::make_unique<State>()) {}

ChildGroup::~ChildGroup() {
  for (Child& child : m_state->children) {
    if (child.out_fd >= 0) ::close(child.out_fd);
    if (!child.ended && child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      int status = 0;
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

int ChildGroup::Start(const std::string& path, const std::vector<std::string>& args,
                      int* error_number) {
  auto fail = [error_number](int code) {
    if (error_number) *error_number = code;
    return -1;
  };
  if (path.empty() || args.empty()) return fail(EINVAL);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, NULL_DEVICE, O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, NULL_DEVICE, O_WRONLY, 0);
  // The caller blocks the stop signals to read them as events; the child takes them
  // itself, from its first instruction.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int number : STOP_SIGNAL_NUMBERS) sigaddset(&defaults, number);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A process group of its own: the terminal's Ctrl-C and hang-up reach only this
  // program, which passes each stop on to every child once (Signal), as on Windows.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail(spawned);
  }
  (void)::fcntl(pipe_fds[0], F_SETFL, ::fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);

  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->children.push_back(Child{pid, pipe_fds[0], false});
  if (error_number) *error_number = 0;
  return int(m_state->children.size() - 1);
}

std::vector<ChildGroup::Event> ChildGroup::Wait(int timeout_ms) {
  std::vector<Event> events;
  std::vector<pollfd> fds;
  std::vector<int> owners;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    for (std::size_t i = 0; i < m_state->children.size(); ++i) {
      const Child& child = m_state->children[i];
      if (child.out_fd >= 0) {
        fds.push_back({child.out_fd, POLLIN, 0});
        owners.push_back(int(i));
      }
    }
  }
  if (!fds.empty()) {
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) return events;
  }
  for (std::size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents == 0) continue;
    const int index = owners[k];
    char buffer[4096];
    std::string bytes;
    bool at_end = false;
    for (;;) {
      const ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        bytes.append(buffer, std::size_t(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      at_end = got == 0 || errno != EAGAIN;
      break;
    }
    if (!bytes.empty()) events.push_back({Event::Kind::Output, index, std::move(bytes), 0});
    if (at_end) {
      std::lock_guard<std::mutex> lock(m_state->mutex);
      Child& child = m_state->children[std::size_t(index)];
      ::close(child.out_fd);
      child.out_fd = -1;
    }
  }
  // A child that closed its stdout is reaped here; it is about to exit, if it has not.
  std::lock_guard<std::mutex> lock(m_state->mutex);
  for (std::size_t i = 0; i < m_state->children.size(); ++i) {
    Child& child = m_state->children[i];
    if (child.ended || child.out_fd >= 0) continue;
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    child.ended = true;
    events.push_back({Event::Kind::Ended, int(i), {}, reaped == child.pid ? StatusOf(status) : -1});
  }
  return events;
}

void ChildGroup::Signal(StopRequest request) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  for (const Child& child : m_state->children)
    if (!child.ended && child.pid > 0) ::kill(child.pid, SignalFor(request));
}

std::size_t ChildGroup::Running() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  std::size_t running = 0;
  for (const Child& child : m_state->children) running += child.ended ? 0 : 1;
  return running;
}

}  // namespace platform
