// Files: the image a run reads and the backup a run writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Opens `path` for binary reading when it is a regular file; nullptr otherwise
// (missing, no right, directory, device, FIFO). Never waits in the open.
std::FILE* OpenRegularFileForReading(const std::string& path);

// True when something (a file, a folder, a dangling link) has that name.
bool PathExists(const std::string& path);

enum class ExistingFile { Keep, Replace };

// A new file written beside `final_path` that disappears unless Commit() moved it
// into place, so that the final path holds either its old contents or the whole new
// file, never half of it. Failures are false; Error() gives their error code.
class FileBeside {
 public:
  explicit FileBeside(const std::string& final_path);  // creates the file; see IsOpen()
  ~FileBeside();                                       // removes it unless committed
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  int Error() const { return m_error; }
  bool Write(const std::uint8_t* bytes, std::size_t n);
  // Durable contents, the permissions of a new file (or of the file it replaces),
  // then the move; with ExistingFile::Keep never over a file that appeared meanwhile.
  bool Commit(ExistingFile existing);

 private:
  bool Fail();
  std::string m_final;
  std::string m_path;
  int m_fd = -1;  // a descriptor of the C run-time
  int m_error = 0;
};

}  // namespace platform
