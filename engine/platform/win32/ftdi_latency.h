// The latency timer FTDI's Windows driver keeps for each of its ports: the REG_DWORD
// LatencyTimer in the key "Device Parameters" of the device's instance, under
// HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\<device id>\<instance>, beside PortName,
// the port's COM name. Where the devices are looked for is a parameter, so that a test
// can lay out a tree of its own.
#pragma once

#include <windows.h>

#include <string>

namespace platform::win32 {

inline constexpr wchar_t FTDI_DEVICES_KEY[] = L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// The timer in milliseconds of the FTDI port whose PortName is `com_name` ("COM5", in
// any case); -1 when no device below `devices_key` of `root` has that port name, or its
// parameters hold no LatencyTimer number.
int FtdiLatencyTimer(const std::string& com_name, HKEY root = HKEY_LOCAL_MACHINE,
                     const wchar_t* devices_key = FTDI_DEVICES_KEY);

}  // namespace platform::win32
