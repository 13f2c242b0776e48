// Files that are whole or absent.
//
// An OutputFile names a temporary file beside its target (same folder, so the final rename
// never copies). Write the content there; Commit() renames it to the target. Until then the
// target is untouched, and the temporary file is removed when the OutputFile is destroyed, so
// an exception or a cancellation leaves nothing behind. Companions (a world file, an .aux.xml)
// get temporary names of their own and are renamed just before the main file.
//
//   OutputFile out("tile.jpg");
//   WriteBytes(out.Path(), bytes);   // any writer: std::ofstream, GDAL, ...
//   out.Commit();
//
// For a process that is killed by a signal: RemovePendingOutputs() removes the temporary files
// of every OutputFile not yet committed, and is safe to call from a signal handler.
#pragma once

#include <aerotile/Export.h>

#include <string>
#include <vector>

namespace kelvane::aerotile {

class AEROTILE_API OutputFile {
 public:
  // `target` is a path in UTF-8. Nothing is created yet.
  explicit OutputFile(std::string target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The final name, and the temporary one to write: ".<name>.<process>-<n>.part" in the
  // target's folder.
  const std::string& Target() const noexcept { return target_; }
  const std::string& Path() const noexcept { return path_; }

  // Adds a file that belongs with the target and returns the temporary path to write it at:
  // `temporaryPath` when given (for a file that a library names after the main temporary
  // file, such as GDAL's Path() + ".aux.xml"), otherwise a fresh temporary name. A companion
  // that does not exist at Commit() is skipped, and its target is left alone.
  std::string AddCompanion(const std::string& companionTarget,
                           const std::string& temporaryPath = "");

  // Renames the companions, then the main file, to their targets (replacing existing files).
  // Throws std::runtime_error naming the file when the main file is missing or a rename
  // fails; everything temporary is removed then.
  void Commit();
  // Removes the temporary files now. Commit() and Discard() may each be called once; the
  // destructor discards what was not committed.
  void Discard() noexcept;

 private:
  struct Entry {
    std::string target;
    std::string path;
    int slot;
  };
  std::string target_;
  std::string path_;
  int slot_;
  std::vector<Entry> companions_;
  bool done_ = false;
};

// Removes the temporary file of every live OutputFile that is not committed (the first 64 at
// any time). Async-signal-safe: meant for a handler of SIGINT or SIGTERM just before _exit.
AEROTILE_API void RemovePendingOutputs() noexcept;

}  // namespace kelvane::aerotile
