// The user's settings folder on Win32: the roaming application data folder
// (%APPDATA%, FOLDERID_RoamingAppData), where a program started from the Start menu and
// one started in a console in any folder find the same file.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "engine/platform/user_folders.h"

namespace platform {
namespace {

constexpr wchar_t APPDATA_VARIABLE[] = L"APPDATA";

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         int(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(std::size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), wide.data(),
                      length);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  if (length <= 0) return {};
  std::string text(std::size_t(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), text.data(), length, nullptr,
                      nullptr);
  return text;
}

// %APPDATA% when it holds an absolute path ("C:\..." or "\\server\..."), as the user
// or a test may have set it; else "".
std::wstring AppDataFromEnvironment() {
  const DWORD size = GetEnvironmentVariableW(APPDATA_VARIABLE, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(APPDATA_VARIABLE, value.data(), size);
  if (length == 0 || length >= size) return {};
  value.resize(length);
  const bool drive = value.size() >= 3 && value[1] == L':' && (value[2] == L'\\' || value[2] == L'/');
  const bool unc = value.size() >= 3 && value[0] == L'\\' && value[1] == L'\\';
  return drive || unc ? value : std::wstring();
}

}  // namespace

std::string UserConfigFolder(const std::string& name) {
  std::wstring path = AppDataFromEnvironment();
  if (path.empty()) {
    // A program started without %APPDATA% (a service, a scheduled task) still has the
    // user's roaming folder.
    PWSTR folder = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder)) &&
        folder)
      path = folder;
    CoTaskMemFree(folder);
  }
  if (path.empty()) return {};
  if (path.back() != L'\\') path += L'\\';
  return Utf8(path) + name;
}

bool MakeUserFolder(const std::string& folder) {
  const std::wstring wide = Wide(folder);
  if (wide.empty()) return false;
  // Each missing folder from the top down; the ones that exist already are passed by.
  for (std::size_t at = wide.find_first_of(L"\\/", wide.find_first_not_of(L"\\/"));
       at != std::wstring::npos; at = wide.find_first_of(L"\\/", at + 1)) {
    const std::wstring partial = wide.substr(0, at);
    if (partial.size() > 2 && partial.back() != L':') (void)CreateDirectoryW(partial.c_str(), nullptr);
  }
  (void)CreateDirectoryW(wide.c_str(), nullptr);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace platform
