// The window's decisions, shared by both drawings of the window.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tovraktoolRules.h"

namespace {

using platform::SerialDeviceInfo;
using window_rules::PortEntry;

// The parameter order is path, maker, product, serial, by_id, which differs from the order of the
// assignments. The last two default to empty, so a case can leave them out.
SerialDeviceInfo Device(std::string path, std::string maker, std::string product,
                        std::string serial = {}, std::string by_id = {}) {
  SerialDeviceInfo device;
  device.path = std::move(path);
  device.by_id = std::move(by_id);
  device.manufacturer = std::move(maker);
  device.product = std::move(product);
  device.serial_number = std::move(serial);
  return device;
}

// The list has 19 fixed names plus COM27 and the two /dev devices, 22 in all. The COM3 device adds
// no entry because its name is already among the fixed ones.
TEST(PortEntries, ComOneToNineteenThenTheOtherDevicesDescribed) {
  const std::vector<PortEntry> entries = window_rules::PortEntries(
      {Device("COM3", "FTDI", "USB Serial Port (COM3)", "A50285BI"),
       Device("COM27", "wch.cn", "USB-SERIAL CH340 (COM27)"),
       Device("/dev/ttyUSB0", "", "", "", "/dev/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0"),
       Device("/dev/ttyACM0", "", "")});
  ASSERT_EQ(entries.size(), 22u);
  for (int n = 1; n <= 19; ++n) EXPECT_EQ(entries[std::size_t(n - 1)].name, "COM" + std::to_string(n));
  EXPECT_EQ(entries[0].shown, "COM1");
  // The description lands in the fixed COM3 slot, index 2, with two spaces between name and
  // description.
  EXPECT_EQ(entries[2].shown, "COM3  FTDI USB Serial Port (COM3), serial A50285BI");
  EXPECT_EQ(entries[19], (PortEntry{"COM27", "COM27  wch.cn USB-SERIAL CH340 (COM27)"}));
  // Stored and opened is the name that stays the same from one plug-in to the next.
  EXPECT_EQ(entries[20].name, "/dev/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0");
  // Without maker, product or serial there is nothing to describe, so the shown text equals the
  // name, with no trailing spaces.
  EXPECT_EQ(entries[20].shown, entries[20].name);
  EXPECT_EQ(entries[21], (PortEntry{"/dev/ttyACM0", "/dev/ttyACM0"}));
}

TEST(PortEntries, ATextPickedFromTheListNamesItsPortATypedOneStaysAsTyped) {
  const std::vector<PortEntry> entries =
      window_rules::PortEntries({Device("COM3", "FTDI", "USB Serial Port (COM3)")});
  EXPECT_EQ(window_rules::PortNameForText(entries, "COM3  FTDI USB Serial Port (COM3)"), "COM3");
  EXPECT_EQ(window_rules::PortNameForText(entries, "COM3"), "COM3");
  // This text has the same two-space gap as a list text but matches no entry. A lookup that merely
  // cut at the gap would return "com3" and fail here.
  EXPECT_EQ(window_rules::PortNameForText(entries, "com3  typed"), "com3  typed");
  EXPECT_EQ(window_rules::PortNameForText(entries, ""), "");
}

// A product equal to its maker is given once, an empty part leaves no stray space, and the serial
// follows a comma.
TEST(DescribeDevice, NamesMakerProductAndSerialOnce) {
  struct Case {
    SerialDeviceInfo device;
    const char* text;
  };
  const Case cases[] = {
      {Device("p", "", ""), ""},
      {Device("p", "FTDI", "FTDI"), "FTDI"},
      {Device("p", "", "CP2102", "0001"), "CP2102, serial 0001"},
      {Device("p", "Silicon Labs", "CP2102 USB to UART", "0001"),
       "Silicon Labs CP2102 USB to UART, serial 0001"},
  };
  for (const Case& c : cases) EXPECT_EQ(window_rules::DescribeDevice(c.device), c.text);
}

TEST(CloseRequest, AskedOnlyWhileAJobRuns) {
  EXPECT_EQ(window_rules::AnswerCloseRequest(false), window_rules::CloseAnswer::CloseNow);
  EXPECT_EQ(window_rules::AnswerCloseRequest(true), window_rules::CloseAnswer::AskFirst);
}

// An empty box gives no value, which differs from a value holding an empty path. Surrounding
// spaces survive, and "file error" is passed on like any other text.
TEST(ImagePathForBegin, AnEmptyBoxKeepsThePathTheRestIsTakenUnchanged) {
  EXPECT_FALSE(window_rules::ImagePathForBegin("").has_value());
  EXPECT_EQ(window_rules::ImagePathForBegin(" a.rpd ").value(), " a.rpd ");
  EXPECT_EQ(window_rules::ImagePathForBegin("file error").value(), "file error");
}

TEST(BrowseStartFolder, TheImageFolderWhenItExistsElseTheCurrentOne) {
  const std::string here = std::filesystem::temp_directory_path().string();
  const std::string image = (std::filesystem::temp_directory_path() / "image.rpd").string();
  // Only the parent folder has to exist, as the test never creates image.rpd.
  EXPECT_EQ(window_rules::BrowseStartFolder(image, "cwd"),
            std::filesystem::path(image).parent_path().string());
  EXPECT_EQ(window_rules::BrowseStartFolder("", "cwd"), "cwd");
  // A bare name has no parent folder, so the fallback is used. The next case does name a folder,
  // but one that is not there.
  EXPECT_EQ(window_rules::BrowseStartFolder("file error", "cwd"), "cwd");
  EXPECT_EQ(window_rules::BrowseStartFolder(here + "/no-such-folder/x.rpd", "cwd"), "cwd");
}

}  // namespace
