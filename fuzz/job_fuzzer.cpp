// Any image file through the whole flashing job against a simulated bridge in
// virtual time, behind any of the USB adapters and bridges the job meets: the job ends
// with a valid result, refuses exactly the images with data past the flash without
// touching the bridge, stops before the flash when the bridge refuses its flash mode,
// otherwise leaves the image's pages in the flash and the bridge out of flash mode,
// loses no byte once in flash mode, and leaves nothing open.
//
// An input that starts with kSetupMarker has kSetupBytes after it that choose the
// adapter and the bridge, then the image; any other input is the image itself, behind
// a plain adapter and bridge (so real images given as seeds are written as they are).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr char kSetupMarker[] = "SETUP";
constexpr std::size_t kSetupMarkerBytes = sizeof kSetupMarker - 1;
constexpr std::size_t kSetupBytes = 2;
constexpr double kLatencyTimerMs = 16.0;  // the usual default of an FTDI adapter
constexpr int kSlowOpenMs = 20000;        // a Bluetooth port
constexpr int kFifoStep = 8;              // receive FIFOs drawn in steps of this many bytes

struct Setup {
  tovrak_sim::Config config;
  inproc_bridge::Adapter adapter;
};

// Any mix of what the adapter and the bridge do to a line the job has to get through;
// only a refused flash mode keeps the image out.
Setup SetupFrom(const std::uint8_t* bytes) {
  Setup setup;
  setup.config.program_ms = 1.5;
  inproc_bridge::Adapter& adapter = setup.adapter;
  tovrak_sim::Faults& faults = setup.config.faults;
  adapter.inherited_dtr = (bytes[0] & 0x01) != 0;
  adapter.inherited_rts = (bytes[0] & 0x02) != 0;
  if (bytes[0] & 0x04) adapter.latency_timer_ms = kLatencyTimerMs;
  adapter.low_latency_settable = (bytes[0] & 0x08) == 0;
  if (bytes[0] & 0x10) adapter.open_ms = kSlowOpenMs;
  if (bytes[0] & 0x20) faults.boot_noise_ms = tovrak_sim::kDefaultBootMs;
  if (bytes[0] & 0x40) faults.no_echo = tovrak_sim::Phase::kHandshake;
  faults.flash_refused = (bytes[0] & 0x80) != 0;
  faults.busy_lines = bytes[1] & 0x03;
  if (bytes[1] & 0x04) faults.rx_fifo = (bytes[1] >> 3) * kFifoStep;
  return setup;
}

// The bridge's transcript lines and the in-process line's "LOST <n>".
const char* const kTranscriptForms[] = {"AT ",    "FRAME ", "PAGE ",         "STRAY ",         "BREAK ",
                                        "FAULT ", "LOST ",  "BOOT firmware", "BOOT rom-loader"};

// Every line of a known form, a LOST line with a count; none lost once in flash mode.
// Whether the bridge took any frame.
bool CheckTranscript(unsigned result) {
  bool in_flash_mode = false;
  bool framed = false;
  for (const inproc_bridge::TranscriptLine& entry : inproc_bridge::TakeTranscript()) {
    const std::string& line = entry.line;
    bool known = false;
    for (const char* form : kTranscriptForms) known = known || line.starts_with(form);
    if (!known) Fail("a transcript line of no known form", result);
    if (line.starts_with("LOST ")) {
      const std::string count = line.substr(std::strlen("LOST "));
      if (count.empty() || count[0] == '0' ||
          count.find_first_not_of("0123456789") != std::string::npos)
        Fail("a LOST line without a count", result);
      if (in_flash_mode) Fail("input lost in flash mode", result);
    }
    if (line.starts_with("FRAME ")) in_flash_mode = framed = true;
    if (line.starts_with("BOOT ")) in_flash_mode = false;
  }
  return framed;
}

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  const std::uint8_t* data = input;
  std::size_t size = input_size;
  static constexpr std::uint8_t kPlain[kSetupBytes] = {};
  const std::uint8_t* setup_bytes = kPlain;
  if (size >= kSetupMarkerBytes + kSetupBytes && std::memcmp(data, kSetupMarker, kSetupMarkerBytes) == 0) {
    setup_bytes = data + kSetupMarkerBytes;
    data += kSetupMarkerBytes + kSetupBytes;
    size -= kSetupMarkerBytes + kSetupBytes;
  }
  const Setup setup = SetupFrom(setup_bytes);
  WriteImage(data, size);
  inproc_bridge::Reset(setup.config, setup.adapter);
  g_view.Clear();
  // Arbitrary bytes are mostly no raw programming data: the job is to write them all the
  // same, as with --any-image, so that the page loop sees every input.
  g_view.request.any_image = true;
  g_view.context = {.image_path = g_imagePath, .port_name = inproc_bridge::kBridgeDevice};

  const int descriptors_before = OpenDescriptors();
  const unsigned result = FlashThreadProc(static_cast<FrontEnd*>(&g_view));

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
  const bool framed = CheckTranscript(result);
  if (setup.config.faults.flash_refused) {
    if (framed) Fail("a frame was sent after a refused flash mode", result);
    if (result != RUN_PORT_ERROR) Fail("a refused flash mode did not end in a port error", result);
    if (std::any_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b != BLANK_BYTE; }))
      Fail("the flash changed behind a refused flash mode", result);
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
