// The AEROTILE raster driver: the service's map tiles as a GDAL dataset, over aerotile's public
// API.
//
// A dataset is the whole EPSG:3857 world of one imagery style at one level of detail: four Byte
// bands (red, green, blue, alpha), 256 x 256 blocks, one block per tile, and one overview per
// level up to the style's shallowest. Reads that cover several blocks fetch their tiles in
// parallel through FetchMosaic; a tile without imagery is transparent; any other tile that is
// still missing after the library's retries fails the read with the library's description of
// the cause, unless FAILED_TILES=TRANSPARENT.
//
// The application key comes from the AEROTILE_KEY configuration option (or environment
// variable) only; it is never part of the dataset's name, its metadata or a message, and the
// dataset writes no side files.
#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>
#include <aerotile/Mosaic.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <aerotile/TileCache.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileSystem.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ktxt/Text.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace at = kelvane::aerotile;

constexpr const char* kDriverName = "AEROTILE";
constexpr const char* kPrefix = "AEROTILE:";
constexpr int kBands = 4;
constexpr int kTile = static_cast<int>(at::kTileSize);
constexpr std::size_t kPlane = std::size_t{at::kTileSize} * at::kTileSize;
// GDAL's raster sizes are ints: level 22 (2^30 pixels a side) is the deepest that fits.
constexpr unsigned int kDeepestLevel = 22;
// The metadata domain prefix that asks for the attributions of a pixel window.
constexpr const char* kWindowDomain = "WINDOW=";

// Creating a client resets GDAL's block cache limit, which is put back afterwards: under this
// lock, so that two opens at once cannot keep each other's 0. Never destroyed: GDAL's own
// clean-up at exit may still open or close datasets after the plugin's statics are gone.
std::mutex& CreateMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// The options of a dataset: open options override those written after "AEROTILE:".
struct OpenSettings {
  at::Bing_Imagery_Type style = at::Aerial;
  std::string root;
  std::string culture;
  std::string cache;  // empty: the library's folder; "NO": none
  std::optional<unsigned int> maxLevel;
  at::MapService service = at::MapService::Bing;
  bool failedTilesTransparent = false;
  unsigned int jobs = 8;
};

bool ParseUnsigned(const std::string& text, unsigned int low, unsigned int high,
                   unsigned int& value) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long parsed = std::stoul(text);
  if (parsed < low || parsed > high) {
    return false;
  }
  value = static_cast<unsigned int>(parsed);
  return true;
}

// Applies one NAME=VALUE; false (with a GDAL error) when it is not one the driver takes.
bool Apply(OpenSettings& settings, const std::string& name, const std::string& value) {
  const std::string key = Lower(name);
  if (key == "style") {
    const at::ImageryStyle* style = at::FindImageryStyle(value);
    if (style == nullptr) {
      CPLError(CE_Failure, CPLE_IllegalArg,
               "AEROTILE: unknown STYLE '%s' (aerial, aerial-labels or road)", value.c_str());
      return false;
    }
    settings.style = style->type;
  } else if (key == "root") {
    settings.root = value;
  } else if (key == "culture") {
    settings.culture = value;
  } else if (key == "cache") {
    settings.cache = value;
  } else if (key == "maxlevel") {
    unsigned int level = 0;
    if (!ParseUnsigned(value, at::kMinLevel, kDeepestLevel, level)) {
      CPLError(CE_Failure, CPLE_IllegalArg, "AEROTILE: MAXLEVEL '%s' is not a level from 1 to %u",
               value.c_str(), kDeepestLevel);
      return false;
    }
    settings.maxLevel = level;
  } else if (key == "service") {
    const std::optional<at::MapService> service = at::ParseMapService(value);
    if (!service) {
      CPLError(CE_Failure, CPLE_IllegalArg, "AEROTILE: unknown SERVICE '%s' (bing or azure)",
               value.c_str());
      return false;
    }
    settings.service = *service;
  } else if (key == "failed_tiles") {
    const std::string choice = Lower(value);
    if (choice != "error" && choice != "transparent") {
      CPLError(CE_Failure, CPLE_IllegalArg,
               "AEROTILE: FAILED_TILES '%s' is neither ERROR nor TRANSPARENT", value.c_str());
      return false;
    }
    settings.failedTilesTransparent = choice == "transparent";
  } else if (key == "jobs") {
    if (!ParseUnsigned(value, 1, at::kMaxMosaicJobs, settings.jobs)) {
      CPLError(CE_Failure, CPLE_IllegalArg, "AEROTILE: JOBS '%s' is not a number from 1 to %u",
               value.c_str(), at::kMaxMosaicJobs);
      return false;
    }
  } else if (key == "key") {
    // The value is not repeated: it may be a key.
    CPLError(CE_Failure, CPLE_IllegalArg,
             "AEROTILE: the application key is never taken from the dataset name or its "
             "options; set the configuration option or environment variable AEROTILE_KEY");
    return false;
  } else {
    CPLError(CE_Failure, CPLE_IllegalArg, "AEROTILE: unknown option '%s'", name.c_str());
    return false;
  }
  return true;
}

bool ParseSettings(const char* name, CSLConstList openOptions, OpenSettings& settings) {
  // After the prefix: NAME=VALUE items separated by commas.
  const CPLStringList items(CSLTokenizeString2(name + std::strlen(kPrefix), ",", 0));
  for (int i = 0; i < items.size(); ++i) {
    const std::string item = items[i];
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos) {
      CPLError(CE_Failure, CPLE_IllegalArg,
               "AEROTILE: '%s' in the dataset name is not NAME=VALUE (e.g. AEROTILE:style=road)",
               Lower(item).find("key") != std::string::npos ? "..." : item.c_str());
      return false;
    }
    if (!Apply(settings, item.substr(0, equals), item.substr(equals + 1))) {
      return false;
    }
  }
  for (CSLConstList option = openOptions; option != nullptr && *option != nullptr; ++option) {
    char* key = nullptr;
    const char* value = CPLParseNameValue(*option, &key);
    const bool ok = key != nullptr && value != nullptr && Apply(settings, key, value);
    CPLFree(key);
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Everything the levels of one opened dataset share.
struct Pyramid {
  boost::shared_ptr<at::TileClient> client;
  at::Bing_Imagery_Type style = at::Aerial;
  std::string styleName;
  unsigned int minLevel = 1;
  unsigned int maxLevel = 1;
  bool failedTilesTransparent = false;
  unsigned int jobs = 8;
  std::string copyright;
  std::string attribution;
  // EPSG:3857, for every level (made once: it is looked up in PROJ's database).
  OGRSpatialReference srs;
  // The HTTP connections of the reads, kept from one read to the next.
  std::shared_ptr<at::MosaicConnections> connections = std::make_shared<at::MosaicConnections>();
  // GDAL datasets are not made for several threads at once; the driver's own state and its
  // blocks are kept consistent by letting one read of the pyramid run at a time (each read
  // fetches its tiles in parallel).
  std::recursive_mutex reading;
};

std::string JoinAttributions(const std::vector<std::wstring>& texts) {
  std::string joined;
  std::set<std::string> seen;
  for (const std::wstring& text : texts) {
    const std::string utf8 = ktxt::narrow(text);
    if (utf8.empty() || !seen.insert(utf8).second) {
      continue;
    }
    if (!joined.empty()) {
      joined += "; ";
    }
    joined += utf8;
  }
  return joined;
}

struct Tile {
  unsigned int x = 0;
  unsigned int y = 0;
  std::uint64_t Key() const { return std::uint64_t{y} << 32 | x; }
};

// Where and how the tiles of one level are fetched.
struct FetchSource {
  boost::shared_ptr<at::TileClient> client;
  std::shared_ptr<at::MosaicConnections> connections;
  unsigned int jobs = 8;
  at::Bing_Imagery_Type style = at::Aerial;
  unsigned int level = 0;
  bool failedTilesTransparent = false;
};

// How a fetch ended: `failure` is set when it failed (tiles delivered before still are), and
// `warning` when failed tiles were left transparent.
struct FetchOutcome {
  std::string failure;
  std::string warning;
};

// Fetches `tiles` of source.level together, handing each to `deliver` on the calling thread:
// fetched tiles as they come with their RGBA pixels, transparent ones (null pixels: no imagery,
// or failed tiles when source.failedTilesTransparent) at the end. Calls no GDAL function, so
// it may run on any thread.
FetchOutcome FetchTiles(const FetchSource& source, const std::vector<Tile>& tiles,
                        const std::function<void(const Tile&, const unsigned char*)>& deliver,
                        const std::atomic<bool>* cancel = nullptr) {
  FetchOutcome outcome;
  unsigned int minX = UINT32_MAX, minY = UINT32_MAX, maxX = 0, maxY = 0;
  for (const Tile& tile : tiles) {
    minX = std::min(minX, tile.x);
    minY = std::min(minY, tile.y);
    maxX = std::max(maxX, tile.x);
    maxY = std::max(maxY, tile.y);
  }
  const std::uint32_t columns = maxX - minX + 1;
  std::vector<char> wanted(std::size_t{columns} * (maxY - minY + 1), 0);
  for (const Tile& tile : tiles) {
    wanted[std::size_t{tile.y - minY} * columns + (tile.x - minX)] = 1;
  }
  at::MosaicLayout layout;
  layout.style = source.style;
  layout.level = source.level;
  layout.tiles = {source.level, minX, minY, maxX, maxY};
  layout.window = at::WindowOfTiles(layout.tiles);
  layout.tileCount = layout.tiles.TileCount();
  at::MosaicOptions options;
  options.client = source.client;
  options.connections = source.connections;
  options.jobs = source.jobs;
  options.allowMissing = false;
  options.maxTiles = layout.tileCount;
  options.cancel = cancel;
  std::vector<Tile> transparent;
  const std::string level = "level " + std::to_string(source.level) + ": ";
  try {
    at::FetchMosaic(layout, options, [&](const at::MosaicPiece& piece) {
      // Whole tiles: the window is that of the tiles.
      const Tile tile{minX + piece.left / at::kTileSize, minY + piece.top / at::kTileSize};
      if (wanted[std::size_t{tile.y - minY} * columns + (tile.x - minX)] == 0) {
        return;
      }
      if (piece.rgba == nullptr) {
        transparent.push_back(tile);
      } else {
        deliver(tile, piece.rgba);
      }
    });
  } catch (const at::MosaicError& e) {
    const at::MosaicCounts& counts = e.Counts();
    const bool onlyNoImagery = e.Kind() == at::MosaicErrorKind::MissingTiles &&
                               counts.missingTiles == counts.noImageryTiles;
    if (!onlyNoImagery) {
      if (e.Kind() != at::MosaicErrorKind::MissingTiles || !source.failedTilesTransparent) {
        // Tiles without imagery are known only when none failed otherwise: those that came
        // as holes are not delivered, so a later read asks again.
        outcome.failure = level + e.what();
        return outcome;
      }
      outcome.warning = level + e.what() + "; left transparent";
    }
  } catch (const std::exception& e) {
    outcome.failure = level + e.what();
    return outcome;
  }
  for (const Tile& tile : transparent) {
    deliver(tile, nullptr);
  }
  return outcome;
}

// The most tiles a level keeps fetched ahead of its reads (RGBA: 16 MiB), whatever GDAL's
// block cache: a swath of gdal_translate or two.
constexpr std::size_t kAheadTiles = 64;

// Tiles of one level fetched in the background, on a thread of the driver that runs the
// library's parallel fetch, for the reads the dataset expects next (an AdviseRead, and the next
// swaths of a scan): fetches are queued and run one after the other. A read takes its tiles
// out, waiting for those still on their way. Nothing here calls GDAL: the reading thread moves
// tiles into GDAL's buffers and blocks.
class AheadStore {
 public:
  explicit AheadStore(FetchSource source) : source_(std::move(source)) {}
  ~AheadStore() { Stop(); }
  AheadStore(const AheadStore&) = delete;
  AheadStore& operator=(const AheadStore&) = delete;

  // Queues a fetch of `tiles` (none of them kept or on their way), unless the store or the
  // process is ending.
  static void Start(const std::shared_ptr<AheadStore>& store, std::vector<Tile> tiles);
  // Waits for the fetches queued or on their way to end.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }
  // Cancels the fetches for good and waits for the one on its way to end; the tiles not yet
  // fetched are no longer awaited. The tiles kept stay.
  void Stop();
  // Whether the tile is kept or on its way.
  bool Has(const Tile& tile) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ready_.count(tile.Key()) != 0 || pending_.count(tile.Key()) != 0;
  }
  // Waits for the tile if it is on its way and takes it out. False when it is neither kept
  // nor could be had (the reader fetches it itself, and so learns why); `rgba` is null for a
  // transparent tile.
  bool Take(const Tile& tile, std::unique_ptr<unsigned char[]>& rgba) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending_.count(tile.Key()) == 0; });
    const auto found = ready_.find(tile.Key());
    if (found == ready_.end()) {
      return false;
    }
    rgba = std::move(found->second);
    ready_.erase(found);
    return true;
  }
  // Gives back the pixels of a tile taken out, for a tile fetched later.
  void Recycle(std::unique_ptr<unsigned char[]> rgba) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (rgba != nullptr && spare_.size() < kAheadTiles) {
      spare_.push_back(std::move(rgba));
    }
  }
  // Drops the kept tiles for which `keep` is false.
  template <typename Keep>
  void DropUnless(const Keep& keep) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = ready_.begin(); it != ready_.end();) {
      it = keep(Tile{static_cast<unsigned int>(it->first & 0xffffffffu),
                     static_cast<unsigned int>(it->first >> 32)})
               ? std::next(it)
               : ready_.erase(it);
    }
  }
  // Tiles kept or on their way.
  std::size_t Count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ready_.size() + pending_.size();
  }

  // Stops every store's fetches for good: from then on nothing starts. Runs when the process
  // exits, before the library's state goes, since a dataset may never be closed.
  static void StopAll();

 private:
  void Loop();
  void Run(const std::vector<Tile>& tiles);
  // Room for the RGBA pixels of a tile: a spare one, or new (not cleared: it is written whole).
  std::unique_ptr<unsigned char[]> Buffer() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!spare_.empty()) {
        std::unique_ptr<unsigned char[]> spare = std::move(spare_.back());
        spare_.pop_back();
        return spare;
      }
    }
    return std::unique_ptr<unsigned char[]>(new unsigned char[kPlane * kBands]);
  }

  const FetchSource source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::unique_ptr<unsigned char[]>> ready_;  // null: transparent
  std::set<std::uint64_t> pending_;
  std::deque<std::vector<Tile>> queue_;
  std::vector<std::unique_ptr<unsigned char[]>> spare_;
  bool busy_ = false;
  bool stopped_ = false;
  std::atomic<bool> cancel_{false};
  std::thread thread_;  // started with the first fetch; under mutex_ (taken out to be joined)
};

// Every store with a fetch started, for StopAll at exit. Never destroyed: datasets may be
// closed by GDAL's clean-up after the plugin's statics are gone.
struct AheadRegistry {
  std::mutex mutex;
  std::vector<std::weak_ptr<AheadStore>> stores;
  bool ending = false;
};
AheadRegistry& Registry() {
  static auto* registry = new AheadRegistry;
  return *registry;
}

void AheadStore::Start(const std::shared_ptr<AheadStore>& store, std::vector<Tile> tiles) {
  if (tiles.empty()) {
    return;
  }
  AheadRegistry& registry = Registry();
  const std::lock_guard<std::mutex> registered(registry.mutex);
  if (registry.ending) {
    return;
  }
  static const bool atExit = std::atexit([] { AheadStore::StopAll(); }) == 0;
  if (!atExit) {
    return;  // without the clean-up at exit, no thread may be left running
  }
  const std::lock_guard<std::mutex> lock(store->mutex_);
  if (store->stopped_) {
    return;
  }
  if (!store->thread_.joinable()) {
    auto& stores = registry.stores;
    stores.erase(std::remove_if(stores.begin(), stores.end(),
                                [](const std::weak_ptr<AheadStore>& s) { return s.expired(); }),
                 stores.end());
    // The thread uses the store no longer than the store's Stop waits for it.
    try {
      store->thread_ = std::thread([raw = store.get()] { raw->Loop(); });
    } catch (const std::exception&) {
      return;  // no thread to be had: the reads fetch their tiles themselves
    }
    stores.push_back(store);
  }
  for (const Tile& tile : tiles) {
    store->pending_.insert(tile.Key());
  }
  CPLDebug("AEROTILE", "level %u: fetching %zu tiles ahead", store->source_.level, tiles.size());
  store->queue_.push_back(std::move(tiles));
  store->changed_.notify_all();
}

void AheadStore::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) {
      return;
    }
    const std::vector<Tile> tiles = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    Run(tiles);
    lock.lock();
    for (const Tile& tile : tiles) {
      pending_.erase(tile.Key());
    }
    busy_ = false;
    changed_.notify_all();
  }
}

void AheadStore::Run(const std::vector<Tile>& tiles) {
  FetchSource background = source_;
  // A failed tile is left to the reader, which fetches it again and reports the cause.
  background.failedTilesTransparent = false;
  FetchTiles(
      background, tiles,
      [&](const Tile& tile, const unsigned char* rgba) {
        std::unique_ptr<unsigned char[]> copy;
        if (rgba != nullptr) {
          copy = Buffer();
          std::memcpy(copy.get(), rgba, kPlane * kBands);
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.erase(tile.Key()) != 0) {
          ready_[tile.Key()] = std::move(copy);
        }
        changed_.notify_all();
      },
      &cancel_);
}

void AheadStore::Stop() {
  std::thread running;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cancel_ = true;
    queue_.clear();
    pending_.clear();
    running = std::move(thread_);
    changed_.notify_all();
  }
  if (running.joinable()) {
    running.join();
  }
}

void AheadStore::StopAll() {
  std::vector<std::shared_ptr<AheadStore>> stores;
  {
    AheadRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.ending = true;
    for (const std::weak_ptr<AheadStore>& store : registry.stores) {
      if (auto alive = store.lock()) {
        stores.push_back(std::move(alive));
      }
    }
    registry.stores.clear();
  }
  for (const std::shared_ptr<AheadStore>& store : stores) {
    store->Stop();
  }
}

class AerotileDataset;

class AerotileBand final : public GDALRasterBand {
 public:
  AerotileBand(AerotileDataset* dataset, int band);
  CPLErr IReadBlock(int blockX, int blockY, void* image) override;
  CPLErr IRasterIO(GDALRWFlag flag, int xOff, int yOff, int xSize, int ySize, void* data,
                   int bufXSize, int bufYSize, GDALDataType bufType, GSpacing pixelSpace,
                   GSpacing lineSpace, GDALRasterIOExtraArg* extra) override;
  CPLErr AdviseRead(int xOff, int yOff, int xSize, int ySize, int bufXSize, int bufYSize,
                    GDALDataType bufType, char** options) override;
  GDALColorInterp GetColorInterpretation() override {
    static constexpr GDALColorInterp kInterp[kBands] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand,
                                                        GCI_AlphaBand};
    return kInterp[nBand - 1];
  }
  int GetOverviewCount() override;
  GDALRasterBand* GetOverview(int index) override;
};

class AerotileDataset final : public GDALDataset {
 public:
  AerotileDataset(std::shared_ptr<Pyramid> pyramid, unsigned int level, bool root)
      : pyramid_(std::move(pyramid)), level_(level) {
    nRasterXSize = nRasterYSize = static_cast<int>(at::MapSize(level));
    eAccess = GA_ReadOnly;
    for (int b = 1; b <= kBands; ++b) {
      SetBand(b, new AerotileBand(this, b));
    }
    if (root) {
      for (unsigned int l = level; l-- > pyramid_->minLevel;) {
        overviews_.push_back(std::make_unique<AerotileDataset>(pyramid_, l, false));
      }
    }
    metadata_.SetNameValue("STYLE", pyramid_->styleName.c_str());
    metadata_.SetNameValue("LEVEL", std::to_string(level).c_str());
    metadata_.SetNameValue("ZOOM_MIN", std::to_string(pyramid_->minLevel).c_str());
    metadata_.SetNameValue("ZOOM_MAX", std::to_string(pyramid_->maxLevel).c_str());
    metadata_.SetNameValue("COPYRIGHT", pyramid_->copyright.c_str());
    metadata_.SetNameValue("ATTRIBUTION", pyramid_->attribution.c_str());
  }

  ~AerotileDataset() override {
    // The fetch ahead ends first; then the overviews; the pyramid (and its client) with the
    // last of the levels.
    ahead_->Stop();
    overviews_.clear();
  }

  CPLErr GetGeoTransform(double* transform) override {
    const double resolution = at::MercatorResolution(level_);
    transform[0] = -at::kMercatorHalfWidth;
    transform[1] = resolution;
    transform[2] = 0.0;
    transform[3] = at::kMercatorHalfWidth;
    transform[4] = 0.0;
    transform[5] = -resolution;
    return CE_None;
  }
  const OGRSpatialReference* GetSpatialRef() const override { return &pyramid_->srs; }

  char** GetMetadataDomainList() override {
    return BuildMetadataDomainList(nullptr, TRUE, "", nullptr);
  }
  char** GetMetadata(const char* domain) override {
    if (domain == nullptr || *domain == '\0') {
      return metadata_.List();
    }
    if (STARTS_WITH_CI(domain, kWindowDomain)) {
      const std::string* text = WindowAttribution(domain);
      if (text == nullptr) {
        return nullptr;
      }
      window_.Clear();
      window_.SetNameValue("ATTRIBUTION", text->c_str());
      return window_.List();
    }
    return nullptr;
  }
  const char* GetMetadataItem(const char* name, const char* domain) override {
    if (name == nullptr) {
      return nullptr;
    }
    if (domain == nullptr || *domain == '\0') {
      return metadata_.FetchNameValue(name);
    }
    if (STARTS_WITH_CI(domain, kWindowDomain) && EQUAL(name, "ATTRIBUTION")) {
      const std::string* text = WindowAttribution(domain);
      return text == nullptr ? nullptr : text->c_str();
    }
    return nullptr;
  }

  CPLErr IRasterIO(GDALRWFlag flag, int xOff, int yOff, int xSize, int ySize, void* data,
                   int bufXSize, int bufYSize, GDALDataType bufType, int bandCount, int* bandMap,
                   GSpacing pixelSpace, GSpacing lineSpace, GSpacing bandSpace,
                   GDALRasterIOExtraArg* extra) override {
    if (flag != GF_Read) {
      CPLError(CE_Failure, CPLE_NoWriteAccess, "AEROTILE: the dataset is read-only");
      return CE_Failure;
    }
    const std::lock_guard<std::recursive_mutex> lock(pyramid_->reading);
    if (bufXSize == xSize && bufYSize == ySize) {
      return ReadWindow(xOff, yOff, xSize, ySize, bandCount, bandMap, data, bufType, pixelSpace,
                        lineSpace, bandSpace);
    }
    // Resampled: GDAL picks the overview (this method again, on that level) or reads blocks
    // here, which are fetched together first.
    if (!PrefetchForResampling(xOff, yOff, xSize, ySize, bufXSize, bufYSize)) {
      return CE_Failure;
    }
    return GDALDataset::IRasterIO(flag, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize, bufType,
                                  bandCount, bandMap, pixelSpace, lineSpace, bandSpace, extra);
  }

  CPLErr AdviseRead(int xOff, int yOff, int xSize, int ySize, int bufXSize, int bufYSize,
                    GDALDataType, int, int*, char**) override {
    const std::lock_guard<std::recursive_mutex> lock(pyramid_->reading);
    return Advise(xOff, yOff, xSize, ySize, bufXSize, bufYSize);
  }

  CPLErr Advise(int xOff, int yOff, int xSize, int ySize, int bufXSize, int bufYSize) {
    if (xOff < 0 || yOff < 0 || xSize <= 0 || ySize <= 0 || xOff + xSize > nRasterXSize ||
        yOff + ySize > nRasterYSize) {
      return CE_None;
    }
    // The level a read of that buffer would use: each overview halves the pixels.
    AerotileDataset* target = this;
    int shift = 0;
    const double ratio = std::min(static_cast<double>(xSize) / std::max(bufXSize, 1),
                                  static_cast<double>(ySize) / std::max(bufYSize, 1));
    while (shift < static_cast<int>(overviews_.size()) && ratio >= double(2 << shift) * 0.99) {
      ++shift;
    }
    if (shift > 0) {
      target = overviews_[static_cast<std::size_t>(shift - 1)].get();
    }
    return target->Hold(xOff >> shift, yOff >> shift,
                        std::max(1, ((xOff + xSize - 1) >> shift) - (xOff >> shift) + 1),
                        std::max(1, ((yOff + ySize - 1) >> shift) - (yOff >> shift) + 1))
               ? CE_None
               : CE_Failure;
  }

  int OverviewCount() const { return static_cast<int>(overviews_.size()); }
  AerotileDataset* Overview(int index) const {
    return index >= 0 && index < OverviewCount() ? overviews_[static_cast<std::size_t>(index)].get()
                                                 : nullptr;
  }
  Pyramid& Shared() { return *pyramid_; }

  // Reads the block of one band into `image`, fetching the tile and keeping its other bands
  // in GDAL's block cache.
  CPLErr ReadBlock(int band, int blockX, int blockY, void* image) {
    const std::lock_guard<std::recursive_mutex> lock(pyramid_->reading);
    const Tile tile{static_cast<unsigned int>(blockX), static_cast<unsigned int>(blockY)};
    const auto deliver = [&](const Tile&, const unsigned char* rgba) {
      for (int b = 1; b <= kBands; ++b) {
        if (b == band) {
          CopyPlane(rgba, b, static_cast<unsigned char*>(image));
        } else {
          KeepBlock(tile, rgba, b);
        }
      }
    };
    std::unique_ptr<unsigned char[]> rgba;
    if (ahead_->Has(tile) && ahead_->Take(tile, rgba)) {
      deliver(tile, rgba.get());
      ahead_->Recycle(std::move(rgba));
      return CE_None;
    }
    Request request;
    request.tiles.push_back(tile);
    request.deliver = deliver;
    return Fetch(request) ? CE_None : CE_Failure;
  }

  // Fetches the tiles under a window into GDAL's block cache (those not there yet).
  bool Prefetch(int xOff, int yOff, int xSize, int ySize) {
    Request request;
    ForTiles(xOff, yOff, xSize, ySize, [&](const Tile& tile) {
      if (!Cached(tile) && !ahead_->Has(tile)) {
        request.tiles.push_back(tile);
      }
    });
    if (request.tiles.size() < 2 || request.tiles.size() * kPlane * kBands > Budget()) {
      return true;
    }
    request.deliver = [&](const Tile& tile, const unsigned char* rgba) {
      for (int b = 1; b <= kBands; ++b) {
        KeepBlock(tile, rgba, b);
      }
    };
    return Fetch(request);
  }

  // AdviseRead: starts fetching, in the background, the first tiles (by rows) under a window
  // that are not in GDAL's block cache, for the reads that follow, which take them out (waiting
  // for those on their way). Each advice replaces the tiles fetched for the one before
  // (gdal_translate advises the whole raster, then reads it by swaths, and the swaths after the
  // first are fetched ahead as the scan goes).
  bool Hold(int xOff, int yOff, int xSize, int ySize) {
    ahead_->Wait();
    advised_ = {xOff, yOff, xSize, ySize};
    expected_ = {};
    rowWidth_ = 0;
    ahead_->DropUnless([&](const Tile& tile) { return TileMeets(tile, advised_); });
    std::vector<Tile> tiles;
    const std::uint64_t room = HoldBudget() / (kPlane * kBands);
    std::uint64_t counted = 0;
    ForTiles(xOff, yOff, xSize, ySize, [&](const Tile& tile) {
      if (counted < room && !Cached(tile)) {
        ++counted;
        if (!ahead_->Has(tile)) {
          tiles.push_back(tile);
        }
      }
    });
    AheadStore::Start(ahead_, std::move(tiles));
    return true;
  }

  // A read at this level without resampling: tiles held for it (AdviseRead) or in GDAL's
  // block cache are copied from there, the others fetched together. A tile wholly inside a
  // window of several bands goes to the caller's buffer only (the library's tile cache keeps
  // it for a later read); one the window cuts is also kept in GDAL's block cache, since the
  // neighbouring read will want the rest of it.
  CPLErr ReadWindow(int xOff, int yOff, int xSize, int ySize, int bandCount, const int* bandMap,
                    void* data, GDALDataType bufType, GSpacing pixelSpace, GSpacing lineSpace,
                    GSpacing bandSpace) {
    if (pixelSpace > INT32_MAX || pixelSpace < 0) {
      return GDALDataset::IRasterIO(GF_Read, xOff, yOff, xSize, ySize, data, xSize, ySize, bufType,
                                    bandCount, const_cast<int*>(bandMap), pixelSpace, lineSpace,
                                    bandSpace, nullptr);
    }
    // Copies the part of a tile inside the window, of the bands asked for, from `first` (the
    // tile's first sample of band bandMap[i] is first(i)), `stride` bytes from pixel to pixel;
    // null for a transparent tile.
    const auto copyOut = [&](const Tile& tile, const auto& first, int stride) {
      const int tileLeft = static_cast<int>(tile.x) * kTile;
      const int tileTop = static_cast<int>(tile.y) * kTile;
      const int x0 = std::max(tileLeft, xOff);
      const int x1 = std::min(tileLeft + kTile, xOff + xSize);
      const int y0 = std::max(tileTop, yOff);
      const int y1 = std::min(tileTop + kTile, yOff + ySize);
      for (int i = 0; i < bandCount; ++i) {
        const unsigned char* in = first(i);
        GByte* out = static_cast<GByte*>(data) + bandSpace * i;
        for (int row = y0; row < y1; ++row) {
          GByte* target = out + lineSpace * (row - yOff) + pixelSpace * (x0 - xOff);
          if (in == nullptr) {
            const GByte zero = 0;
            GDALCopyWords64(&zero, GDT_Byte, 0, target, bufType, static_cast<int>(pixelSpace),
                            x1 - x0);
          } else {
            GDALCopyWords64(
                in + (std::size_t(row - tileTop) * kTile + std::size_t(x0 - tileLeft)) * stride,
                GDT_Byte, stride, target, bufType, static_cast<int>(pixelSpace), x1 - x0);
          }
        }
      }
    };
    const auto whole = [&](const Tile& tile) {
      const int tileLeft = static_cast<int>(tile.x) * kTile;
      const int tileTop = static_cast<int>(tile.y) * kTile;
      return tileLeft >= xOff && tileTop >= yOff && tileLeft + kTile <= xOff + xSize &&
             tileTop + kTile <= yOff + ySize;
    };
    // A tile's RGBA pixels (or null): to the caller, and to the block cache when cut, or when
    // one band is read (the other bands are likely to be read next: QGIS reads band by band).
    // Bytes of the first bands, pixel after pixel (gdal_translate's RGB or RGBA swaths): the
    // tiles' pixels are copied row by row without converting sample by sample.
    bool interleaved = bufType == GDT_Byte && bandCount >= 3 && bandSpace == 1 &&
                       pixelSpace == bandCount && lineSpace >= pixelSpace * xSize;
    for (int i = 0; i < bandCount && interleaved; ++i) {
      interleaved = bandMap[i] == i + 1;
    }
    const auto copyRows = [&](const Tile& tile, const unsigned char* rgba) {
      const int tileLeft = static_cast<int>(tile.x) * kTile;
      const int tileTop = static_cast<int>(tile.y) * kTile;
      const int x0 = std::max(tileLeft, xOff), x1 = std::min(tileLeft + kTile, xOff + xSize);
      const int y0 = std::max(tileTop, yOff), y1 = std::min(tileTop + kTile, yOff + ySize);
      const std::size_t n = static_cast<std::size_t>(x1 - x0);
      for (int row = y0; row < y1; ++row) {
        GByte* out =
            static_cast<GByte*>(data) + lineSpace * (row - yOff) + pixelSpace * (x0 - xOff);
        const unsigned char* in =
            rgba + (std::size_t(row - tileTop) * kTile + std::size_t(x0 - tileLeft)) * kBands;
        if (bandCount == kBands) {
          std::memcpy(out, in, n * kBands);
        } else {
          for (std::size_t i = 0; i < n; ++i) {
            out[i * 3] = in[i * kBands];
            out[i * 3 + 1] = in[i * kBands + 1];
            out[i * 3 + 2] = in[i * kBands + 2];
          }
        }
      }
    };
    const auto deliver = [&](const Tile& tile, const unsigned char* rgba) {
      if (interleaved && rgba != nullptr && bandCount <= kBands) {
        copyRows(tile, rgba);
      } else {
        copyOut(
            tile, [&](int i) { return rgba == nullptr ? rgba : rgba + (bandMap[i] - 1); }, kBands);
      }
      if (!whole(tile) || bandCount == 1) {
        for (int b = 1; b <= kBands; ++b) {
          KeepBlock(tile, rgba, b);
        }
      }
    };
    Request request;
    std::vector<Tile> ahead;
    ForTiles(xOff, yOff, xSize, ySize, [&](const Tile& tile) {
      if (ahead_->Has(tile)) {
        ahead.push_back(tile);
        return;
      }
      std::array<GDALRasterBlock*, kBands> blocks{};
      bool all = true;
      for (int b = 0; b < kBands && all; ++b) {
        blocks[b] = GetRasterBand(b + 1)->TryGetLockedBlockRef(static_cast<int>(tile.x),
                                                               static_cast<int>(tile.y));
        all = blocks[b] != nullptr;
      }
      if (all) {
        copyOut(
            tile,
            [&](int i) {
              return static_cast<const unsigned char*>(blocks[bandMap[i] - 1]->GetDataRef());
            },
            1);
      } else {
        request.tiles.push_back(tile);
      }
      for (GDALRasterBlock* block : blocks) {
        if (block != nullptr) {
          block->DropLock();
        }
      }
    });
    // The tiles fetched ahead, as they come; those that could not be had are fetched here,
    // which reports why.
    for (const Tile& tile : ahead) {
      std::unique_ptr<unsigned char[]> rgba;
      if (ahead_->Take(tile, rgba)) {
        deliver(tile, rgba.get());
        ahead_->Recycle(std::move(rgba));
      } else {
        request.tiles.push_back(tile);
      }
    }
    ReadAhead({xOff, yOff, xSize, ySize});
    if (request.tiles.empty()) {
      return CE_None;
    }
    request.deliver = deliver;
    return Fetch(request) ? CE_None : CE_Failure;
  }

  bool PrefetchForResampling(int xOff, int yOff, int xSize, int ySize, int bufXSize, int bufYSize) {
    // Only where GDAL will read the blocks of this level: no overview fits the ratio.
    const double ratio = std::min(static_cast<double>(xSize) / std::max(bufXSize, 1),
                                  static_cast<double>(ySize) / std::max(bufYSize, 1));
    if (!overviews_.empty() && ratio >= 1.98) {
      return true;
    }
    return Prefetch(xOff, yOff, xSize, ySize);
  }

 private:
  // No more than a quarter of GDAL's block cache limit is fetched into the block cache ahead
  // of a read: more would push out what the read is about to use.
  static std::uint64_t Budget() {
    return static_cast<std::uint64_t>(std::max<GIntBig>(GDALGetCacheMax64(), 0)) / 4;
  }
  // What AdviseRead holds: the same, and no more than 64 tiles (16 MiB, a screenful). A read
  // of many blocks fetches in parallel by itself; the advice helps most a reader that then
  // goes block by block.
  static std::uint64_t HoldBudget() {
    return std::min<std::uint64_t>(Budget(), std::uint64_t{64} * kPlane * kBands);
  }
  struct Request {
    std::vector<Tile> tiles;
    // Called on the reading thread for each tile, with its RGBA pixels, or null for a
    // transparent tile.
    std::function<void(const Tile&, const unsigned char*)> deliver;
  };

  template <typename Each>
  void ForTiles(int xOff, int yOff, int xSize, int ySize, Each each) const {
    for (int y = yOff / kTile; y <= (yOff + ySize - 1) / kTile; ++y) {
      for (int x = xOff / kTile; x <= (xOff + xSize - 1) / kTile; ++x) {
        each(Tile{static_cast<unsigned int>(x), static_cast<unsigned int>(y)});
      }
    }
  }

  bool Cached(const Tile& tile) {
    for (int b = 1; b <= kBands; ++b) {
      GDALRasterBlock* block = GetRasterBand(b)->TryGetLockedBlockRef(static_cast<int>(tile.x),
                                                                      static_cast<int>(tile.y));
      if (block == nullptr) {
        return false;
      }
      block->DropLock();
    }
    return true;
  }

  static void CopyPlane(const unsigned char* rgba, int band, unsigned char* plane) {
    if (rgba == nullptr) {
      std::memset(plane, 0, kPlane);
      return;
    }
    const unsigned char* in = rgba + (band - 1);
    for (std::size_t i = 0; i < kPlane; ++i) {
      plane[i] = in[i * kBands];
    }
  }

  // Puts one band of a tile into GDAL's block cache, unless it is there already.
  void KeepBlock(const Tile& tile, const unsigned char* rgba, int band) {
    GDALRasterBand* raster = GetRasterBand(band);
    GDALRasterBlock* block =
        raster->TryGetLockedBlockRef(static_cast<int>(tile.x), static_cast<int>(tile.y));
    if (block != nullptr) {
      block->DropLock();
      return;
    }
    block = raster->GetLockedBlockRef(static_cast<int>(tile.x), static_cast<int>(tile.y), TRUE);
    if (block == nullptr) {
      CPLErrorReset();
      return;
    }
    CopyPlane(rgba, band, static_cast<unsigned char*>(block->GetDataRef()));
    block->DropLock();
  }

  // Fetches the tiles of `request` together, handing each to its deliver on this thread:
  // fetched tiles as they come, transparent ones (no imagery) at the end. False, with a GDAL
  // error naming the cause, when tiles could not be had and failed tiles are not to be
  // transparent; tiles without imagery are delivered then too.
  bool Fetch(const Request& request) {
    CPLDebug("AEROTILE", "level %u: fetching %zu tiles", level_, request.tiles.size());
    const FetchOutcome outcome = FetchTiles(Source(), request.tiles, request.deliver);
    if (!outcome.failure.empty()) {
      CPLError(CE_Failure, CPLE_AppDefined, "AEROTILE: %s", outcome.failure.c_str());
      return false;
    }
    if (!outcome.warning.empty()) {
      CPLError(CE_Warning, CPLE_AppDefined, "AEROTILE: %s", outcome.warning.c_str());
    }
    return true;
  }

  FetchSource Source() const {
    FetchSource source;
    source.client = pyramid_->client;
    source.connections = pyramid_->connections;
    source.jobs = pyramid_->jobs;
    source.style = pyramid_->style;
    source.level = level_;
    source.failedTilesTransparent = pyramid_->failedTilesTransparent;
    return source;
  }

  // A window of this level's pixels; empty when its width is 0.
  struct Window {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Window& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
    bool Contains(const Window& o) const {
      return w > 0 && o.x >= x && o.y >= y && o.x + o.w <= x + w && o.y + o.h <= y + h;
    }
  };

  // After a read of `read` at this level: the reads a scan makes next (to the right of this
  // one, or the next row of reads at the left edge, in the advised window or else the raster),
  // whose tiles are fetched in the background, two reads ahead, when this read lies in the
  // window AdviseRead gave or is the one expected after the read before. At most kAheadTiles
  // are kept or on their way.
  void ReadAhead(const Window& read) {
    const bool advised = advised_.Contains(read);
    const bool scanning = expected_.w > 0 && expected_ == read;
    const Window region = advised ? advised_ : Window{0, 0, nRasterXSize, nRasterYSize};
    if (read.x == region.x) {
      rowWidth_ = read.w;
    }
    const Window next = NextRead(read, region);
    expected_ = next;
    if ((!advised && !scanning) || next.w <= 0) {
      return;
    }
    const Window after = NextRead(next, region);
    ahead_->DropUnless([&](const Tile& tile) {
      return TileMeets(tile, next) || TileMeets(tile, after) || TileMeets(tile, advised_);
    });
    std::size_t kept = ahead_->Count();
    for (const Window& window : {next, after}) {
      std::vector<Tile> tiles;
      if (window.w > 0) {
        ForTiles(window.x, window.y, window.w, window.h, [&](const Tile& tile) {
          if (kept + tiles.size() < kAheadTiles && !ahead_->Has(tile) && !Cached(tile)) {
            tiles.push_back(tile);
          }
        });
      }
      kept += tiles.size();
      AheadStore::Start(ahead_, std::move(tiles));
    }
  }

  // The read a scan of `region` makes after `read`; empty after the last.
  Window NextRead(const Window& read, const Window& region) const {
    const int right = region.x + region.w, bottom = region.y + region.h;
    if (read.x + read.w < right) {
      return {read.x + read.w, read.y, std::min(read.w, right - (read.x + read.w)), read.h};
    }
    if (read.y + read.h < bottom) {
      return {region.x, read.y + read.h, std::min(rowWidth_ > 0 ? rowWidth_ : read.w, region.w),
              std::min(read.h, bottom - (read.y + read.h))};
    }
    return {};
  }

  static bool TileMeets(const Tile& tile, const Window& window) {
    const int left = static_cast<int>(tile.x) * kTile, top = static_cast<int>(tile.y) * kTile;
    return window.w > 0 && left < window.x + window.w && left + kTile > window.x &&
           top < window.y + window.h && top + kTile > window.y;
  }

  const std::string* WindowAttribution(const char* domain) {
    // "WINDOW=xoff,yoff,xsize,ysize" in this dataset's pixels.
    const CPLStringList numbers(CSLTokenizeString2(domain + std::strlen(kWindowDomain), ",", 0));
    if (numbers.size() != 4) {
      return nullptr;
    }
    double v[4];
    for (int i = 0; i < 4; ++i) {
      char* end = nullptr;
      v[i] = CPLStrtod(numbers[i], &end);
      if (end == numbers[i] || *end != '\0' || !std::isfinite(v[i])) {
        return nullptr;
      }
    }
    if (v[2] <= 0 || v[3] <= 0) {
      return nullptr;
    }
    const at::LatLon northWest = at::PixelToLatLon(v[0], v[1], level_);
    const at::LatLon southEast = at::PixelToLatLon(v[0] + v[2], v[1] + v[3], level_);
    const at::GeoBox box{northWest.longitude, southEast.latitude, southEast.longitude,
                         northWest.latitude};
    std::string text;
    try {
      text = JoinAttributions(pyramid_->client->Attributions(pyramid_->style, box, level_));
    } catch (const std::exception&) {
      return nullptr;
    }
    // The texts handed out stay valid while the dataset is open (a few distinct ones at most
    // are kept per window asked for).
    const std::lock_guard<std::recursive_mutex> lock(pyramid_->reading);
    auto found = windowTexts_.find(domain);
    if (found == windowTexts_.end()) {
      if (windowTexts_.size() >= 1024) {
        windowTexts_.erase(windowTexts_.begin());
      }
      found = windowTexts_.emplace(domain, text).first;
    } else {
      found->second = text;
    }
    return &found->second;
  }

  std::shared_ptr<Pyramid> pyramid_;
  unsigned int level_;
  std::vector<std::unique_ptr<AerotileDataset>> overviews_;
  CPLStringList metadata_;
  CPLStringList window_;
  std::map<std::string, std::string> windowTexts_;
  // The tiles fetched ahead of the reads, and what they are fetched for: the window of the last
  // AdviseRead, the read a scan makes next, and the width of the last read that began a row.
  std::shared_ptr<AheadStore> ahead_ = std::make_shared<AheadStore>(Source());
  Window advised_;
  Window expected_;
  int rowWidth_ = 0;
};

AerotileBand::AerotileBand(AerotileDataset* dataset, int band) {
  poDS = dataset;
  nBand = band;
  eDataType = GDT_Byte;
  nBlockXSize = nBlockYSize = kTile;
  nRasterXSize = dataset->GetRasterXSize();
  nRasterYSize = dataset->GetRasterYSize();
}

CPLErr AerotileBand::IReadBlock(int blockX, int blockY, void* image) {
  return static_cast<AerotileDataset*>(poDS)->ReadBlock(nBand, blockX, blockY, image);
}

CPLErr AerotileBand::IRasterIO(GDALRWFlag flag, int xOff, int yOff, int xSize, int ySize,
                               void* data, int bufXSize, int bufYSize, GDALDataType bufType,
                               GSpacing pixelSpace, GSpacing lineSpace,
                               GDALRasterIOExtraArg* extra) {
  auto* dataset = static_cast<AerotileDataset*>(poDS);
  if (flag != GF_Read) {
    CPLError(CE_Failure, CPLE_NoWriteAccess, "AEROTILE: the dataset is read-only");
    return CE_Failure;
  }
  const std::lock_guard<std::recursive_mutex> lock(dataset->Shared().reading);
  if (bufXSize == xSize && bufYSize == ySize) {
    int band = nBand;
    return dataset->ReadWindow(xOff, yOff, xSize, ySize, 1, &band, data, bufType, pixelSpace,
                               lineSpace, 0);
  }
  if (!dataset->PrefetchForResampling(xOff, yOff, xSize, ySize, bufXSize, bufYSize)) {
    return CE_Failure;
  }
  return GDALRasterBand::IRasterIO(flag, xOff, yOff, xSize, ySize, data, bufXSize, bufYSize,
                                   bufType, pixelSpace, lineSpace, extra);
}

CPLErr AerotileBand::AdviseRead(int xOff, int yOff, int xSize, int ySize, int bufXSize,
                                int bufYSize, GDALDataType, char**) {
  auto* dataset = static_cast<AerotileDataset*>(poDS);
  const std::lock_guard<std::recursive_mutex> lock(dataset->Shared().reading);
  return dataset->Advise(xOff, yOff, xSize, ySize, bufXSize, bufYSize);
}

int AerotileBand::GetOverviewCount() {
  return static_cast<AerotileDataset*>(poDS)->OverviewCount();
}

GDALRasterBand* AerotileBand::GetOverview(int index) {
  AerotileDataset* overview = static_cast<AerotileDataset*>(poDS)->Overview(index);
  return overview == nullptr ? nullptr : overview->GetRasterBand(nBand);
}

int Identify(GDALOpenInfo* info) { return STARTS_WITH_CI(info->pszFilename, kPrefix) ? 1 : 0; }

// Creating a client sets GDAL's block cache limit to 0 (what the library wants for its own
// decoding); the application's limit is put back afterwards.
class CacheLimitScope {
 public:
  CacheLimitScope() : cacheMax_(GDALGetCacheMax64()) {}
  ~CacheLimitScope() { GDALSetCacheMax64(cacheMax_); }
  CacheLimitScope(const CacheLimitScope&) = delete;
  CacheLimitScope& operator=(const CacheLimitScope&) = delete;

 private:
  GIntBig cacheMax_;
};

std::string CanonicalName(const OpenSettings& settings, unsigned int maxLevel) {
  std::string name = std::string(kPrefix) +
                     "style=" + std::string(at::FindImageryStyle(settings.style)->name) +
                     ",maxlevel=" + std::to_string(maxLevel);
  if (settings.service != at::MapService::Bing) {
    name += std::string(",service=") + at::ToString(settings.service);
  }
  if (!settings.root.empty()) {
    name += ",root=" + settings.root;
  }
  if (!settings.culture.empty()) {
    name += ",culture=" + settings.culture;
  }
  if (!settings.cache.empty()) {
    name += ",cache=" + settings.cache;
  }
  if (settings.failedTilesTransparent) {
    name += ",failed_tiles=transparent";
  }
  if (settings.jobs != OpenSettings{}.jobs) {
    name += ",jobs=" + std::to_string(settings.jobs);
  }
  return name;
}

GDALDataset* Open(GDALOpenInfo* info) {
  if (!Identify(info)) {
    return nullptr;
  }
  if (info->eAccess == GA_Update) {
    CPLError(CE_Failure, CPLE_NotSupported, "AEROTILE: the dataset is read-only");
    return nullptr;
  }
  OpenSettings settings;
  if (!ParseSettings(info->pszFilename, info->papszOpenOptions, settings)) {
    return nullptr;
  }
  const char* key = CPLGetConfigOption("AEROTILE_KEY", nullptr);
  if (key == nullptr || *key == '\0') {
    CPLError(CE_Failure, CPLE_OpenFailed,
             "AEROTILE: no application key; set the configuration option or environment "
             "variable AEROTILE_KEY");
    return nullptr;
  }
  auto pyramid = std::make_shared<Pyramid>();
  pyramid->srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  pyramid->srs.importFromEPSG(3857);
  pyramid->style = settings.style;
  pyramid->styleName = std::string(at::FindImageryStyle(settings.style)->name);
  pyramid->failedTilesTransparent = settings.failedTilesTransparent;
  pyramid->jobs = settings.jobs;
  // A company's own CA (or a local emulator's certificate): the library's process-wide
  // default, which every connection made from then on trusts instead of the system's store.
  const char* caBundle = CPLGetConfigOption("AEROTILE_CA_BUNDLE", nullptr);
  if (caBundle != nullptr && *caBundle != '\0') {
    at::SetCaBundle(ktxt::twiden(caBundle));
  }
  // Anything not given is the library's setting (by default the service's public root and
  // the culture "en-US").
  at::TileClientOptions options;
  options.service = settings.service;
  if (!settings.root.empty()) {
    options.root = settings.root;
  } else if (settings.service == at::MapService::Bing) {
    options.root = ktxt::narrow(at::RestRootUrl());
  } else {
    options.root = at::AzureMapsUrl();
  }
  options.key = key;
  if (!settings.culture.empty()) {
    options.culture = settings.culture;
  }
  try {
    const std::lock_guard<std::mutex> lock(CreateMutex());
    const CacheLimitScope restore;
    pyramid->client = at::TileClient::Create(options);
  } catch (const at::ServiceError& e) {
    CPLError(CE_Failure, CPLE_OpenFailed,
             "AEROTILE: no imagery metadata from the service at %s: %s", options.root.c_str(),
             e.Describe().c_str());
    return nullptr;
  } catch (const std::exception& e) {
    CPLError(CE_Failure, CPLE_OpenFailed,
             "AEROTILE: no imagery metadata from the service at %s: %s", options.root.c_str(),
             e.what());
    return nullptr;
  }
  if (!EQUAL(settings.cache.c_str(), "NO")) {
    try {
      at::TileCacheOptions cacheOptions;
      cacheOptions.folder = ktxt::twiden(settings.cache);
      pyramid->client->SetCache(at::TileCache::Open(cacheOptions));
    } catch (const std::exception& e) {
      if (!settings.cache.empty()) {
        CPLError(CE_Failure, CPLE_OpenFailed, "AEROTILE: CACHE: %s", e.what());
        return nullptr;
      }
      CPLError(CE_Warning, CPLE_AppDefined, "AEROTILE: tiles are not cached: %s", e.what());
    }
  }
  const at::LevelRange levels = pyramid->client->Levels(settings.style);
  pyramid->minLevel = std::max(levels.min, at::kMinLevel);
  pyramid->maxLevel = std::min(levels.max, kDeepestLevel);
  if (settings.maxLevel) {
    if (*settings.maxLevel < pyramid->minLevel || *settings.maxLevel > levels.max) {
      CPLError(CE_Failure, CPLE_IllegalArg,
               "AEROTILE: MAXLEVEL %u is outside the levels %s serves (%u to %u)",
               *settings.maxLevel, pyramid->styleName.c_str(), levels.min, levels.max);
      return nullptr;
    }
    pyramid->maxLevel = *settings.maxLevel;
  }
  pyramid->copyright = ktxt::narrow(pyramid->client->Metadata(settings.style).copyright);
  // The providers of the whole world: at every level of the dataset on Bing Maps, whose
  // metadata lists them all; at the deepest on Azure Maps, which takes a request per call.
  // Attribution that cannot be had is no reason to refuse the imagery: a warning.
  std::vector<std::wstring> texts;
  const unsigned int firstLevel =
      settings.service == at::MapService::Bing ? pyramid->minLevel : pyramid->maxLevel;
  try {
    for (unsigned int level = firstLevel; level <= pyramid->maxLevel; ++level) {
      const std::vector<std::wstring> atLevel = pyramid->client->Attributions(
          settings.style,
          {at::kMinLongitude, at::kMinLatitude, at::kMaxLongitude, at::kMaxLatitude}, level);
      texts.insert(texts.end(), atLevel.begin(), atLevel.end());
    }
  } catch (const at::ServiceError& e) {
    CPLError(CE_Warning, CPLE_AppDefined, "AEROTILE: no attribution: %s", e.Describe().c_str());
  } catch (const std::exception& e) {
    CPLError(CE_Warning, CPLE_AppDefined, "AEROTILE: no attribution: %s", e.what());
  }
  pyramid->attribution = JoinAttributions(texts);
  auto* dataset = new AerotileDataset(pyramid, pyramid->maxLevel, true);
  // GDAL opens datasets again by their description, without the open options: the
  // description names every option (never the key), so that such an open gets the same.
  dataset->SetDescription(CanonicalName(settings, pyramid->maxLevel).c_str());
  return dataset;
}

constexpr const char* kOpenOptions =
    "<OpenOptionList>"
    "  <Option name='STYLE' type='string-select' default='aerial'"
    "          description='Imagery style'>"
    "    <Value>aerial</Value><Value>aerial-labels</Value><Value>road</Value>"
    "  </Option>"
    "  <Option name='ROOT' type='string' description='Root URL of the service: Bing Maps REST "
    "root ending in /REST/, or the Azure Maps base URL'/>"
    "  <Option name='CULTURE' type='string' default='en-US' description='Culture of the labels'/>"
    "  <Option name='CACHE' type='string' description='Tile cache folder, or NO; the "
    "library default folder when absent'/>"
    "  <Option name='MAXLEVEL' type='int' min='1' max='22' description='Deepest level "
    "(the full resolution); the style deepest by default'/>"
    "  <Option name='SERVICE' type='string-select' default='bing' description='Tile service'>"
    "    <Value>bing</Value><Value>azure</Value>"
    "  </Option>"
    "  <Option name='FAILED_TILES' type='string-select' default='ERROR' description='What a "
    "tile that could not be downloaded after retries does to a read'>"
    "    <Value>ERROR</Value><Value>TRANSPARENT</Value>"
    "  </Option>"
    "  <Option name='JOBS' type='int' min='1' max='32' default='8' description='Parallel "
    "downloads of one read'/>"
    "</OpenOptionList>";

}  // namespace

extern "C" CPL_DLL void GDALRegister_AEROTILE();

extern "C" void GDALRegister_AEROTILE() {
  if (!GDAL_CHECK_VERSION("AEROTILE")) {
    return;
  }
  if (GDALGetDriverByName(kDriverName) != nullptr) {
    return;
  }
  auto* driver = new GDALDriver();
  driver->SetDescription(kDriverName);
  driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
  driver->SetMetadataItem(GDAL_DMD_LONGNAME, "Map tiles of Bing Maps or Azure Maps, via aerotile");
  driver->SetMetadataItem(GDAL_DMD_CONNECTION_PREFIX, kPrefix);
  driver->SetMetadataItem(GDAL_DMD_OPENOPTIONLIST, kOpenOptions);
  driver->SetMetadataItem(GDAL_DCAP_VIRTUALIO, "NO");
  driver->pfnOpen = Open;
  driver->pfnIdentify = Identify;
  GetGDALDriverManager()->RegisterDriver(driver);
}
