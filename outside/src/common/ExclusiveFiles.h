// Creating and writing temporary files safely in shared folders (internal: the download's
// temporary files, and the library's OutputFile and tile cache).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace outside_detail::files {

// 16 hexadecimal digits nobody can guess (a random seed taken once, mixed with a counter).
std::string UnpredictableHex();

// This process's id.
long ProcessId();

// Creates `path` (UTF-8) for writing, exclusively: fails (-1, errno EEXIST) when anything,
// a link included, has that name. `ownerOnly`: readable by the owner alone, rather than as the
// umask allows. Returns the descriptor, or -1 with errno set.
int CreateExclusive(const std::string& path, bool ownerOnly);

// Writes all of `size` bytes; false with errno set when the system refuses.
bool WriteAll(int descriptor, const char* bytes, std::size_t size);

// The same for a FIFO or device whose reader may go away: a reader that closed makes it fail
// with EPIPE instead of raising SIGPIPE, which would end the process (POSIX).
bool WriteAllWithoutSigpipe(int descriptor, const char* bytes, std::size_t size);

// Closes `descriptor`; non-zero with errno set when the close reports a failed write.
int CloseFile(int descriptor);

// Copies the whole of the regular file `from` into `to`, a device or FIFO that is opened for
// writing without being created or replaced (a FIFO's open waits for its reader). Returns 0, or
// the errno of the first failure; a reader that leaves early gives EPIPE, never SIGPIPE.
int CopyThrough(const std::filesystem::path& from, const std::filesystem::path& to);

// Follows symbolic links from `path` (to any depth) until a name that is none or does not
// exist; throws std::system_error (too many levels) after 40.
std::filesystem::path FollowLinks(std::filesystem::path path);

// Removes what processes that no longer run (killed by SIGKILL) left in `folder` of temporary
// files named after `base`: ".<base>.<pid>.<16 hex digits>.part", perhaps with a suffix a
// writer added, and private folders of that name owned by this user. Nothing else is touched;
// where it cannot be told whether a process runs (Windows), nothing is removed.
void RemoveStaleTemporaries(const std::filesystem::path& folder, const std::string& base);

}  // namespace outside_detail::files
