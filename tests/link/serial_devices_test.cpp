// The machine's serial devices as udev lists them, and how a device's udev facts become
// its by-id link and its names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/platform/devices.h"
#include "engine/platform/posix/udev_tty.h"
#include "tests/link/pty_pair.h"

namespace {

using platform::posix::ByIdLink;
using platform::posix::FirstName;

// Checks how udev facts become a by-id link and a display name, using fixed strings, and then what
// the device list of the running machine may contain. The first two parts give the same result
// anywhere; the last depends on the hardware present, so it tests rules and not exact entries.
struct LinksCase {
  const char* devlinks;
  const char* by_id;
};

class ByIdLinkTest : public testing::TestWithParam<LinksCase> {};

TEST_P(ByIdLinkTest, IsTheLinkInTheByIdFolder) {
  EXPECT_EQ(ByIdLink(GetParam().devlinks), GetParam().by_id);
}

// The links come as one string separated by spaces, and the by-id link may stand at any place in
// it. The whole path is returned, or an empty string if none qualifies.
INSTANTIATE_TEST_SUITE_P(
    Links, ByIdLinkTest,
    testing::Values(
        LinksCase{"", ""},
        LinksCase{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", ""},
        LinksCase{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 "
                  "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0",
                  "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"},
        LinksCase{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 /dev/bridge",
                  "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
        LinksCase{"/dev/serial/by-id/", ""},               // the folder, no link in it
        LinksCase{"/dev/other/dev/serial/by-id/x", ""}));  // by-id only inside another path

TEST(DeviceNames, TheFirstNamePresentWinsAndPaddingIsDropped) {
  EXPECT_EQ(FirstName({"QinHeng Electronics", "1a86", "USB Serial"}), "QinHeng Electronics");
  EXPECT_EQ(FirstName({nullptr, "", "FTDI"}), "FTDI");
  // An entry of nothing but whitespace counts as absent, and trailing whitespace is cut from the
  // winner while inner spaces stay.
  EXPECT_EQ(FirstName({nullptr, " \n", "FT232R USB UART  \n"}), "FT232R USB UART");
  EXPECT_EQ(FirstName({nullptr, nullptr}), "");
}

TEST(SerialDevices, OnlyPortsWithADeviceBehindThemAreListedInPathOrder) {
  tovrak_test::PtyPair pty;  // a terminal that must never be offered as a port
  ASSERT_TRUE(pty.Ok());
  const std::vector<platform::SerialDeviceInfo> devices = platform::ListSerialDevices();
  // On a machine without serial devices the list is empty and these checks pass without comparing
  // anything.
  for (const platform::SerialDeviceInfo& device : devices) {
    for (const std::string& virtual_terminal :
         {pty.SlavePath(), std::string("/dev/tty"), std::string("/dev/console"),
          std::string("/dev/ptmx"), std::string("/dev/tty0"), std::string("/dev/tty1")})
      EXPECT_NE(device.path, virtual_terminal);
  }
  // Paths compare character by character, so /dev/ttyUSB10 comes before /dev/ttyUSB2.
  EXPECT_TRUE(std::is_sorted(devices.begin(), devices.end(),
                             [](const platform::SerialDeviceInfo& a,
                                const platform::SerialDeviceInfo& b) { return a.path < b.path; }));
}

}  // namespace
