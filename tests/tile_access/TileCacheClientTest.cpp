// The tile cache behind TileClient::DownloadTile: every overload served from the cache while a
// tile is fresh, revalidation, "no imagery", failures, the key's parts (culture, generation,
// application key), and clients in one process sharing a folder.
#include <aerotile/Mosaic.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <aerotile/TileCache.h>
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>
#include <norv/web/HTTPManager.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "tile_access/TileClientInternals.h"

namespace {

using namespace kelvane::aerotile;
using aerotile::test::ScriptedClient;
using aerotile::test::ScriptedServer;
namespace fs = std::filesystem;

// Checks how downloads pass through a tile cache by counting the requests that reach a server as
// well as comparing the bytes. CachedClient works with scripted answers and single tiles,
// CachedMosaic with the emulator and whole mosaics. Both give the cache a clock that returns now_,
// so a test ages tiles by adding seconds and never has to sleep. A test sets up its answers,
// attaches a cache with SetCache, downloads, and then checks that the request count grew only
// where the cache could not answer.
const std::string kTile = "\xFF\xD8\xFF\xE0 a tile of level one \xFF\xD9";

// Binary mode keeps line ends untouched, so the result can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CachedClient : public ScriptedClient {
 protected:
  void SetUp() override {
    ScriptedClient::SetUp();
    // The random part keeps test processes running at the same time out of each other's folders.
    // The folder is only cleared here, not created.
    folder_ = fs::temp_directory_path() /
              ("aerotile-cached-client-" + std::to_string(std::random_device()()));
    fs::remove_all(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // With an error code remove_all does not throw on a file it cannot delete, so the base class
    // is still torn down.
    fs::remove_all(folder_, ignored);
    ScriptedClient::TearDown();
  }
  boost::shared_ptr<TileCache> OpenCache() {
    TileCacheOptions options;
    options.folder = folder_.wstring();
    // The lambda reads now_ at each call, so a cache that is already open sees later changes. It
    // holds the fixture's address, so the cache must not be used after the fixture is gone.
    options.clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
    };
    return TileCache::Open(options);
  }
  // How many requests asked for a path under "/t/".
  std::size_t TileRequests() const {
    std::size_t count = 0;
    for (const std::string& path : server_.Paths()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. Metadata requests are left out of the count this way.
      count += path.rfind("/t/", 0) == 0 ? 1 : 0;
    }
    return count;
  }
  static ScriptedServer::Reply Tile(std::string body,
                                    std::vector<std::pair<std::string, std::string>> headers) {
    return {200, std::move(body), "image/jpeg", std::move(headers)};
  }

  fs::path folder_;
  // A fixed start keeps the results independent of the day the tests run. It is atomic so that
  // another thread may read the clock while a test moves it.
  std::atomic<std::int64_t> now_{1797930000};
};

TEST_F(CachedClient, EveryOverloadServesAFreshTileWithoutARequest) {
  const auto client = LocalTiles();
  EXPECT_FALSE(client->Cache());
  const auto cache = OpenCache();
  client->SetCache(cache);
  EXPECT_EQ(client->Cache(), cache);
  // The path ends in the style number and the quadkey. For level 1 the digit is x + 2y, so x 1, y
  // 0 gives 1, and x 0, y 1 further down gives 2. The clock stands still in this test, so an hour
  // of max-age never runs out.
  server_.Answer("/t/0/1",
                 Tile(kTile, {{"Cache-Control", "max-age=3600"},
                              {"X-VE-TILEMETA-CaptureDatesRange", "10/21/2022-10/21/2022"}}));

  norv::web::HTTPManager manager;
  std::stringstream first;
  const TileAnswer fetched = client->DownloadTile(Aerial, 1, 1, 0, first, manager, {});
  EXPECT_FALSE(fetched.fromCache);
  EXPECT_EQ(first.str(), kTile);
  ASSERT_EQ(TileRequests(), 1u);

  std::stringstream viaManager, own;
  // From here three overloads run in turn: a stream with the caller's manager, a stream without
  // one, and a file path. Each must be a hit, which gives the count of 3 below.
  const TileAnswer cached = client->DownloadTile(Aerial, 1, 1, 0, viaManager, manager, {});
  client->DownloadTile(Aerial, 1, 1, 0, own);
  client->DownloadTile(Aerial, 1, 1, 0, (folder_ / "tile.jpg").wstring());
  EXPECT_EQ(TileRequests(), 1u);
  EXPECT_TRUE(cached.fromCache);
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.bytes, kTile.size());
  EXPECT_EQ(cached.captureDates, "10/21/2022-10/21/2022");
  EXPECT_EQ(viaManager.str(), kTile);
  EXPECT_EQ(own.str(), kTile);
  EXPECT_EQ(Slurp(folder_ / "tile.jpg"), kTile);
  EXPECT_EQ(cache->Stats().hits, 3u);

  // Another tile is another file; without the cache every download asks again.
  server_.Answer("/t/0/2", Tile("\xFF\xD8\xFFother", {}));
  std::stringstream other;
  client->DownloadTile(Aerial, 1, 0, 1, other);
  EXPECT_EQ(other.str(), "\xFF\xD8\xFFother");
  EXPECT_EQ(TileRequests(), 2u);
  // An empty pointer detaches the cache. The tile is still fresh in the folder, so a third request
  // proves that the client no longer looks there.
  client->SetCache({});
  std::stringstream uncached;
  client->DownloadTile(Aerial, 1, 1, 0, uncached);
  EXPECT_EQ(TileRequests(), 3u);
}

TEST_F(CachedClient, AStaleTileIsRevalidatedAndA304KeepsTheBytes) {
  const auto client = LocalTiles();
  client->SetCache(OpenCache());
  // The replies are used up in order, one for each request that gets past the cache. The 304 has
  // no body, so the bytes after it can only come from the folder, and its own max-age starts a new
  // lifetime.
  server_.Script("/t/0/1", {Tile(kTile, {{"Cache-Control", "max-age=60"}, {"ETag", "\"1\""}}),
                            {304, "", "image/jpeg", {{"Cache-Control", "max-age=60"}}},
                            Tile("\xFF\xD8\xFFnew bytes", {{"Cache-Control", "max-age=60"}})});
  const auto download = [&] {
    std::stringstream out;
    const TileAnswer answer = client->DownloadTile(Aerial, 1, 1, 0, out, {});
    // The size tells the two bodies apart, as kTile has 27 bytes and the new one 12. An answer
    // from the cache must be kTile, because the new body is fetched only by the last call.
    EXPECT_EQ(out.str(),
              answer.fromCache || answer.bytes == kTile.size() ? kTile : "\xFF\xD8\xFFnew bytes");
    return answer;
  };
  EXPECT_FALSE(download().fromCache);
  // An age equal to max-age already counts as stale: 60 seconds old with a limit of 60 is asked
  // for again.
  now_ += 60;
  EXPECT_TRUE(download().fromCache);  // the 304
  EXPECT_EQ(TileRequests(), 2u);
  // The age now counts from the 304. The tile was first stored 119 seconds ago, but it was
  // confirmed 59 seconds ago and so is still fresh. One more second makes it stale again.
  now_ += 59;
  EXPECT_TRUE(download().fromCache);
  EXPECT_EQ(TileRequests(), 2u);
  now_ += 1;
  const TileAnswer replaced = download();
  EXPECT_FALSE(replaced.fromCache);
  EXPECT_EQ(replaced.bytes, std::string("\xFF\xD8\xFFnew bytes").size());
  EXPECT_EQ(client->Cache()->Stats().revalidated, 1u);
  EXPECT_EQ(client->Cache()->Stats().replaced, 1u);
}

TEST_F(CachedClient, NoImageryIsRememberedAndFailuresAreNot) {
  const auto client = LocalTiles();
  client->SetCache(OpenCache());
  // The status is 200 and there is a body, so it is the header that marks this answer as "no
  // imagery".
  server_.Answer("/t/0/0", Tile("camera picture", {{"X-VE-Tile-Info", "no-tile"}}));
  server_.Answer("/t/0/3", {503, "", "text/plain", {{"Retry-After", "1"}}});
  // Returns the kind of the error that the download throws. A download that does not throw is
  // recorded as a failure, and the value returned after that only satisfies the return type.
  const auto kindOf = [&](unsigned x, unsigned y) {
    try {
      std::stringstream out;
      client->DownloadTile(Aerial, 1, x, y, out);
      EXPECT_EQ(out.str(), "");
    } catch (const TileError& error) {
      return error.Kind();
    }
    ADD_FAILURE() << "no TileError";
    return ServiceErrorKind::CannotConnect;
  };
  EXPECT_EQ(kindOf(0, 0), ServiceErrorKind::NoImagery);
  EXPECT_EQ(kindOf(0, 0), ServiceErrorKind::NoImagery);
  EXPECT_EQ(TileRequests(), 1u);
  // A host that wants the placeholder gets it from the service, not from the cache.
  TileDownloadOptions keep;
  keep.keepNoImagery = true;
  std::stringstream placeholder;
  EXPECT_TRUE(client->DownloadTile(Aerial, 1, 0, 0, placeholder, keep).noImagery);
  EXPECT_EQ(placeholder.str(), "camera picture");
  EXPECT_EQ(TileRequests(), 2u);

  // The count goes from 2 to 4 over two calls, so a throttled answer is neither remembered nor
  // retried within a call, despite its Retry-After.
  EXPECT_EQ(kindOf(1, 1), ServiceErrorKind::Throttled);
  EXPECT_EQ(kindOf(1, 1), ServiceErrorKind::Throttled);
  EXPECT_EQ(TileRequests(), 4u);
  // Nothing of either is kept as a tile: only the one "no imagery" record is in the folder.
  std::size_t files = 0;
  // Every regular file counts, whatever its name, so a leftover partial file would also break the
  // total of 1.
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(CachedClient, CultureAndGenerationSelectTheTileAndTheKeyNeverReachesTheDisk) {
  server_.Answer("/t/0/1", Tile(kTile, {{"Cache-Control", "max-age=3600"}}));
  const auto cache = OpenCache();
  // Makes a new client for each call, after the culture is set, and attaches the one shared cache.
  // The server matches on the path alone and sends the same bytes for every query, so only the
  // request count shows whether two variants share an entry.
  const auto downloadWith = [&](const wchar_t* culture, const std::string& generation) {
    SetCulture(culture);
    const auto client = LocalTiles("?g=" + generation + "&mkt={culture}&key=SECRETKEY123");
    client->SetCache(cache);
    std::stringstream out;
    client->DownloadTile(Aerial, 1, 1, 0, out);
    EXPECT_EQ(out.str(), kTile);
  };
  downloadWith(L"en-US", "1");
  downloadWith(L"en-US", "1");
  EXPECT_EQ(TileRequests(), 1u);
  downloadWith(L"fr-FR", "1");
  EXPECT_EQ(TileRequests(), 2u);
  downloadWith(L"en-US", "2");
  EXPECT_EQ(TileRequests(), 3u);
  // The French tile of generation 1 is still there after generation 2 was stored beside it, so the
  // count stays at 3.
  downloadWith(L"fr-FR", "1");
  EXPECT_EQ(TileRequests(), 3u);
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(Slurp(entry.path()).find("SECRETKEY123"), std::string::npos) << entry.path();
      EXPECT_EQ(entry.path().string().find("SECRET"), std::string::npos);
    }
  }
}

TEST_F(CachedClient, ClientsWithTheirOwnCacheObjectsShareTheFolder) {
  server_.Answer("/t/2/3", Tile("\xFF\xD8\xFFroad", {{"Cache-Control", "max-age=3600"}}));
  const auto first = LocalTiles();
  first->SetCache(OpenCache());
  std::stringstream a, b;
  first->DownloadTile(Road, 1, 1, 1, a);
  const auto second = LocalTiles();
  // This cache is opened after the first client's download and shares only the folder with the
  // other one. Its statistics are its own, hence exactly one hit.
  second->SetCache(OpenCache());
  second->DownloadTile(Road, 1, 1, 1, b);
  EXPECT_EQ(a.str(), "\xFF\xD8\xFFroad");
  EXPECT_EQ(b.str(), "\xFF\xD8\xFFroad");
  EXPECT_EQ(TileRequests(), 1u);
  EXPECT_EQ(second->Cache()->Stats().hits, 1u);
}

// Against the emulator, which sends "Cache-Control: max-age=86400", an ETag and Last-Modified
// with every tile and answers conditional requests with 304.
class CachedMosaic : public aerotile::test::TileClientSuite {
 protected:
  void SetUp() override {
    TileClientSuite::SetUp();
    folder_ = fs::temp_directory_path() /
              ("aerotile-cached-mosaic-" + std::to_string(std::random_device()()));
    TileCacheOptions options;
    options.folder = folder_.wstring();
    options.clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load()));
    };
    client_->SetCache(TileCache::Open(options));
  }
  void TearDown() override {
    // The client is shared by the tests of the suite and outlives this fixture, while the cache's
    // clock points into the fixture. It must be detached before the fixture and its folder go.
    client_->SetCache({});
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  static MosaicResult Map() {
    MosaicRequest request;
    request.box = {2.2241, 48.8156, 2.4699, 48.9022};  // Paris
    request.level = 12;
    MosaicOptions options;
    options.client = client_;
    return BuildMosaic(request, options);
  }
  // How many tile requests the emulator answered with each status.
  static std::map<int, std::uint64_t> TileStatuses() {
    std::map<int, std::uint64_t> statuses;
    for (const auto& request : emulator_->Requests()) {
      if (request.path.rfind("/tiles/", 0) == 0) {
        ++statuses[request.status];
      }
    }
    return statuses;
  }

  fs::path folder_;
  // Starts at the real time, unlike the clock of CachedClient, and then stands still until a test
  // adds to it.
  std::atomic<std::int64_t> now_{std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()};
};

TEST_F(CachedMosaic, ASecondMosaicMakesNoTileRequestAndAStaleOneIsRevalidated) {
  const MosaicResult first = Map();
  const std::uint64_t tiles = first.layout.tileCount;
  ASSERT_GT(tiles, 1u);
  // The whole map is compared, so a repeated request or any other status fails as well.
  EXPECT_EQ(TileStatuses(), (std::map<int, std::uint64_t>{{200, tiles}}));

  emulator_->ClearRequests();
  const MosaicResult second = Map();
  EXPECT_TRUE(TileStatuses().empty());
  // EXPECT_TRUE keeps a failure from printing two whole images.
  EXPECT_TRUE(second.pixels == first.pixels);

  // A day later every tile is past its max-age: each is asked for once, and 304 keeps it.
  now_ += 86400;
  emulator_->ClearRequests();
  const MosaicResult third = Map();
  EXPECT_EQ(TileStatuses(), (std::map<int, std::uint64_t>{{304, tiles}}));
  EXPECT_TRUE(third.pixels == first.pixels);
  emulator_->ClearRequests();
  EXPECT_TRUE(Map().pixels == first.pixels);
  EXPECT_TRUE(TileStatuses().empty());
  // Four mosaics ran: the first stored the tiles, the second and fourth were served without a
  // request, and the third was confirmed by 304. That leaves two hits for each tile.
  const TileCacheStats stats = client_->Cache()->Stats();
  EXPECT_EQ(stats.revalidated, tiles);
  EXPECT_EQ(stats.stored, tiles);
  EXPECT_EQ(stats.hits, 2 * tiles);
}

TEST_F(CachedMosaic, OceanTilesWithoutImageryAreRememberedNotStored) {
  MosaicRequest request;
  request.box = {-30.0, 30.0, -29.9, 30.1};  // open Atlantic
  request.level = 13;
  MosaicOptions options;
  options.client = client_;
  // Without this the missing tiles would make the mosaic fail instead of being counted.
  options.allowMissing = true;
  const MosaicResult first = BuildMosaic(request, options);
  ASSERT_GT(first.counts.noImageryTiles, 0u);
  const auto asked = TileStatuses();
  emulator_->ClearRequests();
  const MosaicResult second = BuildMosaic(request, options);
  EXPECT_EQ(second.counts.noImageryTiles, first.counts.noImageryTiles);
  EXPECT_TRUE(TileStatuses().empty());
  EXPECT_EQ(client_->Cache()->Stats().noImageryHits, first.counts.noImageryTiles);
  // Past the hour a "no imagery" answer is remembered for, the service is asked again.
  now_ += 3600;
  emulator_->ClearRequests();
  BuildMosaic(request, options);
  // Equal to the first run only if no tile of the box had been stored, since a stored tile stays
  // fresh for a day and would not be asked for after an hour.
  EXPECT_EQ(TileStatuses(), asked);
}

}  // namespace
