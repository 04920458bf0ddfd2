// The user's settings folder on POSIX, by the XDG base directory rules.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "engine/platform/user_folders.h"

namespace platform {
namespace {

constexpr char CONFIG_HOME_VARIABLE[] = "XDG_CONFIG_HOME";
constexpr char HOME_VARIABLE[] = "HOME";
constexpr char DEFAULT_CONFIG_FOLDER[] = ".config";
constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
constexpr std::size_t PASSWD_BUFFER_FALLBACK = 16384;

std::string HomeFolder() {
  const char* home = std::getenv(HOME_VARIABLE);
  if (home && home[0] == '/') return home;
  // A service or a cron job may run without HOME; the password database still knows.
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? std::size_t(size) : PASSWD_BUFFER_FALLBACK);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

}  // namespace

std::string UserConfigFolder(const std::string& name) {
  // A relative XDG_CONFIG_HOME is invalid by the base directory rules and is ignored.
  const char* config_home = std::getenv(CONFIG_HOME_VARIABLE);
  if (config_home && config_home[0] == '/')
    return (std::filesystem::path(config_home) / name).string();
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  return (std::filesystem::path(home) / DEFAULT_CONFIG_FOLDER / name).string();
}

bool MakeUserFolder(const std::string& folder) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(folder)) {
    partial /= part;
    if (::mkdir(partial.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace platform
