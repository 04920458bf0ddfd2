// Child processes on Windows: CreateProcess with the stdout handle of an anonymous
// pipe, one reader thread per child (anonymous pipes cannot be waited on together),
// and a console control event to ask a child to stop.
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/platform/children.h"
#include "engine/platform/win32/wide_text.h"

namespace platform {
namespace {

constexpr wchar_t NULL_DEVICE[] = L"NUL";
constexpr DWORD READ_CHUNK = 4096;
constexpr std::size_t MAX_LONG_PATH = 32768;  // the most UTF-16 units a path can have

// One argument as the C run-time's command-line parser takes it back.
std::wstring QuotedArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
    else quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

// The arguments are UTF-8 like every text inside; the child takes them back from its
// wide command line.
std::wstring Wide(const std::string& text) { return win32::Utf16(text); }

}  // namespace

struct ChildGroup::State {
  struct Child {
    HANDLE process = nullptr;
    DWORD process_id = 0;
    bool output_ended = false;  // the reader saw the end of the pipe
    bool ended = false;         // reported Ended
    std::thread reader;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> output;  // gathered by the readers, handed out by Wait()
  std::deque<Child> children;
};

std::string OwnProgramPath() {
  // An install folder may lie deeper than MAX_PATH: the buffer grows until the name fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (length == 0) return {};
    if (length < path.size()) return win32::Utf8(std::wstring_view(path.data(), length));
    if (path.size() >= MAX_LONG_PATH) return {};
    path.resize(path.size() * 2);
  }
}

ChildGroup::ChildGroup() : m_state(std::make_unique<State>()) {}

ChildGroup::~ChildGroup() {
  for (State::Child& child : m_state->children) {
    if (!child.ended && child.process) TerminateProcess(child.process, 1);
    if (child.reader.joinable()) child.reader.join();
    if (child.process) {
      WaitForSingleObject(child.process, INFINITE);
      CloseHandle(child.process);
    }
  }
}

int ChildGroup::Start(const std::string& path, const std::vector<std::string>& args,
                      int* error_number) {
  auto fail = [error_number](DWORD code) {
    if (error_number) *error_number = int(code);
    return -1;
  };
  if (path.empty() || args.empty()) return fail(ERROR_INVALID_PARAMETER);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return fail(GetLastError());
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(NULL_DEVICE, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE null_err = CreateFileW(NULL_DEVICE, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring command_line;
  for (const std::string& arg : args) {
    if (!command_line.empty()) command_line += L' ';
    command_line += QuotedArgument(Wide(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = write_end;
  startup.hStdError = null_err;
  PROCESS_INFORMATION info{};
  // A process group of its own: a Ctrl-C at the console reaches only this program,
  // which passes each stop on to every child itself (Signal).
  const BOOL created =
      CreateProcessW(Wide(path).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info);
  const DWORD code = GetLastError();
  CloseHandle(write_end);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (null_err != INVALID_HANDLE_VALUE) CloseHandle(null_err);
  if (!created) {
    CloseHandle(read_end);
    return fail(code);
  }
  CloseHandle(info.hThread);

  std::lock_guard<std::mutex> lock(m_state->mutex);
  const int index = int(m_state->children.size());
  State::Child& child = m_state->children.emplace_back();
  child.process = info.hProcess;
  child.process_id = info.dwProcessId;
  State* state = m_state.get();
  child.reader = std::thread([state, index, read_end] {
    char buffer[READ_CHUNK];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, READ_CHUNK, &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> reader_lock(state->mutex);
      state->output.push_back({Event::Kind::Output, index, std::string(buffer, got), 0});
      state->changed.notify_all();
    }
    CloseHandle(read_end);
    std::lock_guard<std::mutex> reader_lock(state->mutex);
    state->children[std::size_t(index)].output_ended = true;
    state->changed.notify_all();
  });
  if (error_number) *error_number = 0;
  return index;
}

std::vector<ChildGroup::Event> ChildGroup::Wait(int timeout_ms) {
  std::vector<Event> events;
  std::unique_lock<std::mutex> lock(m_state->mutex);
  auto something = [this] {
    if (!m_state->output.empty()) return true;
    for (const State::Child& child : m_state->children)
      if (child.output_ended && !child.ended) return true;
    return false;
  };
  m_state->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), something);
  while (!m_state->output.empty()) {
    events.push_back(std::move(m_state->output.front()));
    m_state->output.pop_front();
  }
  for (std::size_t i = 0; i < m_state->children.size(); ++i) {
    State::Child& child = m_state->children[i];
    if (!child.output_ended || child.ended) continue;
    WaitForSingleObject(child.process, INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(child.process, &exit_code);
    child.ended = true;
    events.push_back({Event::Kind::Ended, int(i), {}, int(exit_code)});
  }
  return events;
}

void ChildGroup::Signal(StopRequest request) {
  (void)request;  // a child's first request stops it cleanly, a second ends it: both are Ctrl-Break
  std::lock_guard<std::mutex> lock(m_state->mutex);
  for (const State::Child& child : m_state->children)
    if (!child.ended) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.process_id);
}

std::size_t ChildGroup::Running() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  std::size_t running = 0;
  for (const State::Child& child : m_state->children) running += child.ended ? 0 : 1;
  return running;
}

}  // namespace platform
