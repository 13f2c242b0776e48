// The disk tile cache: HTTP dates and freshness, keys, the file format, and the cache in front
// of a real loopback tile server (revalidation, no-store, failures, "no imagery", torn files,
// eviction, threads and processes sharing one folder).
#include <aerotile/ServiceError.h>
#include <aerotile/TileCache.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/ScopedEnv.h"
#include "tile_access/cache/CachedDownload.h"
#include "tile_access/cache/Freshness.h"
#include "tile_access/cache/TileCacheRecord.h"
#include "tile_access/cache/TileCacheStore.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace kelvane::aerotile;
using namespace std::string_literals;
namespace fs = std::filesystem;

// 2026-12-22 09:00:00 UTC, the tests' "now".
constexpr std::int64_t kNow = 1797930000;
// Must name the same instant as kNow; the date table below checks the pair against each other.
constexpr const char* kNowText = "Tue, 22 Dec 2026 09:00:00 GMT";
// The test server wraps each body into the markers of a whole JPEG (only whole images are
// cached): SOI, a frame header and a scan header before it, EOI after it. Bodies hold no 0xFF.
const std::string kJpegStart =
    "\xFF\xD8"
    "\xFF\xC0\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x11\x00"
    "\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00"s;
// Two bytes, which Download() cuts off again together with the 25 bytes of kJpegStart.
const std::string kJpegEnd = "\xFF\xD9";

// A fresh empty folder of the test's own, removed afterwards.
class TempFolder {
 public:
  // The random part separates test processes that run at the same time, the counter separates
  // folders within one process. Anything left under the name is removed first, so the folder
  // starts empty.
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("aerotile-cache-test-" + std::to_string(std::random_device()()) + "-" +
             std::to_string(counter.fetch_add(1)));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }
  std::wstring Wide() const { return path_.wstring(); }

 private:
  fs::path path_;
};

// A clock the test moves by hand.
struct TestClock {
  // Atomic, so a store may read the time on one thread while the test moves it on another.
  std::atomic<std::int64_t> seconds{kNow};
  std::function<std::chrono::system_clock::time_point()> Function() {
    // The returned function keeps a pointer to this clock, so the clock must outlive every store
    // that was given it.
    return [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load()));
    };
  }
};

TEST(HttpDate, ReadsTheThreeFormsAndRejectsTheRest) {
  // An empty optional marks a text that must be refused. Refusal has to be distinct from 0,
  // because the first second of 1970 is a valid date in the table.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {kNowText, kNow},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Monday, 01-Jan-35 00:00:00 GMT", 2051222400},  // two-digit years below 70: 20xx
      {"tue, 22 dec 2026 09:00:00 gmt", kNow},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},      // no zone
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},  // not GMT
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},  // no such month
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},  // no such hour
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},   // one-digit hour
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},    // two-digit year in the fixed form
      {"Sun, 06 Nov 1994 08:49:37 GMT extra words here", std::nullopt},
  };
  // The trace adds the text of the failing row to the message, since the comparison itself shows
  // just two numbers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.seconds);
  }
}

TEST(Freshness, FollowsCacheControlExpiresDateAndAge) {
  // No row sets this value through its headers, so a result of 86400 shows that the default was
  // used.
  constexpr std::int64_t kDefault = 86400;
  const struct {
    const char* name;
    // A list rather than a map: some rows send the same header name twice, and both lines have to
    // count.
    HeaderList headers;
    // False only in the rows with no-store. An answer with no-cache may be kept, but with lifetime
    // 0, so it is stale at once.
    bool storable;
    // Tells whether the headers decided the lifetime. A malformed max-age or Expires still counts
    // as a decision and gives 0, not the default; Age or Date alone decides nothing.
    bool explicitLifetime;
    std::int64_t lifetime;
    // Comes from the Age header alone and is 0 when that is missing or malformed.
    std::int64_t age;
  } cases[] = {
      {"nothing: the default lifetime", {}, true, false, kDefault, 0},
      {"max-age", {{"Cache-Control", "public, max-age=3600"}}, true, true, 3600, 0},
      {"names and directives in any case", {{"cache-control", "Max-Age=60"}}, true, true, 60, 0},
      {"quoted max-age", {{"Cache-Control", "max-age=\"120\""}}, true, true, 120, 0},
      {"the shortest of two max-age",
       {{"Cache-Control", "max-age=600"}, {"Cache-Control", "max-age=60"}},
       true,
       true,
       60,
       0},
      {"malformed max-age is stale", {{"Cache-Control", "max-age=soon"}}, true, true, 0, 0},
      {"negative max-age is stale", {{"Cache-Control", "max-age=-5"}}, true, true, 0, 0},
      {"huge max-age is cut",
       {{"Cache-Control", "max-age=99999999999999999999999"}},
       true,
       true,
       2147483648,
       0},
      {"no-store", {{"Cache-Control", "no-store, max-age=3600"}}, false, true, 3600, 0},
      {"no-store in a second header",
       {{"Cache-Control", "max-age=3600"}, {"Cache-Control", "no-store"}},
       false,
       true,
       3600,
       0},
      {"no-cache wins over max-age",
       {{"Cache-Control", "max-age=3600, no-cache"}},
       true,
       true,
       0,
       0},
      {"no-cache with field names",
       {{"Cache-Control", "no-cache=\"Set-Cookie, X-A\", max-age=9"}},
       true,
       true,
       0,
       0},
      {"Pragma without Cache-Control", {{"Pragma", "no-cache"}}, true, true, 0, 0},
      {"Pragma ignored beside Cache-Control",
       {{"Pragma", "no-cache"}, {"Cache-Control", "max-age=5"}},
       true,
       true,
       5,
       0},
      {"Expires against the answer's Date, not the local clock",
       {{"Date", "Tue, 22 Dec 2026 08:00:00 GMT"}, {"Expires", "Tue, 22 Dec 2026 10:00:00 GMT"}},
       true,
       true,
       7200,
       0},
      {"Expires against now", {{"Expires", "Tue, 22 Dec 2026 10:00:00 GMT"}}, true, true, 3600, 0},
      {"Expires in the past", {{"Expires", "Thu, 01 Jan 1970 00:00:00 GMT"}}, true, true, 0, 0},
      {"Expires: 0 is stale", {{"Expires", "0"}}, true, true, 0, 0},
      {"max-age wins over Expires",
       {{"Expires", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"Cache-Control", "max-age=50"}},
       true,
       true,
       50,
       0},
      {"Age", {{"Cache-Control", "max-age=3600"}, {"Age", "600"}}, true, true, 3600, 600},
      {"a Date behind the local clock does not age the answer",
       {{"Cache-Control", "max-age=3600"}, {"Date", "Tue, 22 Dec 2026 08:50:00 GMT"}},
       true,
       true,
       3600,
       0},
      {"only Age does",
       {{"Age", "60"}, {"Date", "Tue, 22 Dec 2026 08:50:00 GMT"}},
       true,
       false,
       kDefault,
       60},
      {"Date in the future", {{"Date", "Tue, 22 Dec 2026 10:00:00 GMT"}}, true, false, kDefault, 0},
      {"malformed Age", {{"Age", "old"}}, true, false, kDefault, 0},
      {"other headers only",
       {{"Content-Type", "image/jpeg"}, {"ETag", "\"x\""}},
       true,
       false,
       kDefault,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Expires is turned into a duration: 10:00 against the local 09:00 gives 3600, but against a
    // Date of 08:00 in the same answer it gives 7200. A server whose clock is off therefore still
    // grants the lifetime it meant.
    const Freshness f = FreshnessOf(c.headers, kNow, kDefault);
    EXPECT_EQ(f.storable, c.storable);
    EXPECT_EQ(f.explicitLifetime, c.explicitLifetime);
    EXPECT_EQ(f.lifetime, c.lifetime);
    EXPECT_EQ(f.age, c.age);
  }
}

TEST(TileCacheKey, KeepsWhatSelectsTheBytesAndDropsTheRest) {
  // The key is the style, a newline and the URL without its scheme, with the subdomain replaced by
  // a placeholder. Tiles fetched from t0 and t2, or by http and https, thus share one cache file.
  const std::string base = TileCacheKeyOf(
      "aerial", "http://ecn.t0.tiles.virtualearth.net/tiles/a0231.jpeg?g=14226", "t0");
  EXPECT_EQ(base, "aerial\necn.{subdomain}.tiles.virtualearth.net/tiles/a0231.jpeg?g=14226");
  // The same tile by another way.
  for (const auto& [url, subdomain] : std::vector<std::pair<std::string, std::string>>{
           {"https://ecn.t0.tiles.virtualearth.net/tiles/a0231.jpeg?g=14226", "t0"},
           {"http://ecn.t2.tiles.virtualearth.net/tiles/a0231.jpeg?g=14226", "t2"},
           {"http://ECN.T0.tiles.VirtualEarth.net/tiles/a0231.jpeg?g=14226", "t0"},
           {"http://ecn.t0.tiles.virtualearth.net/tiles/a0231.jpeg?g=14226&key=SECRETKEY", "t0"},
           {"http://ecn.t0.tiles.virtualearth.net/tiles/a0231.jpeg?Key=SECRET&g=14226#frag", "t0"},
           {"http://user:pw@ecn.t0.tiles.virtualearth.net/tiles/a0231.jpeg?g=14226", "t0"},
       }) {
    SCOPED_TRACE(url);
    const std::string key = TileCacheKeyOf("aerial", url, subdomain);
    EXPECT_EQ(key, base);
    // The key is written into the cache file as part of the record, so a service key or password
    // left in it would end up on disk.
    EXPECT_EQ(key.find("SECRET"), std::string::npos);
    EXPECT_EQ(key.find("pw"), std::string::npos);
  }
  // Another tile, or the same quadkey with other bytes.
  std::set<std::string> keys{base};
  for (const auto& [style, url] : std::vector<std::pair<std::string, std::string>>{
           {"road", "http://ecn.t0.tiles.virtualearth.net/tiles/a0231.jpeg?g=14226"},
           {"aerial", "http://ecn.t0.tiles.virtualearth.net/tiles/a0232.jpeg?g=14226"},
           {"aerial", "http://ecn.t0.tiles.virtualearth.net/tiles/a0231.jpeg?g=14227"},
           {"aerial", "http://ecn.t0.tiles.virtualearth.net/tiles/a0231.jpeg?g=14226&mkt=fr-FR"},
           {"aerial", "http://ecn.t0.tiles.virtualearth.net/tiles/a0231.jpeg?g=14226&mkt=ja-JP"},
           {"aerial", "http://ecn.t0.tiles.virtualearth.net/tiles/a0231.jpeg?g=14226&shading=hill"},
           {"aerial", "http://ecn.t0.tiles.virtualearth.net:8080/tiles/a0231.jpeg?g=14226"},
       }) {
    SCOPED_TRACE(style + " " + url);
    // insert reports false when the key is already in the set, so each key must differ from the
    // base and from every earlier row, not just from the base.
    EXPECT_TRUE(keys.insert(TileCacheKeyOf(style, url, "t0")).second);
  }
  // The emulator names the subdomain in the path.
  EXPECT_EQ(TileCacheKeyOf("aerial", "http://127.0.0.1:5000/tiles/t1/a01.jpeg?g=1", "t1"),
            "aerial\n127.0.0.1:5000/tiles/{subdomain}/a01.jpeg?g=1");
  // The key would be nine characters over the limit: "aerial", the newline and "h/" in front of
  // the filler. The result is empty rather than cut short, because two long URLs could share a
  // shortened key.
  EXPECT_EQ(TileCacheKeyOf("aerial", "http://h/" + std::string(kMaxRecordKeyBytes, 'a'), ""), "");
  // Azure Maps' key parameter is dropped as Bing Maps' is, wherever it stands.
  EXPECT_EQ(TileCacheKeyOf("Aerial",
                           "https://atlas.microsoft.com/map/tile?subscription-key=S3cr%2Bt&"
                           "api-version=2024-04-01&tilesetId=microsoft.imagery&zoom=3&x=1&y=2",
                           ""),
            "Aerial\natlas.microsoft.com/map/tile?api-version=2024-04-01&"
            "tilesetId=microsoft.imagery&zoom=3&x=1&y=2");
  // The parameter name matches in any case, and when it stands last its separator goes as well, so
  // no "&" is left at the end.
  EXPECT_EQ(TileCacheKeyOf("Aerial", "https://a/map/tile?zoom=3&Subscription-Key=S3cr", ""),
            "Aerial\na/map/tile?zoom=3");
}

// Gives nearly every field a value of its own, so a field that is lost or swapped in the round
// trip shows. The times agree with each other: expiresAt is storedAt plus lifetime.
TileCacheRecord SampleRecord() {
  TileCacheRecord record;
  record.explicitLifetime = true;
  record.storedAt = kNow;
  record.expiresAt = kNow + 3600;
  record.lifetime = 3600;
  record.key = "aerial\nhost/tiles/a0.jpeg?g=1";
  record.etag = "\"abc\"";
  record.lastModified = "Tue, 22 Dec 2026 08:00:00 GMT";
  record.headers = {{"Content-Type", "image/jpeg"},
                    {"X-VE-TILEMETA-CaptureDatesRange", "10/21/2022-10/21/2022"}};
  static constexpr char kBody[] = "\xFF\xD8\xFF\xE0 tile bytes \0 with a zero";
  // The length is passed explicitly because the body contains a zero byte, at which a plain C
  // string would end. The 1 taken off is the literal's own terminator.
  record.body = std::string(kBody, sizeof kBody - 1);
  return record;
}

TEST(TileCacheRecord, RoundTripsAndRejectsEveryDamagedOrForeignFile) {
  const TileCacheRecord record = SampleRecord();
  const std::string bytes = EncodeRecord(record);
  // The form in which headers are stored: one "name: value" line each, with a newline after the
  // last one too.
  const std::string lines =
      "Content-Type: image/jpeg\nX-VE-TILEMETA-CaptureDatesRange: 10/21/2022-10/21/2022\n";
  // A record is a header of fixed size followed by the key, the two validators, the header lines
  // and the body, with nothing between them. A change of layout has to change this sum.
  ASSERT_EQ(bytes.size(), kRecordHeaderBytes + record.key.size() + record.etag.size() +
                              record.lastModified.size() + lines.size() + record.body.size());
  EXPECT_NE(bytes.find(lines + record.body), std::string::npos);
  const auto decoded = DecodeRecord(bytes);
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, record.kind);
  EXPECT_EQ(decoded->explicitLifetime, record.explicitLifetime);
  EXPECT_EQ(decoded->storedAt, record.storedAt);
  EXPECT_EQ(decoded->expiresAt, record.expiresAt);
  EXPECT_EQ(decoded->lifetime, record.lifetime);
  EXPECT_EQ(decoded->key, record.key);
  EXPECT_EQ(decoded->etag, record.etag);
  EXPECT_EQ(decoded->lastModified, record.lastModified);
  EXPECT_EQ(decoded->headers, record.headers);
  EXPECT_EQ(decoded->body, record.body);

  // Torn at every length, and one bit flipped at every byte.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(DecodeRecord(bytes.substr(0, size))) << "cut to " << size;
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // The lowest and the highest bit of each byte. Since no position is exempt, a change in the
    // fixed header must be noticed as surely as one in the body.
    for (const int bit : {0, 7}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
      EXPECT_FALSE(DecodeRecord(damaged)) << "bit " << bit << " of byte " << at;
    }
  }
  // Extra bytes are refused as well: the lengths in the header have to account for the whole file.
  EXPECT_FALSE(DecodeRecord(bytes + "x"));
  // A JPEG where a record belongs, and a record of a later version.
  EXPECT_FALSE(DecodeRecord("\xFF\xD8\xFF\xE0\x00\x10JFIF"s + std::string(200, '\0')));
  std::string later = bytes;
  later[8] = 2;
  EXPECT_FALSE(DecodeRecord(later));

  // A record of this kind has no body, no headers and no validators, and must still survive the
  // round trip.
  TileCacheRecord noImagery;
  noImagery.kind = TileCacheRecord::Kind::NoImagery;
  noImagery.key = "k";
  const auto decodedNoImagery = DecodeRecord(EncodeRecord(noImagery));
  ASSERT_TRUE(decodedNoImagery);
  EXPECT_EQ(decodedNoImagery->kind, TileCacheRecord::Kind::NoImagery);
}

TEST(TileCacheRecord, HostileBytesAndHeadersAreRefusedWithoutHarm) {
  // Random files that pass the first checks (magic and version), random header texts and
  // URLs: nothing may crash, allocate without bound or decode as a record.
  std::mt19937 random(12345);
  // Supplies a genuine start of file. Purely random bytes would fail at the first check and never
  // reach the code that reads the lengths.
  const std::string valid = EncodeRecord(SampleRecord());
  const auto bytes = [&](std::size_t size) {
    std::string text(size, '\0');
    for (char& c : text) {
      c = static_cast<char>(random() & 0xFF);
    }
    return text;
  };
  // The generator has a fixed seed, so a failure comes back at the same iteration on the next run.
  for (int i = 0; i < 2000; ++i) {
    // Keeps the first 12 bytes and appends up to 299 random ones.
    std::string file = valid.substr(0, 12) + bytes(random() % 300);
    // The size check keeps the writes below in bounds; the last one goes to byte 59.
    if (i % 3 == 0 && file.size() >= 64) {
      // Lengths near the limits and beyond.
      for (const std::size_t at : {40, 44, 48, 52, 56}) {
        // Taken as little-endian 32-bit numbers, these fields get their highest byte set: 0 keeps
        // the value below 16,777,216, and 0x7F lifts it above two thousand million, far beyond the
        // file's real size.
        file[at + 3] = static_cast<char>(random() % 2 == 0 ? 0 : 0x7F);
      }
    }
    EXPECT_FALSE(DecodeRecord(file));
    // The text can be empty and can hold zero bytes or bytes above 0x7F, none of which the three
    // parsers below may stumble over.
    const std::string text = bytes(random() % 64);
    (void)ParseHttpDate(text);
    (void)FreshnessOf({{"Cache-Control", text}, {"Expires", text}, {"Age", text}, {"Date", text}},
                      kNow, 60);
    (void)TileCacheKeyOf("aerial", text, text.substr(0, 2));
  }
}

TEST(TileCacheFolder, DefaultFolderFollowsTheUsersCacheDirectory) {
#ifndef _WIN32
  // Both variables are set by the test, so the result does not depend on the account that runs it.
  const aerotile::test::ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache/someone");
  const aerotile::test::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(DefaultTileCacheFolder(), L"/var/cache/someone/aerotile/tiles");
  // A relative value is treated like a missing one, and the folder falls back to .cache under
  // HOME. Used as it stands, it would move with the working directory.
  setenv("XDG_CACHE_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(DefaultTileCacheFolder(), L"/home/someone/.cache/aerotile/tiles");
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(DefaultTileCacheFolder(), L"/home/someone/.cache/aerotile/tiles");
  // With neither variable there is no place to derive, and the call throws instead of choosing a
  // folder by itself.
  unsetenv("HOME");
  EXPECT_THROW(DefaultTileCacheFolder(), std::runtime_error);
#endif
}

TEST(TileCacheFolder, OpenCreatesTheFolderOrSaysWhyNot) {
  TempFolder temp;
  TileCacheOptions options;
  // Neither level exists yet, so Open has to create the parents as well.
  options.folder = (temp.Path() / "a" / "b").wstring();
  // Zero asks for the default limit, as the check of Options() below shows; it does not mean an
  // empty or an unlimited cache.
  options.maxBytes = 0;
  const auto cache = TileCache::Open(options);
  EXPECT_TRUE(fs::is_directory(temp.Path() / "a" / "b"));
  EXPECT_EQ(cache->Options().maxBytes, kDefaultTileCacheBytes);
  EXPECT_EQ(cache->SizeBytes(), 0u);

  std::ofstream(temp.Path() / "file") << "not a folder";
  options.folder = (temp.Path() / "file").wstring();
  try {
    TileCache::Open(options);
    // Reached only when Open did not throw. ADD_FAILURE records the failure without throwing, so
    // the handler below does not run for it.
    ADD_FAILURE() << "a file opened as a cache folder";
  } catch (const std::runtime_error& error) {
    // The message has to name the path, so that a user can tell which folder was meant.
    EXPECT_NE(std::string(error.what()).find((temp.Path() / "file").string()), std::string::npos)
        << error.what();
  }
}

// A tile server on loopback that answers as the tile service does, with freshness headers and
// conditional requests, and logs what it was asked.
class TileServer {
 public:
  // What the server answers for one path. The tests fill it by position, as in {200, "AAAA",
  // headers, etag, lastModified}, so the order of the fields matters.
  struct Tile {
    int status = 200;
    std::string body;
    HeaderList headers;        // sent with 200 and 304 answers
    std::string etag;          // answers If-None-Match with 304 when it matches
    std::string lastModified;  // answers If-Modified-Since with 304 when it matches
    // The body goes out as given; otherwise a body that is not empty goes out as a JPEG
    // stream would start (kJpegStart in front), and the fixture's Download() takes that off.
    bool asIs = false;
  };
  // One logged request with the validators it carried and the status it got, enough to tell a
  // plain download from a revalidation.
  struct Request {
    std::string path;
    std::string ifNoneMatch;
    std::string ifModifiedSince;
    int status = 0;
  };

  TileServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      // The handler runs on the server's threads while the test calls Set() and Log(), so the map
      // and the log are touched only under this lock.
      std::lock_guard lock(mutex_);
      Request logged{request.path, request.get_header_value("If-None-Match"),
                     request.get_header_value("If-Modified-Since")};
      const auto found = tiles_.find(request.path);
      // A path nobody set is a 404, and it is logged like any other request.
      if (found == tiles_.end()) {
        response.status = 404;
      } else {
        const Tile& tile = found->second;
        for (const auto& [name, value] : tile.headers) {
          response.set_header(name, value);
        }
        if (!tile.etag.empty()) {
          response.set_header("ETag", tile.etag);
        }
        if (!tile.lastModified.empty()) {
          response.set_header("Last-Modified", tile.lastModified);
        }
        // Only a tile with status 200 can become a 304, so a configured failure stays a failure.
        // If-Modified-Since counts only when no If-None-Match was sent, and both are compared as
        // text, not as dates.
        const bool notModified =
            tile.status == 200 && ((!tile.etag.empty() && logged.ifNoneMatch == tile.etag) ||
                                   (logged.ifNoneMatch.empty() && !tile.lastModified.empty() &&
                                    logged.ifModifiedSince == tile.lastModified));
        response.status = notModified ? 304 : tile.status;
        // A 304 goes out without a body and without a Content-Type. An empty body stays empty
        // instead of being wrapped, since it stands for a place without imagery.
        if (!notModified) {
          response.set_content(
              tile.asIs || tile.body.empty() ? tile.body : kJpegStart + tile.body + kJpegEnd,
              "image/jpeg");
        }
      }
      // The entry is added before the handler returns and the answer is sent, so a caller that has
      // its answer also finds the request in the log.
      logged.status = response.status;
      log_.push_back(logged);
    });
    // Binding happens before the thread starts, so the port is known to the constructor and the
    // system picks a free one.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the loop runs would be missed by it.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      // Waits up to about 5 s in steps of 1 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~TileServer() {
    // Stopping makes the listening call return, and only then can the thread be joined. Destroying
    // a thread that is still joinable would end the program.
    server_.stop();
    thread_.join();
  }

  // Replaces the whole answer for the path, headers and validators included; nothing of the former
  // tile is kept.
  void Set(const std::string& path, Tile tile) {
    std::lock_guard lock(mutex_);
    tiles_[path] = std::move(tile);
  }
  // Returns a copy made under the lock, so the caller can walk through it while the server goes on
  // logging. It does not change afterwards; a test has to call this again to see later requests.
  std::vector<Request> Log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  int Port() const { return port_; }
  void ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

  // The downloader the tile client gives the cache: one GET through the HTTP layer with the
  // extra header lines, 2xx and 304 returned, anything else thrown as a TileError.
  TileFetch Fetch(const std::string& path) const {
    const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(port_) + ktxt::twiden(path);
    // The function holds its own copy of the URL and makes a new manager for each call, so no
    // header or connection state passes from one download to the next.
    return [url](const std::vector<std::string>& lines) {
      norv::web::HTTPManager manager;
      return ExchangeThrough(manager, url, lines, [](const norv::web::HTTPManager& failed) {
        ServiceAnswer answer;
        // A status of 0 means that no HTTP answer arrived, which becomes CannotConnect; any other
        // failed status becomes ServiceFailure.
        answer.status = failed.LastStatus();
        throw TileError(
            answer.status == 0 ? ServiceErrorKind::CannotConnect : ServiceErrorKind::ServiceFailure,
            answer);
      });
    };
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Mutable because Log() is const but still has to lock.
  mutable std::mutex mutex_;
  std::map<std::string, Tile> tiles_;
  std::vector<Request> log_;
};

class TileCacheOnServer : public ::testing::Test {
 protected:
  // The options must be complete before the store is made from them. From then on, time passes for
  // the store only when a test moves clock_.
  TileCacheOnServer() {
    options_.folder = temp_.Wide();
    options_.clock = clock_.Function();
    store_ = std::make_unique<TileCacheStore>(options_);
  }
  // Fetches through the cache under the key "test\n" plus the path, the same key the tests use
  // when they look into the store directly. The status must be 200 even for a tile confirmed by a
  // 304, because the caller receives a full body either way.
  std::string Download(const std::string& path) {
    const TileExchange answer = DownloadThroughCache(*store_, "test\n" + path, server_.Fetch(path));
    EXPECT_EQ(answer.status, 200);
    lastFromCache_ = answer.fromCache;
    // The size check ensures that the subtraction below cannot wrap around. "AAAA" travels as 25 +
    // 4 + 2 = 31 bytes, and 31 - 25 - 2 gives its 4 bytes back. Bodies without the JPEG start are
    // returned as they came.
    if (answer.body.rfind(kJpegStart, 0) == 0 && answer.body.size() >= kJpegStart.size() + 2) {
      return answer.body.substr(kJpegStart.size(),
                                answer.body.size() - kJpegStart.size() - kJpegEnd.size());
    }
    return answer.body;
  }
  // Expects the download to fail and returns the kind of error. Exceptions of other types pass
  // through and fail the test in the framework.
  ServiceErrorKind DownloadError(const std::string& path) {
    try {
      Download(path);
    } catch (const TileError& error) {
      return error.Kind();
    }
    ADD_FAILURE() << "no TileError for " << path;
    // Only there to return something; the test has already been marked as failed.
    return ServiceErrorKind::CannotConnect;
  }
  std::size_t Requests() const { return server_.Log().size(); }

  // Members are destroyed in reverse order, so the store goes first, while the clock it calls and
  // the folder it writes to still exist.
  TempFolder temp_;
  TestClock clock_;
  TileCacheOptions options_;
  TileServer server_;
  std::unique_ptr<TileCacheStore> store_;
  bool lastFromCache_ = false;
};

TEST_F(TileCacheOnServer, FreshTileIsServedWithoutARequestThenRevalidatedWith304) {
  server_.Set("/a.jpeg", {200, "AAAA", {{"Cache-Control", "max-age=3600"}}, "\"v1\"", ""});
  EXPECT_EQ(Download("/a.jpeg"), "AAAA");
  EXPECT_FALSE(lastFromCache_);
  EXPECT_EQ(Download("/a.jpeg"), "AAAA");
  EXPECT_TRUE(lastFromCache_);
  // One second short of the lifetime: 3599 is still fresh, 3600 no longer is.
  clock_.seconds += 3599;
  EXPECT_EQ(Download("/a.jpeg"), "AAAA");
  ASSERT_EQ(Requests(), 1u);

  // Past its lifetime: asked again with its ETag; the 304 keeps the bytes for another hour.
  clock_.seconds += 1;
  EXPECT_EQ(Download("/a.jpeg"), "AAAA");
  auto log = server_.Log();
  // An ASSERT, so that a missing entry stops the test before log[1] is read.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].ifNoneMatch, "\"v1\"");
  EXPECT_EQ(log[1].status, 304);
  EXPECT_TRUE(lastFromCache_);
  // The new hour counts from the revalidation, not from the first download: the clock is now 7199
  // s past the start and no third request is made.
  clock_.seconds += 3599;
  EXPECT_EQ(Download("/a.jpeg"), "AAAA");
  EXPECT_EQ(Requests(), 2u);

  // Changed on the service: the 200 replaces the cached bytes and validator.
  server_.Set("/a.jpeg", {200, "BBBB", {{"Cache-Control", "max-age=3600"}}, "\"v2\"", ""});
  clock_.seconds += 1;
  // The validator still sent is the old one, which no longer matches, so the server answers 200
  // with the new bytes. The next call is served from the cache, which keeps the total at three
  // requests.
  EXPECT_EQ(Download("/a.jpeg"), "BBBB");
  EXPECT_EQ(Download("/a.jpeg"), "BBBB");
  log = server_.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].ifNoneMatch, "\"v1\"");
  EXPECT_EQ(log[2].status, 200);
  EXPECT_EQ(store_->Lookup("test\n/a.jpeg").record.etag, "\"v2\"");

  const TileCacheStats stats = store_->Stats();
  // The 304 counts as revalidated and the 200 that followed as replaced. Stored is 2, the first
  // tile and its replacement, so a 304 does not count as storing. Only the very first lookup was a
  // miss; finding a stale tile is not one.
  EXPECT_EQ(stats.revalidated, 1u);
  EXPECT_EQ(stats.replaced, 1u);
  EXPECT_EQ(stats.stored, 2u);
  EXPECT_EQ(stats.misses, 1u);
}

TEST_F(TileCacheOnServer, TheTilesMetadataHeadersComeBackFromTheCacheAndNothingElse) {
  server_.Set("/h.jpeg", {200,
                          "H",
                          {{"Cache-Control", "max-age=60"},
                           {"X-VE-TILEMETA-CaptureDatesRange", "10/21/2022-10/21/2022"},
                           {"Set-Cookie", "session=secret"}},
                          "\"h\"",
                          ""});
  // Goes past the fixture's Download(), which returns just the body, because this test is about
  // the headers.
  const auto download = [&] {
    return DownloadThroughCache(*store_, "test\n/h.jpeg", server_.Fetch("/h.jpeg"));
  };
  EXPECT_FALSE(download().fromCache);
  TileExchange cached = download();
  EXPECT_TRUE(cached.fromCache);
  EXPECT_EQ(FindHeader(cached.headers, "X-VE-TILEMETA-CaptureDatesRange"), "10/21/2022-10/21/2022");
  EXPECT_EQ(FindHeader(cached.headers, "Content-Type"), "image/jpeg");
  EXPECT_FALSE(FindHeader(cached.headers, "Set-Cookie"));
  // Cache-Control has done its work once the lifetime is computed from it, so it is not handed out
  // with the cached tile.
  EXPECT_FALSE(FindHeader(cached.headers, "Cache-Control"));
  // A 304 that repeats the header with a new value replaces it; the rest stay.
  server_.Set("/h.jpeg", {200,
                          "H",
                          {{"Cache-Control", "max-age=60"},
                           {"X-VE-TILEMETA-CaptureDatesRange", "01/01/2024-01/02/2024"}},
                          "\"h\"",
                          ""});
  // Exactly the max-age, at which the tile is already stale.
  clock_.seconds += 60;
  cached = download();
  EXPECT_TRUE(cached.fromCache);
  EXPECT_EQ(server_.Log().back().status, 304);
  EXPECT_EQ(FindHeader(cached.headers, "X-VE-TILEMETA-CaptureDatesRange"), "01/01/2024-01/02/2024");
  cached = download();
  // No third request, so the new value was read back from the stored record and not merely passed
  // on from the 304.
  EXPECT_EQ(server_.Log().size(), 2u);
  EXPECT_EQ(FindHeader(cached.headers, "X-VE-TILEMETA-CaptureDatesRange"), "01/01/2024-01/02/2024");
  // The server's 304 carried no Content-Type, so this value must have survived from the first
  // answer.
  EXPECT_EQ(FindHeader(cached.headers, "Content-Type"), "image/jpeg");
}

TEST_F(TileCacheOnServer, LastModifiedRevalidatesAnd304MayRenewOrKeepTheLifetime) {
  const std::string modified = "Mon, 21 Dec 2026 12:00:00 GMT";
  // With no ETag, the modification date is the only validator available.
  server_.Set("/lm.jpeg", {200, "LM", {{"Cache-Control", "max-age=60"}}, "", modified});
  EXPECT_EQ(Download("/lm.jpeg"), "LM");
  clock_.seconds += 60;
  // The 304 repeats no lifetime: the tile's own 60 s hold again.
  server_.Set("/lm.jpeg", {200, "LM", {}, "", modified});
  EXPECT_EQ(Download("/lm.jpeg"), "LM");
  auto log = server_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].ifModifiedSince, modified);
  EXPECT_EQ(log[1].ifNoneMatch, "");
  EXPECT_EQ(log[1].status, 304);
  // Counted from the 304 the renewed lifetime ends at 60, so at 59 the tile is still served
  // without a request.
  clock_.seconds += 59;
  EXPECT_EQ(Download("/lm.jpeg"), "LM");
  EXPECT_EQ(Requests(), 2u);
  // A 304 with a new max-age sets the new lifetime.
  server_.Set("/lm.jpeg", {200, "LM", {{"Cache-Control", "max-age=7200"}}, "", modified});
  // This second completes the 60 and causes the third request, whose 304 brings the new max-age of
  // 7200. The step of 7199 that follows stays just inside it.
  clock_.seconds += 1;
  EXPECT_EQ(Download("/lm.jpeg"), "LM");
  clock_.seconds += 7199;
  EXPECT_EQ(Download("/lm.jpeg"), "LM");
  EXPECT_EQ(Requests(), 3u);
}

TEST_F(TileCacheOnServer, TileWithoutValidatorsIsAskedForAgainInFull) {
  server_.Set(
      "/plain.jpeg",
      {200, "P1", {{"Expires", "Tue, 22 Dec 2026 09:10:00 GMT"}, {"Date", kNowText}}, "", ""});
  EXPECT_EQ(Download("/plain.jpeg"), "P1");
  // Expires is 09:10 and Date is 09:00, which makes a lifetime of 600 s; 599 is the last second
  // within it.
  clock_.seconds += 599;
  EXPECT_EQ(Download("/plain.jpeg"), "P1");
  EXPECT_EQ(Requests(), 1u);
  clock_.seconds += 1;
  // The new body shows that the tile was really fetched again. With no validator stored, a stale
  // record gives the request nothing to be conditional on.
  server_.Set("/plain.jpeg", {200, "P2", {}, "", ""});
  EXPECT_EQ(Download("/plain.jpeg"), "P2");
  const auto log = server_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].ifNoneMatch, "");
  EXPECT_EQ(log[1].ifModifiedSince, "");
  // No lifetime given: the default one.
  clock_.seconds += options_.defaultLifetime.count() - 1;
  EXPECT_EQ(Download("/plain.jpeg"), "P2");
  EXPECT_EQ(Requests(), 2u);
  // Completes the default lifetime, so this download is the third request.
  clock_.seconds += 1;
  EXPECT_EQ(Download("/plain.jpeg"), "P2");
  EXPECT_EQ(Requests(), 3u);
}

TEST_F(TileCacheOnServer, NoStoreIsNeverKeptAndNoCacheIsAlwaysRevalidated) {
  // Starts with a tile that may be kept, so that a stale file is there to be removed when the
  // answer changes to no-store.
  server_.Set("/ns.jpeg", {200, "NS", {{"Cache-Control", "max-age=3600"}}, "\"n\"", ""});
  Download("/ns.jpeg");
  clock_.seconds += 3600;
  // A stale copy the service now forbids keeping is forgotten, not served.
  server_.Set("/ns.jpeg", {200, "NS2", {{"Cache-Control", "no-store"}}, "", ""});
  EXPECT_EQ(Download("/ns.jpeg"), "NS2");
  EXPECT_EQ(Download("/ns.jpeg"), "NS2");
  // The first request stored the tile, the second got no-store in place of a confirmation, and the
  // third shows that the second answer was not kept.
  EXPECT_EQ(Requests(), 3u);
  EXPECT_FALSE(fs::exists(store_->PathOf("test\n/ns.jpeg")));

  // Unlike no-store, no-cache allows keeping the tile. Its lifetime is 0, so each use asks the
  // service, but the body is sent only the first time.
  server_.Set("/nc.jpeg", {200, "NC", {{"Cache-Control", "no-cache"}}, "\"c\"", ""});
  server_.ClearLog();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Download("/nc.jpeg"), "NC");
  }
  const auto log = server_.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].status, 304);
  EXPECT_EQ(log[2].status, 304);
}

TEST_F(TileCacheOnServer, FailuresAreNeverStoredAndLeaveTheCachedTile) {
  // The failure carries a max-age on purpose: a lifetime in the headers must not make an error
  // cacheable.
  server_.Set("/f.jpeg", {503, "busy", {{"Cache-Control", "max-age=3600"}}, "", ""});
  EXPECT_EQ(DownloadError("/f.jpeg"), ServiceErrorKind::ServiceFailure);
  EXPECT_EQ(DownloadError("/f.jpeg"), ServiceErrorKind::ServiceFailure);
  EXPECT_EQ(Requests(), 2u);
  EXPECT_FALSE(fs::exists(store_->PathOf("test\n/f.jpeg")));

  server_.Set("/f.jpeg", {200, "OK", {{"Cache-Control", "max-age=60"}}, "\"f\"", ""});
  EXPECT_EQ(Download("/f.jpeg"), "OK");
  clock_.seconds += 60;
  server_.Set("/f.jpeg", {500, "", {}, "", ""});
  // The error reaches the caller although a stale copy is on disk; the cache does not hide a
  // failing service behind old bytes.
  EXPECT_EQ(DownloadError("/f.jpeg"), ServiceErrorKind::ServiceFailure);
  // The stale tile is still there to revalidate once the service is back.
  server_.Set("/f.jpeg", {200, "OK", {{"Cache-Control", "max-age=60"}}, "\"f\"", ""});
  EXPECT_EQ(Download("/f.jpeg"), "OK");
  // A 304 is possible only if the request carried the stored ETag, so the failure in between left
  // the record and its validator alone.
  EXPECT_EQ(server_.Log().back().status, 304);
}

TEST_F(TileCacheOnServer, NoImageryIsRememberedForItsOwnShortLifetimeNeverAsATile) {
  // Two ways in which the service says that it has no imagery: a placeholder picture marked by a
  // header, and a 200 with an empty body. Both must end as the same error.
  for (const auto& [path, tile] : std::vector<std::pair<std::string, TileServer::Tile>>{
           {"/placeholder.jpeg",
            {200,
             "camera image",
             {{"X-VE-Tile-Info", "no-tile"}, {"Cache-Control", "max-age=999999"}},
             "",
             ""}},
           {"/empty.jpeg", {200, "", {{"Cache-Control", "max-age=999999"}}, "", ""}},
       }) {
    SCOPED_TRACE(path);
    server_.Set(path, tile);
    server_.ClearLog();
    // The previous round moved the clock forward, so each round starts again from the same time.
    clock_.seconds = kNow;
    EXPECT_EQ(DownloadError(path), ServiceErrorKind::NoImagery);
    // The second error comes from the cache, as the single request shows. The caller cannot tell
    // it from the first.
    EXPECT_EQ(DownloadError(path), ServiceErrorKind::NoImagery);
    EXPECT_EQ(Requests(), 1u);
    const auto found = store_->Lookup("test\n" + path);
    EXPECT_EQ(found.state, TileCacheStore::State::NoImagery);
    // The placeholder picture itself is not kept, so it cannot be handed out later as a tile.
    EXPECT_TRUE(found.record.body.empty());
    // The answer's own lifetime does not count: the short one does.
    clock_.seconds += options_.noImageryLifetime.count();
    server_.Set(path, {200, "imagery now", {}, "", ""});
    // Once the short lifetime has passed the place is asked for again, and a tile that has
    // appeared since replaces the remembered absence.
    EXPECT_EQ(Download(path), "imagery now");
    EXPECT_EQ(Requests(), 2u);
  }
}

TEST_F(TileCacheOnServer, TornOrForeignFilesAreIgnoredAndReplaced) {
  server_.Set("/t.jpeg",
              {200, std::string(5000, 'T'), {{"Cache-Control", "max-age=3600"}}, "", ""});
  Download("/t.jpeg");
  const fs::path file = store_->PathOf("test\n/t.jpeg");
  ASSERT_TRUE(fs::exists(file));
  // The size of the intact file, used both to place the damage and to check that the rewritten
  // file is complete.
  const auto size = fs::file_size(file);
  // The s suffix matters: a plain literal would end at its first zero byte.
  const std::string foreignJpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s + std::string(300, 'j');
  for (const auto& damage : std::vector<std::function<void()>>{
           [&] { fs::resize_file(file, size / 2); },  // a writer killed mid-file
           [&] { fs::resize_file(file, 0); },         // an empty file
           [&] { std::ofstream(file, std::ios::binary) << foreignJpeg; },  // someone else's file
           [&] {
             std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
             // The body stands at the end of the file and ends with the two-byte JPEG marker, so
             // this spot is one of the T's. Length and image markers stay correct, and only a
             // check over the content can notice the change.
             f.seekp(static_cast<std::streamoff>(size) - 10);
             f.put('x');  // one damaged byte of the body
           },
       }) {
    // The clock stands still and the tile would be fresh for an hour, so the one request in each
    // round is due to the damage alone. The download rewrites the file, which gives the next round
    // an intact one.
    damage();
    server_.ClearLog();
    EXPECT_EQ(Download("/t.jpeg"), std::string(5000, 'T'));
    EXPECT_EQ(Requests(), 1u);
    EXPECT_EQ(fs::file_size(file), size);
    EXPECT_EQ(Download("/t.jpeg"), std::string(5000, 'T'));
    EXPECT_EQ(Requests(), 1u);
  }
  // One for each kind of damage; reading the rewritten file afterwards adds nothing.
  EXPECT_EQ(store_->Stats().ignoredFiles, 4u);
}

TEST_F(TileCacheOnServer, AnAnswerThatIsNoImageIsHandedOnButNeverKept) {
  const std::string portal = "<html><body>Please log in to the hotel's Wi-Fi</body></html>";
  // The last field sends the body without JPEG markers, as a network's login page would arrive:
  // status 200 and a lifetime, but no picture.
  server_.Set("/portal.jpeg", {200, portal, {{"Cache-Control", "max-age=3600"}}, "", "", true});
  EXPECT_EQ(Download("/portal.jpeg"), portal);
  EXPECT_EQ(Download("/portal.jpeg"), portal);
  EXPECT_EQ(Requests(), 2u);
  EXPECT_FALSE(fs::exists(store_->PathOf("test\n/portal.jpeg")));
  // Each refused answer is counted, so both downloads appear here although neither of them failed.
  EXPECT_EQ(store_->Stats().notStored, 2u);

  // This check reads only the start of the body, which is why stubs such as "GIF89a..." pass. The
  // literals use the s suffix to keep their zero bytes.
  const struct {
    const char* name;
    std::string body;
    bool image;
  } cases[] = {
      {"JPEG", "\xFF\xD8\xFF\xE0"s, true},
      {"PNG", "\x89PNG\r\n\x1A\n...."s, true},
      {"GIF", "GIF89a..."s, true},
      {"WebP", "RIFF\x10\0\0\0WEBPVP8 "s, true},
      {"HTML", "<!DOCTYPE html>"s, false},
      {"JSON", "{\"statusCode\":401}"s, false},
      {"RIFF but no WebP", "RIFF\x10\0\0\0WAVE"s, false},
      {"RIFF and a byte (it once threw std::out_of_range)", "RIFF^"s, false},
      {"half a JPEG marker", "\xFF\xD8"s, false},
      {"empty", ""s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // WebP needs its second tag at byte 8, after "RIFF" and a length. The five bytes of "RIFF^"
    // end before that, so the size has to be checked before the tag is read.
    EXPECT_EQ(LooksLikeTileImage(c.body), c.image);
  }
}

// Real images of every format a tile comes in are whole; cut anywhere, or with a damaged PNG
// chunk, they are not.
TEST(WholeTileImage, RealImagesAreWholeAndCutOrDamagedOnesAreNot) {
  const std::string data = AEROTILE_TEST_DATA;
  std::vector<std::string> files = {data + "/service/tile-streetside-256.jpg",
                                    data + "/../../fuzz/corpus/DecodeTileFuzz/rgb.jpg",
                                    data + "/../../fuzz/corpus/DecodeTileFuzz/rgb.png",
                                    data + "/../../fuzz/corpus/DecodeTileFuzz/grey.gif",
                                    data + "/../../fuzz/corpus/DecodeTileFuzz/rgb.webp"};
  // Progressive, restart intervals, every sampling, grey.
  for (const auto& entry : fs::directory_iterator(data + "/jpeg")) {
    // Takes every .jpg in the folder, so a sample added there is tested without a change here.
    if (entry.path().extension() == ".jpg") {
      files.push_back(entry.path().string());
    }
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first argument keep the line from being read as the
    // declaration of a function.
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Makes the shortest cut below, 20 bytes, a real cut for every file.
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_TRUE(IsWholeTileImage(bytes));
    // Taking off one byte splits the end of the format, taking off two removes a JPEG's end marker
    // altogether; the other sizes cut within the data or close to the start.
    for (const std::size_t keep : {bytes.size() - 1, bytes.size() - 2, bytes.size() * 3 / 4,
                                   bytes.size() / 2, std::size_t{20}}) {
      EXPECT_FALSE(IsWholeTileImage(std::string_view(bytes).substr(0, keep))) << keep;
    }
  }
  std::ifstream in(data + "/../../fuzz/corpus/DecodeTileFuzz/rgb.png", std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), {});
  // Flips one bit in the middle while the length and the final chunk stay the same, so the PNG's
  // chunk checksums have to reveal it.
  png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 0x10);
  EXPECT_FALSE(IsWholeTileImage(png));
  // What only starts as an image.
  for (const std::string& start : {"\xFF\xD8\xFF\xE0"s, "\x89PNG\r\n\x1A\n...."s, "GIF89a..."s,
                                   "RIFF\x10\0\0\0WEBPVP8 "s, ""s}) {
    // Most of these starts pass the quick check on the first bytes. Here they must fail, because
    // storing needs the whole picture.
    EXPECT_FALSE(IsWholeTileImage(start));
  }
}

TEST_F(TileCacheOnServer, StaleTileWithAnAnswerThatIsA304ToNothingFails) {
  // A 304 to a request that asked for no revalidation cannot be served.
  const TileFetch broken = [](const std::vector<std::string>& lines) {
    // Nothing is cached under this key, so there is no validator to send and no extra header line.
    EXPECT_TRUE(lines.empty());
    TileExchange exchange;
    exchange.status = 304;
    return exchange;
  };
  // With no stored body to confirm, a 304 leaves nothing to return. It has to become an error and
  // not an empty tile.
  EXPECT_THROW(DownloadThroughCache(*store_, "test\n/x", broken), TileError);
  EXPECT_FALSE(fs::exists(store_->PathOf("test\n/x")));
}

TEST_F(TileCacheOnServer, AFolderThatCannotTakeTilesNeverFailsADownload) {
  server_.Set("/d.jpeg", {200, "D", {{"Cache-Control", "max-age=3600"}}, "", ""});
  // Done after the store was opened, because opening it on a file would already throw. This is a
  // folder that goes bad while in use.
  fs::remove_all(temp_.Path());
  std::ofstream(temp_.Path()) << "a file where the folder was";
  EXPECT_EQ(Download("/d.jpeg"), "D");
  EXPECT_EQ(Download("/d.jpeg"), "D");
  // Each download goes to the server since neither could be stored. The failed writes appear only
  // in the statistics, not as an error for the caller.
  EXPECT_EQ(Requests(), 2u);
  EXPECT_EQ(store_->Stats().notStored, 2u);
  fs::remove(temp_.Path());
}

TEST_F(TileCacheOnServer, AHostsManagerSendsNoValidatorAfterARevalidation) {
  server_.Set("/m.jpeg", {200, "M", {{"Cache-Control", "max-age=1"}}, "\"m\"", ""});
  const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(server_.Port()) + L"/m.jpeg";
  // One manager serves all four calls, as when a host passes in its own. A header line set for one
  // request must not stay on it for the next.
  norv::web::HTTPManager manager;
  const auto fail = [](const norv::web::HTTPManager&) { throw std::runtime_error("failed"); };
  EXPECT_EQ(ExchangeThrough(manager, url, {"If-None-Match: \"m\""}, fail).status, 304);
  // If the validator had remained, the server would have answered 304 without a body.
  EXPECT_EQ(ExchangeThrough(manager, url, {}, fail).body, kJpegStart + "M" + kJpegEnd);
  // No tile is set for this path, so the server answers 404 and fail throws. The extra header line
  // must be taken off on this way out too, which the next call checks.
  EXPECT_THROW(ExchangeThrough(manager, url + L"x", {"If-None-Match: \"m\""}, fail),
               std::runtime_error);
  EXPECT_EQ(ExchangeThrough(manager, url, {}, fail).status, 200);
  const auto log = server_.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].ifNoneMatch, "\"m\"");
  EXPECT_EQ(log[1].ifNoneMatch, "");
  // Entry 2 is the failed request, which did carry the validator; entries 1 and 3 are the ones
  // that must be without it.
  EXPECT_EQ(log[3].ifNoneMatch, "");
}

TEST(TileCacheEviction, KeepsTheFolderUnderItsLimitDroppingTheLeastRecentlyUsed) {
  TempFolder temp;
  // Someone else's file in the folder and in a shard: never touched.
  std::ofstream(temp.Path() / "notes.txt") << "mine";
  fs::create_directories(temp.Path() / "ab");
  std::ofstream(temp.Path() / "ab" / "photo.jpg") << "mine too";

  TileCacheOptions options;
  options.folder = temp.Wide();
  const std::string body(10000, 'e');
  // Measures a real record instead of assuming its overhead. All keys in this test have four
  // characters, so each file has this size and the limit holds exactly ten.
  const std::size_t recordBytes = EncodeRecord([&] {
                                    TileCacheRecord r;
                                    r.key = "k000";
                                    r.body = body;
                                    return r;
                                  }())
                                      .size();
  options.maxBytes = recordBytes * 10;
  TileCacheStore store(options);
  // Pads to three digits so that key lengths, and with them file sizes, are equal.
  const auto key = [](int i) {
    char text[8];
    std::snprintf(text, sizeof text, "k%03d", i);
    return std::string(text);
  };
  // Tile i is dated 20 - i hours back, so tile 0 is the oldest with 20 hours and tile 9 the newest
  // with 11.
  for (int i = 0; i < 10; ++i) {
    // The body is no image and is still accepted: StoreTile leaves that check to the download path
    // in front of it.
    ASSERT_TRUE(store.StoreTile(key(i), {}, body));
    // File times must differ for the order to show; some file systems keep whole seconds.
    fs::last_write_time(store.PathOf(key(i)),
                        fs::file_time_type::clock::now() - std::chrono::hours(20 - i));
  }
  EXPECT_EQ(store.Stats().evicted, 0u);
  // Using tile 0 makes tile 1 the least recently used.
  EXPECT_EQ(store.Lookup(key(0)).state, TileCacheStore::State::Fresh);
  ASSERT_TRUE(store.StoreTile(key(10), {}, body));
  // Past the limit: down to 90% of it, the oldest first.
  EXPECT_EQ(store.Stats().evicted, 2u);
  // Eleven records are over the limit of ten. The target is nine, so two have to go, and with tile
  // 0 refreshed these are tiles 1 and 2.
  EXPECT_LE(store.SizeBytes(), options.maxBytes / 10 * 9);
  EXPECT_EQ(store.Lookup(key(1)).state, TileCacheStore::State::Absent);
  EXPECT_EQ(store.Lookup(key(2)).state, TileCacheStore::State::Absent);
  // The refreshed tile, the oldest of the untouched survivors, the last one before the limit and
  // the one whose storing caused the eviction.
  for (const int i : {0, 3, 9, 10}) {
    EXPECT_EQ(store.Lookup(key(i)).state, TileCacheStore::State::Fresh) << i;
  }
  EXPECT_TRUE(fs::exists(temp.Path() / "notes.txt"));
  EXPECT_TRUE(fs::exists(temp.Path() / "ab" / "photo.jpg"));

  // A temporary file a killed writer left behind is removed once it is old.
  const fs::path shard = store.PathOf(key(0)).parent_path();
  const fs::path abandoned = shard / ".0123456789abcdef.999-1.tmp";
  std::ofstream(abandoned) << "half a tile";
  // Dated an hour back, because a young temporary file may belong to a writer that is still at
  // work.
  fs::last_write_time(abandoned, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Called for its side effect: measuring the folder also clears out old temporary files.
  store.SizeBytes();
  EXPECT_FALSE(fs::exists(abandoned));

  // Clear takes the cache's own files and leaves the two foreign ones, just as eviction does.
  store.Clear();
  EXPECT_EQ(store.SizeBytes(), 0u);
  EXPECT_EQ(store.Lookup(key(0)).state, TileCacheStore::State::Absent);
  EXPECT_TRUE(fs::exists(temp.Path() / "notes.txt"));
  EXPECT_TRUE(fs::exists(temp.Path() / "ab" / "photo.jpg"));
}

TEST(TileCacheKeys, ARecordOfAnotherKeyAtATilesPathIsNotThatTile) {
  // What a hash collision leaves: a whole record, but of another key.
  TempFolder temp;
  TileCacheOptions options;
  options.folder = temp.Wide();
  TileCacheStore store(options);
  ASSERT_TRUE(store.StoreTile("first", {}, "first's bytes"));
  // The second key's subfolder may not exist yet, and copy_file does not create it.
  fs::create_directories(store.PathOf("second").parent_path());
  fs::copy_file(store.PathOf("first"), store.PathOf("second"),
                fs::copy_options::overwrite_existing);
  // The record is intact, but the key stored inside it is "first". The lookup compares that key,
  // so a shared path cannot return another tile's bytes.
  EXPECT_EQ(store.Lookup("second").state, TileCacheStore::State::Absent);
  // Such a file counts as a plain miss, not as a damaged one.
  EXPECT_EQ(store.Stats().ignoredFiles, 0u);
  // Storing overwrites the foreign record at the path, and the first key's own file is not
  // affected.
  ASSERT_TRUE(store.StoreTile("second", {}, "second's bytes"));
  EXPECT_EQ(store.Lookup("second").record.body, "second's bytes");
  EXPECT_EQ(store.Lookup("first").record.body, "first's bytes");
}

TEST(TileCacheClock, ATileStoredUnderAClockThatWentBackIsRevalidated) {
  TempFolder temp;
  TestClock clock;
  TileCacheOptions options;
  options.folder = temp.Wide();
  options.clock = clock.Function();
  TileCacheStore store(options);
  ASSERT_TRUE(store.StoreTile("k", {{"Cache-Control", "max-age=86400"}}, "x"));
  // The time is now before the moment of storing. Judged by its expiry alone the tile would stay
  // fresh for 25 hours instead of 24, so it is treated as stale instead.
  clock.seconds -= 3600;
  EXPECT_EQ(store.Lookup("k").state, TileCacheStore::State::Stale);
  // The record itself was not changed by the stale lookup and is fresh again once the clock is
  // right.
  clock.seconds += 3600;
  EXPECT_EQ(store.Lookup("k").state, TileCacheStore::State::Fresh);
}

// Every writer stores, for each key, a body that names its key and its writer and repeats a
// pattern derived from both; a reader checks that what it read is one writer's body, whole.
std::string Body(int key, int writer, int round) {
  // Names key, writer and round, so every write has its own content and a reader can work out the
  // whole body from its first stamp.
  const std::string stamp =
      std::to_string(key) + "/" + std::to_string(writer) + "/" + std::to_string(round) + ";";
  std::string body;
  // Between 3000 and 22999 bytes, varying with all three numbers, so a mixture of two writes would
  // mostly have the wrong length too. Key 0, writer 9, round 0 asks for 3000 + 942561 % 20000 =
  // 5561 bytes, which 927 stamps of six characters fill to 5562.
  const std::size_t size =
      3000 + static_cast<std::size_t>((key * 7919 + writer * 104729 + round) % 20000);
  while (body.size() < size) {
    body += stamp;
  }
  return body;
}
bool WellFormed(int key, const std::string& body) {
  const std::size_t semicolon = body.find(';');
  // The slash belongs to the comparison: without it key 1 would accept a body of key 12.
  if (semicolon == std::string::npos || body.rfind(std::to_string(key) + "/", 0) != 0) {
    return false;
  }
  const std::string stamp = body.substr(0, semicolon + 1);
  int k = 0, writer = 0, round = 0;
  char slash1 = 0, slash2 = 0;
  std::istringstream fields(stamp);
  // Reads the numbers back from "key/writer/round;" and refuses a stamp in which one of them or a
  // slash is missing.
  if (!(fields >> k >> slash1 >> writer >> slash2 >> round) || slash1 != '/' || slash2 != '/') {
    return false;
  }
  // Rebuilds the body that this writer stored in this round and compares all of it, so a torn or
  // mixed body fails at whatever place it went wrong.
  return body == Body(k, writer, round);
}

// Stores and reads `rounds` times over `keys` keys; returns the number of bad reads.
int Churn(TileCacheStore& store, int writer, int keys, int rounds, std::uint64_t& reads) {
  // Each writer gets its own seed, so the writers take different paths through the keys and each
  // repeats its own sequence on every run.
  std::mt19937 random(static_cast<unsigned>(writer) * 7777u + 1u);
  int bad = 0;
  for (int round = 0; round < rounds; ++round) {
    const int key = static_cast<int>(random() % static_cast<unsigned>(keys));
    const std::string name = "key" + std::to_string(key);
    // About half of the rounds write and the others read, so reads keep meeting files that are
    // just being replaced.
    if (random() % 2 == 0) {
      store.StoreTile(name, {{"Cache-Control", "max-age=3600"}}, Body(key, writer, round));
    } else {
      const auto found = store.Lookup(name);
      if (found.state == TileCacheStore::State::Fresh) {
        // Counted so that the caller can tell a run with good reads from one that read nothing.
        ++reads;
        bad += WellFormed(key, found.record.body) ? 0 : 1;
      } else if (found.state != TileCacheStore::State::Absent) {
        // Absent is normal, as the key may not be written yet or may have been evicted. Stale or
        // NoImagery cannot come from these writes, which all carry a one-hour lifetime and a body.
        ++bad;
      }
    }
  }
  return bad;
}

TEST(TileCacheSharing, ThreadsSharingAFolderOnlyEverSeeWholeTiles) {
  TempFolder temp;
  TileCacheOptions options;
  options.folder = temp.Wide();
  // Small enough that eviction runs while the others read and write.
  options.maxBytes = 200000;
  // A single store for all threads, so this test covers its own locking; the test with processes
  // gives each writer a store of its own.
  TileCacheStore store(options);
  std::atomic<int> bad{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 8; ++writer) {
    // The writer number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, writer] {
      // Churn counts into a local variable, and the shared total is updated once at the end.
      std::uint64_t mine = 0;
      bad += Churn(store, writer, 40, 400, mine);
      reads += mine;
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(bad.load(), 0);
  // Guards against a run in which nothing was ever found, where the absence of bad reads would
  // prove nothing.
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(store.Stats().ignoredFiles, 0u);
  // Forty keys of about 13,000 bytes on average would need some 520,000 bytes, well above the
  // limit of 200,000, so eviction has to happen.
  EXPECT_GT(store.Stats().evicted, 0u);
  // Each thread may have written one tile past the last look at the folder.
  EXPECT_LE(store.SizeBytes(), options.maxBytes + 8 * 24000);
  // No temporary file is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(temp.Path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

#ifndef _WIN32
TEST(TileCacheSharing, ProcessesSharingAFolderOnlyEverSeeWholeTiles) {
  TempFolder temp;
  TileCacheOptions options;
  options.folder = temp.Wide();
  // Thirty keys need about 390,000 bytes on average, so the processes also evict each other's
  // files.
  options.maxBytes = 300000;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 4; ++writer) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only the file system from here on: the child never returns into the test framework.
      int bad = 0;
      try {
        // Opened after the fork, so the children share nothing but the folder. No lock in memory
        // can help them, and whole files must come from the way they are written.
        TileCacheStore store(options);
        std::uint64_t reads = 0;
        bad = Churn(store, writer, 30, 500, reads);
        // A damaged file is skipped by the lookup and looks like a missing one to Churn, so it has
        // to be taken from the statistics.
        bad += store.Stats().ignoredFiles > 0 ? 1 : 0;
      } catch (...) {
        bad = 100;
      }
      // An exit status keeps only eight bits, and 256 bad reads would look like 0 without the cap.
      _exit(std::min(bad, 100));
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that crashed was ended by a signal and has no exit status to look at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bad reads in process " << child;
  }
  // What they left is whole and readable.
  TileCacheStore store(options);
  // Which keys survive depends on the timing of the evictions, so the test asks for at least one
  // instead of a fixed number.
  int found = 0;
  for (int key = 0; key < 30; ++key) {
    const auto lookup = store.Lookup("key" + std::to_string(key));
    if (lookup.state == TileCacheStore::State::Fresh) {
      ++found;
      EXPECT_TRUE(WellFormed(key, lookup.record.body)) << key;
    }
  }
  EXPECT_GT(found, 0);
  EXPECT_EQ(store.Stats().ignoredFiles, 0u);
  // The writers did not see each other's writes: the next write puts the folder back under
  // its limit.
  ASSERT_TRUE(store.StoreTile("one more", {}, Body(0, 9, 0)));
  // Holds without the slack the thread test allows, because no other writer is active any more.
  EXPECT_LE(store.SizeBytes(), options.maxBytes);
}
#endif

TEST(TileCachePublic, StatsAndClearThroughTheHostsInterface) {
  TempFolder temp;
  TileCacheOptions options;
  // The path takes a detour through "sub", which is never created. Folder() has to return the
  // shortened form, worked out from the text of the path alone.
  options.folder = (temp.Path() / "." / "sub" / ".." / "c").wstring();
  const auto cache = TileCache::Open(options);
  EXPECT_EQ(fs::path(cache->Folder()), (temp.Path() / "c").lexically_normal());
  // Reaches the store behind the public interface, which gives the test a way to put tiles in
  // without a download.
  TileCacheStore& store = TileCacheAccess::Store(*cache);
  ASSERT_TRUE(store.StoreTile("a", {}, "bytes"));
  EXPECT_EQ(store.Lookup("a").state, TileCacheStore::State::Fresh);
  EXPECT_EQ(store.Lookup("b").state, TileCacheStore::State::Absent);
  // One tile stored, one lookup that found it and one that did not. Both views must share their
  // counters, since the work went through the inner store.
  const TileCacheStats stats = cache->Stats();
  EXPECT_EQ(stats.stored, 1u);
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_GT(cache->SizeBytes(), 0u);
  cache->Clear();
  EXPECT_EQ(cache->SizeBytes(), 0u);
}

}  // namespace
