#include "engine/bench.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "engine/clock.h"
#include "engine/constants.h"
#include "engine/flash_mode.h"
#include "engine/format.h"
#include "engine/frames.h"
#include "engine/image_file.h"
#include "engine/job_state.h"
#include "engine/serial_link.h"

using namespace tovrak;

namespace {

constexpr int HEX_LINES = 16;
constexpr int HEX_BYTES_PER_LINE = 16;
constexpr int HEX_BYTES_PER_HALF = 8;

// The address bytes (high, middle, low) of every frame a procedure builds.
struct FramePosition {
  std::uint8_t sector = 0;
  std::uint8_t page = 0;
  std::uint8_t low = 0;  // always 0: pages are whole
};

// The answers are not examined: a procedure goes on whether a bridge replied or not,
// so that whatever is on the line shows in its dumps.
constexpr FlashModeEntry SINGLE_PING{.pings = 1};
constexpr FlashModeEntry DOUBLE_PING{.pings = 2};

void SendFrame(const BridgeLink& link, std::uint8_t opcode, const FramePosition& at) {
  std::uint8_t frame[FRAME_SIZE];
  PortWrite(link, EncodeFrame(frame, opcode, at.sector, at.page, at.low), FRAME_SIZE);
}

// Reads the page at `at` into `buffer`; returns the count that came (0 to 256).
std::size_t ReadPageAt(const BridgeLink& link, const FramePosition& at, std::uint8_t* buffer) {
  return ReadPage(link, at.sector, at.page, buffer);
}

// A page read that is dumped only when it came whole.
void ReadAndDumpPage(LogView& log, const BridgeLink& link, const FramePosition& at, std::uint8_t* buffer) {
  if (ReadPageAt(link, at, buffer) == PAGE_BYTES) {
    LogHexDump(log, buffer);
  } else {
    log.Append(TXT_BENCH_READ_SHORT);
  }
}

// The bridge has no word for "erase done"; it is given the whole wait in one piece.
void EraseAndWait(const BoundRun& run, const BridgeLink& link) {
  run.Log().Append(TXT_BENCH_ERASING);
  SendFrame(link, OP_ERASE_ALL, FramePosition{});
  run.Time().SleepMs(BENCH_ERASE_WAIT_MS);
}

// Opening steps: the port, then the entry into flash mode (which settles the input
// before the first read). Returns the link over the open port (the caller's PortGuard
// takes it at once), or one whose port is not open after the failure has been
// reported. `port_name` receives the name the run took.
BridgeLink OpenBenchPort(BoundRun& run, const FlashModeEntry& entry, std::string& port_name) {
  const RunRequest& request = run.Request();
  port_name = run.PortName();
  const BridgeLink link{OpenBridgePort(port_name, nullptr, request.trace, nullptr, run.Stop()),
                        request.timing, request.trace};
  if (link.port == INVALID_HANDLE_VALUE) {
    // A stop that gave up an open that blocked is no port that failed.
    if (!run.StopRequested()) ReportPortNotOpened(run.Log(), port_name, HelpLine::Without);
    return link;
  }
  (void)EnterFlashMode(link, entry, run.Outcome());
  return link;
}

// The end of a run whose port did not open: stopped when a stop gave the open up.
RunResult PortFailure(const BoundRun& run) {
  return run.StopRequested() ? RUN_ABORTED : RUN_PORT_ERROR;
}

// Leaves flash mode at `at` and says so when the bridge does not answer after it.
void LeaveBench(BoundRun& run, const BridgeLink& link, const std::string& port_name,
                const FramePosition& at, BlockState block = BlockState::Closed) {
  ReportLeave(run.Log(), LeaveFlashMode(link, at.sector, at.page, block), port_name, run.Outcome());
}

// Last closing step: the port is closed before the run returns, so that a front end
// that sees the run end can open the port again at once.
RunResult Finish(PortGuard& port) {
  port.Close();
  return RUN_OK;
}

// Both erase procedures: the page buffer filled with BENCH_ERASE_FILL, the erase and
// its wait, then `after` with the link and the buffer, then the closing steps at
// sector 0, page 0.
RunResult EraseThen(void* front_end,
                    void (*after)(LogView& log, const BridgeLink& link, std::uint8_t* page_buffer)) {
  BoundRun run(front_end);
  std::string port_name;
  const BridgeLink link = OpenBenchPort(run, DOUBLE_PING, port_name);
  PortGuard port(link.port);
  if (!port.IsOpen()) return PortFailure(run);
  std::uint8_t page_buffer[PAGE_BUFFER_SIZE];
  std::memset(page_buffer, BENCH_ERASE_FILL, sizeof page_buffer);
  EraseAndWait(run, link);
  after(run.Log(), link, page_buffer);
  LeaveBench(run, link, port_name, FramePosition{});
  return Finish(port);
}

}  // namespace

void LogHexDump(LogView& log, const std::uint8_t* page) {
  for (int line = 0; line < HEX_LINES; ++line) {
    const std::uint8_t* bytes = page + line * HEX_BYTES_PER_LINE;
    std::string text = FormatText(FMT_HEX_LINE_NUMBER, line);
    for (int i = 0; i < HEX_BYTES_PER_HALF; ++i) text += FormatText(FMT_HEX_BYTE, bytes[i]);
    text += TXT_HEX_SEPARATOR;
    for (int i = HEX_BYTES_PER_HALF; i < HEX_BYTES_PER_LINE; ++i) {
      text += FormatText(FMT_HEX_BYTE, bytes[i]);
    }
    text += "\n";
    log.Append(text);
  }
}

unsigned BenchWriteReadProc(void* front_end) {
  BoundRun run(front_end);
  std::string port_name;
  const BridgeLink link = OpenBenchPort(run, SINGLE_PING, port_name);
  PortGuard port(link.port);
  if (!port.IsOpen()) return PortFailure(run);

  std::uint8_t test_page[PAGE_BUFFER_SIZE];
  for (std::size_t i = 0; i < PAGE_BYTES; ++i) test_page[i] = static_cast<std::uint8_t>(i);
  // What follows the pattern is the page trailer, so that the bridge takes the block
  // as the page program it is framed as.
  AddPageTrailer(test_page);
  std::uint8_t answer[PAGE_BUFFER_SIZE];
  std::memset(answer, BENCH_ANSWER_FILL, sizeof answer);
  std::uint8_t read_back[PAGE_BUFFER_SIZE];
  std::memset(read_back, BENCH_READBACK_FILL, sizeof read_back);

  const FramePosition at;
  run.Log().Append(TXT_BENCH_WRITING);
  SendFrame(link, OP_PROGRAM_PAGE, at);
  PortWrite(link, test_page, PAGE_BLOCK_SIZE);
  // The whole block length is asked for: whatever the bridge says shows, and the fill
  // shows where it said nothing.
  PortReadPatient(link, answer, PAGE_BLOCK_SIZE);
  LogHexDump(run.Log(), answer);

  run.Log().Append(TXT_BENCH_READING);
  ReadAndDumpPage(run.Log(), link, at, read_back);

  LeaveBench(run, link, port_name, at);
  return Finish(port);
}

unsigned BenchDumpPagesProc(void* front_end) {
  BoundRun run(front_end);
  std::string port_name;
  const BridgeLink link = OpenBenchPort(run, SINGLE_PING, port_name);
  PortGuard port(link.port);
  if (!port.IsOpen()) return PortFailure(run);

  std::uint8_t page_buffer[PAGE_BUFFER_SIZE];
  FramePosition at;
  for (int i = 0; i < BENCH_DUMP_PAGES; ++i) {
    if (run.StopRequested()) break;
    run.Log().Append(FormatText(FMT_BENCH_PAGE_HEADER, at.page));
    ReadAndDumpPage(run.Log(), link, at, page_buffer);
    ++at.page;
  }

  LeaveBench(run, link, port_name, at);
  return Finish(port);
}

unsigned BenchCompareImageProc(void* front_end) {
  BoundRun run(front_end);
  if (!run.ImagePath()) {
    ReportNoImage(run.Log(), HelpLine::Without);
    return RUN_NO_IMAGE;
  }
  const std::string& image_path = *run.ImagePath();
  // Opened as the flashing job opens its image: a FIFO or a device, which would hold
  // the open or never end, is refused at once.
  ImageStream image = OpenImageFile(image_path);
  if (!image) {
    ReportImageNotFound(run.Log(), image_path, HelpLine::Without);
    return RUN_FILE_ERROR;
  }
  run.Log().Append(image_path + "\n");

  std::string port_name;
  const BridgeLink link = OpenBenchPort(run, DOUBLE_PING, port_name);
  PortGuard port(link.port);
  if (!port.IsOpen()) {
    image.reset();
    return PortFailure(run);
  }

  std::uint8_t image_page[PAGE_BUFFER_SIZE];
  std::uint8_t flash_page[PAGE_BUFFER_SIZE];
  FramePosition at;
  int matches = 0;
  int mismatches = 0;
  int pages_read = 0;
  BlockState block = BlockState::Closed;
  bool vouched = true;  // no byte came beyond the pages read
  for (;;) {
    if (run.StopRequested()) break;
    if (std::feof(image.get())) break;
    if (std::fread(image_page, 1, PAGE_BYTES, image.get()) < PAGE_BYTES) break;
    if (ReadPageAt(link, at, flash_page) < PAGE_BYTES) {
      // Without a word here a silent bridge would end in "mismatch count = 0", which
      // reads as a flash that matches.
      run.Log().Append(TXT_BENCH_READ_SHORT);
      block = BlockState::MayBeOpen;
      break;
    }
    ++pages_read;
    // A byte beyond the page shifts this page and every later one: none is compared.
    if (SurplusWaiting(link)) {
      vouched = false;
      break;
    }
    if (BytesEqual(image_page, flash_page, static_cast<int>(PAGE_BYTES))) {
      ++matches;
    } else {
      ++mismatches;
    }
    // The sector test comes first, so the last 32 pages of sector 1 are counted in
    // the totals but never reported as matches.
    if (at.page == PAGES_PER_SECTOR - 1) {
      at.page = 0;
      ++at.sector;
      run.Log().Append(FormatText(FMT_BENCH_SECTOR, at.sector));
      if (at.sector > BENCH_COMPARE_LAST_SECTOR) break;
    } else {
      ++at.page;
    }
    if (at.page % BENCH_COMPARE_REPORT_EVERY == 0) {
      run.Log().Append(FormatText(FMT_BENCH_MATCHES, matches));
      matches = 0;
    }
  }

  if (vouched && block == BlockState::Closed && pages_read > 0 && SurplusArrives(link))
    vouched = false;
  LeaveBench(run, link, port_name, at, block);
  if (vouched)
    run.Log().Append(FormatText(FMT_BENCH_MISMATCH_COUNT, mismatches));
  else
    run.Log().Append(TXT_BENCH_SURPLUS);
  image.reset();
  return Finish(port);
}

unsigned BenchEraseDumpProc(void* front_end) {
  return EraseThen(front_end, [](LogView& log, const BridgeLink& link, std::uint8_t* page_buffer) {
    ReadAndDumpPage(log, link, FramePosition{}, page_buffer);
  });
}

unsigned BenchEraseProgramProc(void* front_end) {
  return EraseThen(front_end, [](LogView& log, const BridgeLink& link, std::uint8_t* page_buffer) {
    const FramePosition at;
    // The count is not judged: the fill shows wherever the erased page did not come.
    ReadPageAt(link, at, page_buffer);
    log.Append(TXT_BENCH_READING_BLANKS);
    LogHexDump(log, page_buffer);

    log.Append(TXT_BENCH_WRITING_PAGE);
    for (std::size_t i = 0; i < PAGE_BYTES; ++i) page_buffer[i] = static_cast<std::uint8_t>(i);
    if (ProgramPage(link, page_buffer, at.sector, at.page)) {
      LogHexDump(log, page_buffer);  // the acknowledgement now stands in bytes 0 to 3
    } else {
      log.Append(TXT_BENCH_MISMATCH);
    }
  });
}
