/*
 * Gives the tests temporary folders, file helpers and child processes. Every child is forked in
 * SpawnChild, which wires up its standard streams and returns the pid with the test's ends of
 * them; SimProcess and ProgramProcess then own these. SimProcess reads one line, the port path,
 * from its child, while ProgramProcess normally collects both outputs on a thread that Wait joins
 * after reaping the child. Reaping goes through WaitForExit, whose -2 for a child still running
 * leads the callers on to SIGKILL. A static object sets environment variables at start-up, so that
 * the children inherit them.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

namespace tovrak_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Files and folders ----------------------------------------------------------------

TempDir::TempDir() {
  // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp replaces the six X's in place,
  // hence the writable, null-terminated buffer; when it fails, m_path is not assigned and the
  // destructor has nothing to remove.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tovrak-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) m_path = buffer.data();
}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  std::error_code ignored;
  // With the error_code overload a failed removal does not throw out of the destructor.
  fs::remove_all(m_path, ignored);
}

namespace {

// Every test process starts with an empty settings folder of its own, so that a port
// that the window remembered on this machine never reaches a test, and what one test
// process writes there never reaches another. Without a login session (CI, ssh) it also
// gets a runtime folder, which Qt asks for and warns about on every start otherwise.
// The programs a test starts inherit both.
struct PrivateFolders {
  // The members are built before this body runs, so `settings` already has its folder, while
  // `runtime` gets one only when needed. The final 1 lets setenv replace a value that is already
  // there.
  PrivateFolders() {
    if (!settings.Path().empty()) ::setenv("XDG_CONFIG_HOME", settings.Path().c_str(), 1);
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir) {
      runtime.emplace();  // mkdtemp: private to this user, as Qt wants it
      if (!runtime->Path().empty()) ::setenv("XDG_RUNTIME_DIR", runtime->Path().c_str(), 1);
    }
  }
  TempDir settings;
  std::optional<TempDir> runtime;
};
const PrivateFolders g_privateFolders;

}  // namespace

// Sets bytes 0 to 31 to 0xFF and byte 32 to 0x6A; the size and the other bytes stay. An image of
// 20 bytes becomes all 0xFF, and one of exactly 32 gets no 0x6A either, since index 32 is past its
// end.
void ShapeLikeRawImage(std::vector<std::uint8_t>& image) {
  constexpr std::size_t kPadding = 32;
  constexpr std::uint8_t kSync = 0x6A;
  for (std::size_t i = 0; i < std::min(kPadding, image.size()); ++i) image[i] = 0xFF;
  if (image.size() > kPadding) image[kPadding] = kSync;
}

std::vector<std::uint8_t> ShapedLikeRawImage(std::vector<std::uint8_t> image) {
  ShapeLikeRawImage(image);
  return image;
}

std::vector<std::uint8_t> ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string ImageFolder::WriteImage(const std::vector<std::uint8_t>& bytes,
                                   const std::string& name) const {
  const fs::path path = m_dir / name;
  WriteFileBytes(path, bytes);
  return path.string();
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  // getline also returns a last line without its newline, so whoever reads a file that is still
  // being written may see the beginning of a line.
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

fs::path SimBinary() { return TOVRAK_SIM_BINARY; }
fs::path CliBinary() { return TOVRAK_CLI_BINARY; }
fs::path SampleBinary() { return TOVRAK_SAMPLE_BINARY; }

std::optional<fs::path> RealFixture(const std::string& file_name) {
  fs::path path = fs::path(TOVRAK_FIXTURES_DIR) / file_name;
  std::error_code ignored;
  if (!fs::is_regular_file(path, ignored)) return std::nullopt;
  // The result is absolute with its links resolved, so it also holds for a child started in
  // another working folder.
  return fs::weakly_canonical(path, ignored);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    // One more try at the deadline, because the condition may have come true during the last
    // sleep. With a timeout of 0 it is tested up to twice and nothing sleeps. The time the
    // condition itself takes is not cut short.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(10ms);
  }
}

// ---- Child processes -------------------------------------------------------------------

namespace {

// An exit code is returned as it is and a signal as 128 plus its number, as shells do: SIGTERM
// (15) gives 143 and SIGKILL (9) gives 137.
int StatusFromWait(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Reaps `pid` within `timeout`; -1 while it still runs. A reaped child's status otherwise.
int WaitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  // The result -2 means that the child still runs at the deadline, and -1 that waitpid failed, for
  // instance because the child had been reaped before. The child is looked at before the clock, so
  // a timeout of 0 asks once without sleeping, which is how Running() uses it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) return StatusFromWait(raw);
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(5ms);
  }
}

// argv and the working folder are prepared before fork(): after it, in a process that
// may hold other threads, the child calls only async-signal-safe functions.
struct Spawn {
  // A pid of -1 tells the caller that no child was started.
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int terminal = -1;  // Standard::Terminal: the master side, held by the test
};

// A program that cannot be executed is not reported here: the fork has succeeded by then, and the
// caller sees a child that exits with 127.
Spawn SpawnChild(const fs::path& program, const std::vector<std::string>& args,
                 const fs::path& working_dir, bool capture_stderr,
                 Standard standard = Standard::Captured) {
  std::vector<std::string> strings;
  strings.push_back(program.string());
  strings.insert(strings.end(), args.begin(), args.end());
  // These pointers lead into `strings`, which must therefore stay unchanged until execv. The null
  // entry ends the list.
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string dir = working_dir.string();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // dup2 in the child makes copies without the close-on-exec flag, so the program keeps its
  // standard streams but not the original ends. The flag also keeps other children from inheriting
  // a write end, which would hold back the end of file from the reader.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  if (capture_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return {};
  }
  if (standard == Standard::FullPipes) {
    // Filled through a non-blocking description, which the child must not inherit.
    for (const int fd : {out_pipe[1], err_pipe[1]}) {
      const int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      // Whole blocks go in first, then single bytes until even one is refused, so that the
      // program's very first write finds no room.
      const std::string block(4096, 'x');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      while (write(fd, block.data(), 1) > 0) {
      }
      // O_NONBLOCK belongs to the open file description, which fork and dup2 share. Restoring the
      // flags here therefore makes the child's writes block instead of failing with EAGAIN.
      fcntl(fd, F_SETFL, flags);
    }
  }
  int terminal = -1;
  std::string terminal_path;
  if (standard == Standard::Terminal) {
    // O_NOCTTY keeps the new terminal from becoming the test's controlling terminal. The slave
    // side can be opened only after grantpt and unlockpt.
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return {};
    // ptsname returns a static buffer and is not async-signal-safe, so its text is copied now,
    // before the fork.
    terminal_path = ptsname(terminal);
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A test binary that dies must not leave its children serving ptys.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl took effect sends no signal any more; the changed parent pid
    // gives that case away. Linux ties the signal to the thread that forked, so children have to
    // be started from a thread that outlives them.
    if (getppid() != parent) _exit(127);
    // Reading stdin gives end of file at once, so a program never waits for input meant for the
    // test runner.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    if (capture_stderr) dup2(err_pipe[1], STDERR_FILENO);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    if (standard == Standard::Terminal) {
      // The terminal takes the place of the pipes just set as stdout and stderr, while stdin stays
      // /dev/null. The last write ends of the pipes close at exec, so the capture ends early with
      // both texts empty.
      const int slave = open(terminal_path.c_str(), O_RDWR | O_NOCTTY);
      if (slave < 0) _exit(127);
      dup2(slave, STDOUT_FILENO);
      dup2(slave, STDERR_FILENO);
      close(slave);
    }
    if (standard == Standard::Closed) {
      // The pipes' ends are close-on-exec: the program starts with none of the three.
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    }
    // Signals blocked or ignored by the test runner stay so across exec; undo that.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv.data());
    // _exit skips the static destructors. With exit, the child would run that of g_privateFolders
    // and delete the folders the test process is still using.
    _exit(127);
  }
  // While the parent held a write end, the reader would not get an end of file even after the
  // child had gone.
  close(out_pipe[1]);
  if (capture_stderr) close(err_pipe[1]);
  if (standard == Standard::ReaderGone && pid > 0) {
    // Nobody reads stdout any more: a write to it meets a closed pipe.
    close(out_pipe[0]);
    // The capture thread still expects a descriptor to poll and close; /dev/null gives it end of
    // file at once.
    out_pipe[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (pid < 0) {
    close(out_pipe[0]);
    if (capture_stderr) close(err_pipe[0]);
    if (terminal >= 0) close(terminal);
    return {};
  }
  return Spawn{pid, out_pipe[0], capture_stderr ? err_pipe[0] : -1, terminal};
}

}  // namespace

// ---- SimProcess ------------------------------------------------------------------------

std::optional<SimProcess> SimProcess::Start(const fs::path& dir,
                                            std::vector<std::string> extra_args) {
  std::vector<std::string> args = {"--flash", (dir / "flash.bin").string(), "--transcript",
                                   (dir / "transcript.txt").string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // Stderr is not captured, so what the simulator writes there goes wherever the test's own stderr
  // goes.
  Spawn spawn = SpawnChild(SimBinary(), args, {}, false);
  if (spawn.pid < 0) return std::nullopt;

  SimProcess sim;
  sim.m_dir = dir;
  sim.m_pid = spawn.pid;
  sim.m_stdoutFd = spawn.out_fd;

  // The first stdout line is the pty path; give a loaded machine 10 s for it.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (line.empty() || line.back() != '\n') {
    // The time left is worked out anew for each byte, so a child that writes slowly cannot stretch
    // the 10 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sim.m_stdoutFd, POLLIN, 0};
    int ready = poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c = 0;
    ssize_t got = read(sim.m_stdoutFd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.push_back(c);
  }
  // Either the time ran out or the child closed its stdout before a whole line came. Stop() ends
  // and reaps it, so a failed start leaves no process behind.
  if (line.empty() || line.back() != '\n') {
    sim.Stop();
    return std::nullopt;
  }
  line.pop_back();
  sim.m_portPath = line;
  return sim;
}

// The assignment calls Stop() on this new object first, so the members' initial values have to
// stand for "no process, no descriptor".
SimProcess::SimProcess(SimProcess&& other) noexcept { *this = std::move(other); }

SimProcess& SimProcess::operator=(SimProcess&& other) noexcept {
  if (this != &other) {
    // A child already held here is ended before another is taken over. Afterwards `other` has -1
    // as pid and descriptor, so its destructor neither signals nor closes what has moved.
    Stop();
    m_dir = std::move(other.m_dir);
    m_portPath = std::move(other.m_portPath);
    m_pid = std::exchange(other.m_pid, -1);
    m_stdoutFd = std::exchange(other.m_stdoutFd, -1);
    m_exitStatus = std::exchange(other.m_exitStatus, -1);
  }
  return *this;
}

SimProcess::~SimProcess() { Stop(); }

fs::path SimProcess::FlashPath() const { return m_dir / "flash.bin"; }
fs::path SimProcess::TranscriptPath() const { return m_dir / "transcript.txt"; }
std::vector<std::string> SimProcess::Transcript() const { return ReadLines(TranscriptPath()); }
std::vector<std::uint8_t> SimProcess::Flash() const { return ReadFileBytes(FlashPath()); }

bool SimProcess::WaitForTranscriptLine(const std::string& prefix,
                                       std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        // The file is read afresh on each round, so lines written meanwhile count. An empty prefix
        // matches the first line there is, but not an empty file.
        for (const auto& line : Transcript())
          if (line.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
      },
      timeout);
}

bool SimProcess::Running() {
  if (m_pid < 0) return false;
  int status = WaitForExit(m_pid, 0ms);
  if (status == -2) return true;
  // WaitForExit has reaped the child, so its status must be kept now for a later Stop(). The pid
  // is given up because the system may hand the number to another process.
  m_exitStatus = status;
  m_pid = -1;
  return false;
}

// SIGTERM gets 5 s to work before SIGKILL, which a program cannot catch. A further call finds pid
// and descriptor at -1 and just returns the stored status.
int SimProcess::Stop() {
  if (m_pid >= 0) {
    kill(m_pid, SIGTERM);
    int status = WaitForExit(m_pid, 5s);
    if (status == -2) {
      kill(m_pid, SIGKILL);
      status = WaitForExit(m_pid, 5s);
    }
    m_exitStatus = status;
    m_pid = -1;
  }
  if (m_stdoutFd >= 0) {
    close(m_stdoutFd);
    m_stdoutFd = -1;
  }
  return m_exitStatus;
}

// ---- ProgramProcess and RunProgram -------------------------------------------------------

// Both pipes are drained by one thread with poll(), so a child that fills one of them
// while the test waits on the other cannot stall.
struct ProgramProcess::Capture {
  std::thread reader;
  std::mutex mutex;
  std::string out;
  std::string err;
};

std::unique_ptr<ProgramProcess> ProgramProcess::Start(const fs::path& program,
                                                      const std::vector<std::string>& args,
                                                      const fs::path& working_dir,
                                                      Standard standard) {
  Spawn spawn = SpawnChild(program, args, working_dir, true, standard);
  if (spawn.pid < 0) return nullptr;
  std::unique_ptr<ProgramProcess> process(new ProgramProcess());
  process->m_pid = spawn.pid;
  process->m_terminal = spawn.terminal;
  process->m_started = std::chrono::steady_clock::now();
  process->m_capture = std::make_shared<Capture>();
  // Nothing may read here, or the pipes would no longer be full. Holding the read ends open makes
  // the child's writes wait; closing them would make these fail with a broken pipe instead.
  if (standard == Standard::FullPipes) {
    process->m_heldOut = spawn.out_fd;
    process->m_heldErr = spawn.err_fd;
    return process;
  }
  // The thread gets its own shared reference, so the buffers and the mutex last as long as it
  // runs.
  auto capture = process->m_capture;
  capture->reader = std::thread([capture, out_fd = spawn.out_fd, err_fd = spawn.err_fd] {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
      // There is no timeout: the loop ends when both pipes have closed, or on a poll error other
      // than an interruption.
      int ready = poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // An fd of -1 marks a pipe already closed, and poll skips it. Anything in revents leads to
        // a read, including a hang-up without data, where the read returns 0 and the pipe is
        // closed below.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
          continue;
        }
        std::lock_guard lock(capture->mutex);
        (i == 0 ? capture->out : capture->err).append(buffer, std::size_t(got));
      }
    }
  });
  return process;
}

bool ProgramProcess::TypeAtTerminal(const std::string& bytes) {
  // A partial write counts as failure, as does a program started without Standard::Terminal.
  return m_terminal >= 0 && write(m_terminal, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

bool ProgramProcess::Signal(int signal_number) {
  // Once Wait has reaped the child, its pid may belong to a different process, so nothing is sent.
  if (m_result) return false;
  return kill(m_pid, signal_number) == 0;
}

// The first call settles the result; later ones return it again and ignore their timeout. A child
// that outlasts the timeout is killed, which normally shows as status 137 along with the output it
// had written by then.
RunResult ProgramProcess::Wait(std::chrono::milliseconds timeout) {
  if (m_result) return *m_result;
  int status = WaitForExit(m_pid, timeout);
  if (status == -2) {
    kill(m_pid, SIGKILL);
    status = WaitForExit(m_pid, 5s);
  }
  RunResult result;
  result.exit_status = status;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - m_started);
  // The pipes close when the child (and anything it left behind) is gone.
  if (m_capture->reader.joinable()) m_capture->reader.join();
  // The reader has been joined, so the texts no longer change and need no lock. With
  // Standard::FullPipes no reader ran and both are empty.
  result.out = m_capture->out;
  result.err = m_capture->err;
  m_result = result;
  return result;
}

ProgramProcess::~ProgramProcess() {
  // Wait reaps the killed child and joins the reader. That must happen before the capture goes,
  // because destroying a std::thread that is still joinable terminates the test process.
  if (!m_result && m_pid > 0) {
    kill(m_pid, SIGKILL);
    Wait(5s);
  }
  if (m_terminal >= 0) close(m_terminal);
  if (m_heldOut >= 0) close(m_heldOut);
  if (m_heldErr >= 0) close(m_heldErr);
  if (m_capture && m_capture->reader.joinable()) m_capture->reader.join();
}

// Starts a shell that opens the device as its stdin and then becomes `sleep`, and returns once
// /proc shows both. The path is passed as $0, so the shell does not parse it as part of the
// script. The device is let go after 120 s, or earlier when the returned object is destroyed.
std::unique_ptr<ProgramProcess> HoldDeviceOpen(const fs::path& device) {
  std::error_code error;
  // The link under /proc names the resolved device, so a symbolic link given as `device` has to be
  // resolved for the comparison below to match.
  const fs::path target = fs::canonical(device, error);
  if (error) return nullptr;
  // "<>" opens the device for reading and writing, as a terminal program would.
  auto holder =
      ProgramProcess::Start("/bin/sh", {"-c", "exec sleep 120 <>\"$0\"", target.string()});
  if (!holder) return nullptr;
  const fs::path proc = fs::path("/proc") / std::to_string(holder->Pid());
  const bool holding = WaitUntil(
      [&] {
        std::error_code link_error;
        std::ifstream comm(proc / "comm");
        std::string name;
        std::getline(comm, name);
        // exec keeps the pid, so the name turns from the shell's into "sleep" only after the
        // redirection is done. link_error is tested last because read_symlink sets it.
        return name == "sleep" && fs::read_symlink(proc / "fd" / "0", link_error) == target &&
               !link_error;
      },
      5s);
  // Returning here destroys `holder`, which kills the child.
  if (!holding) return nullptr;
  return holder;
}

RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args,
                     const fs::path& working_dir) {
  auto process = ProgramProcess::Start(program, args, working_dir);
  if (!process) return RunResult{};
  return process->Wait();
}

namespace {

constexpr uid_t kNobody = 65534;
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kEnv[] = "/usr/bin/env";
constexpr std::array<const char*, 3> kSanitizerOptions = {"ASAN_OPTIONS", "UBSAN_OPTIONS",
                                                          "TSAN_OPTIONS"};

// Where a sanitizer's reports go: files named `prefix`.PID in `folder`.
struct ReportPlace {
  std::string prefix;
  fs::path folder;
};

// One sanitizer's options with its log_path moved into `reports` and its suppressions
// copied into `folder`; `place` gets where log_path pointed (left alone if it names none).
std::string OptionsForNobody(const std::string& options, const fs::path& folder,
                             const fs::path& reports, ReportPlace& place) {
  const std::string log_key = "log_path=", supp_key = "suppressions=";
  std::string out;
  std::size_t begin = 0;
  // Takes the options apart at the colons and drops empty items. With `reports` /t/reports,
  // "halt_on_error=1:log_path=/out/asan" becomes "halt_on_error=1:log_path=/t/reports/asan", and
  // `place` gets the prefix "asan" and the folder /out.
  while (begin < options.size()) {
    std::size_t end = options.find(':', begin);
    if (end == std::string::npos) end = options.size();
    std::string item = options.substr(begin, end - begin);
    if (item.rfind(log_key, 0) == 0) {
      const fs::path log = item.substr(log_key.size());
      place = {log.filename().string(), log.parent_path()};
      item = log_key + (reports / log.filename()).string();
    } else if (item.rfind(supp_key, 0) == 0) {
      const fs::path from = item.substr(supp_key.size());
      // The run as nobody may be unable to enter the original's folder, so it is pointed to this
      // copy: /s/ub.supp becomes suppressions-ub.supp in `folder`.
      const fs::path copy = folder / ("suppressions-" + from.filename().string());
      std::error_code ignored;
      fs::copy_file(from, copy, fs::copy_options::overwrite_existing, ignored);
      item = supp_key + copy.string();
    }
    if (!item.empty()) out += (out.empty() ? "" : ":") + item;
    begin = end + 1;
  }
  return out;
}

}  // namespace

RunResult RunWithoutRoot(const fs::path& program, const std::vector<std::string>& args,
                         const fs::path& working_dir) {
  // Without root there is nothing to give up, so the program runs directly from its own place.
  if (::geteuid() != 0) return RunProgram(program, args, working_dir);
  const TempDir own;  // beside the run, so that working_dir gains nothing
  const fs::path folder = own.Path();
  const fs::path reports = folder / "reports";
  std::error_code error;
  fs::create_directories(reports, error);
  // The program's own folder may be closed to nobody. copy_file carries the permissions over, so
  // the copy can still be executed.
  const fs::path copy = folder / program.filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing, error);
  // mkdtemp creates the folder with mode 0700; 0755 lets nobody enter and read it, and `reports`
  // alone is handed over for writing. copy_file resets `error`, so a failed create_directories
  // shows up in the chown instead.
  if (error || ::chmod(folder.c_str(), 0755) != 0 ||
      ::chown(reports.c_str(), kNobody, kNobody) != 0) {
    RunResult failed;
    failed.err = "cannot prepare " + folder.string() + " for a run as nobody";
    return failed;
  }
  // env sets the sanitizers' options for the run; setpriv gives up root.
  std::vector<std::string> wrapped;
  std::vector<ReportPlace> places;
  for (const char* name : kSanitizerOptions) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    ReportPlace place;
    wrapped.push_back(std::string(name) + "=" + OptionsForNobody(value, folder, reports, place));
    if (!place.prefix.empty()) places.push_back(place);
  }
  // The order matters: env takes the leading NAME=value words as settings and the first other word
  // as the command. "--" ends setpriv's own options, so those in `args` reach the program.
  // Clearing the groups drops the supplementary ones root had.
  wrapped.insert(wrapped.end(), {kSetpriv, "--reuid=" + std::to_string(kNobody),
                                 "--regid=" + std::to_string(kNobody), "--clear-groups", "--",
                                 copy.string()});
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  RunResult run = RunProgram(kEnv, wrapped, working_dir);
  // Every report the run wrote goes where the stage looks for reports.
  for (const auto& entry : fs::directory_iterator(reports, error)) {
    const std::string name = entry.path().filename().string();
    for (const ReportPlace& place : places) {
      // The dot ends the prefix: "asan" claims "asan.123" but not "asan2.123".
      if (name.rfind(place.prefix + ".", 0) != 0) continue;
      std::error_code ignored;
      fs::copy_file(entry.path(), place.folder / name, fs::copy_options::overwrite_existing, ignored);
    }
  }
  return run;
}

}  // namespace tovrak_test
