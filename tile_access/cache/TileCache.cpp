/*
 * Picks the default cache folder from the environment and gives callers a thin handle whose calls
 * go straight to a TileCacheStore. Opening a handle constructs the store, so a folder that cannot
 * be used shows up there as an exception, before any lookup.
 */
#include <aerotile/TileCache.h>
#include <ktxt/Text.h>

#include <cstdlib>
#include <stdexcept>

#include "tile_access/cache/TileCacheStore.h"

namespace kelvane::aerotile {

namespace {

// An unset variable and an empty one both give an empty string, so callers need only one test.
std::wstring Environment(const char* name) {
#ifdef _WIN32
  // The wide environment keeps the non-ASCII letters of a user's profile folder.
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  wchar_t* value = nullptr;
  std::size_t length = 0;
  // An unset variable is reported as success with a null value, hence both tests. On success the
  // buffer belongs to the caller and is freed once its text has been copied.
  if (_wdupenv_s(&value, &length, wide.c_str()) != 0 || value == nullptr) {
    return {};
  }
  std::wstring text(value);
  std::free(value);
  return text;
#else
  const char* value = std::getenv(name);
  return value ? ktxt::twiden(value) : std::wstring();
#endif
}

}  // namespace

// Only builds the path; the TileCacheStore constructor creates the folder, and calls this when the
// options name none.
std::wstring DefaultTileCacheFolder() {
#ifdef _WIN32
  const std::wstring base = Environment("LOCALAPPDATA");
  if (base.empty()) {
    throw std::runtime_error("no default tile cache folder: LOCALAPPDATA is not set");
  }
  return base + L"\\aerotile\\tiles";
#else
  // XDG asks that a relative XDG_CACHE_HOME be ignored.
  if (const std::wstring xdg = Environment("XDG_CACHE_HOME"); !xdg.empty() && xdg.front() == L'/') {
    return xdg + L"/aerotile/tiles";
  }
  const std::wstring home = Environment("HOME");
  if (home.empty()) {
    throw std::runtime_error(
        "no default tile cache folder: neither XDG_CACHE_HOME nor HOME is set");
  }
  return home + L"/.cache/aerotile/tiles";
#endif
}

TileCache::TileCache(const TileCacheOptions& options)
    : store_(boost::shared_ptr<TileCacheStore>(new TileCacheStore(options))) {}

TileCache::~TileCache() = default;

boost::shared_ptr<TileCache> TileCache::Open(const TileCacheOptions& options) {
  return boost::shared_ptr<TileCache>(new TileCache(options));
}

std::wstring TileCache::Folder() const { return store_->Options().folder; }

const TileCacheOptions& TileCache::Options() const { return store_->Options(); }

TileCacheStats TileCache::Stats() const { return store_->Stats(); }

std::uint64_t TileCache::SizeBytes() const { return store_->SizeBytes(); }

void TileCache::Clear() { store_->Clear(); }

}  // namespace kelvane::aerotile
