// Fixtures shared by the tests: a temp folder and the images written into it, the
// simulated bridge as a separate process, running the command line, reading files.
// The recording log view and the virtual clock have headers of their own beside this.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrak_test {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

// For a fixture: a temp folder of its own, and the image files its tests write there.
class ImageFolder {
 protected:
  // Writes `bytes` as the file `name` in the folder; returns the file's path.
  std::string WriteImage(const std::vector<std::uint8_t>& bytes,
                         const std::string& name = "image.rpd") const;
  TempDir m_dir;
};

// Gives `image` the start the FPGA tools give raw programming data: 32 bytes of 0xFF,
// then the sync byte 0x6A (as far as the image reaches), so that a run recognises it.
void ShapeLikeRawImage(std::vector<std::uint8_t>& image);
std::vector<std::uint8_t> ShapedLikeRawImage(std::vector<std::uint8_t> image);

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::string> ReadLines(const std::filesystem::path& path);

// Paths of the built programs (compile definitions of the support library).
std::filesystem::path SimBinary();  // tovrak-bridge-sim
std::filesystem::path CliBinary();  // tovraktool-cli
std::filesystem::path SampleBinary();  // make-sample-image
// The real images of the fixtures folder beside the checkout, or nullopt when absent.
std::optional<std::filesystem::path> RealFixture(const std::string& file_name);

// tovrak-bridge-sim running as a child process, with its flash file and transcript
// in `dir`. Start() waits for the first stdout line (the pty path).
class SimProcess {
 public:
  // extra_args: fault flags etc. (--flash and --transcript are added by Start).
  static std::optional<SimProcess> Start(const std::filesystem::path& dir,
                                         std::vector<std::string> extra_args = {});
  SimProcess(SimProcess&& other) noexcept;
  SimProcess& operator=(SimProcess&& other) noexcept;
  ~SimProcess();  // Stop()

  const std::string& PortPath() const { return m_portPath; }
  std::filesystem::path FlashPath() const;
  std::filesystem::path TranscriptPath() const;
  std::vector<std::string> Transcript() const;  // lines so far
  std::vector<std::uint8_t> Flash() const;      // 512 KiB
  pid_t Pid() const { return m_pid; }
  // SIGTERM and wait; returns the exit status (or -1). Idempotent.
  int Stop();
  // Polls the transcript until a line starting with `prefix` is there; false on timeout.
  bool WaitForTranscriptLine(const std::string& prefix,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // True while the process has not exited (reaps it when it has; Stop() then returns
  // the status seen here).
  bool Running();

 private:
  SimProcess() = default;
  std::filesystem::path m_dir;
  std::string m_portPath;
  pid_t m_pid = -1;
  int m_stdoutFd = -1;
  int m_exitStatus = -1;
};

// Runs a program to its end with `args`, stdout and stderr captured, stdin /dev/null.
struct RunResult {
  int exit_status = -1;   // exit code, or 128 + signal
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};
RunResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& working_dir = {});

// Runs `program` as RunProgram does, but without root's rights: as root, as the user
// and group nobody (65534) through setpriv; as anyone else, as that user. The run must
// not depend on where the clone lies: the program and the sanitizers' suppressions are
// copied into a folder of its own under $TMPDIR, and the sanitizers' reports (log_path
// of ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS) are written into a folder there that
// nobody owns, then copied to where log_path names, so that a report still fails the
// run's stage. The program may not rely on files beside itself; nobody must be able to
// enter `working_dir` and reach the files the arguments name. A run that could not be
// prepared has exit_status -1 and says why in err.
RunResult RunWithoutRoot(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& working_dir);

// How a started program's standard descriptors are set up.
enum class Standard {
  Captured,  // stdin /dev/null, stdout and stderr captured
  Closed,    // descriptors 0, 1 and 2 all closed (nothing is captured)
  ReaderGone,  // stdout a pipe whose reading end is closed at once; stderr captured
  Terminal,    // stdout and stderr a pseudo-terminal that the test holds and never reads
  FullPipes,   // stdout and stderr pipes, full before the program starts, that the test
               // holds and never reads (nothing is captured)
};

// A program started in the background, for tests that act on it while it runs (send
// SIGINT in the middle of a job, for instance). Output is captured as by RunProgram.
// The destructor kills (SIGKILL) and reaps a child that was not waited for.
class ProgramProcess {
 public:
  static std::unique_ptr<ProgramProcess> Start(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const std::filesystem::path& working_dir = {},
                                               Standard standard = Standard::Captured);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  bool Signal(int signal_number);  // false once the child has been reaped
  // Standard::Terminal: types `bytes` at the terminal (^S stops its output). False
  // without a terminal.
  bool TypeAtTerminal(const std::string& bytes);
  // Waits for the end; after `timeout` the child is killed (SIGKILL) and the status is
  // then 128 + 9. Calling it again returns the same result.
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

  struct Capture;  // output gathered by a reader thread

 private:
  ProgramProcess() = default;
  pid_t m_pid = -1;
  int m_terminal = -1;  // master side of the child's terminal (Standard::Terminal)
  int m_heldOut = -1;   // Standard::FullPipes: the reading ends, never read
  int m_heldErr = -1;
  std::chrono::steady_clock::time_point m_started;
  std::shared_ptr<Capture> m_capture;
  std::optional<RunResult> m_result;
};

// A program that holds `device` open as a terminal program does, with no lock and no
// TIOCEXCL: `sleep` with the device as its standard input. Returns once the device is
// open in it; nullptr when that does not happen. Destroying it kills the program.
std::unique_ptr<ProgramProcess> HoldDeviceOpen(const std::filesystem::path& device);

// Calls `condition` every 10 ms until it holds or `timeout` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace tovrak_test
