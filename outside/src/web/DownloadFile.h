// The file a download fills before it becomes its target (HTTPManager::DownloadToFile).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace norv::web::detail {

// What the target names decides how it is written:
// - nothing, or a regular file: a temporary file beside it, renamed onto it by Commit();
// - a symbolic link: followed (to any depth); the file it leads to is written as above and
//   the link stays;
// - a character device or a FIFO: written through. The temporary file is made in a folder of
//   its own (only its owner may enter it) in the system's temporary folder, and Commit()
//   copies it into the target (opening a FIFO waits for its reader); the node is never
//   replaced;
// - a block device, a socket or a folder: refused by Open().
// Temporary files are created exclusively (never through an existing file or link) under
// unpredictable names ".<name>.<process>.<16 hex digits>.part"; Open() first removes those of
// its target that processes no longer running left behind.
class DownloadFile {
 public:
  DownloadFile() = default;
  ~DownloadFile();  // discards what was not committed
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Creates the temporary file; false when it cannot be made or the target is of a kind that
  // is never written (Problem() says why).
  bool Open(const std::filesystem::path& target);
  std::FILE* File() const { return file_; }

  // Closes the file, then renames it onto the target or copies it into the device or FIFO.
  // False when any step fails; everything temporary is removed either way.
  bool Commit();
  void Discard() noexcept;

  // Why Open or Commit failed, in a few words ("it is a block device", the system's reason).
  const std::string& Problem() const { return problem_; }

 private:
  bool CopyThrough();

  std::filesystem::path resolved_;
  std::filesystem::path temporary_;
  std::filesystem::path privateFolder_;
  std::FILE* file_ = nullptr;
  bool through_ = false;
  std::string problem_;
};

}  // namespace norv::web::detail
