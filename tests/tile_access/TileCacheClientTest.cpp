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

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "tile_access/ScriptedClient.h"
#include "tile_access/cache/TileCacheRecord.h"
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace kelvane::aerotile;
using aerotile::test::MetadataAnswer;
using aerotile::test::ScriptedClient;
using aerotile::test::ScriptedServer;
namespace fs = std::filesystem;

// `text` as the entropy-coded data of a whole JPEG's markers (only whole images are cached).
std::string WholeJpeg(const std::string& text) {
  return std::string(
             "\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x11\x00"
             "\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00",
             25) +
         text + "\xFF\xD9";
}
const std::string kTile = WholeJpeg(" a tile of level one ");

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
  server_.Answer("/t/0/2", Tile(WholeJpeg("other"), {}));
  std::stringstream other;
  client->DownloadTile(Aerial, 1, 0, 1, other);
  EXPECT_EQ(other.str(), WholeJpeg("other"));
  EXPECT_EQ(TileRequests(), 2u);
  client->SetCache({});
  std::stringstream uncached;
  client->DownloadTile(Aerial, 1, 1, 0, uncached);
  EXPECT_EQ(TileRequests(), 3u);
}

TEST_F(CachedClient, AStaleTileIsRevalidatedAndA304KeepsTheBytes) {
  const auto client = LocalTiles();
  client->SetCache(OpenCache());
  server_.Script("/t/0/1", {Tile(kTile, {{"Cache-Control", "max-age=60"}, {"ETag", "\"1\""}}),
                            {304, "", "image/jpeg", {{"Cache-Control", "max-age=60"}}},
                            Tile(WholeJpeg("new bytes"), {{"Cache-Control", "max-age=60"}})});
  const auto download = [&] {
    std::stringstream out;
    const TileAnswer answer = client->DownloadTile(Aerial, 1, 1, 0, out, {});
    EXPECT_EQ(out.str(),
              answer.fromCache || answer.bytes == kTile.size() ? kTile : WholeJpeg("new bytes"));
    return answer;
  };
  EXPECT_FALSE(download().fromCache);
  now_ += 60;
  EXPECT_TRUE(download().fromCache);  // the 304
  EXPECT_EQ(TileRequests(), 2u);
  now_ += 59;
  EXPECT_TRUE(download().fromCache);
  EXPECT_EQ(TileRequests(), 2u);
  now_ += 1;
  const TileAnswer replaced = download();
  EXPECT_FALSE(replaced.fromCache);
  EXPECT_EQ(replaced.bytes, WholeJpeg("new bytes").size());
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
  server_.Answer("/t/2/3", Tile(WholeJpeg("road"), {{"Cache-Control", "max-age=3600"}}));
  const auto first = LocalTiles();
  first->SetCache(OpenCache());
  std::stringstream a, b;
  first->DownloadTile(Road, 1, 1, 1, a);
  const auto second = LocalTiles();
  second->SetCache(OpenCache());
  second->DownloadTile(Road, 1, 1, 1, b);
  EXPECT_EQ(a.str(), WholeJpeg("road"));
  EXPECT_EQ(b.str(), WholeJpeg("road"));
  EXPECT_EQ(TileRequests(), 1u);
  EXPECT_EQ(second->Cache()->Stats().hits, 1u);
}

// Every tile file of the cache folder.
std::vector<fs::path> TileFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".tile") {
      files.push_back(entry.path());
    }
  }
  return files;
}

// A complete 200 whose JPEG is cut short is handed on but never kept, and a damaged tile met
// in the cache (one an older version stored) is dropped and fetched again.
TEST_F(CachedClient, OnlyWholeTilesAreKeptAndADamagedCachedOneIsFetchedAgain) {
  const std::string whole =
      Slurp(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg");
  ASSERT_GT(whole.size(), 1000u);
  const std::string cut = whole.substr(0, whole.size() / 2);
  const auto client = LocalTiles();
  const auto cache = OpenCache();
  client->SetCache(cache);
  const auto download = [&] {
    std::stringstream out;
    client->DownloadTile(Aerial, 1, 1, 0, out);
    return out.str();
  };
  server_.Answer("/t/0/1", Tile(cut, {{"Cache-Control", "max-age=3600"}}));
  EXPECT_EQ(download(), cut);
  EXPECT_EQ(download(), cut);
  EXPECT_EQ(TileRequests(), 2u);
  EXPECT_TRUE(TileFiles(folder_).empty());

  server_.Answer("/t/0/1", Tile(whole, {{"Cache-Control", "max-age=3600"}}));
  EXPECT_EQ(download(), whole);
  EXPECT_EQ(download(), whole);
  EXPECT_EQ(TileRequests(), 3u);
  // The cached record damaged as a version that checked only the first bytes kept it.
  const std::vector<fs::path> files = TileFiles(folder_);
  ASSERT_EQ(files.size(), 1u);
  std::optional<TileCacheRecord> record = DecodeRecord(Slurp(files[0]));
  ASSERT_TRUE(record);
  record->body = cut;
  std::ofstream(files[0], std::ios::binary | std::ios::trunc) << EncodeRecord(*record);
  EXPECT_EQ(download(), whole);
  EXPECT_EQ(TileRequests(), 4u);
  EXPECT_EQ(download(), whole);
  EXPECT_EQ(TileRequests(), 4u);
  EXPECT_EQ(cache->Stats().ignoredFiles, 1u);
}

// The key must never reach a cache file, wherever the server puts it: in the template's path
// or another parameter, echoed in a header or a validator, in any case.
TEST_F(CachedClient, TheKeyNeverReachesACacheFileWhereverTheServerPutsIt) {
  SetApplicationKey(L"SecretKey123");
  for (const auto& style : kImageryStyles) {
    AnswerStyle(std::string(style.setName).c_str(),
                MetadataAnswer(server_.Base() + "/t/" + std::to_string(style.type) +
                                   "/SECRETKEY123/{quadkey}?sig=secretkey123&key=SecretKey123",
                               "[]", R"("zoomMin":1,"zoomMax":19)"));
  }
  const auto client = TileClient::Create();
  const auto cache = OpenCache();
  client->SetCache(cache);
  server_.Answer("/t/0/SECRETKEY123/1",
                 Tile(kTile, {{"Cache-Control", "max-age=3600"},
                              {"ETag", "\"SECRETKEY123\""},
                              {"X-VE-Echo", "your key is secretKEY123"},
                              {"X-VE-SecretKey123", "1"},
                              {"X-VE-TILEMETA-CaptureDatesRange", "10/21/2022-10/21/2022"}}));
  std::stringstream first, second;
  client->DownloadTile(Aerial, 1, 1, 0, first);
  const TileAnswer cached = client->DownloadTile(Aerial, 1, 1, 0, second, TileDownloadOptions{});
  EXPECT_EQ(second.str(), kTile);
  EXPECT_TRUE(cached.fromCache);
  EXPECT_EQ(cached.captureDates, "10/21/2022-10/21/2022");
  EXPECT_EQ(TileRequests(), 1u);
  ASSERT_EQ(TileFiles(folder_).size(), 1u);
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    std::string text = entry.path().string() + (entry.is_regular_file() ? Slurp(entry.path()) : "");
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(text.find("secretkey123"), std::string::npos) << entry.path();
  }
}

#ifndef _WIN32
// A FIFO (or any file that is not a regular one) in the cache folder is ignored, and looking
// at it never waits: a plain open of a FIFO waits for a writer for ever.
TEST_F(CachedClient, AFifoInTheCacheFolderIsIgnoredWithoutWaiting) {
  const auto client = LocalTiles();
  const auto cache = OpenCache();
  client->SetCache(cache);
  server_.Answer("/t/0/1", Tile(kTile, {{"Cache-Control", "max-age=3600"}}));
  std::stringstream first;
  client->DownloadTile(Aerial, 1, 1, 0, first);
  const std::vector<fs::path> files = TileFiles(folder_);
  ASSERT_EQ(files.size(), 1u);
  fs::remove(files[0]);
  ASSERT_EQ(mkfifo(files[0].c_str(), 0600), 0);
  // Others beside it, where the folder's size and Clear() look: a FIFO and a link to a file
  // outside the cache.
  const fs::path shard = files[0].parent_path();
  ASSERT_EQ(mkfifo((shard / "0123456789abcdef.tile").c_str(), 0600), 0);
  std::ofstream(folder_ / "outside") << std::string(100000, 'o');
  fs::create_symlink(folder_ / "outside", shard / "fedcba9876543210.tile");

  auto downloaded = std::async(std::launch::async, [&] {
    std::stringstream out;
    client->DownloadTile(Aerial, 1, 1, 0, out);
    return out.str();
  });
  if (downloaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the lookup waits on a FIFO";
    // A writer that closes at once ends the reader's wait.
    close(open(files[0].c_str(), O_WRONLY | O_NONBLOCK));
  }
  EXPECT_EQ(downloaded.get(), kTile);
  EXPECT_EQ(TileRequests(), 2u);
  EXPECT_GE(cache->Stats().ignoredFiles, 1u);
  // Stored again, as a regular file in the FIFO's place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(files[0])));
  EXPECT_LT(cache->SizeBytes(), 100000u);
  cache->Clear();
  EXPECT_TRUE(TileFiles(folder_).empty());
  EXPECT_EQ(fs::file_size(folder_ / "outside"), 100000u);
}

// The cache's temporary files are made exclusively under names nobody can guess: a link planted
// at the names an earlier version would have used (".<hash>.<pid>-<n>.tmp") takes nothing.
TEST_F(CachedClient, TemporaryFilesAreNeverOpenedThroughAPlantedLink) {
  const auto client = LocalTiles();
  client->SetCache(OpenCache());
  server_.Answer("/t/0/1", Tile(kTile, {{"Cache-Control", "max-age=3600"}}));
  std::stringstream first;
  client->DownloadTile(Aerial, 1, 1, 0, first);
  const std::vector<fs::path> files = TileFiles(folder_);
  ASSERT_EQ(files.size(), 1u);
  fs::remove(files[0]);
  std::ofstream(folder_ / "victim") << "precious";
  const std::string stem = files[0].stem().string();
  for (int n = 0; n < 3000; ++n) {
    fs::create_symlink(folder_ / "victim",
                       files[0].parent_path() / ("." + stem + "." + std::to_string(getpid()) + "-" +
                                                 std::to_string(n) + ".tmp"));
  }
  std::stringstream second;
  client->DownloadTile(Aerial, 1, 1, 0, second);
  EXPECT_EQ(TileRequests(), 2u);
  EXPECT_EQ(Slurp(folder_ / "victim"), "precious");
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(files[0])));
  EXPECT_TRUE(DecodeRecord(Slurp(files[0])));
}
#endif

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

// A cached tile whose bytes are a whole JPEG by their structure but do not decode as a tile:
// the mosaic drops it, fetches it anew once, and the cache holds the new bytes.
TEST_F(CachedMosaic, ACachedTileThatDoesNotDecodeIsFetchedAgain) {
  const MosaicResult first = Map();
  const std::vector<fs::path> files = TileFiles(folder_);
  ASSERT_EQ(files.size(), first.layout.tileCount);
  std::optional<TileCacheRecord> record = DecodeRecord(Slurp(files[0]));
  ASSERT_TRUE(record);
  record->body = WholeJpeg("no pixels of a 256 x 256 tile");
  std::ofstream(files[0], std::ios::binary | std::ios::trunc) << EncodeRecord(*record);

  emulator_->ClearRequests();
  const MosaicResult second = Map();
  EXPECT_TRUE(second.pixels == first.pixels);
  EXPECT_EQ(second.counts.missingTiles, 0u);
  EXPECT_EQ(TileStatuses(), (std::map<int, std::uint64_t>{{200, 1}}));
  emulator_->ClearRequests();
  EXPECT_TRUE(Map().pixels == first.pixels);
  EXPECT_TRUE(TileStatuses().empty());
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
