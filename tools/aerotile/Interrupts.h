// What SIGINT and SIGTERM do to the tool's commands.
//
// Every file the tool writes goes through the library's kelvane::aerotile::OutputFile (a
// temporary name beside the target, renamed when complete). While an InterruptScope lives,
// SIGINT and SIGTERM end the command with exit status 130 and remove every temporary file:
// - a cooperative command (one that polls InterruptFlag(), such as mosaic) sees the flag, stops
//   its work and unwinds, removing its files on the way; a second signal, or 3 seconds without
//   an exit (a download that does not end), removes them at once and exits;
// - any other command is ended at the first signal, its temporary files removed.
#pragma once

#include <atomic>

namespace aerotile::cli {

// Raised by SIGINT or SIGTERM while an InterruptScope lives.
const std::atomic<bool>& InterruptFlag();

class InterruptScope {
 public:
  explicit InterruptScope(bool cooperative);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// Prints "aerotile: interrupted" and exits with status 130. For a cooperative command once its
// work has stopped and its files are gone.
[[noreturn]] void ExitInterrupted();

}  // namespace aerotile::cli
