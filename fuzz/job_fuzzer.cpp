// Any image file through the whole flashing job against a simulated bridge in
// virtual time: the job ends with a valid result, refuses exactly the images with
// data past the flash without touching the bridge, otherwise leaves the image's pages
// in the flash and the bridge out of flash mode, and leaves nothing open.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/constants.h"
#include "engine/flash_job.h"
#include "engine/format.h"
#include "engine/job_state.h"
#include "engine/serial_link.h"
#include "bridge-inproc/inproc_bridge.h"

using namespace tovrak;

namespace {

[[noreturn]] void Fail(const char* what, unsigned result) {
  std::fprintf(stderr, "job fuzzer: %s (job result %u)\n", what, result);
  std::abort();
}

class FinalTextView final : public LogView, public FrontEnd {
 public:
  void Append(std::string_view text) override { m_text.append(text); }
  void Replace(std::string_view text) override { m_text.assign(text); }
  LogView* GetLogView() override { return this; }
  const std::string& Text() const { return m_text; }
  void Clear() { m_text.clear(); }

 private:
  std::string m_text;
};

int OpenDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) std::abort();
  int count = 0;
  while (readdir(folder)) ++count;
  closedir(folder);
  return count;
}

std::string g_imagePath;
FinalTextView g_view;

void WriteImage(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(g_imagePath.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

bool HasDataPastTheFlash(const std::uint8_t* data, std::size_t size) {
  if (size <= FLASH_BYTES) return false;
  return std::any_of(data + FLASH_BYTES, data + size, [](std::uint8_t b) { return b != BLANK_BYTE; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char path[] = "/tmp/tovrak-job-fuzz-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  g_imagePath = path;
  std::atexit([] { std::remove(g_imagePath.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteImage(data, size);
  tovrak_sim::Config config;
  config.program_ms = 1.5;
  inproc_bridge::Reset(config);
  ResetJobState();
  g_view.Clear();
  // Arbitrary bytes are mostly no raw programming data: the job is to write them all the
  // same, as with --any-image, so that the page loop sees every input.
  g_view.request.any_image = true;
  g_strImagePath.Set(g_imagePath);
  g_strPortName.Set(inproc_bridge::kBridgeDevice);
  g_bJobRunning.store(1);

  const int descriptors_before = OpenDescriptors();
  const unsigned result = FlashThreadProc(static_cast<FrontEnd*>(&g_view));

  if (g_bJobRunning.load() != 0) Fail("the job left itself running", result);
  if (g_bAbortRequested.load() != 0) Fail("the abort flag was left set", result);
  if (inproc_bridge::OpenPorts() != 0) Fail("the port was left open", result);
  if (OpenDescriptors() != descriptors_before) Fail("a descriptor was left open", result);

  const std::vector<std::uint8_t>& flash = inproc_bridge::Bridge().Flash();
  // An empty file and one with data past the flash are refused before the bridge.
  if (size == 0 || HasDataPastTheFlash(data, size)) {
    if (result != RUN_FILE_ERROR) Fail("an empty image or one with data past the flash was not refused", result);
    if (inproc_bridge::VirtualNowMs() != 0) Fail("the bridge was spoken to for a refused image", result);
    if (std::any_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b != BLANK_BYTE; }))
      Fail("the flash changed for a refused image", result);
    return 0;
  }
  if (result != RUN_OK) Fail("an image that fits was not written", result);
  if (inproc_bridge::Bridge().InFlashMode()) Fail("the bridge was left in flash mode", result);
  const std::size_t image_bytes = std::min(size, FLASH_BYTES);
  if (!std::equal(data, data + image_bytes, flash.begin()) ||
      std::any_of(flash.begin() + long(image_bytes), flash.end(),
                  [](std::uint8_t b) { return b != BLANK_BYTE; }))
    Fail("the flash does not hold the image", result);
  if (g_view.Text() != FormatText(FMT_COMPLETE, 100.0)) Fail("the log does not end complete", result);
  return 0;
}
