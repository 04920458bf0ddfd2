// Files on POSIX.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "engine/platform.h"

namespace platform {

const char FOLDER_SEPARATORS[] = "/";

std::string PathBelowCurrentFolder(const std::string& relative) { return relative; }

std::FILE* OpenRegularFileForReading(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is taken off
  // again before the stream reads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat info {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "rb");
  if (!stream) ::close(fd);
  return stream;
}

namespace {
constexpr mode_t NEW_FILE_MODE = 0666;  // less the umask
}  // namespace

std::FILE* OpenRegularFileForWriting(const std::string& path) {
  // Looked at before the open: opening a terminal device, even to refuse it, raises
  // its modem lines, and opening a FIFO for writing waits for a reader.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return nullptr;
  // O_TRUNC only once the descriptor is known to be a regular file: something else
  // may have taken the name since the look above.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                        NEW_FILE_MODE);
  if (fd < 0) return nullptr;
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd, 0) != 0 ||
      flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "wb");
  if (!stream) ::close(fd);
  return stream;
}

bool CanCreateFile(const std::string& path, int* error_number) {
  // O_EXCL: nothing that has the name is opened, a link included.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                        NEW_FILE_MODE);
  if (fd < 0) {
    if (error_number) *error_number = errno;
    return false;
  }
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

std::FILE* OpenRegularFileForWritingNoLink(const std::string& path, int* error_number) {
  auto fail = [error_number](int code) -> std::FILE* {
    if (error_number) *error_number = code;
    return nullptr;
  };
  // The look first, as above: a device is never opened, not even to be refused.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return fail(EEXIST);
  // O_NOFOLLOW: a link that took the name since the look is refused (ELOOP); O_NONBLOCK:
  // a FIFO that did is refused (ENXIO without a reader) or found below, never waited on.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                        NEW_FILE_MODE);
  if (fd < 0) return fail(errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(EEXIST);
  }
  if (::ftruncate(fd, 0) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(code);
  }
  std::FILE* stream = ::fdopen(fd, "wb");
  if (!stream) {
    const int code = errno;
    ::close(fd);
    return fail(code);
  }
  if (error_number) *error_number = 0;
  return stream;
}

bool IdentityOf(std::FILE* stream, FileIdentity& identity) {
  struct stat info {};
  if (stream == nullptr || ::fstat(::fileno(stream), &info) != 0) return false;
  constexpr std::int64_t NS_PER_SECOND = 1000000000;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.modified_ns = std::int64_t(info.st_mtim.tv_sec) * NS_PER_SECOND + info.st_mtim.tv_nsec;
  identity.changed_ns = std::int64_t(info.st_ctim.tv_sec) * NS_PER_SECOND + info.st_ctim.tv_nsec;
  return true;
}

std::string DeviceNameOf(const std::string&) { return {}; }

std::string StoredPath(const std::string& path) { return path; }

PathKind KindOfPath(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return PathKind::Missing;
  return S_ISREG(info.st_mode) ? PathKind::RegularFile : PathKind::Other;
}

namespace {

constexpr char PROC_FDS[] = "/proc/self/fd";
constexpr int NAME_ATTEMPTS = 100;

std::filesystem::path FolderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// A hidden name beside `final_name` that nobody is likely to have taken.
std::string HiddenName(const std::string& final_name) {
  static constexpr char LETTERS[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 random{std::random_device{}()};
  static std::mutex random_mutex;
  std::string name = "." + final_name + ".";
  std::lock_guard<std::mutex> lock(random_mutex);
  for (int i = 0; i < 6; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
  return name;
}

// Gives the unnamed file `fd` the name `name` in `folder_fd` (AT_FDCWD: a path). Fails
// with EEXIST when the name is taken.
bool LinkUnnamed(int fd, int folder_fd, const std::string& name) {
  if (::linkat(fd, "", folder_fd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT && errno != EPERM) return false;  // EEXIST, ENOSPC, ...
  const std::string self = std::string(PROC_FDS) + "/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), folder_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

struct FileBeside::Parts {
  int folder_fd = -1;     // the final path's folder, held open
  std::string temp_name;  // name in the folder while the file has one
  int fd = -1;
};

FileBeside::FileBeside(const std::string& final_path)
    : m_final(final_path), m_parts(std::make_unique<Parts>()) {
  Parts& parts = *m_parts;
  // The folder is held open: the file is made in it, and a hidden name is removed from
  // it again even when the folder was renamed meanwhile.
  const std::string folder = FolderOf(final_path).string();
  parts.folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parts.folder_fd < 0)
    parts.folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parts.folder_fd < 0) {
    m_error = errno;
    return;
  }
  // An unnamed file needs /proc to be given its name later, unless the process may
  // link any descriptor (CAP_DAC_READ_SEARCH); without /proc it takes a hidden name.
  if (::access(PROC_FDS, X_OK) == 0) {
    parts.fd = ::openat(parts.folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (parts.fd >= 0) return;
  }
  // File systems without unnamed files (EOPNOTSUPP): a hidden name beside the final one.
  const std::string base = std::filesystem::path(final_path).filename().string();
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    const std::string name = HiddenName(base);
    parts.fd = ::openat(parts.folder_fd, name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (parts.fd >= 0) {
      parts.temp_name = name;
      return;
    }
    if (errno != EEXIST) break;
  }
  m_error = errno;
}

FileBeside::~FileBeside() {
  Parts& parts = *m_parts;
  if (parts.fd >= 0) ::close(parts.fd);
  if (!parts.temp_name.empty()) ::unlinkat(parts.folder_fd, parts.temp_name.c_str(), 0);
  if (parts.folder_fd >= 0) ::close(parts.folder_fd);
}

bool FileBeside::IsOpen() const { return m_parts->fd >= 0; }

bool FileBeside::Write(const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(m_parts->fd, bytes, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    bytes += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

bool FileBeside::Commit(ExistingFile existing) {
  Parts& parts = *m_parts;
  if (parts.fd < 0) return Fail(EBADF);
  struct stat there {};
  const bool exists = ::lstat(m_final.c_str(), &there) == 0;
  // A device, a FIFO or a symlink at the final path is never replaced by a file.
  if (exists && (existing == ExistingFile::Keep || !S_ISREG(there.st_mode))) return Fail(EEXIST);
  mode_t mode;
  if (exists) {
    mode = there.st_mode & 07777;
  } else {
    // umask() can only be read by setting it; nothing else creates files meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(parts.fd, mode) != 0 || ::fsync(parts.fd) != 0) return Fail();

  if (parts.temp_name.empty()) {
    if (existing == ExistingFile::Keep) {
      // linkat() refuses a name that is taken, as a rename must not go over one.
      if (!LinkUnnamed(parts.fd, AT_FDCWD, m_final)) return Fail();
    } else {
      // Only rename() replaces in one step: the file gets a hidden name for that moment.
      const std::string base = std::filesystem::path(m_final).filename().string();
      for (int attempt = 0; parts.temp_name.empty(); ++attempt) {
        const std::string name = HiddenName(base);
        if (LinkUnnamed(parts.fd, parts.folder_fd, name)) {
          parts.temp_name = name;
        } else if (errno != EEXIST || attempt + 1 >= NAME_ATTEMPTS) {
          return Fail();
        }
      }
      if (::renameat(parts.folder_fd, parts.temp_name.c_str(), AT_FDCWD, m_final.c_str()) != 0)
        return Fail();
    }
  } else if (existing == ExistingFile::Replace) {
    if (::renameat(parts.folder_fd, parts.temp_name.c_str(), AT_FDCWD, m_final.c_str()) != 0)
      return Fail();
  } else if (::renameat2(parts.folder_fd, parts.temp_name.c_str(), AT_FDCWD, m_final.c_str(),
                         RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return Fail();
    // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
    if (::linkat(parts.folder_fd, parts.temp_name.c_str(), AT_FDCWD, m_final.c_str(), 0) != 0)
      return Fail();
    ::unlinkat(parts.folder_fd, parts.temp_name.c_str(), 0);
  }
  parts.temp_name.clear();
  // The contents are durable (fsync above); what close() could still say is no news.
  ::close(parts.fd);
  parts.fd = -1;
  // The new name lives in the folder; without this a crash could still lose it.
  (void)::fsync(parts.folder_fd);
  return true;
}

bool FileBeside::Fail() { return Fail(errno); }

bool FileBeside::Fail(int error_number) {
  m_error = error_number;
  return false;
}

}  // namespace platform
