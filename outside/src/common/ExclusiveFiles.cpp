/*
 * Creates, writes and sweeps temporary files by way of raw descriptors, with a Windows and a POSIX
 * branch for each system call. The descriptor functions report failure by return value plus errno,
 * so errno must be read before another call can change it; CopyThrough turns it into a returned
 * code. The sweep reads the process id and the 16 hex digits back out of a file name, so ProcessId
 * and UnpredictableHex fix the format it accepts. The only state kept between calls is the seed
 * and counter behind those digits.
 */
#include "outside/src/common/ExclusiveFiles.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace outside_detail {

namespace files {

// The seed is drawn once per process and the atomic counter gives each call its own input. The
// mixing steps map different inputs to different outputs, so threads calling at once still get
// different digits.
std::string UnpredictableHex() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    const std::uint64_t high = device();
    const std::uint64_t low = device();
    return (high << 32) ^ low ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  static std::atomic<std::uint64_t> counter{0};
  // splitmix64
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // Sixteen digits and the terminating NUL; the zero padding keeps the length fixed, which
  // IsStaleTemporary relies on.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(z));
  return text;
}

long ProcessId() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

int CreateExclusive(const std::string& path, bool ownerOnly) {
#ifdef _WIN32
  (void)ownerOnly;
  return _wopen(std::filesystem::path(std::u8string(path.begin(), path.end())).c_str(),
                _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                ownerOnly ? 0600 : 0666);
#endif
}

bool WriteAll(int descriptor, const char* bytes, std::size_t size) {
  while (size > 0) {
    // At most 1 GiB goes out per call, since _write takes an unsigned int and returns an int,
    // which a larger count might not fit. The loop also carries on after a short write.
    const std::size_t chunk = std::min<std::size_t>(size, std::size_t{1} << 30);
#ifdef _WIN32
    const int written = _write(descriptor, bytes, static_cast<unsigned int>(chunk));
#else
    const ssize_t written = ::write(descriptor, bytes, chunk);
    if (written < 0 && errno == EINTR) {
      continue;
    }
#endif
    if (written <= 0) {
      if (written == 0) {
        // A write of 0 bytes sets no errno. Without a value here, CopyThrough could pick up 0 and
        // take the failure for success.
        errno = EIO;
      }
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool WriteAllWithoutSigpipe(int descriptor, const char* bytes, std::size_t size) {
#ifdef _WIN32
  return WriteAll(descriptor, bytes, size);
#else
  // SIGPIPE is blocked on this thread while it writes; one the write raises stays pending on
  // the thread and is taken here, unless one was pending already (then it is not ours).
  sigset_t pipe;
  sigset_t previous;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe, &previous) != 0) {
    return WriteAll(descriptor, bytes, size);
  }
  sigset_t pending;
  sigemptyset(&pending);
  const bool wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  const bool written = WriteAll(descriptor, bytes, size);
  const int error = errno;
  // The signal must be taken while still blocked; restoring the mask first would deliver it.
  // Pending SIGPIPEs do not queue, so if one was waiting beforehand, taking it would lose that
  // earlier signal. The zero time-out makes this a poll, not a wait.
  if (!written && error == EPIPE && !wasPending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The calls since the write may have changed errno, and callers need the write's own error.
  errno = error;
  return written;
#endif
}

int CloseFile(int descriptor) {
#ifdef _WIN32
  return _close(descriptor);
#else
  return ::close(descriptor);
#endif
}

namespace {

int OpenForReading(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
#endif
}

// Without a create flag, a node that has vanished gives an error instead of a new regular file.
// Opening a FIFO can block for its reader, so a signal may interrupt it and the open is retried.
int OpenThrough(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wopen(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
#else
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
#endif
}

long ReadSome(int descriptor, char* buffer, std::size_t size) {
#ifdef _WIN32
  return _read(descriptor, buffer, static_cast<unsigned int>(size));
#else
  ssize_t got;
  do {
    got = ::read(descriptor, buffer, size);
  } while (got < 0 && errno == EINTR);
  return static_cast<long>(got);
#endif
}

}  // namespace

// A source that cannot be opened leaves the target unopened, so errno still belongs to the first
// failure. Data moves in 64 KiB blocks until a read returns 0.
int CopyThrough(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = OpenForReading(from);
  const int out = in < 0 ? -1 : OpenThrough(to);
  int failure = out < 0 ? errno : 0;
  std::array<char, 1 << 16> buffer;
  while (failure == 0) {
    const long got = ReadSome(in, buffer.data(), buffer.size());
    if (got < 0) {
      failure = errno;
    } else if (got == 0) {
      break;
    } else if (!WriteAllWithoutSigpipe(out, buffer.data(), static_cast<std::size_t>(got))) {
      failure = errno;
    }
  }
  // A failed close of the target counts only when nothing failed earlier, so the first cause is
  // kept.
  if (out >= 0 && CloseFile(out) != 0 && failure == 0) failure = errno;
  if (in >= 0) CloseFile(in);
  return failure;
}

// Follows symbolic links from `path` until a name that is none (or does not exist).
std::filesystem::path FollowLinks(std::filesystem::path path) {
  // Forty names are examined: a chain of 39 links still resolves, while a loop such as a to b to a
  // ends in the exception.
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (error || status.type() != std::filesystem::file_type::symlink) {
      return path;
    }
    const std::filesystem::path link = std::filesystem::read_symlink(path, error);
    if (error) {
      return path;
    }
    // A relative link counts from the folder holding the link: /data/x.jpg pointing to real/x.jpg
    // becomes /data/real/x.jpg.
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

namespace {

constexpr char kPartSuffix[] = ".part";

std::string Utf8Name(const std::filesystem::path& path) {
  const std::u8string text = path.filename().u8string();
  return std::string(text.begin(), text.end());
}

// Whether no process `pid` runs on this computer any more. Where that cannot be told, every
// process counts as running, so nothing of another process is ever removed.
bool ProcessIsGone(long pid) {
#ifdef _WIN32
  (void)pid;
  return false;
#else
  // To kill, 0 and negative ids mean process groups. The round trip through pid_t rejects numbers
  // too large for it, such as 9999999999, which would otherwise turn into some other id.
  if (pid <= 0 || static_cast<long>(static_cast<pid_t>(pid)) != pid) {
    return false;
  }
  // Signal 0 sends nothing and only tests for existence. EPERM means the process exists under
  // another user, so ESRCH alone counts as gone.
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

bool OwnedByThisUser(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
#endif
}

// Whether `name` is a temporary name made from `base` by a process other than this one that
// no longer runs: ".<base>.<pid>.<16 hex>.part", perhaps with a suffix a writer added.
bool IsStaleTemporary(const std::string& name, const std::string& base) {
  // With base "a.jpg", the name ".a.jpg.4711.0123456789abcdef.part" gives the prefix ".a.jpg." and
  // pid 4711.
  const std::string prefix = "." + base + ".";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  std::size_t at = prefix.size();
  long pid = 0;
  const std::size_t digits = at;
  // At most ten digits are read; an eleventh then fails the test for the dot.
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - digits < 10) {
    pid = pid * 10 + (name[at] - '0');
    ++at;
  }
  if (at == digits || at >= name.size() || name[at] != '.') {
    return false;
  }
  ++at;
  for (int i = 0; i < 16; ++i, ++at) {
    const char c = at < name.size() ? name[at] : '\0';
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const std::size_t part = sizeof kPartSuffix - 1;
  // All 16 digits matched, so the position is at most the name's length and compare cannot throw.
  if (name.compare(at, part, kPartSuffix) != 0) {
    return false;
  }
  at += part;
  // A suffix must start with a dot: ".part.tmp" passes, ".partial" does not.
  if (at != name.size() && name[at] != '.') {
    return false;
  }
  return pid != ProcessId() && ProcessIsGone(pid);
}

// Removes what dead processes left of temporary files named after `base` in `folder`.
}  // namespace

// The sweep is best effort: errors are not reported, and a folder that cannot be listed ends the
// loop. An empty folder, as a bare file name's parent path gives, means the current one.
void RemoveStaleTemporaries(const std::filesystem::path& folder, const std::string& base) {
  std::error_code error;
  for (std::filesystem::directory_iterator
           entry(folder.empty() ? std::filesystem::path(".") : folder, error),
       end;
       !error && entry != end; entry.increment(error)) {
    std::string name;
    try {
      name = Utf8Name(entry->path());
    } catch (const std::exception&) {
      // A name that cannot be converted to UTF-8 is skipped, and the loop still advances.
      continue;
    }
    std::error_code ignored;
    if (!IsStaleTemporary(name, base)) {
      continue;
    }
    // The type is that of the entry itself, so a symbolic link is neither a regular file nor a
    // directory here and stays.
    const std::filesystem::file_type type = entry->symlink_status(ignored).type();
    if (type == std::filesystem::file_type::regular) {
      std::filesystem::remove(entry->path(), ignored);
    } else if (type == std::filesystem::file_type::directory && OwnedByThisUser(entry->path())) {
      // The private folder of a write-through (its links are removed, never followed).
      std::filesystem::remove_all(entry->path(), ignored);
    }
  }
}

}  // namespace files

}  // namespace outside_detail
