// The latency timer of a USB serial adapter from sysfs (see latency_timer.h).
#include "engine/platform/posix/latency_timer.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace platform::posix {
namespace {

constexpr char USB_SERIAL_DEVICES[] = "bus/usb-serial/devices";
constexpr char LATENCY_TIMER_NAME[] = "latency_timer";
constexpr int LATENCY_TIMER_MAX_MS = 255;  // the drivers keep it in one byte
// The attribute holds a number and a line end; more than this is no timer.
constexpr std::size_t LATENCY_TIMER_TEXT_MAX = 16;

}  // namespace

std::string TtyNameOf(const std::string& device_path) {
  if (device_path.empty()) return {};
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(device_path, error);
  if (error) return {};
  return target.filename().string();
}

std::string LatencyTimerFile(const std::string& tty, const std::string& sysfs_root) {
  return (std::filesystem::path(sysfs_root) / USB_SERIAL_DEVICES / tty / LATENCY_TIMER_NAME)
      .string();
}

int ReadLatencyTimer(const std::string& device_path, const std::string& sysfs_root) {
  const std::string tty = TtyNameOf(device_path);
  if (tty.empty()) return -1;
  std::ifstream file(LatencyTimerFile(tty, sysfs_root), std::ios::binary);
  if (!file) return -1;
  char text[LATENCY_TIMER_TEXT_MAX + 1];
  file.read(text, sizeof text);
  const std::size_t size = std::size_t(file.gcount());
  if (size == 0 || size > LATENCY_TIMER_TEXT_MAX) return -1;
  std::size_t end = size;
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
  int value = -1;
  const auto [stop, failure] = std::from_chars(text, text + end, value, 10);
  if (failure != std::errc() || stop != text + end || end == 0) return -1;
  return value >= 0 && value <= LATENCY_TIMER_MAX_MS ? value : -1;
}

}  // namespace platform::posix
