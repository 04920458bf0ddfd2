#include "window/rules/window_state.h"

#include "engine/constants.h"

using namespace tovrak;

SharedText g_strPortName{EMPTY_TEXT};
SharedText g_strImagePath{EMPTY_TEXT};
std::atomic<LogView*> g_pLogView{nullptr};
std::atomic<std::uint8_t> g_bAbortRequested{0};
std::atomic<std::uint8_t> g_bJobRunning{0};

void ResetJobState() {
  g_strPortName.Unset();
  g_strImagePath.Unset();
  g_pLogView.store(nullptr);
  g_bAbortRequested.store(0);
  g_bJobRunning.store(0);
}
