// Any settings file gives the port box a name or one of the sentinels, and a name
// that was read is written back and read again unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/tovraktoolSettings.h"

using namespace tovrak;

namespace {

constexpr std::size_t kNameMax = 4096;  // the reader's longest name

[[noreturn]] void Fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "settings fuzzer: %s (name of %zu bytes)\n", what, name.size());
  std::abort();
}

void WriteSettingsFile(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(SETTINGS_PATH, "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

bool IsSentinel(const std::string& name) {
  return name == PORT_NO_FILE || name == PORT_TOO_SHORT || name == PORT_NOT_COM;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader looks in the current folder; a folder of its own keeps the fuzzer's
  // files away from any real settings.
  static char folder[] = "/tmp/tovrak-settings-fuzz-XXXXXX";
  if (!mkdtemp(folder) || chdir(folder) != 0) std::abort();
  // The file here always exists, so the user's settings folder is never reached; it
  // points here all the same.
  if (setenv("XDG_CONFIG_HOME", folder, 1) != 0) std::abort();
  std::atexit([] {
    std::remove((std::string(folder) + "/" + SETTINGS_PATH).c_str());
    rmdir(folder);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteSettingsFile(data, size);
  const std::string name = ReadPortSetting();

  if (name.empty()) Fail("empty name", name);
  // The sentinels are also what a file may hold: they end the checks either way.
  if (IsSentinel(name)) return 0;
  // A file in UTF-16 gives up to three bytes of UTF-8 for two of its own.
  if (name.size() > kNameMax || name.size() > size / 2 * 3) Fail("longer than the file", name);
  if (name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    Fail("line end or zero byte inside the name", name);
  // Device paths and bare device names are kept as written; COM names upper-cased.
  const bool device_path = name.front() == '/' || IsBareDeviceName(name);
  if (!device_path && name.compare(0, 3, "COM") != 0) Fail("neither COM name nor device", name);
  if (!device_path)
    for (char c : name)
      if (c >= 'a' && c <= 'z') Fail("COM name not upper-cased", name);

  WritePortSettingText([&] { return name; });
  if (ReadPortSetting() != name) Fail("name changed on the way through the file", name);
  return 0;
}
