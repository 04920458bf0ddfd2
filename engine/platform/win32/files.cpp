// Files on Win32. Names come in UTF-8 and reach the system through the wide calls
// (wide_text.h), in the \\?\ form when they are long, so that any name the system can
// hold opens, whatever the code page and whether or not long paths are enabled.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "engine/platform/files.h"
#include "engine/platform/win32/wide_text.h"
#include "engine/platform/windows_names.h"

namespace platform {

const char FOLDER_SEPARATORS[] = "\\/";

std::string PathBelowCurrentFolder(const std::string& relative) {
  std::string path = ".\\";
  path += relative;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::FILE* OpenRegularFileForReading(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
  // The share mode is that of fopen: another program may read and write meanwhile.
  const HANDLE handle =
      CreateFileW(win32::FilePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // Device names (CON, NUL, COM1, ...) open anywhere and pipes never end: only a file
  // on a disk is an image. A folder does not open without backup semantics.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "rb");
  if (!stream) _close(fd);  // closes the handle too
  return stream;
}

std::string DeviceNameOf(const std::string& path) { return WindowsDeviceName(path); }

std::string StoredPath(const std::string& path) { return WindowsStoredPath(path); }

PathKind KindOfPath(const std::string& path) {
  // A device's name opens the device in any folder; what a folder shows there is no file.
  if (!WindowsDeviceName(path).empty()) return PathKind::Other;
  const DWORD attributes = GetFileAttributesW(win32::FilePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
  constexpr DWORD NOT_A_FILE =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return (attributes & NOT_A_FILE) != 0 ? PathKind::Other : PathKind::RegularFile;
}

bool IdentityOf(std::FILE* stream, FileIdentity& identity) {
  if (stream == nullptr) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return false;
  auto wide = [](DWORD high, DWORD low) { return (std::uint64_t(high) << 32) | low; };
  constexpr std::int64_t NS_PER_TICK = 100;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode = wide(info.nFileIndexHigh, info.nFileIndexLow);
  identity.size = wide(info.nFileSizeHigh, info.nFileSizeLow);
  identity.modified_ns = basic.LastWriteTime.QuadPart * NS_PER_TICK;
  identity.changed_ns = basic.ChangeTime.QuadPart * NS_PER_TICK;
  return true;
}

std::FILE* OpenRegularFileForWriting(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
  if (KindOfPath(path) == PathKind::Other) return nullptr;  // a folder, a link, a device
  // OPEN_ALWAYS, emptied only once it is known to be a file on a disk: a device name
  // (COM1, NUL) or a pipe in its place is never written to.
  const HANDLE handle = CreateFileW(win32::FilePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(handle) != FILE_TYPE_DISK || !SetEndOfFile(handle)) {
    CloseHandle(handle);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* stream = _fdopen(fd, "wb");
  if (!stream) _close(fd);  // closes the handle too
  return stream;
}

bool CanCreateFile(const std::string& path, int* error_number) {
  auto fail = [error_number](DWORD code) {
    if (error_number) *error_number = int(code);
    return false;
  };
  if (path.empty() || path.find('\0') != std::string::npos) return fail(ERROR_INVALID_NAME);
  // CREATE_NEW: nothing that has the name is opened; the file goes with its handle.
  const HANDLE handle =
      CreateFileW(win32::FilePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(GetLastError());
  CloseHandle(handle);
  return true;
}

std::FILE* OpenRegularFileForWritingNoLink(const std::string& path, int* error_number) {
  auto fail = [error_number](DWORD code) -> std::FILE* {
    if (error_number) *error_number = int(code);
    return nullptr;
  };
  if (path.empty() || path.find('\0') != std::string::npos) return fail(ERROR_INVALID_NAME);
  if (KindOfPath(path) == PathKind::Other) return fail(ERROR_FILE_EXISTS);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link that took the name meanwhile as itself,
  // which the attributes then show, instead of the file it points at.
  const HANDLE handle = CreateFileW(win32::FilePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(handle);
    return fail(ERROR_FILE_EXISTS);
  }
  if (!SetEndOfFile(handle)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    return fail(code);
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return fail(ERROR_TOO_MANY_OPEN_FILES);
  }
  std::FILE* stream = _fdopen(fd, "wb");
  if (!stream) {
    _close(fd);  // closes the handle too
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (error_number) *error_number = 0;
  return stream;
}

namespace {

// Where the name of the last part of `path` begins: after its last '\', '/' or the ':'
// of a drive ("C:image.rpd" lies in drive C's current folder).
std::size_t NameStart(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/:");
  return separator == std::string::npos ? 0 : separator + 1;
}

HANDLE AsHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

struct FileBeside::Parts {
  int fd = -1;            // C runtime descriptor of the hidden file
  std::string temp_name;  // its name, until it is moved into place
};

FileBeside::FileBeside(const std::string& final_path)
    : m_final(final_path), m_parts(std::make_unique<Parts>()) {
  // Beside the final path, in the same folder: ".NAME.<number>.tmp".
  const std::size_t name_start = NameStart(final_path);
  std::string stem = final_path.substr(0, name_start);
  stem += '.';
  stem += final_path.substr(name_start);
  stem += '.';
  // CREATE_NEW makes the name ours alone; a clash with a leftover of another run
  // just takes the next number.
  const unsigned tag = unsigned(GetCurrentProcessId()) * 1000u + unsigned(GetTickCount() % 1000u);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = stem + std::to_string(tag + attempt) + ".tmp";
    const HANDLE handle =
        CreateFileW(win32::FilePath(candidate).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      m_parts->fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
      if (m_parts->fd < 0) {
        m_error = ERROR_TOO_MANY_OPEN_FILES;
        CloseHandle(handle);
        DeleteFileW(win32::FilePath(candidate).c_str());
        return;
      }
      m_parts->temp_name = candidate;
      return;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
      m_error = int(GetLastError());
      return;
    }
  }
  m_error = ERROR_FILE_EXISTS;
}

FileBeside::~FileBeside() {
  if (m_parts->fd >= 0) _close(m_parts->fd);
  if (!m_parts->temp_name.empty()) DeleteFileW(win32::FilePath(m_parts->temp_name).c_str());
}

bool FileBeside::IsOpen() const { return m_parts->fd >= 0; }

bool FileBeside::Write(const std::uint8_t* bytes, std::size_t n) {
  const HANDLE handle = AsHandle(_get_osfhandle(m_parts->fd));
  while (n > 0) {
    DWORD written = 0;
    const DWORD chunk = n > 0x40000000 ? 0x40000000 : DWORD(n);
    if (!WriteFile(handle, bytes, chunk, &written, nullptr) || written == 0) {
      m_error = int(GetLastError());
      return false;
    }
    bytes += written;
    n -= written;
  }
  return true;
}

bool FileBeside::Commit(ExistingFile existing) {
  if (m_parts->fd < 0) return Fail(ERROR_INVALID_HANDLE);
  // A folder, a device or a link at the final path is never replaced by a file.
  if (KindOfPath(m_final) == PathKind::Other) return Fail(ERROR_FILE_EXISTS);
  // The attributes of a replaced file would stay with the old file's name; the new
  // file becomes a normal one.
  if (!FlushFileBuffers(AsHandle(_get_osfhandle(m_parts->fd)))) return Fail();
  const int fd = m_parts->fd;
  m_parts->fd = -1;
  if (_close(fd) != 0) return Fail();
  const std::wstring temp_name = win32::FilePath(m_parts->temp_name);
  if (!SetFileAttributesW(temp_name.c_str(), FILE_ATTRIBUTE_NORMAL)) return Fail();
  // Without MOVEFILE_REPLACE_EXISTING the move refuses a file that appeared meanwhile.
  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (existing == ExistingFile::Replace) flags |= MOVEFILE_REPLACE_EXISTING;
  if (!MoveFileExW(temp_name.c_str(), win32::FilePath(m_final).c_str(), flags)) return Fail();
  m_parts->temp_name.clear();
  return true;
}

bool FileBeside::Fail() { return Fail(int(GetLastError())); }

bool FileBeside::Fail(int error_number) {
  m_error = error_number;
  return false;
}

}  // namespace platform
