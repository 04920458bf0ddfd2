// The latency timer of an FTDI port from the driver's device parameters (see
// ftdi_latency.h). Read only; nothing here fails.
#include "engine/platform/win32/ftdi_latency.h"

#include <string>
#include <vector>

#include "engine/platform/win32/wide_text.h"

namespace platform::win32 {
namespace {

constexpr wchar_t DEVICE_PARAMETERS[] = L"Device Parameters";
constexpr wchar_t PORT_NAME_VALUE[] = L"PortName";
constexpr wchar_t LATENCY_TIMER_VALUE[] = L"LatencyTimer";
constexpr DWORD KEY_NAME_MAX = 256;  // a registry key's name has at most 255 characters
constexpr DWORD LATENCY_TIMER_MAX_MS = 255;  // the adapter keeps it in one byte

// An open key, closed on every way out.
class Key {
 public:
  Key(HKEY parent, const wchar_t* name) {
    if (RegOpenKeyExW(parent, name, 0, KEY_READ, &m_key) != ERROR_SUCCESS) m_key = nullptr;
  }
  ~Key() {
    if (m_key) RegCloseKey(m_key);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY Get() const { return m_key; }

  // The names of the subkeys, in the registry's order.
  std::vector<std::wstring> Subkeys() const {
    std::vector<std::wstring> names;
    for (DWORD index = 0; m_key; ++index) {
      wchar_t name[KEY_NAME_MAX];
      DWORD size = KEY_NAME_MAX;
      const LSTATUS status = RegEnumKeyExW(m_key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status == ERROR_SUCCESS) names.emplace_back(name, size);
    }
    return names;
  }

  // A REG_SZ value without its ending zeros; empty when it is missing or of another type.
  std::wstring Text(const wchar_t* value) const {
    DWORD type = 0;
    DWORD size = 0;
    if (!m_key || RegQueryValueExW(m_key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
      return {};
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = DWORD(text.size() * sizeof(wchar_t));
    if (RegQueryValueExW(m_key, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
      return {};
    text.resize(size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
  }

  // A REG_DWORD value; false when it is missing or of another type.
  bool Number(const wchar_t* value, DWORD& number) const {
    DWORD type = 0;
    DWORD size = sizeof number;
    return m_key &&
           RegQueryValueExW(m_key, value, nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof number;
  }

 private:
  HKEY m_key = nullptr;
};

bool SameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

int FtdiLatencyTimer(const std::string& com_name, HKEY root, const wchar_t* devices_key) {
  if (com_name.empty()) return -1;
  const std::wstring wanted = Utf16(com_name);
  const Key devices(root, devices_key);
  for (const std::wstring& device_id : devices.Subkeys()) {
    const Key device(devices.Get(), device_id.c_str());
    for (const std::wstring& instance : device.Subkeys()) {
      const Key parameters(device.Get(), (instance + L"\\" + DEVICE_PARAMETERS).c_str());
      if (!SameName(parameters.Text(PORT_NAME_VALUE), wanted)) continue;
      DWORD timer = 0;
      if (!parameters.Number(LATENCY_TIMER_VALUE, timer) || timer > LATENCY_TIMER_MAX_MS) return -1;
      return int(timer);
    }
  }
  return -1;
}

}  // namespace platform::win32
