#include "engine/readback.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/constants.h"
#include "engine/format.h"
#include "engine/frames.h"
#include "engine/image_file.h"
#include "engine/job_state.h"
#include "engine/platform.h"
#include "engine/serial_link.h"

namespace {

std::mutex g_requestMutex;
ReadFlashRequest g_readRequest;

// Clears the run's flags on every way out: g_bJobRunning always, g_bAbortRequested
// only once the bridge has been taken out of flash mode (a stop asked for before
// that has not been answered yet).
class RunFlags {
 public:
  RunFlags() = default;
  RunFlags(const RunFlags&) = delete;
  RunFlags& operator=(const RunFlags&) = delete;
  ~RunFlags() {
    g_bJobRunning.store(0);
    if (m_leftFlashMode) g_bAbortRequested.store(0);
  }
  void LeftFlashMode() { m_leftFlashMode = true; }

 private:
  bool m_leftFlashMode = false;
};

std::uint8_t SectorOf(int index) { return static_cast<std::uint8_t>(index / PAGES_PER_SECTOR); }
std::uint8_t PageOf(int index) { return static_cast<std::uint8_t>(index % PAGES_PER_SECTOR); }

// Opens the port and brings the bridge into flash mode as the bench procedures do.
// Unlike them the second "AT" reply is examined: without a bridge every page read
// would only wait out its full patience before failing.
bool EnterFlashMode(const std::string& port_name, PortGuard& port) {
  if (!port.IsOpen()) {
    LogAppend(FormatText(FMT_CANNOT_OPEN_PORT, port_name.c_str()));
    LogAppend(TXT_HELP_OPEN_PORT);
    return false;
  }
  AtExchange(port.Get(), AT_PING, sizeof AT_PING - 1);
  if (AtExchange(port.Get(), AT_PING, sizeof AT_PING - 1) != AT_PING_REPLY_OK) {
    LogAppend(FormatText(FMT_NO_BRIDGE, port_name.c_str()));
    LogAppend(TXT_HELP_NO_BRIDGE);
    return false;
  }
  AtExchange(port.Get(), AT_SOFT_AP_QUERY, sizeof AT_SOFT_AP_QUERY - 1);
  AtExchange(port.Get(), AT_FLASH_MODE, sizeof AT_FLASH_MODE - 1);
  return true;
}

// The closing frame carries the position of the next page the run would have read.
void LeaveFlashMode(PortGuard& port, int next_index, RunFlags& flags) {
  std::uint8_t frame[FRAME_SIZE];
  AtExchange(port.Get(), EncodeFrame(frame, OP_LEAVE, SectorOf(next_index), PageOf(next_index), 0),
             FRAME_SIZE);
  AtExchange(port.Get(), AT_PING, sizeof AT_PING - 1);
  flags.LeftFlashMode();
}

// One OP_READ_PAGE exchange; returns the count of bytes that came (PAGE_SIZE when whole).
std::size_t ReadFlashPage(HANDLE port, int index, std::uint8_t* page) {
  std::uint8_t frame[FRAME_SIZE];
  PortWrite(port, EncodeFrame(frame, OP_READ_PAGE, SectorOf(index), PageOf(index), 0), FRAME_SIZE);
  return PortReadPatient(port, page, PAGE_SIZE);
}

double Percent(int done, int total) { return total > 0 ? done * 100.0 / total : 100.0; }

// ---- The image of verify --------------------------------------------------------------

enum class ImageLoad { Loaded, CannotOpen, TooLarge };

struct LoadedImage {
  std::vector<std::uint8_t> bytes;  // whole pages; a partial last page padded with 0xFF
  int pages = 0;                    // pages checked: the image's pages within the flash
  int pages_beyond_flash = 0;       // pages past the flash that are not blank
};

// Reads the image as the flashing job sends it: only regular files (a FIFO or a
// device would hold or never end the read), a partial last page filled with 0xFF,
// and pages past the end of the flash allowed only when they are blank.
ImageLoad LoadImage(const std::string& path, LoadedImage& image) {
  ImageStream stream = OpenImageFile(path);
  if (!stream) return ImageLoad::CannotOpen;

  std::uint8_t page[PAGE_SIZE];
  for (int index = 0; ReadImagePage(stream.get(), page); ++index) {
    if (index < FLASH_PAGES) {
      image.bytes.insert(image.bytes.end(), page, page + PAGE_SIZE);
      ++image.pages;
    } else if (!IsBlankPage(page)) {
      ++image.pages_beyond_flash;
    }
  }
  if (std::ferror(stream.get())) return ImageLoad::CannotOpen;
  return image.pages_beyond_flash > 0 ? ImageLoad::TooLarge : ImageLoad::Loaded;
}


}  // namespace

void SetReadFlashRequest(const ReadFlashRequest& request) {
  std::lock_guard<std::mutex> lock(g_requestMutex);
  g_readRequest = request;
}

unsigned VerifyImageProc(void* front_end) {
  BindFrontEnd(front_end);
  RunFlags flags;
  const std::string image_path = g_strImagePath.Get();
  const std::string port_name = g_strPortName.Get();

  if (image_path == EMPTY_TEXT) {
    LogAppend(TXT_SELECT_IMAGE);
    LogAppend(TXT_HELP_IMAGE);
    return READBACK_NO_IMAGE;
  }
  LoadedImage image;
  switch (LoadImage(image_path, image)) {
    case ImageLoad::CannotOpen:
      LogAppend(std::string(TXT_FILE_NOT_FOUND) + image_path + "\n");
      LogAppend(TXT_HELP_IMAGE);
      return READBACK_FILE_ERROR;
    case ImageLoad::TooLarge:
      LogAppend(FormatText(FMT_IMAGE_TOO_LARGE, image.pages_beyond_flash));
      LogAppend(TXT_HELP_IMAGE);
      return READBACK_FILE_ERROR;
    case ImageLoad::Loaded:
      break;
  }

  PortGuard port(OpenBridgePort(port_name));
  if (!EnterFlashMode(port_name, port)) return READBACK_PORT_ERROR;

  enum class End { Checked, ShortRead, Aborted } end = End::Checked;
  std::vector<int> mismatches;
  std::size_t short_count = 0;
  int index = 0;
  std::uint8_t flash_page[PAGE_BUFFER_SIZE];
  for (; index < image.pages; ++index) {
    if (g_bAbortRequested.load()) {
      end = End::Aborted;
      break;
    }
    short_count = ReadFlashPage(port.Get(), index, flash_page);
    // A page that came back short is never taken as a match, whatever part of it came.
    if (short_count < PAGE_SIZE) {
      end = End::ShortRead;
      break;
    }
    const std::uint8_t* image_page = image.bytes.data() + std::size_t(index) * PAGE_SIZE;
    if (!BytesEqual(image_page, flash_page, static_cast<int>(PAGE_SIZE))) {
      mismatches.push_back(index);
    }
    LogReplace(FormatText(FMT_VERIFY_PROGRESS, Percent(index + 1, image.pages)));
  }
  LeaveFlashMode(port, index, flags);

  std::string report = FormatText(FMT_VERIFY_PAGES_CHECKED, index, image.pages);
  const std::size_t listed = std::min<std::size_t>(mismatches.size(), VERIFY_MISMATCHES_LISTED);
  for (std::size_t i = 0; i < listed; ++i) {
    report += FormatText(FMT_VERIFY_MISMATCH, SectorOf(mismatches[i]), PageOf(mismatches[i]));
  }
  if (!mismatches.empty()) report += FormatText(FMT_VERIFY_MISMATCH_COUNT, int(mismatches.size()));
  LogReplace(report);

  switch (end) {
    case End::ShortRead:
      LogAppend(FormatText(FMT_SHORT_READ, SectorOf(index), PageOf(index), int(short_count)));
      return READBACK_PORT_ERROR;
    case End::Aborted:
      LogAppend(FormatText(FMT_READBACK_STOPPED, SectorOf(index), PageOf(index)));
      return READBACK_ABORTED;
    case End::Checked:
      break;
  }
  if (!mismatches.empty()) return READBACK_MISMATCH;
  LogAppend(TXT_VERIFY_ALL_MATCH);
  return READBACK_OK;
}

unsigned ReadFlashProc(void* front_end) {
  BindFrontEnd(front_end);
  RunFlags flags;
  ReadFlashRequest request;
  {
    std::lock_guard<std::mutex> lock(g_requestMutex);
    request = g_readRequest;
  }
  const std::string port_name = g_strPortName.Get();
  const char* out = request.out_path.c_str();

  // Asked before the bridge is touched, so that nobody waits a minute to be refused;
  // the final rename asks again.
  if (request.policy == OutputPolicy::KeepExisting && platform::PathExists(request.out_path)) {
    LogAppend(FormatText(FMT_READ_OUT_EXISTS, out));
    return READBACK_FILE_ERROR;
  }
  platform::FileBeside temp(request.out_path);
  if (!temp.IsOpen()) {
    LogAppend(FormatText(FMT_READ_CANNOT_CREATE, out, std::strerror(temp.Error())));
    return READBACK_FILE_ERROR;
  }

  PortGuard port(OpenBridgePort(port_name));
  if (!EnterFlashMode(port_name, port)) return READBACK_PORT_ERROR;

  enum class End { Complete, ShortRead, WriteFailed, Aborted } end = End::Complete;
  std::size_t short_count = 0;
  int index = 0;
  std::uint8_t flash_page[PAGE_BUFFER_SIZE];
  for (; index < FLASH_PAGES; ++index) {
    if (g_bAbortRequested.load()) {
      end = End::Aborted;
      break;
    }
    short_count = ReadFlashPage(port.Get(), index, flash_page);
    if (short_count < PAGE_SIZE) {
      end = End::ShortRead;
      break;
    }
    if (!temp.Write(flash_page, PAGE_SIZE)) {
      end = End::WriteFailed;
      break;
    }
    LogReplace(FormatText(FMT_READ_PROGRESS, Percent(index + 1, FLASH_PAGES)));
  }
  LeaveFlashMode(port, index, flags);

  switch (end) {
    case End::ShortRead:
      LogAppend(FormatText(FMT_SHORT_READ, SectorOf(index), PageOf(index), int(short_count)));
      LogAppend(FormatText(FMT_READ_NOT_WRITTEN, out));
      return READBACK_SHORT_READ;
    case End::WriteFailed:
      LogAppend(FormatText(FMT_READ_CANNOT_WRITE, out, std::strerror(temp.Error())));
      LogAppend(FormatText(FMT_READ_NOT_WRITTEN, out));
      return READBACK_FILE_ERROR;
    case End::Aborted:
      LogAppend(FormatText(FMT_READBACK_STOPPED, SectorOf(index), PageOf(index)));
      LogAppend(FormatText(FMT_READ_NOT_WRITTEN, out));
      return READBACK_ABORTED;
    case End::Complete:
      break;
  }
  if (!temp.Commit(request.policy == OutputPolicy::Replace ? platform::ExistingFile::Replace
                                                           : platform::ExistingFile::Keep)) {
    LogAppend(FormatText(FMT_READ_CANNOT_WRITE, out, std::strerror(temp.Error())));
    LogAppend(FormatText(FMT_READ_NOT_WRITTEN, out));
    return READBACK_FILE_ERROR;
  }
  LogReplace(FormatText(FMT_READ_SAVED, FLASH_PAGES, int(FLASH_BYTES), out));
  return READBACK_OK;
}

ProbeResult ProbeBridgePort(const std::string& port_name) {
  ProbeResult result;
  int error_number = 0;
  PortGuard port(OpenBridgePort(port_name, &error_number));
  if (!port.IsOpen()) {
    result.error_number = error_number;
    switch (error_number) {
      case EBUSY:
      case EWOULDBLOCK:
        result.state = ProbeState::Busy;
        break;
      case EACCES:
      case EPERM:
        result.state = ProbeState::NoPermission;
        break;
      case ENOENT:
      case ENODEV:
      case ENXIO:
        result.state = ProbeState::Missing;
        break;
      default:
        result.state = ProbeState::OpenFailed;
        break;
    }
    return result;
  }
  result.reply = AtExchange(port.Get(), AT_PING, sizeof AT_PING - 1);
  if (result.reply == AT_PING_REPLY_OK) {
    result.state = ProbeState::BridgeAnswers;
  } else if (result.reply.empty()) {
    result.state = ProbeState::NoAnswer;
  } else {
    result.state = ProbeState::OtherAnswer;
  }
  return result;
}
