// What the operator window decides, apart from drawing it: what closing asks, where the
// focus goes, what the port box offers and starts with, the reason shown when the
// port cannot be opened, where BROWSE starts, which texts the log view must hold on
// one line. Free of any toolkit, so that every window of the program (Qt on Linux,
// the native dialog on Windows) takes the same decisions; the window only draws its
// controls and passes events on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/link_timing.h"
#include "engine/platform/devices.h"
#include "engine/run_request.h"

namespace tovrak::dialog {

using platform::SerialDeviceInfo;

// ---- Texts of the window -------------------------------------------------------------
inline constexpr char DLG_CAPTION[] = "tovraktool";
inline constexpr char TXT_LABEL_IMAGE[] = "Firmware file :";
inline constexpr char TXT_LABEL_PORT[] = "PORT";
inline constexpr char TXT_BROWSE[] = "BROWSE";
inline constexpr char TXT_BEGIN_BUTTON[] = "BEGIN";
inline constexpr char TXT_EXIT[] = "EXIT";
// The same texts with their keyboard mnemonics: '&' stands before the letter that Alt
// reaches the control with, shown as an underline (Alt+F the image box, Alt+P the port
// box, Alt+R BROWSE, Alt+B BEGIN, Alt+E EXIT). A label hands its mnemonic on to its
// control. What shows is the text above, underline aside (WithoutMnemonic).
inline constexpr char TXT_LABEL_IMAGE_KEYED[] = "&Firmware file :";
inline constexpr char TXT_LABEL_PORT_KEYED[] = "&PORT";
inline constexpr char TXT_BROWSE_KEYED[] = "B&ROWSE";
inline constexpr char TXT_BEGIN_BUTTON_KEYED[] = "&BEGIN";
inline constexpr char TXT_EXIT_KEYED[] = "&EXIT";
// The accessible names of the controls that show no text of their own: the image box and
// the port box take their label's text, the log view this.
inline constexpr char TXT_LOG_NAME[] = "Log";
inline constexpr char TXT_PROGRESS_NAME[] = "Progress";  // the progress bar's
// `keyed` without its mnemonic markers ("&&" stays one '&').
std::string WithoutMnemonic(std::string_view keyed);
inline constexpr char TXT_VERIFY[] = "VERIFY";  // checked at every start of the window
inline constexpr char FMT_PORT_ENTRY[] = "COM%d";
inline constexpr int PORT_ENTRY_FIRST = 1;
inline constexpr int PORT_ENTRY_END = 20;  // COM1 .. COM19
inline constexpr char TXT_ABORT_QUESTION[] = "FLASH in progress\nAbort?";
inline constexpr char TXT_ABORT_CAPTION[] = "Alert";
inline constexpr char TXT_CHOOSER_TITLE[] = "Navigate to the desired folder then select a file";
inline constexpr char TXT_CHOOSER_NAME[] = "*.rpd";
inline constexpr char TXT_FILE_ERROR[] = "file error";
inline constexpr char HELP_DOCUMENT[] = "ConstructionGuide.pdf";
inline constexpr char TXT_PORT_DESCRIPTION_SEPARATOR[] = "  -  ";
inline constexpr char FMT_PORT_ENTRY_DEVICE[] = "%s (%s)";  // COM3 (/dev/ttyS2)

// ---- Numbers of the window -----------------------------------------------------------
inline constexpr int EXIT_GRACE_MS = 500;  // the window stands still after an abort
// How long the end of the program waits for a running job's closing sequence.
inline constexpr std::chrono::milliseconds JOB_END_BOUND{3000};

// Template of the dialog, in dialog units: the whole window and each control.
struct DialogBox {
  int x, y, width, height;
};
inline constexpr DialogBox DLG_SIZE{0, 0, 394, 196};
inline constexpr DialogBox BOX_LABEL_IMAGE{7, 22, 44, 8};
inline constexpr DialogBox BOX_IMAGE{53, 22, 284, 14};
inline constexpr DialogBox BOX_BROWSE{338, 22, 50, 14};
inline constexpr DialogBox BOX_LOG{7, 40, 324, 137};
// The progress bar under the log view, as wide as it, its foot level with EXIT's.
inline constexpr DialogBox BOX_PROGRESS{7, 180, 324, 9};
inline constexpr DialogBox BOX_BEGIN{338, 44, 50, 14};
// The VERIFY box stands in the free right column, below BEGIN.
inline constexpr DialogBox BOX_VERIFY{338, 62, 50, 10};
inline constexpr DialogBox BOX_LABEL_PORT{28, 7, 22, 11};
// The port box starts where the template puts it and reaches to the image box's right
// edge: a device path is read in full there, and nothing else stands in that row.
inline constexpr DialogBox BOX_PORT{53, 7, BOX_IMAGE.x + BOX_IMAGE.width - 53, 14};
inline constexpr DialogBox BOX_EXIT{338, 175, 50, 14};
inline constexpr int DLG_FONT_POINTS = 8;

// ---- Closing -------------------------------------------------------------------------
// Every way the window can be asked to close.
enum class CloseRequest {
  ExitButton,  // EXIT clicked, or Enter while EXIT has the focus
  EnterKey,    // Enter while no push button has the focus
  EscapeKey,
  CloseBox,    // the title bar's close box, or Close on its system menu
  DesktopEnd,  // the desktop ends the program (logout, shutdown)
};

enum class CloseStep {
  CloseNow,
  AskAbortQuestion,  // TXT_ABORT_QUESTION, caption TXT_ABORT_CAPTION, Yes and No
};

// With no job running every request closes at once. While a job runs, every request
// the operator makes asks the abort question first, so that no stray key ends a job
// and leaves the flash half written; only the desktop ending the program closes at
// once, and the end of the program then asks the job to stop (bounded by
// JOB_END_BOUND).
CloseStep OnCloseRequest(CloseRequest request, bool job_running);

enum class AbortAnswer { Yes, No };
// The answer Enter gives in the question: keeping the job is the safe side.
inline constexpr AbortAnswer ABORT_DEFAULT_ANSWER = AbortAnswer::No;

struct AfterAbortAnswer {
  bool request_abort;  // set g_bAbortRequested
  int grace_ms;        // then stand still this long on the window's thread
  bool close;          // then close the window
};
// Yes: abort, the grace period, close. No: nothing; the job goes on.
AfterAbortAnswer OnAbortAnswer(AbortAnswer answer);

// ---- The image ----------------------------------------------------------------------
// The question BEGIN asks before an image that is not recognised is written:
// "<name> does not look like raw programming data (.rpd) for this kit.\nWrite it
// anyway?", with the file name of `image_path`, under DLG_CAPTION.
std::string ImageQuestion(const std::string& image_path);
// The answer Enter gives in it: not writing is the safe side.
inline constexpr bool WRITE_ANYWAY_DEFAULT = false;

// ---- The pace of the link -----------------------------------------------------------
// The check item of the log view's context menu (and of the Win32 system menu), remembered
// in the settings file (WriteStrictTimingSetting).
inline constexpr char TXT_STRICT_TIMING_ITEM[] = "Strict timing (slower)";
inline constexpr char TXT_STRICT_TIMING_HINT[] =
    "Strict timing (slower), in the log view's context menu, may help this bridge.\n";

// ---- The end of a job ---------------------------------------------------------------
// After a job that sent its erase frame, BEGIN stays disabled (the kit must be powered
// down first); when the job did not succeed, the log says how to flash the kit again.
inline constexpr char TXT_GO_ON_AFTER_ERASE[] =
    "BEGIN stays disabled, as the kit was erased. To flash it again:\n"
    "close this window, power the kit down and up, start tovraktool again.\n";

// ---- Checking the connection --------------------------------------------------------
// The items of the log view's context menu (and of the Win32 system menu) that run the
// doctor's checks (engine/doctor.h) on the port in the port box: the first never enters
// flash mode, the second also reads a page (RunRequest::read_page).
inline constexpr char TXT_CHECK_CONNECTION_ITEM[] = "Check the connection";
inline constexpr char TXT_CHECK_CONNECTION_PAGE_ITEM[] = "Check the connection and read a page";
inline constexpr char TXT_CHECK_CONNECTION_HINT[] =
    "Check the connection, in the log view's context menu, may tell why.\n";

// Every line shown below the texts of a job of `kind` that ended with `job_result` on
// `port_name` at `timing`, leaving `outcome`, in the order the hints of the window
// come (ResultHints, engine/result_meaning.h): PortReasonLine; TXT_STRICT_TIMING_HINT
// after a page refused at the default pace (not when the port went away: no pace helps
// a pulled adapter); TXT_GO_ON_AFTER_ERASE after a failure once the erase frame was
// sent; TXT_CHECK_CONNECTION_HINT after a failure at the port or the bridge (the port
// did not open, the bridge did not answer, refused a page or sent one short) before the
// erase frame. "" after success, a bad image, a stop, a page that differs before the
// erase, and the doctor's own checks, whose verdict stays the last line.
std::string JobEndLines(RunKind kind, unsigned job_result, const std::string& port_name,
                        LinkTiming timing, const RunOutcome& outcome);

// ---- Focus ---------------------------------------------------------------------------
enum class Control { ImageBox, Browse, LogView, Begin, PortBox, Exit, Verify };

// BEGIN disables BROWSE and BEGIN; the focus then goes to EXIT (not to the next control,
// the port box, where a typed key would replace the port name).
Control FocusAfterBegin();

// ---- The port box --------------------------------------------------------------------
// One entry of the port list: `name` is what the box then holds, what is stored in the
// settings file and what is opened; `label` is what the list shows for it.
struct PortEntry {
  std::string name;
  std::string label;
};

// What the system tells of a device, for the list: its name in the system's device
// manager where it has one ("USB-SERIAL CH340"), else maker and product; then the serial
// number where known ("FTDI FT232R USB UART, serial A50285BI"); "" when it tells nothing.
// A Bluetooth port is marked as such after it ("Standard Serial over Bluetooth link
// (Bluetooth port)"; "Bluetooth port" alone where the system tells nothing else).
inline constexpr char TXT_BLUETOOTH_PORT[] = "Bluetooth port";
std::string DescribeDevice(const SerialDeviceInfo& device);

// What a COMn name stands for on this system (platform::ComNameDevice): the device it
// opens where that is another name, "" where COMn is the port's own name.
using ComNameDeviceOf = std::string (*)(const std::string& port_name);

// The port list. Where COMn is the port's own name (`com_device` gives ""): COM1 to
// COM19 in this order, each labelled with its description when `devices` holds a
// device of that name (`COM3  -  USB-SERIAL CH340`, COM in either case), then every
// other device by its path, labelled with the path and its description. Where COMn
// stands for another device (Linux: /dev/ttyS(n-1)), the USB adapters come first, by
// their path and description; then COM1 to COM19, each labelled with the device it
// names (`COM3 (/dev/ttyS2)`) and that device's description; then every other device
// by its path. No device is listed twice.
std::vector<PortEntry> PortEntries(const std::vector<SerialDeviceInfo>& devices,
                                   ComNameDeviceOf com_device = platform::ComNameDevice);

// The port box's text at start. `remembered` is what the settings file gave
// (what ReadPortSetting gives). With no settings file and exactly one USB
// adapter present, that adapter; otherwise `remembered`.
std::string PortTextAtStart(const std::string& remembered,
                            const std::vector<SerialDeviceInfo>& adapters);

// ---- After a job ---------------------------------------------------------------------
// The line shown below the job's own texts when the port `port_name` could not be
// opened: the reason the system tells ("cannot open /dev/ttyUSB0: Permission denied
// (...)") and a line end; "" when it tells none (the port opens now). Tries the port
// again to learn the reason, without sending anything.
std::string PortReasonLine(const std::string& port_name);

// ---- The image box -------------------------------------------------------------------
// The path the image box's text names, as people paste it: line ends around it (a
// pasted line) are dropped, then double quotes around the whole (Explorer's "Copy as
// path"), then a file:// URI (a file manager's copy or drop) of this machine (host
// "localhost" or none) becomes its path: %XX escapes are decoded, and a drive letter
// ("file:///C:/...") loses the slash in front of it. Any other text is kept as it is.
std::string ImagePathFromBox(const std::string& image_box_text);

// ---- BROWSE --------------------------------------------------------------------------
// Where the file chooser starts: the folder of the path in the image box (the path
// itself when it names a folder) when that folder exists, else `current_folder`.
std::string BrowseStartFolder(const std::string& image_box_text,
                              const std::string& current_folder);

// ---- F1 -----------------------------------------------------------------------------
// The program's own manual: beside the program (the Windows installer and zip, a build
// folder) or in the data folder of an installed prefix (HELP_MANUAL_DATA_FOLDER, from
// the program's folder).
inline constexpr char HELP_MANUAL[] = "tovraktool-manual.html";
inline constexpr char HELP_MANUAL_DATA_FOLDER[] = "../share/tovraktool";

// What F1 opens: HELP_DOCUMENT when it is a file in `program_folder`, else the first
// HELP_MANUAL that is a file beside the program or in HELP_MANUAL_DATA_FOLDER; "" when
// there is none.
std::string HelpFileFor(const std::string& program_folder);

// ---- Layout --------------------------------------------------------------------------
// Every line of fixed text the job can show in the log view, its figures at their
// widest; the log view must hold each of them on one line.
std::vector<std::string> FixedLogLines();

}  // namespace tovrak::dialog
