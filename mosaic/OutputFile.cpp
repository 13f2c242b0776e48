#include <aerotile/OutputFile.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#define AEROTILE_GETPID _getpid
#define AEROTILE_UNLINK _unlink
#else
#include <unistd.h>
#define AEROTILE_GETPID getpid
#define AEROTILE_UNLINK unlink
#endif

namespace kelvane::aerotile {

namespace {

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
std::atomic<unsigned long> counter{0};

int Register(const std::string& path) {
  if (path.size() >= kSlotPath) {
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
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

std::filesystem::path ToPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string TemporaryName(const std::string& target) {
  const std::filesystem::path path = ToPath(target);
  // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about "literal" + a temporary
  // string in optimised builds.
  std::string name(".");
  name += FromPath(path.filename());
  name += '.';
  name += std::to_string(AEROTILE_GETPID());
  name += '-';
  name += std::to_string(++counter);
  name += ".part";
  return FromPath(path.parent_path() / ToPath(name));
}

void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(ToPath(path), ignored);
}

}  // namespace

OutputFile::OutputFile(std::string target)
    : target_(std::move(target)), path_(TemporaryName(target_)), slot_(Register(path_)) {}

OutputFile::~OutputFile() { Discard(); }

std::string OutputFile::AddCompanion(const std::string& companionTarget,
                                     const std::string& temporaryPath) {
  Entry entry{companionTarget,
              temporaryPath.empty() ? TemporaryName(companionTarget) : temporaryPath, -1};
  entry.slot = Register(entry.path);
  try {
    companions_.push_back(entry);
  } catch (...) {
    Unregister(entry.slot);
    throw;
  }
  return entry.path;
}

void OutputFile::Commit() {
  if (done_) {
    throw std::logic_error("kelvane::aerotile::OutputFile::Commit: already committed or discarded");
  }
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_regular_file(ToPath(path_), error)) {
    Discard();
    throw std::runtime_error("cannot write '" + target_ + "': its temporary file is gone");
  }
  for (const Entry& companion : companions_) {
    if (!fs::exists(ToPath(companion.path), error)) {
      continue;
    }
    fs::rename(ToPath(companion.path), ToPath(companion.target), error);
    if (error) {
      const std::string reason = error.message();
      Discard();
      throw std::runtime_error("cannot write '" + companion.target + "': " + reason);
    }
  }
  fs::rename(ToPath(path_), ToPath(target_), error);
  if (error) {
    const std::string reason = error.message();
    // The companions already carry their final names; without their image they go too.
    for (const Entry& companion : companions_) {
      RemoveQuietly(companion.target);
    }
    Discard();
    throw std::runtime_error("cannot write '" + target_ + "': " + reason);
  }
  done_ = true;
  Unregister(slot_);
  for (const Entry& companion : companions_) {
    Unregister(companion.slot);
  }
}

void OutputFile::Discard() noexcept {
  if (done_) {
    return;
  }
  done_ = true;
  RemoveQuietly(path_);
  Unregister(slot_);
  for (const Entry& companion : companions_) {
    RemoveQuietly(companion.path);
    Unregister(companion.slot);
  }
}

void RemovePendingOutputs() noexcept {
  for (Slot& slot : slots) {
    if (slot.state.load() == 2) {
      AEROTILE_UNLINK(slot.path);
    }
  }
}

}  // namespace kelvane::aerotile
