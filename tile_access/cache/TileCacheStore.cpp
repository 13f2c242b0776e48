#include "tile_access/cache/TileCacheStore.h"

#include <ktxt/Text.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "mosaic/TemporaryFiles.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane::aerotile {

namespace fs = std::filesystem;

namespace {

// A record stored more than this far in the future was written under a clock that has since
// gone back; it is revalidated rather than trusted.
constexpr std::int64_t kClockSlackSeconds = 300;
// Temporary files older than this belong to a writer that died; they are removed.
constexpr auto kAbandonedTemporary = std::chrono::minutes(10);
constexpr const char* kTileSuffix = ".tile";
constexpr const char* kTemporarySuffix = ".tmp";

// ASCII only and independent of the locale, so keys and header names compare alike on every
// machine.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// Lower case only, as Hex16 writes it; a name with upper-case digits is not taken for one of the
// store's files.
bool IsHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Refuses control characters, above all line breaks, which would split a "Name: value" line in the
// record or in a request. Bytes from 0x80 up pass; without the cast they would be negative where
// char is signed.
bool Printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; });
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Names the store writes: "hh" folders, "hhhhhhhhhhhhhhhh.tile" tiles and
// ".hhhhhhhhhhhhhhhh.*.tmp" temporary files. Nothing else in the folder is touched.
bool IsShardName(const std::string& name) { return name.size() == 2 && IsHex(name); }
bool IsTileName(const std::string& name) {
  // 16 hex digits plus the 5 characters of ".tile".
  return name.size() == 16 + 5 && EndsWith(name, kTileSuffix) &&
         IsHex(std::string_view(name).substr(0, 16));
}
bool IsTemporaryName(const std::string& name) {
  // The dot, 16 digits and second dot take 18 characters, so the name must be longer than that;
  // the size test also makes the indexing valid.
  return name.size() > 18 && name[0] == '.' && name[17] == '.' &&
         EndsWith(name, kTemporarySuffix) && IsHex(std::string_view(name).substr(1, 16));
}

// The file name of `path` when it is plain ASCII (every name the store writes is), else empty.
std::string AsciiName(const fs::path& path) {
  const fs::path filename = path.filename();
  std::string name;
  for (const auto c : filename.native()) {
    const auto code = static_cast<unsigned long>(c);  // char may be signed: bytes >= 128 wrap
    if (code == 0 || code > 127) {
      return {};
    }
    name += static_cast<char>(code);
  }
  return name;
}

fs::path PathFromWide(const std::wstring& wide) {
#ifdef _WIN32
  return fs::path(wide);
#else
  return fs::path(ktxt::narrow(wide));
#endif
}

std::string PathText(const fs::path& path) {
#ifdef _WIN32
  return ktxt::narrow(path.wstring());
#else
  return path.string();
#endif
}

// Zero-padded to the 16 digits IsTileName expects: 0xAB becomes "00000000000000ab", which PathOf
// puts in folder "00". The 17th char is the terminator.
std::string Hex16(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Guards the upper end only, which is enough because callers pass `b` of zero or more. A huge
// max-age then gives a record that practically never expires instead of overflowing into the past.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  return (b > 0 && a > kMax - b) ? kMax : a + b;
}

// Reads a whole file of at most `limit` bytes; nothing when absent or unreadable, no bytes
// when present but not a record's file (not a regular file, or longer). Only a regular file is
// ever opened, and the open never waits (a FIFO planted in the folder would make a plain open
// wait for a writer for ever).
std::optional<std::string> ReadSmallFile(const fs::path& path, std::uint64_t limit) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) {
    return std::nullopt;
  }
  if (status.type() != fs::file_type::regular) {
    return std::string();
  }
#ifdef _WIN32
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<std::uint64_t>(size) > limit) {
    return std::string();
  }
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!in.read(bytes.data(), size)) {
    return std::string();
  }
  return bytes;
#else
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return errno == ENOENT ? std::nullopt : std::optional<std::string>(std::string());
  }
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::string();
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(descriptor, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::string();  // shorter than it said: torn
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
#endif
}

// Marks the file at `path` as used now, without following a link or opening it.
void Touch(const fs::path& path) {
#ifdef _WIN32
  std::error_code ignored;
  fs::last_write_time(path, fs::file_time_type::clock::now(), ignored);
#else
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
#endif
}

// `text` with every occurrence of each of `secrets` (in any case) written "{key}".
std::string WithoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) {
      continue;
    }
    std::size_t at = 0;
    while (at + secret.size() <= text.size()) {
      if (EqualsNoCase(std::string_view(text).substr(at, secret.size()), secret)) {
        text.replace(at, secret.size(), "{key}");
        at += 5;
      } else {
        ++at;
      }
    }
  }
  return text;
}

}  // namespace

bool HoldsSecret(std::string_view text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty() || secret.size() > text.size()) {
      continue;
    }
    for (std::size_t at = 0; at + secret.size() <= text.size(); ++at) {
      if (EqualsNoCase(text.substr(at, secret.size()), secret)) {
        return true;
      }
    }
  }
  return false;
}

std::string TileCacheKeyOf(std::string_view style, std::string_view url, std::string_view subdomain,
                           const std::vector<std::string>& secrets) {
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    url = url.substr(0, hash);
  }
  if (const std::size_t scheme = url.find("://");
      scheme != std::string_view::npos &&
      url.substr(0, scheme).find_first_of("/?") == std::string_view::npos) {
    url = url.substr(scheme + 3);
  }
  const std::size_t pathStart = std::min(url.find_first_of("/?"), url.size());
  std::string_view authority = url.substr(0, pathStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  const std::size_t queryStart = std::min(url.find('?', pathStart), url.size());
  const std::string_view path = url.substr(pathStart, queryStart - pathStart);
  const std::string_view query =
      queryStart < url.size() ? url.substr(queryStart + 1) : std::string_view();

  // Splits `text` at `separator`, writing each piece through `emit`.
  const auto each = [](std::string_view text, char separator, auto&& emit) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = std::min(text.find(separator, start), text.size());
      emit(text.substr(start, end - start), start == 0);
      if (end == text.size()) {
        break;
      }
      start = end + 1;
    }
  };
  const auto piece = [&](std::string_view part) {
    return !subdomain.empty() && EqualsNoCase(part, subdomain) ? std::string("{subdomain}")
                                                               : std::string(part);
  };

  std::string key(style);
  key += '\n';
  each(authority, '.', [&](std::string_view label, bool first) {
    if (!first) {
      key += '.';
    }
    std::string text = piece(label);
    std::transform(text.begin(), text.end(), text.begin(), Lower);
    key += text;
  });
  if (!path.empty()) {
    each(path, '/', [&](std::string_view segment, bool first) {
      if (!first) {
        key += '/';
      }
      key += piece(segment);
    });
  }
  bool firstParameter = true;
  each(query, '&', [&](std::string_view parameter, bool) {
    const std::string_view name = parameter.substr(0, parameter.find('='));
    if (parameter.empty() || EqualsNoCase(name, "key") || EqualsNoCase(name, "subscription-key")) {
      return;
    }
    key += firstParameter ? '?' : '&';
    firstParameter = false;
    key += parameter;
  });
  // The key of a template that carries the application key in its path or another parameter.
  key = WithoutSecrets(std::move(key), secrets);
  if (key.size() > kMaxRecordKeyBytes) {
    return {};
  }
  return key;
}

TileCacheStore::TileCacheStore(TileCacheOptions options) : options_(std::move(options)) {
  if (options_.folder.empty()) {
    options_.folder = DefaultTileCacheFolder();
  }
  if (options_.maxBytes == 0) {
    options_.maxBytes = kDefaultTileCacheBytes;
  }
  std::error_code error;
  // Made absolute once, so a later change of the process's working directory does not move the
  // cache.
  folder_ = fs::absolute(PathFromWide(options_.folder), error);
  if (error) {
    folder_ = PathFromWide(options_.folder);
  }
  folder_ = folder_.lexically_normal();
  fs::create_directories(folder_, error);
  std::error_code ignored;
  // This test decides, not the result of create_directories: a folder that already exists is
  // accepted, and `error` only supplies the reason in the message.
  if (!fs::is_directory(folder_, ignored)) {
    throw std::runtime_error("cannot use the tile cache folder \"" + PathText(folder_) + "\"" +
                             (error ? ": " + error.message() : std::string(": not a folder")));
  }
#ifdef _WIN32
  // The options then report the folder actually in use, also when the default was taken.
  options_.folder = folder_.wstring();
#else
  options_.folder = ktxt::twiden(folder_.string());
#endif
}

// A clock given in the options takes the place of the system clock for expiry times. File times,
// used for eviction, do not go through it.
std::int64_t TileCacheStore::Now() const {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

fs::path TileCacheStore::PathOf(const std::string& key) const {
  // Two digits of the hash pick one of up to 256 subfolders, which keeps each of them small. Two
  // keys with equal hashes share a path, so Lookup compares the key kept in the record.
  const std::string name = Hex16(Hash64(key, 0x54494c45));
  return folder_ / name.substr(0, 2) / (name + kTileSuffix);
}

TileCacheStore::Found TileCacheStore::Lookup(const std::string& key,
                                             const std::function<bool(std::string_view)>& whole) {
  Found found;
  const fs::path path = PathOf(key);
  const std::optional<std::string> bytes =
      ReadSmallFile(path, kRecordHeaderBytes + kMaxRecordKeyBytes + 2 * kMaxRecordValidatorBytes +
                              kMaxRecordHeaderLinesBytes + kMaxRecordBodyBytes);
  std::optional<TileCacheRecord> record;
  if (bytes) {
    record = DecodeRecord(*bytes);
    if (!record) {
      ++stats_.ignoredFiles;
    }
  }
  // Another key with the same hash: its file is simply not this tile.
  if (!record || record->key != key) {
    ++stats_.misses;
    return found;
  }
  if (whole && record->kind == TileCacheRecord::Kind::Tile && !whole(record->body)) {
    // A damaged tile (stored by an older version, or by a writer that checked less): gone, so
    // the download that follows replaces it.
    ++stats_.ignoredFiles;
    ++stats_.misses;
    Remove(key);
    return found;
  }
  const std::int64_t now = Now();
  const bool fresh = now < record->expiresAt && record->storedAt <= now + kClockSlackSeconds;
  if (record->kind == TileCacheRecord::Kind::NoImagery) {
    if (!fresh) {
      ++stats_.misses;
      return found;
    }
    ++stats_.noImageryHits;
    found.state = State::NoImagery;
  } else if (fresh) {
    ++stats_.hits;
    found.state = State::Fresh;
    Touch(path);
  } else {
    found.state = State::Stale;
  }
  found.record = std::move(*record);
  return found;
}

// A record with no validators gives no lines, and the request is then an ordinary one.
std::vector<std::string> TileCacheStore::ConditionalHeaders(const TileCacheRecord& record) {
  std::vector<std::string> lines;
  if (!record.etag.empty()) {
    lines.push_back("If-None-Match: " + record.etag);
  }
  if (!record.lastModified.empty()) {
    lines.push_back("If-Modified-Since: " + record.lastModified);
  }
  return lines;
}

namespace {

// A validator as the answer gave it, when it is short and printable enough to be sent back
// on a header line; empty otherwise.
std::string Validator(const HeaderList& headers, std::string_view name,
                      const std::vector<std::string>& secrets) {
  std::string value = FindHeader(headers, name).value_or(std::string());
  return value.size() <= kMaxRecordValidatorBytes && Printable(value) &&
                 !HoldsSecret(value, secrets)
             ? value
             : std::string();
}

// The headers kept with a tile: its Content-Type and the capture dates (Bing's "X-VE-" tile
// metadata, Azure's "Data-Capture-Date-Range"), within the record's limit; none that holds one
// of `secrets` (a server that echoes the application key).
HeaderList KeptHeaders(const HeaderList& headers, const std::vector<std::string>& secrets) {
  HeaderList kept;
  std::size_t bytes = 0;
  for (const auto& [name, value] : headers) {
    const bool wanted = EqualsNoCase(name, "Content-Type") ||
                        EqualsNoCase(name, "Data-Capture-Date-Range") ||
                        (name.size() > 5 && EqualsNoCase(name.substr(0, 5), "X-VE-"));
    if (!wanted || name.empty() || !Printable(name) || !Printable(value) ||
        name.find(':') != std::string::npos || HoldsSecret(name, secrets) ||
        HoldsSecret(value, secrets)) {
      continue;
    }
    bytes += name.size() + value.size() + 3;
    if (bytes > kMaxRecordHeaderLinesBytes) {
      break;
    }
    kept.emplace_back(name, value);
  }
  return kept;
}

}  // namespace

bool TileCacheStore::StoreTile(const std::string& key, const HeaderList& headers, std::string body,
                               const std::vector<std::string>& secrets) {
  const std::int64_t now = Now();
  const Freshness freshness = FreshnessOf(headers, now, options_.defaultLifetime.count());
  if (!freshness.storable || key.empty() || body.size() > kMaxRecordBodyBytes) {
    ++stats_.notStored;
    if (!freshness.storable && !key.empty()) {
      Remove(key);
    }
    return false;
  }
  TileCacheRecord record;
  record.kind = TileCacheRecord::Kind::Tile;
  record.explicitLifetime = freshness.explicitLifetime;
  record.storedAt = now;
  record.lifetime = freshness.lifetime;
  record.expiresAt =
      SaturatingAdd(now, std::max<std::int64_t>(0, freshness.lifetime - freshness.age));
  record.key = key;
  record.etag = Validator(headers, "ETag", secrets);
  record.lastModified = Validator(headers, "Last-Modified", secrets);
  record.headers = KeptHeaders(headers, secrets);
  record.body = std::move(body);
  if (!Write(record)) {
    ++stats_.notStored;
    return false;
  }
  ++stats_.stored;
  return true;
}

void TileCacheStore::Renew(TileCacheRecord record, const HeaderList& headers,
                           const std::vector<std::string>& secrets) {
  ++stats_.revalidated;
  const std::int64_t now = Now();
  Freshness freshness = FreshnessOf(headers, now, options_.defaultLifetime.count());
  if (!freshness.storable) {
    Remove(record.key);
    return;
  }
  // A 304 without Cache-Control or Expires leaves the stored answer's own lifetime in force.
  if (!freshness.explicitLifetime) {
    freshness.explicitLifetime = record.explicitLifetime;
    freshness.lifetime = record.explicitLifetime ? record.lifetime : freshness.lifetime;
  }
  record.explicitLifetime = freshness.explicitLifetime;
  record.storedAt = now;
  record.lifetime = freshness.lifetime;
  record.expiresAt =
      SaturatingAdd(now, std::max<std::int64_t>(0, freshness.lifetime - freshness.age));
  if (const std::string etag = Validator(headers, "ETag", secrets); !etag.empty()) {
    record.etag = etag;
  }
  if (const std::string lastModified = Validator(headers, "Last-Modified", secrets);
      !lastModified.empty()) {
    record.lastModified = lastModified;
  }
  // Headers the 304 repeats replace the kept ones of that name.
  HeaderList renewed = KeptHeaders(headers, secrets);
  // A plain loop variable, not a structured binding: clang 14 cannot capture one in a lambda.
  for (const auto& header : record.headers) {
    if (std::none_of(renewed.begin(), renewed.end(),
                     [&](const auto& kept) { return EqualsNoCase(kept.first, header.first); })) {
      renewed.push_back(header);
    }
  }
  record.headers = KeptHeaders(renewed, secrets);
  if (!Write(record)) {
    ++stats_.notStored;
  }
}

void TileCacheStore::StoreNoImagery(const std::string& key) {
  // A lifetime of zero or less switches off the remembering of missing imagery.
  if (key.empty() || options_.noImageryLifetime.count() <= 0) {
    return;
  }
  TileCacheRecord record;
  record.kind = TileCacheRecord::Kind::NoImagery;
  record.explicitLifetime = true;
  record.storedAt = Now();
  record.lifetime = options_.noImageryLifetime.count();
  record.expiresAt = SaturatingAdd(record.storedAt, record.lifetime);
  // The body stays empty, as DecodeRecord demands for this kind. A tile stored earlier under the
  // same key is replaced, since both use the same path.
  record.key = key;
  if (!Write(record)) {
    ++stats_.notStored;
  }
}

void TileCacheStore::Remove(const std::string& key) {
  std::error_code ignored;
  // A file that is already gone is no error. estimate_ keeps counting its bytes until the next
  // scan, which can only bring that scan forward.
  fs::remove(PathOf(key), ignored);
}

bool TileCacheStore::Write(const TileCacheRecord& record) {
  const std::string bytes = EncodeRecord(record);
  const fs::path path = PathOf(record.key);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  // Made exclusively under a name nobody can guess: in a folder others can write to, a link
  // planted at the name would otherwise take the bytes wherever it points.
  const std::string stem = path.stem().string();
  fs::path temporary;
  int descriptor = -1;
  for (int attempt = 0; attempt < 8 && descriptor < 0; ++attempt) {
    temporary =
        path.parent_path() / ("." + stem + "." + files::UnpredictableHex() + kTemporarySuffix);
    descriptor = files::CreateExclusive(PathText(temporary), false);
    if (descriptor < 0 && errno != EEXIST) {
      return false;
    }
  }
  if (descriptor < 0) {
    return false;
  }
  const bool written = files::WriteAll(descriptor, bytes.data(), bytes.size());
  if (files::CloseFile(descriptor) != 0 || !written) {
    fs::remove(temporary, error);
    return false;
  }
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, error);
    return false;
  }

  // The size limit: a full look at the folder the first time and whenever this process
  // believes it has passed the limit.
  std::int64_t estimate = estimate_.load();
  if (estimate < 0) {
    std::lock_guard lock(trimMutex_);
    if (estimate_.load() < 0) {
      std::uint64_t total = 0;
      Scan(total);
      estimate_.store(static_cast<std::int64_t>(total));
      estimate = estimate_.load();
    } else {
      // Another thread looked meanwhile, perhaps before this file was there.
      estimate = estimate_.fetch_add(static_cast<std::int64_t>(bytes.size())) +
                 static_cast<std::int64_t>(bytes.size());
    }
  } else {
    estimate = estimate_.fetch_add(static_cast<std::int64_t>(bytes.size())) +
               static_cast<std::int64_t>(bytes.size());
  }
  if (static_cast<std::uint64_t>(estimate) > options_.maxBytes) {
    Trim();
  }
  return true;
}

std::vector<TileCacheStore::FileEntry> TileCacheStore::Scan(std::uint64_t& total) const {
  std::vector<FileEntry> files;
  total = 0;
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator shard(folder_, error), end; !error && shard != end;
       shard.increment(error)) {
    if (!IsShardName(AsciiName(shard->path())) || !shard->is_directory(error)) {
      continue;
    }
    std::error_code inner;
    for (fs::directory_iterator file(shard->path(), inner); !inner && file != end;
         file.increment(inner)) {
      const std::string name = AsciiName(file->path());
      const bool tile = IsTileName(name);
      if (!tile && !IsTemporaryName(name)) {
        continue;
      }
      std::error_code fileError;
      if (file->symlink_status(fileError).type() != fs::file_type::regular) {
        continue;  // not a file the store wrote (or removed meanwhile)
      }
      FileEntry entry{file->path(), file->file_size(fileError), file->last_write_time(fileError)};
      if (fileError) {
        continue;  // removed meanwhile
      }
      if (!tile) {
        if (now - entry.used > kAbandonedTemporary) {
          fs::remove(entry.path, fileError);
          continue;
        }
        total += entry.size;
        continue;
      }
      total += entry.size;
      files.push_back(std::move(entry));
    }
  }
  return files;
}

void TileCacheStore::Trim() {
  // One trim at a time in this process; a thread that finds one running leaves it the work.
  std::unique_lock lock(trimMutex_, std::try_to_lock);
  if (lock.owns_lock()) {
    TrimLocked();
  }
}

// The caller holds trimMutex_.
void TileCacheStore::TrimLocked() {
  const std::int64_t before = estimate_.load();
  std::uint64_t total = 0;
  std::vector<FileEntry> files = Scan(total);
  if (total > options_.maxBytes) {
    // Stops at 90 percent, so the next few writes do not each start another scan: a limit of 1000
    // is trimmed to 900. Dividing first keeps the product from overflowing.
    const std::uint64_t target = options_.maxBytes / 10 * 9;
    std::sort(files.begin(), files.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.used < b.used; });
    for (const FileEntry& file : files) {
      if (total <= target) {
        break;
      }
      std::error_code error;
      if (fs::remove(file.path, error)) {
        ++stats_.evicted;
      }
      // Gone either way: by this process or by another one that trims too.
      total -= std::min(total, file.size);
    }
  }
  // Writes of other threads during the scan stay counted (perhaps twice, which only brings
  // the next look forward).
  if (before < 0) {
    estimate_.store(static_cast<std::int64_t>(total));
  } else {
    // Adds the correction instead of storing the total. With 100 before, 5 written meanwhile and a
    // scan total of 90, the estimate goes from 105 to 95, and the 5 are not lost.
    estimate_.fetch_add(static_cast<std::int64_t>(total) - before);
  }
}

// Walks the folder on each call, so it is exact about other processes' files but slow compared
// with reading estimate_.
std::uint64_t TileCacheStore::SizeBytes() const {
  std::uint64_t total = 0;
  Scan(total);
  return total;
}

void TileCacheStore::Clear() {
  // Waits for a running trim or first scan, which could otherwise overwrite the zero set at the
  // end with an old total.
  std::lock_guard lock(trimMutex_);
  std::error_code error;
  for (fs::directory_iterator shard(folder_, error), end; !error && shard != end;
       shard.increment(error)) {
    if (!IsShardName(AsciiName(shard->path()))) {
      continue;
    }
    std::error_code inner;
    // The names are gathered first, so that the folder does not change under its own iterator.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator file(shard->path(), inner); !inner && file != end;
         file.increment(inner)) {
      const std::string name = AsciiName(file->path());
      // Temporary files go whatever their age, so a write under way may fail at its rename and
      // return false. The subfolders and files with other names remain.
      if (IsTileName(name) || IsTemporaryName(name)) {
        doomed.push_back(file->path());
      }
    }
    for (const fs::path& path : doomed) {
      fs::remove(path, inner);
    }
  }
  estimate_.store(0);
}

// The counters are read one after another without a lock, so while other threads work they may
// stem from slightly different moments.
TileCacheStats TileCacheStore::Stats() const {
  TileCacheStats stats;
  stats.hits = stats_.hits;
  stats.noImageryHits = stats_.noImageryHits;
  stats.misses = stats_.misses;
  stats.revalidated = stats_.revalidated;
  stats.replaced = stats_.replaced;
  stats.stored = stats_.stored;
  stats.notStored = stats_.notStored;
  stats.ignoredFiles = stats_.ignoredFiles;
  stats.evicted = stats_.evicted;
  return stats;
}

}  // namespace kelvane::aerotile
