// The AEROTILE GDAL driver, loaded as GDAL loads it (from GDAL_DRIVER_PATH), against the
// emulator on loopback: the dataset's shape and metadata, windows read against the library's
// own mosaic of the same tiles, tiles without imagery, failures, the key, threads, GDAL's block
// cache and the driver's lifetime. This program is what the sanitizer builds run, since GDAL's
// own tools are not instrumented.
#include <aerotile/Mosaic.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileSystem.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <ktxt/Text.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/GdalImages.h"
#include "support/ScriptedServer.h"

namespace {

using namespace kelvane::aerotile;
namespace fs = std::filesystem;
namespace emu = aerotile::emulator;

constexpr const char* kKey = "Zq7DistinctiveKeyXv93kLmN0pQrStUvWxYz12345678901234567890abcdefgh";

// Every message GDAL passes to its error handler while a Messages object lives.
class Messages {
 public:
  Messages() { CPLPushErrorHandlerEx(&Messages::Handle, this); }
  ~Messages() { CPLPopErrorHandler(); }
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;
  std::string All() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  static void CPL_STDCALL Handle(CPLErr, CPLErrorNum, const char* message) {
    auto* self = static_cast<Messages*>(CPLGetErrorHandlerUserData());
    const std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_ += message;
    self->text_ += '\n';
  }
  std::mutex mutex_;
  std::string text_;
};

class GdalDriverTest : public aerotile::test::EmulatorSuite {
 protected:
  static void SetUpTestSuite() {
    emu::Options options;
    // No imagery in a box at level 9 and deeper (and none over open water from level 13).
    options.noImagery.push_back({44.0, 0.5, 46.0, 3.0, 9});
    StartEmulator(options);
    setenv("GDAL_DRIVER_PATH", AEROTILE_GDAL_PLUGINS, 1);
    CPLSetConfigOption("GDAL_DRIVER_PATH", AEROTILE_GDAL_PLUGINS);
    CPLSetConfigOption("CPL_DEBUG", "ON");
    GDALAllRegister();
    ASSERT_NE(GDALGetDriverByName("AEROTILE"), nullptr) << "plugin not found";
    // The library's own copy of the settings, for the reference mosaics.
    UseEmulator(L"reference-key");
    // Creating a client sets GDAL's block cache limit to 0; the driver keeps the limit a GDAL
    // application has, and so does this program.
    const GIntBig cacheMax = GDALGetCacheMax64();
    reference_ = TileClient::Create();
    GDALSetCacheMax64(cacheMax);
  }
  static void TearDownTestSuite() {
    reference_.reset();
    EmulatorSuite::TearDownTestSuite();
  }
  void SetUp() override {
    EmulatorSuite::SetUp();
    CPLSetConfigOption("AEROTILE_KEY", kKey);
  }

  static std::string Root() { return emulator_->Root(); }

  static GDALDatasetH Open(const std::string& name, std::vector<std::string> options = {}) {
    if (options.empty() || options[0].rfind("ROOT=", 0) != 0) {
      options.push_back("ROOT=" + Root());
    }
    options.push_back("CACHE=NO");
    CPLStringList list;
    for (const std::string& option : options) {
      list.AddString(option.c_str());
    }
    return GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, list.List(),
                      nullptr);
  }

  // RGBA of a window, pixel interleaved.
  static std::vector<unsigned char> Read(GDALDatasetH dataset, int x, int y, int w, int h,
                                         CPLErr* error = nullptr) {
    std::vector<unsigned char> pixels(std::size_t(w) * h * 4);
    const CPLErr result = GDALDatasetRasterIOEx(dataset, GF_Read, x, y, w, h, pixels.data(), w, h,
                                                GDT_Byte, 4, nullptr, 4, 4 * w, 1, nullptr);
    if (error != nullptr) {
      *error = result;
    } else {
      EXPECT_EQ(result, CE_None) << CPLGetLastErrorMsg();
    }
    return pixels;
  }

  // The library's mosaic of the same pixels, RGBA, missing tiles transparent.
  static std::vector<unsigned char> Reference(unsigned int level, int x, int y, int w, int h) {
    MosaicOptions options;
    options.client = reference_;
    options.allowMissing = true;
    MosaicLayout layout;
    layout.style = Aerial;
    layout.level = level;
    layout.window = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                     static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    layout.tiles = TilesOfWindow(layout.window, level);
    layout.tileCount = layout.tiles.TileCount();
    std::vector<unsigned char> image(std::size_t(w) * h * 4, 0);
    FetchMosaic(layout, options, [&](const MosaicPiece& piece) {
      for (std::uint32_t row = 0; row < piece.height && piece.rgba != nullptr; ++row) {
        std::copy(piece.rgba + row * piece.stride,
                  piece.rgba + row * piece.stride + piece.width * 4,
                  image.begin() + ((std::size_t(piece.top) + row) * w + piece.left) * 4);
      }
    });
    return image;
  }

  // Waits (10 s at most) until the emulator has answered at least `tiles` tile requests since
  // the counts were cleared.
  static bool TilesServed(std::size_t tiles) {
    for (int i = 0; i < 1000 && emulator_->Counts().tiles < tiles; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return emulator_->Counts().tiles >= tiles;
  }

  // Reads the window [x, x + w) x [y, y + h) as gdal_translate does: swaths of `rows` rows,
  // each read in pieces of at most `columns` columns, left to right. Before each swath but the
  // first, waits until the emulator has served `ahead(i)` tiles in all, the read-ahead's work
  // (0: no wait). Returns the window's RGBA pixels.
  template <typename Ahead>
  static std::vector<unsigned char> Scan(GDALDatasetH dataset, int x, int y, int w, int h,
                                         int columns, int rows, const Ahead& ahead) {
    std::vector<unsigned char> image(std::size_t(w) * h * 4);
    int index = 0;
    for (int top = 0; top < h; top += rows) {
      for (int left = 0; left < w; left += columns, ++index) {
        const std::size_t expected = ahead(index);
        if (expected > 0) {
          EXPECT_TRUE(TilesServed(expected))
              << "read " << index << ": " << emulator_->Counts().tiles << " of " << expected;
        }
        const int pw = std::min(columns, w - left), ph = std::min(rows, h - top);
        unsigned char* at = image.data() + (std::size_t(top) * w + left) * 4;
        EXPECT_EQ(GDALDatasetRasterIOEx(dataset, GF_Read, x + left, y + top, pw, ph, at, pw, ph,
                                        GDT_Byte, 4, nullptr, 4, 4 * GSpacing(w), 1, nullptr),
                  CE_None)
            << CPLGetLastErrorMsg();
      }
    }
    return image;
  }

  static inline boost::shared_ptr<TileClient> reference_;
};

TEST_F(GdalDriverTest, DatasetIsTheWorldAtTheDeepestLevelWithAnOverviewPerLevel) {
  GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=12"});
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  EXPECT_EQ(GDALGetRasterXSize(dataset), 256 << 12);
  EXPECT_EQ(GDALGetRasterYSize(dataset), 256 << 12);
  ASSERT_EQ(GDALGetRasterCount(dataset), 4);
  double transform[6];
  ASSERT_EQ(GDALGetGeoTransform(dataset, transform), CE_None);
  EXPECT_DOUBLE_EQ(transform[0], -kMercatorHalfWidth);
  EXPECT_DOUBLE_EQ(transform[3], kMercatorHalfWidth);
  EXPECT_DOUBLE_EQ(transform[1], MercatorResolution(12));
  EXPECT_DOUBLE_EQ(transform[5], -MercatorResolution(12));
  const char* wkt = GDALGetProjectionRef(dataset);
  EXPECT_NE(std::string(wkt).find("3857"), std::string::npos);
  const GDALColorInterp interps[] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
  for (int b = 1; b <= 4; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(dataset, b);
    EXPECT_EQ(GDALGetRasterDataType(band), GDT_Byte);
    EXPECT_EQ(GDALGetRasterColorInterpretation(band), interps[b - 1]);
    int bx = 0, by = 0;
    GDALGetBlockSize(band, &bx, &by);
    EXPECT_EQ(bx, 256);
    EXPECT_EQ(by, 256);
    // Levels 11 down to the style's shallowest, 1.
    ASSERT_EQ(GDALGetOverviewCount(band), 11);
    for (int i = 0; i < 11; ++i) {
      EXPECT_EQ(GDALGetRasterBandXSize(GDALGetOverview(band, i)), 256 << (11 - i));
    }
  }
  EXPECT_STREQ(GDALGetMetadataItem(dataset, "STYLE", nullptr), "aerial");
  EXPECT_STREQ(GDALGetMetadataItem(dataset, "ZOOM_MIN", nullptr), "1");
  EXPECT_STREQ(GDALGetMetadataItem(dataset, "ZOOM_MAX", nullptr), "12");
  // UTF-8, not a narrowed "?".
  const std::string copyright = GDALGetMetadataItem(dataset, "COPYRIGHT", nullptr);
  EXPECT_NE(copyright.find("\xC2\xA9"), std::string::npos) << copyright;
  const std::string attribution = GDALGetMetadataItem(dataset, "ATTRIBUTION", nullptr);
  EXPECT_FALSE(attribution.empty());
  // For a window: the providers there, at the dataset's level, the library's list.
  const int x = 2100 * 256, y = 1400 * 256;
  const std::string window = "WINDOW=" + std::to_string(x) + "," + std::to_string(y) + ",512,512";
  const char* local = GDALGetMetadataItem(dataset, "ATTRIBUTION", window.c_str());
  ASSERT_NE(local, nullptr);
  const LatLon nw = PixelToLatLon(x, y, 12);
  const LatLon se = PixelToLatLon(x + 512, y + 512, 12);
  std::string expected;
  for (const std::wstring& text : reference_->Attributions(
           Aerial, {nw.longitude, se.latitude, se.longitude, nw.latitude}, 12)) {
    expected += (expected.empty() ? "" : "; ") + ktxt::narrow(text);
  }
  EXPECT_EQ(local, expected);
  GDALClose(dataset);
}

TEST_F(GdalDriverTest, OptionsInTheNameAreTheOpenOptions) {
  GDALDatasetH named =
      GDALOpen(("AEROTILE:style=road,maxlevel=6,cache=NO,root=" + Root()).c_str(), GA_ReadOnly);
  ASSERT_NE(named, nullptr) << CPLGetLastErrorMsg();
  EXPECT_STREQ(GDALGetMetadataItem(named, "STYLE", nullptr), "road");
  EXPECT_EQ(GDALGetRasterXSize(named), 256 << 6);
  GDALClose(named);
  // Open options win over the name.
  GDALDatasetH both = Open("AEROTILE:style=road", {"STYLE=aerial-labels"});
  ASSERT_NE(both, nullptr);
  EXPECT_STREQ(GDALGetMetadataItem(both, "STYLE", nullptr), "aerial-labels");
  EXPECT_EQ(GDALGetRasterXSize(both), 256 << 21);
  GDALClose(both);

  struct Bad {
    std::string name;
    std::vector<std::string> options;
    const char* says;
  };
  const Bad cases[] = {
      {"AEROTILE:", {"STYLE=satellite"}, "unknown STYLE"},
      {"AEROTILE:", {"MAXLEVEL=22"}, "outside the levels"},
      {"AEROTILE:", {"MAXLEVEL=x"}, "MAXLEVEL"},
      {"AEROTILE:", {"SERVICE=google"}, "unknown SERVICE"},
      {"AEROTILE:nonsense", {}, "NAME=VALUE"},
      {std::string("AEROTILE:key=") + kKey, {}, "AEROTILE_KEY"},
  };
  for (const Bad& bad : cases) {
    Messages messages;
    EXPECT_EQ(Open(bad.name, bad.options), nullptr) << bad.says;
    EXPECT_NE(messages.All().find(bad.says), std::string::npos) << messages.All();
    EXPECT_EQ(messages.All().find(kKey), std::string::npos);
  }
}

TEST_F(GdalDriverTest, KeyComesFromTheConfigurationAndARefusalNamesIt) {
  CPLSetConfigOption("AEROTILE_KEY", nullptr);
  unsetenv("AEROTILE_KEY");
  {
    Messages messages;
    EXPECT_EQ(Open("AEROTILE:"), nullptr);
    EXPECT_NE(messages.All().find("AEROTILE_KEY"), std::string::npos) << messages.All();
  }
  // The emulator refuses the key "BAD" as the service refuses a key that does not exist.
  CPLSetConfigOption("AEROTILE_KEY", "BAD");
  {
    Messages messages;
    EXPECT_EQ(Open("AEROTILE:"), nullptr);
    EXPECT_NE(messages.All().find("refused the application key"), std::string::npos)
        << messages.All();
  }
  // Unreachable: a port nothing listens on.
  CPLSetConfigOption("AEROTILE_KEY", kKey);
  {
    Messages messages;
    EXPECT_EQ(Open("AEROTILE:", {"ROOT=http://127.0.0.1:9/REST/"}), nullptr);
    EXPECT_NE(messages.All().find("cannot reach the service"), std::string::npos) << messages.All();
  }
}

TEST_F(GdalDriverTest, WindowEqualsTheMosaicAndIsTransparentWithoutImagery) {
  GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=10"});
  ASSERT_NE(dataset, nullptr);
  // Level 10 over France: partly inside the box without imagery, off tile edges.
  const LatLon corner{46.5, -0.5};
  const PixelXY at = LatLonToPixel(corner.latitude, corner.longitude, 10);
  const int x = static_cast<int>(at.x) + 37, y = static_cast<int>(at.y) + 11;
  const int w = 1500, h = 1100;
  const std::vector<unsigned char> read = Read(dataset, x, y, w, h);
  const std::vector<unsigned char> expected = Reference(10, x, y, w, h);
  ASSERT_EQ(read.size(), expected.size());
  std::size_t differing = 0, transparent = 0, opaque = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    differing += read[i] != expected[i];
  }
  for (std::size_t i = 3; i < read.size(); i += 4) {
    transparent += read[i] == 0;
    opaque += read[i] == 255;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(transparent, 0u);
  EXPECT_GT(opaque, 0u);
  EXPECT_EQ(transparent + opaque, std::size_t(w) * h);
  // The same read again comes from GDAL's block cache and the tiles: the same pixels, one band
  // at a time too.
  EXPECT_EQ(Read(dataset, x, y, w, h), read);
  std::vector<unsigned char> alpha(std::size_t(w) * h);
  ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 4), GF_Read, x, y, w, h, alpha.data(), w, h,
                         GDT_Byte, 0, 0),
            CE_None);
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    ASSERT_EQ(alpha[i], read[i * 4 + 3]) << i;
  }
  // A downsampled read goes to an overview: level 8 has 1/4 of the pixels.
  std::vector<unsigned char> small(std::size_t(w / 4) * (h / 4) * 4);
  const int sx = x / 4 * 4, sy = y / 4 * 4;
  ASSERT_EQ(GDALDatasetRasterIO(dataset, GF_Read, sx, sy, w / 4 * 4, h / 4 * 4, small.data(), w / 4,
                                h / 4, GDT_Byte, 4, nullptr, 4, 4 * (w / 4), 1),
            CE_None);
  EXPECT_EQ(small, Reference(8, sx / 4, sy / 4, w / 4, h / 4));
  GDALClose(dataset);
}

// QGIS reads band by band: the tiles of the first band's read serve the others.
TEST_F(GdalDriverTest, BandByBandReadsFetchEachTileOnce) {
  GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=9"});
  ASSERT_NE(dataset, nullptr);
  const int x = 256 * 250, y = 256 * 170, w = 1024, h = 512;
  const std::vector<unsigned char> expected = Reference(9, x, y, w, h);
  emulator_->ClearRequests();
  std::vector<unsigned char> plane(std::size_t(w) * h);
  for (int b = 1; b <= 4; ++b) {
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, b), GF_Read, x, y, w, h, plane.data(), w, h,
                           GDT_Byte, 0, 0),
              CE_None);
    for (std::size_t i = 0; i < plane.size(); i += 61) {
      ASSERT_EQ(plane[i], expected[i * 4 + (b - 1)]) << b << " " << i;
    }
  }
  EXPECT_EQ(emulator_->Counts().tiles, 8u);
  GDALClose(dataset);
}

TEST_F(GdalDriverTest, FailedTilesFailTheReadNamingTheCauseOrAreTransparentWhenAsked) {
  GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=7"});
  ASSERT_NE(dataset, nullptr);
  GDALDatasetH lenient = Open("AEROTILE:", {"MAXLEVEL=7", "FAILED_TILES=TRANSPARENT"});
  ASSERT_NE(lenient, nullptr);
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.status = 403;
  emulator_->SetFaults(faults);
  {
    Messages messages;
    CPLErr error = CE_None;
    Read(dataset, 256 * 60, 256 * 40, 600, 300, &error);
    EXPECT_EQ(error, CE_Failure);
    EXPECT_NE(messages.All().find("tiles are missing"), std::string::npos) << messages.All();
    EXPECT_NE(messages.All().find("403"), std::string::npos) << messages.All();
    EXPECT_EQ(messages.All().find(kKey), std::string::npos);
  }
  {
    Messages messages;
    CPLErr error = CE_Failure;
    const std::vector<unsigned char> pixels = Read(lenient, 256 * 60, 256 * 40, 600, 300, &error);
    EXPECT_EQ(error, CE_None);
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
      ASSERT_EQ(pixels[i], 0);
    }
    EXPECT_NE(messages.All().find("left transparent"), std::string::npos) << messages.All();
  }
  // Some tiles refused, the others without imagery (the emulator's box): the message names
  // the refusal, not a tile without imagery, which is no failure.
  {
    GDALDatasetH deep = Open("AEROTILE:", {"MAXLEVEL=11"});
    ASSERT_NE(deep, nullptr);
    faults.status = 0;
    faults.failShare = 0.3;
    faults.failStatus = 403;
    emulator_->SetFaults(faults);
    const PixelXY inside = LatLonToPixel(45.5, 1.0, 11);
    Messages messages;
    CPLErr error = CE_None;
    Read(deep, static_cast<int>(inside.x), static_cast<int>(inside.y), 2048, 1024, &error);
    EXPECT_EQ(error, CE_Failure);
    const std::string said = messages.All();
    const std::size_t last = said.find("the last failure: ");
    ASSERT_NE(last, std::string::npos) << said;
    EXPECT_NE(said.find("without imagery there"), std::string::npos) << said;
    EXPECT_NE(said.find("403", last), std::string::npos) << said;
    GDALClose(deep);
  }
  // Once the service answers again, the failed tiles are fetched: nothing of the failure was
  // kept.
  emulator_->SetFaults({});
  const std::vector<unsigned char> again = Read(dataset, 256 * 60, 256 * 40, 600, 300);
  EXPECT_EQ(again, Reference(7, 256 * 60, 256 * 40, 600, 300));
  GDALClose(lenient);
  GDALClose(dataset);
}

TEST_F(GdalDriverTest, ManyThreadsReadOneDatasetThroughASmallBlockCache) {
  const GIntBig before = GDALGetCacheMax64();
  // Room for a few blocks only: GDAL evicts blocks all the time.
  GDALSetCacheMax64(4 << 20);
  GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=9"});
  ASSERT_NE(dataset, nullptr);
  const int x = 256 * 250, y = 256 * 170, w = 1024, h = 768;
  const std::vector<unsigned char> expected = Reference(9, x, y, w, h);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Block by block, whole windows, and one band: every way GDAL reads.
        const int bx = (x / 256) + (t + round) % 4, by = (y / 256) + t % 3;
        GDALRasterBandH band = GDALGetRasterBand(dataset, 1 + (t % 4));
        std::vector<unsigned char> block(256 * 256);
        if (GDALReadBlock(band, bx, by, block.data()) != CE_None) {
          ++wrong;
        }
        for (int i = 0; i < 256 * 256; i += 97) {
          const int px = bx * 256 + i % 256 - x, py = by * 256 + i / 256 - y;
          if (block[i] != expected[(std::size_t(py) * w + px) * 4 + (t % 4)]) {
            ++wrong;
            break;
          }
        }
        std::vector<unsigned char> pixels(std::size_t(w) * h * 4);
        if (GDALDatasetRasterIOEx(dataset, GF_Read, x, y, w, h, pixels.data(), w, h, GDT_Byte, 4,
                                  nullptr, 4, 4 * w, 1, nullptr) != CE_None ||
            pixels != expected) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  GDALClose(dataset);
  GDALSetCacheMax64(before);
}

// AdviseRead fetches in the background: the tiles come while nobody reads, and the read that
// follows takes them.
TEST_F(GdalDriverTest, AdviseReadFetchesAheadAndTheReadUsesIt) {
  GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=9"});
  ASSERT_NE(dataset, nullptr);
  const int x = 256 * 256, y = 256 * 160, w = 2048, h = 512;
  const std::vector<unsigned char> expected = Reference(9, x, y, w, h);
  emulator_->ClearRequests();
  ASSERT_EQ(GDALDatasetAdviseRead(dataset, x, y, w, h, w, h, GDT_Byte, 4, nullptr, nullptr),
            CE_None);
  EXPECT_TRUE(TilesServed(16));
  EXPECT_EQ(Read(dataset, x, y, w, h), expected);
  EXPECT_EQ(emulator_->Counts().tiles, 16u);
  GDALClose(dataset);
}

// A scan swath by swath, as gdal_translate reads: the next swath's tiles are fetched while
// the reader is elsewhere, after an AdviseRead of the whole window, and without one once the
// reads have shown a scan; every tile is fetched once, and none outside what is read.
TEST_F(GdalDriverTest, ASwathBySwathScanIsFetchedAheadOnceEachTile) {
  {
    // Level 9, 8 x 4 tiles, read in swaths of one tile row: 5 tiles then 3. The advice fetches
    // the first 16 tiles (a quarter of GDAL's block cache, here 16 MB); after each read the
    // next one is fetched.
    const GIntBig before = GDALGetCacheMax64();
    GDALSetCacheMax64(16 << 20);
    GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=9"});
    ASSERT_NE(dataset, nullptr);
    const int x = 256 * 250, y = 256 * 170, w = 2048, h = 1024;
    const std::vector<unsigned char> expected = Reference(9, x, y, w, h);
    emulator_->ClearRequests();
    ASSERT_EQ(GDALDatasetAdviseRead(dataset, x, y, w, h, w, h, GDT_Byte, 4, nullptr, nullptr),
              CE_None);
    // Reads 0 to 7: 5, 3, 5, 3... tiles. The advice covers reads 0 to 3; after read i > 2 the
    // tiles up to read i + 1 were asked for.
    const std::vector<std::size_t> upTo = {16, 16, 16, 16, 21, 24, 29, 32};
    const std::vector<unsigned char> image =
        Scan(dataset, x, y, w, h, 1280, 256, [&](int i) { return upTo[std::size_t(i)]; });
    EXPECT_EQ(image, expected);
    EXPECT_EQ(emulator_->Counts().tiles, 32u);
    GDALClose(dataset);
    GDALSetCacheMax64(before);
  }
  {
    // Without advice, at level 3 (8 x 8 tiles): swaths of two tile rows, read 1024 columns at a
    // time. The second read follows the first as a scan does, so from then on the read after
    // each is fetched ahead (8 tiles each).
    GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=3"});
    ASSERT_NE(dataset, nullptr);
    const std::vector<unsigned char> expected = Reference(3, 0, 0, 2048, 2048);
    emulator_->ClearRequests();
    const std::vector<unsigned char> image = Scan(dataset, 0, 0, 2048, 2048, 1024, 512, [](int i) {
      return i < 2 ? std::size_t{0} : std::size_t(8 * (i + 1));
    });
    EXPECT_EQ(image, expected);
    EXPECT_EQ(emulator_->Counts().tiles, 64u);
    GDALClose(dataset);
  }
}

// Closing a dataset whose tiles are still being fetched ahead, from a slow service, cancels the
// fetch and ends cleanly (the sanitizer builds check for leaks and races); a read after a new
// advice still gets the right pixels.
TEST_F(GdalDriverTest, ClosingWhileTilesAreFetchedAheadEndsCleanly) {
  const int x = 256 * 256, y = 256 * 160, w = 2048, h = 512;
  const std::vector<unsigned char> expected = Reference(9, x, y, w, h);
  emu::Faults slow;
  slow.scope = emu::Faults::Scope::Tiles;
  slow.delayMs = 300;
  emulator_->SetFaults(slow);
  for (int round = 0; round < 3; ++round) {
    GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=9"});
    ASSERT_NE(dataset, nullptr);
    ASSERT_EQ(GDALDatasetAdviseRead(dataset, x, y, w, h, w, h, GDT_Byte, 4, nullptr, nullptr),
              CE_None);
    if (round == 1) {
      // A new advice while the first is on its way replaces it.
      ASSERT_EQ(
          GDALDatasetAdviseRead(dataset, x, y + 256, w, 256, w, 256, GDT_Byte, 4, nullptr, nullptr),
          CE_None);
    }
    if (round == 2) {
      emulator_->SetFaults({});
      EXPECT_EQ(Read(dataset, x, y, w, h), expected);
    }
    GDALClose(dataset);
  }
  emulator_->SetFaults({});
}

TEST_F(GdalDriverTest, KeyAppearsInNoMessageMetadataOrName) {
  Messages messages;
  GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=13"});
  ASSERT_NE(dataset, nullptr);
  Read(dataset, 4100 * 256, 2800 * 256, 700, 700);
  std::string seen = GDALGetDescription(dataset);
  for (const char* domain : {"", "WINDOW=0,0,100,100"}) {
    for (char** item = GDALGetMetadata(dataset, domain); item != nullptr && *item != nullptr;
         ++item) {
      seen += *item;
    }
  }
  char** files = GDALGetFileList(dataset);
  for (char** file = files; file != nullptr && *file != nullptr; ++file) {
    seen += *file;
  }
  CSLDestroy(files);
  GDALClose(dataset);
  seen += messages.All();
  EXPECT_FALSE(messages.All().empty());  // CPL_DEBUG is on: GDAL and the driver said things
  EXPECT_EQ(seen.find(kKey), std::string::npos);
  EXPECT_EQ(seen.find("Zq7Distinctive"), std::string::npos);
}

// SERVICE=azure: Get Map Tile answers, the key only as "subscription-key", never in a message,
// the attribution from Get Map Attribution.
TEST_F(GdalDriverTest, AzureMapsTilesWithTheKeyOnlyInTheRequests) {
  aerotile::test::ScriptedServer server;
  std::vector<unsigned char> red(256 * 256), green(256 * 256), blue(256 * 256);
  for (int i = 0; i < 256 * 256; ++i) {
    red[i] = static_cast<unsigned char>(i % 256);
    green[i] = static_cast<unsigned char>(i / 256);
    blue[i] = static_cast<unsigned char>((i * 7) & 255);
  }
  server.AnswerWhere(
      "/map/tile", "tilesetId", "microsoft.imagery",
      {200, aerotile::test::EncodeImage("PNG", 256, 256, {red, green, blue}), "image/png", {}});
  server.AnswerWhere(
      "/map/attribution", "tilesetId", "microsoft.imagery",
      {200, R"({"copyrights":["&copy; 2027 Vexcel &amp; Maxar"]})", "application/json", {}});
  Messages messages;
  GDALDatasetH dataset =
      Open("AEROTILE:", {"ROOT=" + server.Base(), "SERVICE=azure", "MAXLEVEL=6"});
  ASSERT_NE(dataset, nullptr) << messages.All();
  EXPECT_EQ(GDALGetRasterXSize(dataset), 256 << 6);
  EXPECT_STREQ(GDALGetMetadataItem(dataset, "ATTRIBUTION", nullptr), "\u00a9 2027 Vexcel & Maxar");
  EXPECT_NE(std::string(GDALGetDescription(dataset)).find("service=azure"), std::string::npos);
  const std::vector<unsigned char> pixels = Read(dataset, 256 * 20 + 100, 256 * 30, 512, 300);
  for (int y = 0; y < 300; y += 7) {
    for (int x = 0; x < 512; x += 5) {
      const std::size_t at = (std::size_t(y) * 512 + x) * 4;
      const int inTile = (y % 256) * 256 + (x + 100) % 256;
      ASSERT_EQ(pixels[at], red[inTile]);
      ASSERT_EQ(pixels[at + 1], green[inTile]);
      ASSERT_EQ(pixels[at + 2], blue[inTile]);
      ASSERT_EQ(pixels[at + 3], 255);
    }
  }
  GDALClose(dataset);
  bool sawTile = false;
  for (const std::string& target : server.Targets()) {
    sawTile =
        sawTile || (target.find("/map/tile") != std::string::npos &&
                    target.find(std::string("subscription-key=") + kKey) != std::string::npos);
  }
  EXPECT_TRUE(sawTile);
  EXPECT_EQ(messages.All().find(kKey), std::string::npos);
}

// The lifetimes GDAL hosts give a driver, each in a child process that must end cleanly.
TEST_F(GdalDriverTest, DatasetsOpenAtExitAndDriverUnloadEndCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Left open at exit, after a read.
  EXPECT_EXIT(
      {
        GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=8"});
        if (dataset == nullptr) {
          std::exit(3);
        }
        Read(dataset, 128 * 256, 80 * 256, 600, 600);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // GDAL's clean-up closes the dataset and unloads the driver; then the host exits.
  EXPECT_EXIT(
      {
        GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=8"});
        if (dataset == nullptr) {
          std::exit(3);
        }
        Read(dataset, 128 * 256, 80 * 256, 600, 600);
        GDALDestroyDriverManager();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Left open at exit, and GDAL's clean-up, while tiles are fetched ahead from a slow service.
  for (const bool cleanUp : {false, true}) {
    EXPECT_EXIT(
        {
          emu::Faults slow;
          slow.scope = emu::Faults::Scope::Tiles;
          slow.delayMs = 500;
          emulator_->SetFaults(slow);
          GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=8"});
          if (dataset == nullptr ||
              GDALDatasetAdviseRead(dataset, 128 * 256, 80 * 256, 1024, 1024, 1024, 1024, GDT_Byte,
                                    4, nullptr, nullptr) != CE_None) {
            std::exit(3);
          }
          if (cleanUp) {
            GDALDestroyDriverManager();
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // Unloaded and registered again, then used.
  EXPECT_EXIT(
      {
        GDALDestroyDriverManager();
        // The clean-up forgot the configuration too.
        CPLSetConfigOption("GDAL_DRIVER_PATH", AEROTILE_GDAL_PLUGINS);
        CPLSetConfigOption("AEROTILE_KEY", kKey);
        GDALAllRegister();
        GDALDatasetH dataset = Open("AEROTILE:", {"MAXLEVEL=8"});
        if (dataset == nullptr) {
          std::exit(3);
        }
        Read(dataset, 128 * 256, 80 * 256, 300, 300);
        GDALClose(dataset);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
