#include <aerotile/OutputFile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include "mosaic/TemporaryFiles.h"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane::aerotile {

using files::CloseFile;
using files::CreateExclusive;
using files::FollowLinks;
using files::ProcessId;
using files::RemoveStaleTemporaries;
using files::UnpredictableHex;
using files::WriteAll;

namespace {

namespace fs = std::filesystem;

// The temporary files a signal handler may have to remove. A slot is free (0), being filled
// (1) or holds a pending file (2); its path buffer is never freed, so a handler that reads it
// while the owner lets go reads at worst a stale name.
constexpr int kSlots = 64;
constexpr std::size_t kSlotPath = 4096;
struct Slot {
  std::atomic<int> state{0};
  char path[kSlotPath] = {};
};
std::array<Slot, kSlots> slots;

// Longer names are cut so that the temporary name stays within a file system's 255 bytes.
constexpr std::size_t kMaxBaseBytes = 200;
constexpr int kCreateAttempts = 16;
constexpr char kPartSuffix[] = ".part";

// Returns -1 when the path is too long or no slot is free; the output still works then, but
// RemovePendingOutputs does not know its file.
int Register(const std::string& path) {
  if (path.size() >= kSlotPath) {
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    // Moving 0 to 1 claims the slot against other threads. 2 is stored only after the whole path
    // is copied, so a half-copied name is not taken for a pending file.
    if (slots[i].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
      slots[i].state.store(2);
      return i;
    }
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) {
    slots[slot].state.store(0);
  }
}

fs::path ToPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string FromPath(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The file name that temporary names start from, cut (at a character boundary) when long.
std::string BaseName(const fs::path& target, const char* prefix) {
  std::string name = prefix + FromPath(target.filename());
  if (name.size() > kMaxBaseBytes) {
    std::size_t cut = kMaxBaseBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    name.resize(cut);
  }
  return name;
}

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

[[noreturn]] void Throw(const std::string& target, std::error_code error) {
  throw std::system_error(error, "cannot write '" + target + "'");
}

// Makes `path` a folder that only this user may enter; false (errno set) when anything has
// that name already.
bool MakePrivateFolder(const std::string& path) {
#ifdef _WIN32
  std::error_code error;
  if (!fs::create_directory(ToPath(path), error)) {
    errno = error ? error.value() : EEXIST;
    return false;
  }
  return true;
#else
  return ::mkdir(path.c_str(), 0700) == 0;
#endif
}

void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(ToPath(path), ignored);
}

// The path a rename may replace for `target`: its links followed; empty when it names
// something other than a regular file.
std::string RegularDestination(const std::string& target) {
  const fs::path resolved = FollowLinks(ToPath(target));
  std::error_code error;
  const fs::file_type type = fs::status(resolved, error).type();
  if (type == fs::file_type::not_found || type == fs::file_type::regular) {
    return FromPath(resolved);
  }
  return {};
}

}  // namespace

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  fs::path resolved;
  try {
    resolved = FollowLinks(ToPath(target_));
  } catch (const std::system_error& e) {
    Throw(target_, e.code());
  }
  std::error_code error;
  const fs::file_type type = fs::status(resolved, error).type();
  switch (type) {
    case fs::file_type::block:
      throw std::runtime_error("cannot write '" + target_ +
                               "': it is a block device, which is never written");
    case fs::file_type::socket:
      throw std::runtime_error("cannot write '" + target_ + "': it is a socket");
    case fs::file_type::character:
    case fs::file_type::fifo:
      through_ = true;
      break;
    default:
      break;
  }
  resolved_ = FromPath(resolved);
  fs::path folder = resolved.parent_path();
  std::string base = BaseName(resolved, "");
  if (through_) {
    folder = fs::temp_directory_path(error);
    if (error) {
      Throw(target_, error);
    }
    base = BaseName(resolved, "aerotile-");
  }
  RemoveStaleTemporaries(folder, base);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string name =
        "." + base + "." + std::to_string(ProcessId()) + "." + UnpredictableHex() + kPartSuffix;
    std::string path = FromPath(folder / ToPath(name));
    if (through_) {
      // In the shared temporary folder anyone may see the name and plant a link where a writer
      // (GDAL's, for a scratch file) will open it: everything goes into a folder of its own.
      if (!MakePrivateFolder(path)) {
        if (errno == EEXIST) {
          continue;
        }
        break;
      }
      privateFolder_ = path;
      folderSlot_ = Register(privateFolder_);
      path = FromPath(ToPath(path) / ToPath(BaseName(resolved, "")));
    }
    descriptor_ = CreateExclusive(path, through_);
    if (descriptor_ >= 0) {
      path_ = std::move(path);
      slot_ = Register(path_);
      return;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  Throw(target_, LastError());
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::CloseDescriptor() noexcept {
  if (descriptor_ >= 0) {
    CloseFile(descriptor_);
    descriptor_ = -1;
  }
}

void OutputFile::Write(std::string_view bytes) {
  if (done_ || descriptor_ < 0) {
    throw std::logic_error("kelvane::aerotile::OutputFile::Write: the file is closed");
  }
  written_ = true;
  if (!WriteAll(descriptor_, bytes.data(), bytes.size())) {
    const std::error_code error = LastError();
    Discard();
    Throw(target_, error);
  }
}

std::string OutputFile::AddCompanion(const std::string& companionTarget,
                                     const std::string& temporaryPath) {
  std::string path = temporaryPath;
  if (path.empty()) {
    // Named after the main temporary file, so that a later run removes it with that one.
    path = path_ + "." + BaseName(ToPath(companionTarget), "");
  }
  Entry entry{companionTarget, path, Register(path), true};
  try {
    companions_.push_back(entry);
  } catch (...) {
    Unregister(entry.slot);
    throw;
  }
  return entry.path;
}

std::string OutputFile::AddScratch(const std::string& suffix) {
  const std::string path = path_ + suffix;
  Entry entry{std::string(), path, Register(path), false};
  try {
    companions_.push_back(entry);
  } catch (...) {
    Unregister(entry.slot);
    throw;
  }
  return path;
}

std::string OutputFile::BesideResolved(const std::string& companionTarget) const {
  if (resolved_ == target_) {
    return companionTarget;
  }
  // "map.pgw" and "map.png.aux.xml" of a link "map.png" to "real/out.png" go beside the file:
  // "real/out.pgw", "real/out.png.aux.xml".
  const fs::path given = ToPath(target_);
  const fs::path companion = ToPath(companionTarget);
  if (companion.parent_path() != given.parent_path()) {
    return companionTarget;
  }
  const fs::path resolved = ToPath(resolved_);
  const std::string name = FromPath(companion.filename());
  for (const auto& [from, to] : {std::pair{given.filename(), resolved.filename()},
                                 std::pair{given.stem(), resolved.stem()}}) {
    const std::string prefix = FromPath(from);
    if (!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0) {
      return FromPath(resolved.parent_path() / ToPath(FromPath(to) + name.substr(prefix.size())));
    }
  }
  return companionTarget;
}

void OutputFile::Commit() {
  if (done_) {
    throw std::logic_error("kelvane::aerotile::OutputFile::Commit: already committed or discarded");
  }
  if (descriptor_ >= 0) {
    const int closed = CloseFile(descriptor_);
    descriptor_ = -1;
    if (closed != 0) {
      const std::error_code error = LastError();
      Discard();
      Throw(target_, error);
    }
  }
  std::error_code error;
  const fs::file_status status = fs::symlink_status(ToPath(path_), error);
  if (status.type() != fs::file_type::regular) {
    Discard();
    throw std::runtime_error("cannot write '" + target_ + "': its temporary file is gone");
  }
  if (!written_ && (fs::file_size(ToPath(path_), error) == 0 || error)) {
    Discard();
    throw std::runtime_error("cannot write '" + target_ + "': nothing was written");
  }
  if (through_) {
    const int copied = files::CopyThrough(ToPath(path_), ToPath(resolved_));
    const std::error_code failure =
        copied == 0 ? std::error_code() : std::error_code(copied, std::generic_category());
    Discard();
    if (failure) {
      Throw(target_, failure);
    }
    return;
  }
  std::vector<std::string> renamed;
  for (const Entry& companion : companions_) {
    if (!companion.commit || !fs::exists(ToPath(companion.path), error)) {
      continue;
    }
    std::string destination;
    try {
      destination = RegularDestination(BesideResolved(companion.target));
    } catch (const std::system_error&) {
    }
    if (destination.empty()) {
      continue;  // removed with the temporary files below
    }
    fs::rename(ToPath(companion.path), ToPath(destination), error);
    if (error) {
      for (const std::string& done : renamed) {
        RemoveQuietly(done);
      }
      Discard();
      Throw(companion.target, error);
    }
    renamed.push_back(destination);
  }
  fs::rename(ToPath(path_), ToPath(resolved_), error);
  if (error) {
    // The companions already carry their final names; without their image they go too.
    for (const std::string& done : renamed) {
      RemoveQuietly(done);
    }
    Discard();
    Throw(target_, error);
  }
  done_ = true;
  Unregister(slot_);
  for (const Entry& companion : companions_) {
    // Scratch files, and companions whose target is no regular file (the renamed ones are
    // gone from their temporary names already).
    RemoveQuietly(companion.path);
    Unregister(companion.slot);
  }
}

void OutputFile::Discard() noexcept {
  if (done_) {
    return;
  }
  done_ = true;
  CloseDescriptor();
  if (!path_.empty()) {
    RemoveQuietly(path_);
  }
  Unregister(slot_);
  for (const Entry& companion : companions_) {
    RemoveQuietly(companion.path);
    Unregister(companion.slot);
  }
  if (!privateFolder_.empty()) {
    std::error_code ignored;
    fs::remove_all(ToPath(privateFolder_), ignored);
    Unregister(folderSlot_);
  }
}

void WriteWholeFile(const std::string& target, std::string_view bytes) {
  OutputFile output(target);
  output.Write(bytes);
  output.Commit();
}

void RemovePendingOutputs() noexcept {
  for (Slot& slot : slots) {
    if (slot.state.load() == 2) {
#ifdef _WIN32
      _unlink(slot.path);
#else
      unlink(slot.path);
#endif
    }
  }
  // Then the private folders, empty now (unless a library put a file of its own there, which
  // the next write of the target removes with the folder).
  for (Slot& slot : slots) {
    if (slot.state.load() == 2) {
#ifdef _WIN32
      _rmdir(slot.path);
#else
      rmdir(slot.path);
#endif
    }
  }
}

}  // namespace kelvane::aerotile
