// Running an engine procedure from the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Exit statuses beyond the job results 0..5 (flash_job.h).
inline constexpr int EXIT_VERIFY_MISMATCH = 6;
inline constexpr int EXIT_SHORT_READ = 7;

// The port a subcommand uses: --port when given, else the remembered port from the
// settings file (ReadPortSetting). Also stores it in g_strPortName.
std::string ResolvePortName(const std::optional<std::string>& port_option);

// Runs `procedure` (FlashThreadProc, a bench procedure, ...) on a worker thread with
// the command line as its front end, as the window's BEGIN does: g_bJobRunning set,
// the log view starting as `initial_log`. While it runs SIGINT/SIGTERM set
// g_bAbortRequested (a second SIGINT ends the program at once). Output: live on a
// terminal stdout; otherwise the log view's final text on stdout once, at the end,
// with live progress on stderr when that is a terminal. Returns the procedure's result.
int RunOnWorker(unsigned (*procedure)(void*), std::string_view initial_log);
