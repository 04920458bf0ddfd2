// Files: the image a run reads and the backup a run writes. Paths are UTF-8 on every
// system (on Windows any name and any length the system holds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

// A UTF-8 path as the standard library's path, and back. The library's own narrow
// strings are the ANSI code page's on Windows, where a name outside it would not
// survive; its UTF-8 strings are the same everywhere.
inline std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The characters that end a folder's name in a path: '/' on POSIX, '\\' and '/' on
// Windows.
extern const char FOLDER_SEPARATORS[];

// `relative`, a path below the current folder with '/' between its parts, written as
// this system's programs write such a path: as given on POSIX, on Windows after ".\"
// with backslashes ("Debug/tovraktool.ini" -> ".\Debug\tovraktool.ini").
std::string PathBelowCurrentFolder(const std::string& relative);

// Opens `path` for binary reading when it is a regular file; nullptr otherwise
// (missing, no right, directory, device, FIFO). Never waits in the open.
std::FILE* OpenRegularFileForReading(const std::string& path);

// What tells one state of an open file from another: which file it is, its size, and
// the times of its last change of contents and of any change at all. Two equal values
// mean the file was not written, cut or replaced between the two looks.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open as `stream`; false when the system cannot say.
bool IdentityOf(std::FILE* stream, FileIdentity& identity);

// What has a name, as lstat() sees it (a symlink is not followed). On Windows a name
// that stands for a device (DeviceNameOf) is Other, whatever the folder holds.
enum class PathKind { Missing, RegularFile, Other };
PathKind KindOfPath(const std::string& path);

// The device the name of a file to be written stands for, in capitals, so that a front
// end refuses it by that name before anything is opened: on Windows the rule of
// windows_names.h ("COM1" for "COM1.rpd", "NUL" for "nul"); "" for a file's name, and
// always on POSIX, where every name is a file's.
std::string DeviceNameOf(const std::string& path);

// `path` as the system stores the file it names: on Windows without the dots and blanks
// at the end of its last part ("backup.rpd." is written as "backup.rpd"); on POSIX as
// given. A front end names the file it wrote by this.
std::string StoredPath(const std::string& path);

// Opens `path` for binary writing, emptied, when it is a regular file or nothing has
// that name yet (then it is created, 0666 less the umask); nullptr for anything else
// (folder, device, FIFO, no right). Never waits in the open and never opens a device.
std::FILE* OpenRegularFileForWriting(const std::string& path);

// As OpenRegularFileForWriting, but a symlink at `path` is never followed, also when one
// takes the name between a look and the open: for a file the program names itself
// (a trace), where a link could point at any file of the user. nullptr for anything but
// a regular file or a new one, with *error_number (when given) set to the system's code.
std::FILE* OpenRegularFileForWritingNoLink(const std::string& path, int* error_number = nullptr);

// Whether a new file can be made under `path` now: creates it (never over anything that
// has the name, never through a link) and removes it again at once, so that nothing is
// left. False with *error_number (when given) set to the system's code: a name the
// folder refuses (empty, reserved, too long, a folder's name), no right, something there.
bool CanCreateFile(const std::string& path, int* error_number = nullptr);

enum class ExistingFile { Keep, Replace };

// A new file for `final_path`, created in its folder, that disappears unless Commit()
// put it in place, so that the final path holds either its old contents or the whole
// new file, never half of it. Where the file system allows, the file has no name until
// Commit() (a process killed meanwhile leaves nothing behind); elsewhere it is a
// hidden ".NAME.XXXXXX" beside the final path, removed on every way out, also after the
// folder was renamed. Failures are false; Error() gives their error code.
class FileBeside {
 public:
  explicit FileBeside(const std::string& final_path);  // creates the file; see IsOpen()
  ~FileBeside();                                       // removes it unless committed
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  bool IsOpen() const;
  int Error() const { return m_error; }
  bool Write(const std::uint8_t* bytes, std::size_t n);
  // Durable contents, the permissions of a new file (or of the file it replaces),
  // then the move into place. ExistingFile::Keep never goes over anything that
  // appeared meanwhile; ExistingFile::Replace goes only over a regular file (EEXIST for
  // anything else there: a device, a FIFO, a symlink, a folder).
  bool Commit(ExistingFile existing);

 private:
  struct Parts;  // what the system holds of the file and its folder, system by system
  bool Fail();   // the system's last error code
  bool Fail(int error_number);
  std::string m_final;
  std::unique_ptr<Parts> m_parts;
  int m_error = 0;
};

}  // namespace platform
