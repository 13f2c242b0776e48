/*
 * Gathers output in a temporary file and puts it in place only once it is complete, so that an
 * aborted transfer leaves an existing regular target as it was. Open() resolves the target,
 * chooses between renaming and writing through, and creates the file; the caller fills File(),
 * then Commit() closes and delivers it. Both end their failures in Discard(), which the destructor
 * also runs, so the members always name just what is still to be removed.
 */
#include "DownloadFile.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "../common/ExclusiveFiles.h"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace norv::web::detail {

namespace {

namespace fs = std::filesystem;
namespace files = outside_detail::files;

constexpr int kCreateAttempts = 16;
// Longer names are cut so that the temporary name stays within a file system's 255 bytes.
constexpr std::size_t kMaxBaseBytes = 200;

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path FromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string BaseName(const fs::path& target, const char* prefix) {
  std::string name = prefix + Utf8(target.filename());
  if (name.size() > kMaxBaseBytes) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so that no character is split: if a
    // two-byte character starts at 199, byte 200 is a continuation, and the name is cut to 199
    // bytes.
    std::size_t cut = kMaxBaseBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

std::string SystemReason(int error) { return std::generic_category().message(error); }

bool MakePrivateFolder(const fs::path& path) {
#ifdef _WIN32
  return _wmkdir(path.c_str()) == 0;
#else
  return ::mkdir(path.c_str(), 0700) == 0;
#endif
}

std::FILE* StreamOf(int descriptor) {
#ifdef _WIN32
  return _fdopen(descriptor, "wb");
#else
  return ::fdopen(descriptor, "wb");
#endif
}

}  // namespace

DownloadFile::~DownloadFile() { Discard(); }

bool DownloadFile::Open(const fs::path& target) {
  try {
    resolved_ = files::FollowLinks(target);
  } catch (const std::system_error& e) {
    problem_ = e.code().message();
    return false;
  }
  std::error_code error;
  // A target that does not exist yet matches no case and takes the default, like a regular file.
  switch (fs::status(resolved_, error).type()) {
    case fs::file_type::block:
      problem_ = "it is a block device, which is never written";
      return false;
    case fs::file_type::socket:
      problem_ = "it is a socket";
      return false;
    case fs::file_type::directory:
      problem_ = "it is a folder";
      return false;
    case fs::file_type::character:
    case fs::file_type::fifo:
      through_ = true;
      break;
    default:
      break;
  }
  fs::path folder = resolved_.parent_path();
  std::string base = BaseName(resolved_, "");
  if (through_) {
    folder = fs::temp_directory_path(error);
    if (error) {
      problem_ = error.message();
      return false;
    }
    base = BaseName(resolved_, "aerotile-");
  }
  // A bare file name has no parent path; it belongs in the current folder.
  if (folder.empty()) folder = ".";
  files::RemoveStaleTemporaries(folder, base);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string name = "." + base + "." + std::to_string(files::ProcessId()) + "." +
                             files::UnpredictableHex() + ".part";
    fs::path path = folder / FromUtf8(name);
    if (through_) {
      // The shared temporary folder: the file goes into a folder of its own.
      if (!MakePrivateFolder(path)) {
        if (errno == EEXIST) continue;
        break;
      }
      privateFolder_ = path;
      path /= FromUtf8(BaseName(resolved_, ""));
    }
    const int descriptor = files::CreateExclusive(Utf8(path), through_);
    if (descriptor >= 0) {
      temporary_ = path;
      file_ = StreamOf(descriptor);
      if (file_ == nullptr) {
        // The reason is read before CloseFile(), which may change errno. Without a stream nothing
        // else owns the descriptor, so it is closed by hand.
        problem_ = SystemReason(errno);
        files::CloseFile(descriptor);
        Discard();
        return false;
      }
      return true;
    }
    // Inside a folder of its own a file of that name cannot be there already.
    if (errno != EEXIST || through_) break;
  }
  // errno still holds the failure that ended the loop; Discard() could overwrite it.
  problem_ = SystemReason(errno);
  Discard();
  return false;
}

bool DownloadFile::CopyThrough() {
  const int failure = files::CopyThrough(temporary_, resolved_);
  if (failure != 0) problem_ = SystemReason(failure);
  return failure == 0;
}

bool DownloadFile::Commit() {
  if (file_ == nullptr) return false;
  // fclose() writes out what is still buffered, so a full disk may show only here. The stream is
  // gone even when it fails, hence the null below.
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  bool ok = closed;
  if (!closed) {
    problem_ = SystemReason(errno);
  } else if (through_) {
    ok = CopyThrough();
  } else {
    std::error_code error;
    fs::rename(temporary_, resolved_, error);
    if (error) {
      problem_ = error.message();
      ok = false;
    } else {
      // After the rename the old name is no longer ours, so Discard() must not remove it.
      temporary_.clear();
    }
  }
  Discard();
  return ok;
}

// May run repeatedly, since each member is emptied once dealt with. The file is closed first
// because Windows normally refuses to remove an open one.
void DownloadFile::Discard() noexcept {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ignored;
  if (!temporary_.empty()) fs::remove(temporary_, ignored);
  temporary_.clear();
  if (!privateFolder_.empty()) fs::remove_all(privateFolder_, ignored);
  privateFolder_.clear();
}

}  // namespace norv::web::detail
