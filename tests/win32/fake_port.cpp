// fake_port.exe add COMn NAME | add-bluetooth COMn NAME | add-driverless | remove COMn: puts a serial
// port device of the class Ports into the Wine prefix's device registry (its Device
// Manager name "NAME (COMn)", the port name COMn in its device key, the COM name in
// HARDWARE\DEVICEMAP\SERIALCOMM), or takes it away again: `add` as a USB serial driver
// would (a CH340 under USB), `add-bluetooth` as the Bluetooth stack does for a paired
// device's serial link (under BTHENUM, no USB ids); `add-driverless` puts a CH340 whose
// driver is missing (a device of no class, no port). Wine has no USB serial
// drivers; this is how the tests give the programs a described port to list. NAME may
// hold any character (a German, Chinese or Japanese Windows names its devices in its
// own language): it is taken from the wide command line and written in wide calls.
#include <windows.h>

#include <devguid.h>
#include <setupapi.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

constexpr wchar_t SERIAL_COMM_KEY[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr wchar_t HARDWARE_ID[] = L"USB\\VID_1A86&PID_7523\0";  // a CH340, as REG_MULTI_SZ
constexpr wchar_t MANUFACTURER[] = L"wch.cn";
// The serial port profile's service under the Bluetooth enumerator.
constexpr wchar_t BLUETOOTH_HARDWARE_ID[] =
    L"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0000\0";
constexpr wchar_t BLUETOOTH_MANUFACTURER[] = L"Microsoft";

enum class Kind { Usb, Bluetooth };

std::wstring InstanceId(const std::wstring& com, Kind kind = Kind::Usb) {
  if (kind == Kind::Bluetooth)
    return L"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\TOVRAK" + com;
  return L"USB\\VID_1A86&PID_7523\\TOVRAK" + com;
}
std::wstring SerialCommValue(const std::wstring& com) { return L"\\Device\\tovrakfake" + com; }

// A text as a registry value holds it: its characters and their end, in bytes.
const BYTE* Bytes(const std::wstring& text) { return reinterpret_cast<const BYTE*>(text.c_str()); }
DWORD ByteSize(const std::wstring& text) { return DWORD((text.size() + 1) * sizeof(wchar_t)); }

// A CH340 plugged in whose driver is not installed: under "Other devices", no port.
constexpr wchar_t DRIVERLESS_INSTANCE_ID[] = L"USB\\VID_1A86&PID_7523\\TOVRAKNODRIVER";

// The adapter without its driver: a device of no class with the CH340's hardware id.
int AddDriverless() {
  const HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return 1;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  const bool ok =
      SetupDiCreateDeviceInfoW(set, DRIVERLESS_INSTANCE_ID, &GUID_DEVCLASS_UNKNOWN, L"USB Serial",
                               nullptr, 0, &device) &&
      SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr) &&
      SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                        reinterpret_cast<const BYTE*>(HARDWARE_ID),
                                        DWORD(sizeof HARDWARE_ID));
  SetupDiDestroyDeviceInfoList(set);
  if (!ok) std::fprintf(stderr, "fake_port: cannot add the adapter (error %lu)\n", GetLastError());
  return ok ? 0 : 1;
}

int Add(const std::wstring& com, const std::wstring& name, Kind kind) {
  const HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
  if (set == INVALID_HANDLE_VALUE) return 1;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  const std::wstring friendly = name + L" (" + com + L")";
  const std::wstring maker = kind == Kind::Bluetooth ? BLUETOOTH_MANUFACTURER : MANUFACTURER;
  const wchar_t* hardware_id = kind == Kind::Bluetooth ? BLUETOOTH_HARDWARE_ID : HARDWARE_ID;
  const DWORD hardware_id_bytes =
      kind == Kind::Bluetooth ? DWORD(sizeof BLUETOOTH_HARDWARE_ID) : DWORD(sizeof HARDWARE_ID);
  bool ok = SetupDiCreateDeviceInfoW(set, InstanceId(com, kind).c_str(), &GUID_DEVCLASS_PORTS,
                                     name.c_str(), nullptr, 0, &device) &&
            SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr) &&
            SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, Bytes(friendly),
                                              ByteSize(friendly)) &&
            SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                              reinterpret_cast<const BYTE*>(hardware_id),
                                              hardware_id_bytes) &&
            SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_MFG, Bytes(maker),
                                              ByteSize(maker));
  if (ok) {
    const HKEY key =
        SetupDiCreateDevRegKeyW(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    ok = key != INVALID_HANDLE_VALUE &&
         RegSetValueExW(key, L"PortName", 0, REG_SZ, Bytes(com), ByteSize(com)) == ERROR_SUCCESS;
    if (key != INVALID_HANDLE_VALUE) RegCloseKey(key);
  }
  SetupDiDestroyDeviceInfoList(set);
  HKEY comm = nullptr;
  ok = ok && RegCreateKeyExW(HKEY_LOCAL_MACHINE, SERIAL_COMM_KEY, 0, nullptr, REG_OPTION_VOLATILE,
                             KEY_SET_VALUE, nullptr, &comm, nullptr) == ERROR_SUCCESS;
  if (comm) {
    ok = ok && RegSetValueExW(comm, SerialCommValue(com).c_str(), 0, REG_SZ, Bytes(com),
                              ByteSize(com)) == ERROR_SUCCESS;
    RegCloseKey(comm);
  }
  if (!ok)
    std::fprintf(stderr, "fake_port: cannot add %ls (error %lu)\n", com.c_str(), GetLastError());
  return ok ? 0 : 1;
}

int Remove(const std::wstring& com) {
  const HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
  if (set == INVALID_HANDLE_VALUE) return 1;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (const Kind kind : {Kind::Usb, Kind::Bluetooth})
    if (SetupDiOpenDeviceInfoW(set, InstanceId(com, kind).c_str(), nullptr, 0, &device))
      SetupDiRemoveDevice(set, &device);
  SetupDiDestroyDeviceInfoList(set);
  HKEY comm = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SERIAL_COMM_KEY, 0, KEY_SET_VALUE, &comm) == ERROR_SUCCESS) {
    RegDeleteValueW(comm, SerialCommValue(com).c_str());
    RegCloseKey(comm);
  }
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv != nullptr && argc == 4 && std::wstring(argv[1]) == L"add")
    return Add(argv[2], argv[3], Kind::Usb);
  if (argv != nullptr && argc == 4 && std::wstring(argv[1]) == L"add-bluetooth")
    return Add(argv[2], argv[3], Kind::Bluetooth);
  if (argv != nullptr && argc == 2 && std::wstring(argv[1]) == L"add-driverless")
    return AddDriverless();
  if (argv != nullptr && argc == 3 && std::wstring(argv[1]) == L"remove") return Remove(argv[2]);
  std::fputs("usage: fake_port add COMn NAME | add-bluetooth COMn NAME | add-driverless | remove COMn\n",
             stderr);
  return 2;
}
