// Files that are whole or absent.
//
// An OutputFile creates a temporary file beside its target (same folder, so the final rename
// never copies). Write the content there; Commit() renames it to the target. Until then the
// target is untouched, and the temporary file is removed when the OutputFile is destroyed, so
// an exception or a cancellation leaves nothing behind. Companions (a world file, an .aux.xml)
// get temporary names of their own and are renamed just before the main file.
//
//   OutputFile out("tile.jpg");
//   out.Write(bytes);                // or any writer of out.Path(): std::ofstream, GDAL, ...
//   out.Commit();
//
// What the target names decides how it is written:
// - nothing, or a regular file: as above, the rename replaces it;
// - a symbolic link: the link is followed (to any depth) and the file it leads to is written
//   as above; the link itself stays. Companions named after the link ("map.pgw" of "map.png")
//   go beside that file, named after it;
// - a character device or a FIFO (/dev/null, /dev/stdout, a named pipe): written through. The
//   temporary file is made in a folder of its own (only its owner may enter it) in the
//   system's temporary folder, and its content is copied into the target by Commit() (opening
//   a FIFO waits for its reader; a reader that leaves early makes Commit() fail, raising no
//   SIGPIPE); the node itself is never replaced. Companions are not written then: a device
//   has no folder beside it to hold them;
// - a block device or a socket: refused when the OutputFile is made. A folder makes Commit()
//   fail.
//
// Temporary files are created exclusively (never through an existing file or link) under
// unpredictable names ".<name>.<process>.<16 hex digits>.part". Making an OutputFile removes
// the temporary files beside its target that processes no longer running left behind (a
// process killed by SIGKILL), and nothing else: only files of that target's name, of dead
// processes (POSIX; elsewhere none are removed).
//
// For a process that is killed by a catchable signal: RemovePendingOutputs() removes the
// temporary files of every OutputFile not yet committed, and is safe to call from a signal
// handler.
//
// Failures are std::system_error (or std::runtime_error where the system gives no code) whose
// message is one line naming the target as given: "cannot write 'out/x.png': Permission
// denied".
#pragma once

#include <aerotile/Export.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::aerotile {

class AEROTILE_API OutputFile {
 public:
  // `target` is a path in UTF-8. Creates the (empty) temporary file; throws when it cannot be
  // created or the target is a kind of file that cannot be written (see above).
  explicit OutputFile(std::string target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The name as given, and the temporary file to write.
  const std::string& Target() const noexcept { return target_; }
  const std::string& Path() const noexcept { return path_; }
  // Whether the target is a device or FIFO that Commit() writes into (see above).
  bool WritesThrough() const noexcept { return through_; }

  // Appends `bytes` to the temporary file. Throws naming the target (a full disk). After a
  // Write, even of nothing, an empty file is a valid output.
  void Write(std::string_view bytes);

  // Adds a file that belongs with the target and returns the temporary path to write it at:
  // `temporaryPath` when given (for a file that a library names after the main temporary
  // file, such as GDAL's Path() + ".aux.xml"), otherwise Path() + "." + its file name. A companion
  // that does not exist at Commit() is skipped, and its target is left alone; so is one whose
  // target is not a regular file (or a link to one).
  std::string AddCompanion(const std::string& companionTarget,
                           const std::string& temporaryPath = "");
  // Registers Path() + `suffix` as a scratch file (a staging copy, a library's overview
  // scratch) and returns that name: never committed, removed with the temporary files. It is
  // not created here.
  std::string AddScratch(const std::string& suffix);

  // Renames the companions, then the main file, to their targets (replacing existing files),
  // or copies the content into a device or FIFO. Throws naming the target when the main file
  // is missing, or empty without a Write (no writer wrote it), or a rename or copy fails;
  // everything temporary is removed then.
  void Commit();
  // Removes the temporary files now. Commit() and Discard() may each be called once; the
  // destructor discards what was not committed.
  void Discard() noexcept;

 private:
  struct Entry {
    std::string target;
    std::string path;
    int slot;
    bool commit;
  };
  void CloseDescriptor() noexcept;
  std::string BesideResolved(const std::string& companionTarget) const;

  std::string target_;
  // The file the rename replaces: the target with its links followed.
  std::string resolved_;
  std::string path_;
  // For a device or FIFO: the folder of this file's own, in the system's temporary folder,
  // that holds the temporary file and everything named after it.
  std::string privateFolder_;
  int slot_ = -1;
  int folderSlot_ = -1;
  int descriptor_ = -1;
  bool through_ = false;
  bool written_ = false;
  std::vector<Entry> companions_;
  bool done_ = false;
};

// Writes `bytes` to `target` whole or absent, through an OutputFile.
AEROTILE_API void WriteWholeFile(const std::string& target, std::string_view bytes);

// Removes the temporary file of every live OutputFile that is not committed (the first 64 at
// any time). Async-signal-safe: meant for a handler of SIGINT or SIGTERM just before _exit.
AEROTILE_API void RemovePendingOutputs() noexcept;

}  // namespace kelvane::aerotile
