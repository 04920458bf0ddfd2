// The fixed numbers and texts of the flashing engine, in one place.
//
// Texts are the system's own: what the operator reads in the log view and what the
// bridge receives. They are used byte for byte; formats with a directive are passed to
// the formatter of format.h together with their arguments, never built from outside text.
// They live in namespace tovrak, out of the way of the names system headers define.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovrak_version.h"

namespace tovrak {

// ---- Serial line --------------------------------------------------------------------
inline constexpr unsigned LINE_BAUD = 115200;              // 8 data bits, no parity, 1 stop bit
inline constexpr int READ_INTERVAL_TIMEOUT_MS = 1;         // gap after a first byte that ends a read
inline constexpr int READ_TOTAL_TIMEOUT_MULTIPLIER_MS = 1; // per byte asked for
inline constexpr int READ_TOTAL_TIMEOUT_CONSTANT_MS = 1;
inline constexpr int WRITE_TOTAL_TIMEOUT_MULTIPLIER_MS = 1;  // per byte written
inline constexpr int WRITE_TOTAL_TIMEOUT_CONSTANT_MS = 1;

inline constexpr int AT_REPLY_PAUSE_MS = 200;   // between an AT line and the read of its reply
inline constexpr std::size_t AT_REPLY_MAX = 100;  // bytes taken by the one read of an AT exchange
inline constexpr int PATIENT_READ_ATTEMPTS = 10;
inline constexpr int PATIENT_READ_PAUSE_MS = 100;
inline constexpr std::size_t PATIENT_READ_MAX = 512;
inline constexpr char REPLY_MASK_CHAR = '.';     // stands for every reply byte below '0'
inline constexpr unsigned char REPLY_MASK_BELOW = 0x30;

// ---- Target flash and command frames -------------------------------------------------
inline constexpr std::uint8_t OP_PROGRAM_PAGE = 0x02;
inline constexpr std::uint8_t OP_READ_PAGE = 0x03;
inline constexpr std::uint8_t OP_ERASE_ALL = 0xC7;
inline constexpr std::uint8_t OP_LEAVE = 0x99;

inline constexpr std::size_t FRAME_SIZE = 8;
inline constexpr std::size_t PAGE_BYTES = 256;
inline constexpr std::size_t PAGE_TRAILER_SIZE = 4;
inline constexpr std::size_t PAGE_BLOCK_SIZE = PAGE_BYTES + PAGE_TRAILER_SIZE;  // 260
inline constexpr std::uint8_t PAGE_TRAILER[PAGE_TRAILER_SIZE] = {0x55, 0xAA, 0x55, 0xAA};
inline constexpr std::size_t PAGE_BUFFER_SIZE = 512;  // every page buffer of a run
inline constexpr std::uint8_t BLANK_BYTE = 0xFF;
inline constexpr char PAGE_ACK[] = "pass";            // 4 bytes, compared byte by byte
inline constexpr std::size_t PAGE_ACK_SIZE = 4;

inline constexpr int FLASH_SECTORS = 8;
inline constexpr int PAGES_PER_SECTOR = 256;
inline constexpr int FLASH_PAGES = FLASH_SECTORS * PAGES_PER_SECTOR;               // 2048
inline constexpr std::size_t FLASH_BYTES = std::size_t(FLASH_PAGES) * PAGE_BYTES;  // 512 KiB

// ---- AT lines sent to the bridge (their byte counts are part of the contract) ---------
inline constexpr char AT_PING[] = "AT\r\n";  // 4 bytes
// Soft access point of the bridge: name "Tovrak", no password (an open network, as the
// bridge firmware expects it), channel, encryption, stations, hidden.
inline constexpr char AT_SOFT_AP[] = "AT+CWSAP=\"Tovrak\",\"\",1,0,1,0\r\n";  // 30 bytes
inline constexpr char AT_SOFT_AP_ADDRESS[] =
    "AT+CIPAP=\"192.168.4.1\",\"192.168.4.1\",\"255.255.255.0\"\r\n";  // 54 bytes
inline constexpr char AT_SOFT_AP_QUERY[] = "AT+CWSAP?\r\n";           // 11 bytes
inline constexpr char AT_FLASH_MODE[] = "AT+FLASH=t\r\n";             // 12 bytes
inline constexpr char AT_PING_REPLY_OK[] = "AT.....OK..";            // masked echo + OK
inline constexpr char AT_REPLY_END_OK[] = "OK..";  // the masked end of a whole answer: OK CR LF
// The masked answer of a bridge that does not echo (ATE0, which a modem prober on the
// desktop can leave behind): CR LF OK CR LF.
inline constexpr char AT_PING_REPLY_NO_ECHO[] = "..OK..";
inline constexpr char AT_ECHO_TEXT[] = "AT";    // the echoed ping, as the masked reply holds it
inline constexpr char AT_ECHO_ON[] = "ATE1\r\n";  // 6 bytes: echo back on
// What AT firmware answers to a line it cannot take now ("busy p...", masked), and to one
// it refuses.
inline constexpr char AT_REPLY_BUSY[] = "busy.p";
inline constexpr char AT_REPLY_ERROR[] = "ERROR";

// ---- Greeting the bridge ---------------------------------------------------------------
// Before the first "AT" the line is read and dropped until it has been quiet this long (a
// board that resets when its port opens sends its boot messages and "ready" first), for
// at most LINE_SETTLE_MAX_MS.
inline constexpr int LINE_SETTLE_QUIET_MS = 50;
inline constexpr int LINE_SETTLE_MAX_MS = 2000;
// A handshake whose replies held bytes but no answer yet (boot noise, "ready", a late
// answer) goes on with at most this many more "AT" lines.
inline constexpr int HANDSHAKE_EXTRA_PINGS = 5;
// A set-up line answered busy is sent again after this pause, at most this often.
inline constexpr int BUSY_RETRY_PAUSE_MS = 300;
inline constexpr int BUSY_RETRIES = 5;
// The port, and what the bridge answered to "AT+FLASH=t": ERROR, or busy after every retry.
inline constexpr char FMT_FLASH_MODE_REFUSED[] =
    "On serial port : %s the bridge refused flash mode: it answered %s to AT+FLASH=t\n";
inline constexpr char TXT_ANSWER_ERROR[] = "ERROR";
inline constexpr char TXT_ANSWER_BUSY[] = "busy";
// A USB adapter whose latency timer stays above this adds a noticeable wait to every page.
inline constexpr int LATENCY_TIMER_NOTICE_MS = 2;
inline constexpr char FMT_LATENCY_NOTICE[] =
    "The USB serial adapter's latency timer is %d ms and low latency could not be set: each "
    "page waits for it, about %d s more for this run; %s.\n";

// ---- Entering and leaving flash mode -------------------------------------------------
// A reply to "AT+FLASH=t" that has not ended when its exchange reads it is awaited this
// long; it has ended once the line has been quiet for LINE_QUIET_MS.
inline constexpr int FLASH_MODE_REPLY_WAIT_MS = 1000;
inline constexpr int LINE_QUIET_MS = 100;
// Sent before the closing frame when the bridge may still be waiting for bytes of a page
// block: a whole block's worth of 0xFF, which programs no bit and, between frames, tags
// no position of a frame byte.
inline constexpr std::uint8_t LINE_FILL_BYTE = 0xFF;
inline constexpr std::size_t LINE_FILL_BYTES = PAGE_BLOCK_SIZE;
// The closing frame is sent this often at most, each time followed by up to
// CLOSING_PINGS "AT" lines until one is answered OK.
inline constexpr int CLOSING_ATTEMPTS = 2;
inline constexpr int CLOSING_PINGS = 2;
inline constexpr char FMT_NO_ANSWER_AFTER_CLOSING[] =
    "The bridge on serial port : %s does not answer after the closing frame: it may still be "
    "in flash mode\n";
inline constexpr char FMT_PORT_GONE[] = "The serial port went away during the run: %s\n";

// ---- Job state -----------------------------------------------------------------------
inline constexpr char EMPTY_TEXT[] = "empty";  // port name and image path before a choice

// ---- Flashing job --------------------------------------------------------------------
inline constexpr int ERASE_WAIT_SECONDS = 10;
inline constexpr int ERASE_COUNTDOWN_STEPS = 20;
inline constexpr int ERASE_COUNTDOWN_STEP_MS = 500;
// The estimate starts from the link's own pace: with strict timing every pause of the
// page's reply is slept in full; otherwise a page takes the time its bytes need on the
// line (frame, page block and acknowledgement, 10 bits a byte at LINE_BAUD).
inline constexpr float INITIAL_MS_PER_PAGE = 140.0f;  // strict timing
inline constexpr int LINE_BITS_PER_BYTE = 10;         // start bit, 8 data bits, stop bit
inline constexpr float LINE_MS_PER_PAGE =
    float((FRAME_SIZE + PAGE_BLOCK_SIZE + PAGE_ACK_SIZE) * LINE_BITS_PER_BYTE) * 1000.0f /
    float(LINE_BAUD);  // 23.6 ms
// A page read back costs its read frame and the page itself on the line; verify, read
// and the check after a flash start their estimate from it.
inline constexpr float LINE_MS_PER_READ_PAGE =
    float((FRAME_SIZE + PAGE_BYTES) * LINE_BITS_PER_BYTE) * 1000.0f / float(LINE_BAUD);  // 22.9 ms
inline constexpr int PAGES_BEFORE_MEASURED_RATE = 99;  // measured rate once more pages than this
inline constexpr float BEST_ESTIMATE_START_SECONDS = 99999.0f;

inline constexpr char TXT_BEGIN[] = "begin...\n";
inline constexpr char TXT_SELECT_IMAGE[] = "Please select a firmware file\n";
inline constexpr char TXT_HELP_IMAGE[] =
    "For details: pls read Section 3.3 & Section 6.6 in ConstructionGuide.pdf\n";
inline constexpr char TXT_FILE_NOT_FOUND[] = "File not found: ";  // + path + "\n"
inline constexpr char FMT_IMAGE_EMPTY[] = "Image is empty: %s\n";
inline constexpr char FMT_IMAGE_CHANGED[] = "Image changed during the run: %s\n";
inline constexpr char FMT_IMAGE_TOO_LARGE[] =
    "Image is larger than the flash (512 KiB): %d pages would be lost\n";
// What raw programming data begin with: 0xFF padding, then the sync byte, within the
// first RECOGNITION_BYTES bytes.
inline constexpr std::uint8_t SYNC_BYTE = 0x6A;
inline constexpr std::uint8_t SYNC_BYTE_BIT_REVERSED = 0x56;
inline constexpr std::size_t RECOGNITION_BYTES = 4096;
inline constexpr char FMT_IMAGE_NOT_RECOGNISED[] =
    "%s does not look like raw programming data (.rpd) for this kit.\n";
inline constexpr char TXT_WRITE_ANYWAY[] = "Write it anyway?";
inline constexpr char TXT_LOOKS_LIKE_TEXT[] = "It looks like text.\n";
inline constexpr char TXT_LOOKS_LIKE_ZIP[] = "It looks like a ZIP archive.\n";
inline constexpr char TXT_LOOKS_LIKE_PDF[] = "It looks like a PDF document.\n";
inline constexpr char TXT_LOOKS_LIKE_ELF[] = "It looks like an ELF program.\n";
inline constexpr char TXT_LOOKS_BIT_REVERSED[] =
    "Its bytes look bit-reversed: 0xFF padding, then 0x56 where 0x6A belongs.\n";
inline constexpr char TXT_LOOKS_UNKNOWN[] =
    "It holds unknown data: raw programming data begin with 0xFF padding and then 0x6A.\n";
inline constexpr char FMT_CANNOT_OPEN_PORT[] = "Cannot open serial port : %s\n";
inline constexpr char TXT_HELP_OPEN_PORT[] =
    "For help: Pls read Section 4.2 & Section 6.5 in ConstructionGuide.pdf\n";
inline constexpr char FMT_NO_BRIDGE[] = "Cannot find WeMOS on serial port : %s\n";
inline constexpr char TXT_HELP_NO_BRIDGE[] =
    "For help: Pls read Section 4.2 & Section 6.6 in ConstructionGuide.pdf\n";
inline constexpr char FMT_ERASE_COUNTDOWN[] = "erasing flash..... wait %dsec";
inline constexpr char FMT_PROGRESS[] = "Flashing %6.2f%% complete\n%6.1f seconds remaining";
inline constexpr char FMT_COMPLETE[] = "%6.2f%% complete\nPls power-down the gadget for the next step.";
// FMT_COMPLETE in its two lines, for a job that checks the flash between them.
inline constexpr char FMT_WRITTEN[] = "%6.2f%% complete\n";
inline constexpr char TXT_POWER_DOWN[] = "Pls power-down the gadget for the next step.";
inline constexpr char FMT_FLASH_ERROR[] = "\n\nFlash error at sector %d, page %d\n";
inline constexpr char TXT_FLASH_ERROR_POWER[] = "Pls power-down everything and try again.\n";
inline constexpr char TXT_FLASH_ERROR_HELP[] =
    "If problem persists, pls read Section 6 of ConstructionGuide.pdf\n";
// After the erase wait page 0 and this page of every sector are read back, and must be
// blank before the first page is sent (9 pages, about 0.2 s at line speed).
inline constexpr int ERASE_CHECK_PAGE = 128;
inline constexpr char FMT_NOT_ERASED[] =
    "\n\nThe flash was not erased: sector %d, page %d is not blank\n";
inline constexpr char FMT_ERASE_NOT_CONFIRMED[] =
    "\n\nThe erase was not confirmed: sector %d, page %d came back with %d of 256 bytes\n";

// ---- Bench procedures ----------------------------------------------------------------
inline constexpr int BENCH_ERASE_WAIT_MS = 10000;
inline constexpr int BENCH_DUMP_PAGES = 3;
inline constexpr int BENCH_COMPARE_LAST_SECTOR = 1;  // sectors 0 and 1 are compared
inline constexpr int BENCH_COMPARE_REPORT_EVERY = 32;
inline constexpr std::uint8_t BENCH_ANSWER_FILL = 0x02;
inline constexpr std::uint8_t BENCH_READBACK_FILL = 0x03;
inline constexpr std::uint8_t BENCH_ERASE_FILL = 0x01;
inline constexpr char FMT_HEX_LINE_NUMBER[] = "%02d :";
inline constexpr char FMT_HEX_BYTE[] = " %02X";
inline constexpr char TXT_HEX_SEPARATOR[] = " -";
inline constexpr char TXT_BENCH_WRITING[] = "writing .....\n";
inline constexpr char TXT_BENCH_READING[] = "reading .....\n";
inline constexpr char TXT_BENCH_READ_SHORT[] = "read is short\n";
inline constexpr char FMT_BENCH_PAGE_HEADER[] = "============== page %d ======================\n";
inline constexpr char FMT_BENCH_SECTOR[] = "=== sector %d ===\n";
inline constexpr char FMT_BENCH_MATCHES[] = "%d pages matches\n";
inline constexpr char FMT_BENCH_MISMATCH_COUNT[] = "mismatch count = %d\n";
inline constexpr char TXT_BENCH_ERASING[] = "erasing flash..... wait 10sec\n";
inline constexpr char TXT_BENCH_READING_BLANKS[] = "reading blanks......\n";
inline constexpr char TXT_BENCH_WRITING_PAGE[] = "writing ......\n";
inline constexpr char TXT_BENCH_MISMATCH[] = "mismatch\n";
inline constexpr char TXT_BENCH_SURPLUS[] = "more bytes came than were read: no count is given\n";

// ---- Texts of bytes ------------------------------------------------------------------
// The digits of a byte written in hex (the wire trace, a command line's control bytes).
inline constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// ---- Version -------------------------------------------------------------------------
// The project's version, from the build (tovrak_version.h).
inline constexpr char TOVRAK_VERSION[] = TOVRAK_VERSION_STRING;

}  // namespace tovrak
