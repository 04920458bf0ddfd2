// fake_port.exe add COMn NAME | remove COMn: puts a serial port device of the class
// Ports into the Wine prefix's device registry, as a USB serial driver would (its
// Device Manager name "NAME (COMn)", the port name COMn in its device key, the COM name
// in HARDWARE\DEVICEMAP\SERIALCOMM), or takes it away again. Wine has no USB serial
// drivers; this is how the tests give the programs a described port to list.
#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char SERIAL_COMM_KEY[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char HARDWARE_ID[] = "USB\\VID_1A86&PID_7523\0";  // a CH340, as REG_MULTI_SZ

std::string InstanceId(const std::string& com) { return "USB\\VID_1A86&PID_7523\\TOVRAK" + com; }
std::string SerialCommValue(const std::string& com) { return "\\Device\\tovrakfake" + com; }

int Add(const std::string& com, const std::string& name) {
  const HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
  if (set == INVALID_HANDLE_VALUE) return 1;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  const std::string friendly = name + " (" + com + ")";
  bool ok = SetupDiCreateDeviceInfoA(set, InstanceId(com).c_str(), &GUID_DEVCLASS_PORTS, name.c_str(),
                                     nullptr, 0, &device) &&
            SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr) &&
            SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_FRIENDLYNAME,
                                              reinterpret_cast<const BYTE*>(friendly.c_str()),
                                              DWORD(friendly.size() + 1)) &&
            SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                              reinterpret_cast<const BYTE*>(HARDWARE_ID),
                                              DWORD(sizeof HARDWARE_ID)) &&
            SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_MFG,
                                              reinterpret_cast<const BYTE*>("wch.cn"), 7);
  if (ok) {
    const HKEY key = SetupDiCreateDevRegKeyA(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    ok = key != INVALID_HANDLE_VALUE &&
         RegSetValueExA(key, "PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(com.c_str()),
                        DWORD(com.size() + 1)) == ERROR_SUCCESS;
    if (key != INVALID_HANDLE_VALUE) RegCloseKey(key);
  }
  SetupDiDestroyDeviceInfoList(set);
  HKEY comm = nullptr;
  ok = ok && RegCreateKeyExA(HKEY_LOCAL_MACHINE, SERIAL_COMM_KEY, 0, nullptr, REG_OPTION_VOLATILE,
                             KEY_SET_VALUE, nullptr, &comm, nullptr) == ERROR_SUCCESS;
  if (comm) {
    ok = ok && RegSetValueExA(comm, SerialCommValue(com).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(com.c_str()), DWORD(com.size() + 1)) ==
                   ERROR_SUCCESS;
    RegCloseKey(comm);
  }
  if (!ok) std::fprintf(stderr, "fake_port: cannot add %s (error %lu)\n", com.c_str(), GetLastError());
  return ok ? 0 : 1;
}

int Remove(const std::string& com) {
  const HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
  if (set == INVALID_HANDLE_VALUE) return 1;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  if (SetupDiOpenDeviceInfoA(set, InstanceId(com).c_str(), nullptr, 0, &device))
    SetupDiRemoveDevice(set, &device);
  SetupDiDestroyDeviceInfoList(set);
  HKEY comm = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIAL_COMM_KEY, 0, KEY_SET_VALUE, &comm) == ERROR_SUCCESS) {
    RegDeleteValueA(comm, SerialCommValue(com).c_str());
    RegCloseKey(comm);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "add") == 0) return Add(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "remove") == 0) return Remove(argv[2]);
  std::fputs("usage: fake_port add COMn NAME | remove COMn\n", stderr);
  return 2;
}
