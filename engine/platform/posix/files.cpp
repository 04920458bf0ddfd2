// Files on POSIX.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/platform.h"

namespace platform {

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

bool PathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

namespace {

std::filesystem::path FolderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The rename itself lives in the folder; without this a crash could still lose it.
void SyncFolder(const std::string& path) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

FileBeside::FileBeside(const std::string& final_path) : m_final(final_path) {
  const std::filesystem::path target(final_path);
  std::string pattern = (FolderOf(final_path) / ("." + target.filename().string() + ".XXXXXX")).string();
  m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (m_fd < 0) {
    m_error = errno;
    return;
  }
  m_path = pattern;
}

FileBeside::~FileBeside() {
  if (m_fd >= 0) ::close(m_fd);
  if (!m_path.empty()) ::unlink(m_path.c_str());
}

bool FileBeside::Write(const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(m_fd, bytes, n);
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
  struct stat replaced {};
  mode_t mode;
  if (existing == ExistingFile::Replace && ::stat(m_final.c_str(), &replaced) == 0 &&
      S_ISREG(replaced.st_mode)) {
    mode = replaced.st_mode & 07777;
  } else {
    // umask() can only be read by setting it; nothing else creates files meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(m_fd, mode) != 0 || ::fsync(m_fd) != 0) return Fail();
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) return Fail();
  if (existing == ExistingFile::Replace) {
    if (::rename(m_path.c_str(), m_final.c_str()) != 0) return Fail();
  } else if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, m_final.c_str(),
                         RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return Fail();
    // A file system without RENAME_NOREPLACE: link() refuses an existing name too.
    if (::link(m_path.c_str(), m_final.c_str()) != 0) return Fail();
    ::unlink(m_path.c_str());
  }
  m_path.clear();
  SyncFolder(m_final);
  return true;
}

bool FileBeside::Fail() {
  m_error = errno;
  return false;
}

}  // namespace platform
