// The system on Windows. RtlGetVersion tells the version the system has, whatever the
// program's manifest claims support for (GetVersionEx answers 6.2 to a program that
// claims none); the processor's architecture from GetNativeSystemInfo, which sees
// through the 32-bit layer.
#include <windows.h>

#include <string>

#include "engine/platform/system.h"

namespace platform {
namespace {

using RtlGetVersionProc = LONG(WINAPI*)(OSVERSIONINFOW*);

std::string ArchitectureName() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_ARM64: return "arm64";
    default: return {};
  }
}

}  // namespace

std::string SystemDescription() {
  std::string text = "Windows";
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // The cast through FARPROC is how a procedure found by name is called.
  const auto get_version = ntdll ? reinterpret_cast<RtlGetVersionProc>(
                                       reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                                 : nullptr;
  if (get_version && get_version(&version) == 0) {
    text += " " + std::to_string(version.dwMajorVersion) + "." +
            std::to_string(version.dwMinorVersion) + "." + std::to_string(version.dwBuildNumber);
  }
  const std::string architecture = ArchitectureName();
  if (!architecture.empty()) text += " " + architecture;
  return text;
}

}  // namespace platform
