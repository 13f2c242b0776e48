// The library's mosaic over the emulator on loopback: built in memory, streamed into files,
// read back with GDAL; and the tool's mosaic and demo commands, which are faces over it.
#include <aerotile/JPEGDecoder.h>
#include <aerotile/LocationResponse.h>
#include <aerotile/Mosaic.h>
#include <aerotile/MosaicWriter.h>
#include <aerotile/RestRequest.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileSystem.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <kerr/MessageLog.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <ktxt/Text.h>
#include <ogr_srs_api.h>
#include <tiffio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/RunTool.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// Runs the mosaic library and the command-line tool against an HTTP emulator on loopback and
// compares what they produce with tiles decoded separately. A request and its options go through
// BuildMosaic, WriteMosaic or a MosaicWriter; files come back through ReadRaster, or through
// libtiff where stored bytes or block padding matter. The emulator and the client are static
// members of the suite, so injected faults and the request log outlast a single step: tests set
// faults before they run a mosaic and clear the log before they count requests. Fixture tests
// write into a folder of their own, and its listing shows whether temporary files were left
// behind.
extern char** environ;
#endif
#ifdef __linux__
#include <linux/falloc.h>
#endif

namespace {

using namespace kelvane::aerotile;
namespace fs = std::filesystem;
namespace emu = aerotile::emulator;

// A raster read back with GDAL: size, georeferencing, structure and every band.
struct Raster {
  int width = 0;
  int height = 0;
  // In GDAL's order: [0] and [3] are the outer corner of the upper-left pixel, [1] the pixel
  // width, [5] the pixel height (negative, as rows go south), [2] and [4] the rotation terms.
  std::array<double, 6> transform{};
  // Stays empty when the file has no spatial reference or the reference has no authority code, so
  // a comparison with "3857" also catches a missing projection.
  std::string epsg;
  std::string copyright;
  std::string attribution;
  std::string compression;
  // "COG" for a file that GDAL recognises as cloud optimized, empty when the item is absent.
  std::string layout;
  // Block size of band 1 alone; the other bands are not asked.
  int blockWidth = 0;
  int blockHeight = 0;
  // One vector per band, row by row, width * height samples each. A fourth band is the alpha.
  std::vector<std::vector<unsigned char>> bands;
};

Raster ReadRaster(const std::string& path, const char* copyrightItem) {
  Raster raster;
  // A tile client no longer registers every GDAL driver; reading the files is this test's own.
  GDALAllRegister();
  GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
  if (dataset == nullptr) {
    ADD_FAILURE() << "GDAL cannot open " << path;
    return raster;
  }
  raster.width = GDALGetRasterXSize(dataset);
  raster.height = GDALGetRasterYSize(dataset);
  GDALGetGeoTransform(dataset, raster.transform.data());
  if (OGRSpatialReferenceH srs = GDALGetSpatialRef(dataset)) {
    if (const char* code = OSRGetAuthorityCode(srs, nullptr)) {
      raster.epsg = code;
    }
  }
  // Copies the text at once, because GDAL's pointer belongs to the dataset and is gone after
  // GDALClose. An absent item becomes "", which lets the tests compare "no compression" and "no
  // COG layout" as plain strings.
  const auto item = [dataset](const char* name, const char* domain) {
    const char* text = GDALGetMetadataItem(dataset, name, domain);
    return std::string(text != nullptr ? text : "");
  };
  raster.copyright = item(copyrightItem, nullptr);
  raster.attribution = item("ATTRIBUTION", nullptr);
  raster.compression = item("COMPRESSION", "IMAGE_STRUCTURE");
  raster.layout = item("LAYOUT", "IMAGE_STRUCTURE");
  // GDAL counts bands from 1, while `bands` is indexed from 0: band 4, the alpha, ends up in
  // bands[3].
  for (int b = 1; b <= GDALGetRasterCount(dataset); ++b) {
    GDALRasterBandH band = GDALGetRasterBand(dataset, b);
    if (b == 1) {
      GDALGetBlockSize(band, &raster.blockWidth, &raster.blockHeight);
    }
    std::vector<unsigned char> samples(static_cast<std::size_t>(raster.width) * raster.height);
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, raster.width, raster.height, samples.data(),
                           raster.width, raster.height, GDT_Byte, 0, 0),
              CE_None);
    raster.bands.push_back(std::move(samples));
  }
  GDALClose(dataset);
  return raster;
}

// A road tile (one band and a colour table) decoded by GDAL on its own and expanded to RGB.
std::array<std::vector<unsigned char>, 3> DecodePalettedWithGdal(const std::string& bytes) {
  // Gives each call its own /vsimem name, so that two decodes cannot meet on one in-memory file.
  static std::atomic<int> counter{0};
  const std::string name = "/vsimem/mosaic-test-" + std::to_string(++counter) + ".png";
  // With FALSE GDAL does not take ownership of the buffer: the in-memory file reads straight from
  // `bytes`. The string must therefore stay alive and unchanged until the dataset is closed and
  // the name unlinked, which both happen before this function returns. The const_cast only
  // satisfies the signature, as the file is opened read-only.
  VSIFCloseL(VSIFileFromMemBuffer(name.c_str(),
                                  reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())),
                                  bytes.size(), FALSE));
  std::array<std::vector<unsigned char>, 3> rgb;
  GDALDatasetH dataset = GDALOpen(name.c_str(), GA_ReadOnly);
  EXPECT_NE(dataset, nullptr);
  if (dataset != nullptr) {
    EXPECT_EQ(GDALGetRasterCount(dataset), 1);
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    // The samples are palette positions, not colours. They are translated through the colour table
    // below, so that road tiles can be compared with the RGB of the mosaic.
    std::vector<unsigned char> index(kTileSize * kTileSize);
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 256, 256, index.data(), 256, 256, GDT_Byte, 0, 0),
              CE_None);
    GDALColorTableH table = GDALGetRasterColorTable(band);
    EXPECT_NE(table, nullptr);
    for (auto& plane : rgb) {
      plane.resize(index.size());
    }
    // EXPECT_NE does not stop the function, so the loop itself has to guard against a missing
    // table. The planes then stay 0 at full size, and the caller can still index them.
    for (std::size_t i = 0; table != nullptr && i < index.size(); ++i) {
      const GDALColorEntry* entry = GDALGetColorEntry(table, index[i]);
      rgb[0][i] = static_cast<unsigned char>(entry->c1);
      rgb[1][i] = static_cast<unsigned char>(entry->c2);
      rgb[2][i] = static_cast<unsigned char>(entry->c3);
    }
    GDALClose(dataset);
  }
  VSIUnlink(name.c_str());
  return rgb;
}

// Decodes with the library's own DecodeJPEG, so aerial mosaics are compared with the library's
// view of a tile. Tests that read JPEG blocks back through GDAL use DecodeJpegWithGdal instead,
// since two JPEG decoders need not agree to the last bit.
std::array<std::vector<unsigned char>, 3> DecodeJpegTile(const std::string& bytes) {
  std::istringstream in(bytes);
  KpxmPixelRectStack stack(3, 256, 256);
  EXPECT_TRUE(DecodeJPEG(in, stack));
  std::array<std::vector<unsigned char>, 3> rgb;
  for (std::size_t b = 0; b < 3; ++b) {
    rgb[b].assign(stack.Layer(b), stack.Layer(b) + kTileSize * kTileSize);
  }
  return rgb;
}

// A box whose corners lie at chosen fractional global pixels of `level`.
GeoBox BoxOfPixels(double left, double top, double right, double bottom, unsigned int level) {
  // Pixel rows grow southwards and latitudes northwards, so `top` gives the north edge and
  // `bottom` the south edge. The result is in the box's order: west, south, east, north. Tests
  // state their windows in pixels this way and can work out by hand which tiles are touched.
  const LatLon northWest = PixelToLatLon(left, top, level);
  const LatLon southEast = PixelToLatLon(right, bottom, level);
  return {northWest.longitude, southEast.latitude, southEast.longitude, northWest.latitude};
}

// The file names in a folder, sorted.
std::vector<std::string> FilesIn(const fs::path& folder) {
  // Lists entries of every type, folders and names with a leading dot included, so leftover
  // temporary files show up. Sorting is needed because directory_iterator promises no order, and
  // callers compare with a fixed list.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Points the shared client at the emulator and gives each test an empty folder. Tests rely on that
// folder holding nothing but the outputs of the mosaic: a log or a helper file put there would
// upset the checks on its listing.
class MosaicTest : public aerotile::test::TileClientSuite {
 protected:
  void SetUp() override {
    TileClientSuite::SetUp();
    UseEmulator(L"tile-client-suite-key");
    // The process id separates test processes that run at the same time, and the test's name
    // separates the tests within one process. The folder is removed before it is created, as an
    // earlier process with the same id may have left one.
    folder_ = fs::temp_directory_path() /
              ("aerotile-mosaic-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The emulator is shared by the suite, so a fault left in place would reach the next test's
    // tiles.
    emulator_->SetFaults({});
    fs::remove_all(folder_);
  }

  // Level 0 stands for "not given": together with a maxSize the library picks the level, and
  // without one the request is refused as having neither.
  static MosaicRequest Request(const GeoBox& box, unsigned int level, Bing_Imagery_Type style) {
    MosaicRequest request;
    request.box = box;
    request.level = level;
    request.style = style;
    return request;
  }
  static MosaicOptions Options() {
    MosaicOptions options;
    // A back-off of one millisecond keeps tests that retry failing tiles fast.
    options.retry.backoffMs = 1;
    options.client = client_;
    return options;
  }
  std::string File(const std::string& name) const { return (folder_ / name).string(); }

  // Every pixel of the image equals the decoded tile under it, tile by tile; `alpha` says
  // whether the raster carries a fourth band to check as opaque.
  void ExpectTilesAtTheirOffsets(const std::vector<std::vector<unsigned char>>& bands, int width,
                                 int height, const MosaicLayout& layout) {
    // Takes the tiles one at a time and visits the image pixels that lie over each. Mismatches are
    // summed and checked once per tile, so a wrong tile gives one message with its quadkey instead
    // of one per pixel. The caller must pass bands of width * height samples whose size equals the
    // layout's window.
    for (unsigned int ty = layout.tiles.minY; ty <= layout.tiles.maxY; ++ty) {
      for (unsigned int tx = layout.tiles.minX; tx <= layout.tiles.maxX; ++tx) {
        const std::string key = TileQuadKey(layout.level, tx, ty);
        SCOPED_TRACE("tile " + key);
        const std::string bytes = emulator_->TileBytes(layout.style, key);
        const auto rgb =
            layout.style == Road ? DecodePalettedWithGdal(bytes) : DecodeJpegTile(bytes);
        long long differences = 0;
        for (int row = 0; row < height; ++row) {
          const long long globalY = static_cast<long long>(layout.window.top) + row;
          // Worked example with the window at 140000, 95001: row 0 is global row 95001, and 95001
          // / 256 = 371, so it belongs to tile row 371 at 95001 - 94976 = 25. Column 0 lies in
          // tile column 546 at 140000 - 139776 = 224. The first image pixel is therefore compared
          // with sample 25 * 256 + 224 = 6624 of tile (546, 371).
          if (globalY / 256 != ty) {
            continue;
          }
          for (int column = 0; column < width; ++column) {
            const long long globalX = static_cast<long long>(layout.window.left) + column;
            if (globalX / 256 != tx) {
              continue;
            }
            const std::size_t inTile =
                static_cast<std::size_t>((globalY - ty * 256LL) * 256 + (globalX - tx * 256LL));
            const std::size_t inImage = static_cast<std::size_t>(row) * width + column;
            for (std::size_t b = 0; b < 3; ++b) {
              differences += bands[b][inImage] != rgb[b][inTile];
            }
            // Results from memory have four bands here, files without missing tiles three. Where
            // an alpha exists it must be opaque, since this helper is used on mosaics whose tiles
            // were all served.
            if (bands.size() == 4) {
              differences += bands[3][inImage] != 255;
            }
          }
        }
        EXPECT_EQ(differences, 0);
      }
    }
  }

  // The interleaved pixels of a result as four bands.
  static std::vector<std::vector<unsigned char>> Bands(const MosaicResult& result) {
    // Takes the pixels as RGBA, four bytes each, so bands[3] is the alpha. Steps of four presume
    // that the size of `pixels` is a multiple of four.
    std::vector<std::vector<unsigned char>> bands(4);
    for (std::size_t i = 0; i < result.pixels.size(); i += 4) {
      for (std::size_t b = 0; b < 4; ++b) {
        bands[b].push_back(result.pixels[i + b]);
      }
    }
    return bands;
  }

  // "--bbox=W,S,E,N" of `box`, every digit kept.
  static std::string BboxOption(const GeoBox& box) {
    // 17 significant digits carry a double through text unchanged, so the tool works from the same
    // box as the library and arrives at the same window. The "=" form keeps the minus sign of a
    // western longitude attached to its option.
    std::ostringstream option;
    option.precision(17);
    option << "--bbox=" << box.west << "," << box.south << "," << box.east << "," << box.north;
    return option.str();
  }

  // Runs the tool with `arguments` in the test's folder, kills it with SIGKILL once it is
  // writing (two files there, two tiles asked for), and gives what it left there, each file
  // checked to be a temporary of its output (named from `prefix`). POSIX only.
  void KillWhileWriting(const std::vector<std::string>& arguments, const std::string& prefix,
                        std::vector<std::string>& left, std::size_t files = 2);

  // Counts what the emulator has logged since the last ClearRequests. Only paths that begin with
  // "/tiles/" count (rfind from position 0 can match nowhere else), so metadata and place requests
  // do not disturb the expected numbers.
  static std::size_t TileRequests() {
    std::size_t count = 0;
    for (const emu::RequestRecord& record : emulator_->Requests()) {
      count += record.path.rfind("/tiles/", 0) == 0;
    }
    return count;
  }

  // Runs the tool with `arguments` in the test's folder.
  aerotile::test::ToolRun RunTool(const std::string& arguments) const {
    // The tool starts in `folder_`, so the relative names given to -o land where FilesIn looks.
    return aerotile::test::RunTool(arguments, folder_);
  }
  // Ends with a space so that a command can be appended directly.
  std::string ServiceArguments() const {
    return "--root " + aerotile::test::Quote(emulator_->Root()) + " --key k ";
  }

  fs::path folder_;
};

TEST(MosaicGeometryTest, DeepestLevelWhoseImageFits) {
  // Exactly tile (16, 16) of level 5: 256 x 256 pixels there, 256 << (L - 5) at level L.
  const GeoBox tile = TileBounds(5, 16, 16);
  // On this tile the image is 256 pixels wide at level 5 and doubles or halves with each level.
  // For 1024 that gives 256 << 2, level 7; 255 falls just short of level 5 and gets level 4 (128
  // pixels); 100 needs level 3 (64 pixels). A limit of 1 << 30 would allow deeper levels than
  // exist, so `deepest` decides: 23 or 21. In the last case 1024 would allow level 7, but 6 is the
  // cap.
  const struct {
    std::uint32_t maxSize;
    unsigned int deepest;
    unsigned int expected;
  } cases[] = {{256, 23, 5},       {255, 23, 4},       {1024, 23, 7}, {100, 23, 3},
               {1u << 30, 23, 23}, {1u << 30, 21, 21}, {1024, 6, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxSize) + " deepest " + std::to_string(c.deepest));
    EXPECT_EQ(DeepestLevelFitting(tile, c.maxSize, c.deepest), c.expected);
  }
  // The whole map is 512 pixels at level 1: nothing smaller fits.
  EXPECT_EQ(DeepestLevelFitting({-180, -85, 180, 85}, 511), 0u);
  // Two levels below the tile's own, its coordinates and its size are multiplied by 4: the corner
  // is at 16 * 256 * 4 = 16384 and the side is 1024.
  const PixelWindow window = WindowOfBox(tile, 7);
  EXPECT_EQ(window.left, 16u * 256 * 4);
  EXPECT_EQ(window.top, 16u * 256 * 4);
  EXPECT_EQ(window.width, 1024u);
  EXPECT_EQ(window.height, 1024u);
  // A point is one pixel.
  const PixelWindow point = WindowOfBox({180, kMinLatitude, 180, kMinLatitude}, 3);
  // At level 3 the map is 256 * 8 = 2048 pixels wide, so the south-east corner of the world would
  // be pixel 2048. It has to be held at 2047, with a size of one pixel rather than zero.
  EXPECT_EQ(point.left, 2047u);
  EXPECT_EQ(point.top, 2047u);
  EXPECT_EQ(point.width, 1u);
  EXPECT_EQ(point.height, 1u);
  // Whole tiles, and back.
  const TileRange range{9, 3, 4, 5, 7};
  // The range reads level, minX, minY, maxX, maxY, with both ends included: columns 3 to 5 are 3 *
  // 256 = 768 pixels and rows 4 to 7 are 4 * 256 = 1024.
  const PixelWindow whole = WindowOfTiles(range);
  EXPECT_EQ(whole.left, 768u);
  EXPECT_EQ(whole.top, 1024u);
  EXPECT_EQ(whole.width, 768u);
  EXPECT_EQ(whole.height, 1024u);
  // The way back must treat the window's right edge as exclusive: 768 + 768 = 1536 is the first
  // pixel of column 6, which is not part of the range.
  const TileRange back = TilesOfWindow(whole, 9);
  EXPECT_EQ(back.minX, 3u);
  EXPECT_EQ(back.maxX, 5u);
  EXPECT_EQ(back.minY, 4u);
  EXPECT_EQ(back.maxY, 7u);
}

// Checks the rule by error kind. OnlyFailuresThatMayPassAreTriedAgain checks the same rule from
// outside, by counting the requests each HTTP status causes.
TEST(MosaicGeometryTest, OnlyFailuresThatMayPassAreRetried) {
  const struct {
    ServiceErrorKind kind;
    bool retried;
  } cases[] = {{ServiceErrorKind::CannotConnect, true},    {ServiceErrorKind::Throttled, true},
               {ServiceErrorKind::ServiceFailure, true},   {ServiceErrorKind::KeyRefused, false},
               {ServiceErrorKind::BadRequest, false},      {ServiceErrorKind::NotFound, false},
               {ServiceErrorKind::NoImagery, false},       {ServiceErrorKind::OutOfRange, false},
               {ServiceErrorKind::UnreadableAnswer, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsWorthRetrying(c.kind), c.retried) << ToString(c.kind);
  }
}

// The level is left at 0 and maxSize set, so the library has to choose. The box is 0.00001 degrees
// wide, about 60 pixels at level 23, far below 4096: the size alone would not stop the search
// before the service's deepest level does.
TEST_F(MosaicTest, MaxSizeStopsAtTheDeepestLevelTheServiceHas) {
  // A box of a few metres fits at level 23, but the emulator announces levels up to 21.
  MosaicRequest request = Request({2.2945, 48.8582, 2.29451, 48.85821}, 0, Aerial);
  request.maxSize = 4096;
  const MosaicResult result = BuildMosaic(request, Options());
  EXPECT_EQ(result.layout.level, 21u);
  EXPECT_EQ(result.counts.missingTiles, 0u);
}

TEST_F(MosaicTest, KnownBoxHasItsSizeGeoreferencingAndTilePixels) {
  // Level 10; the corners at global pixels (140000.3, 95000.6) and (140700.2, 95333.4) round
  // to a window 140000..140700 by 95001..95333: 700 x 332 pixels from tiles 546..549 by
  // 371..372.
  const unsigned int level = 10;
  const GeoBox box = BoxOfPixels(140000.3, 95000.6, 140700.2, 95333.4, level);
  // The two styles take different decoding paths: aerial tiles are JPEG, road tiles are PNG with a
  // colour table.
  for (Bing_Imagery_Type style : {Aerial, Road}) {
    SCOPED_TRACE(style);
    // Without this the second style would also count the first one's eight tiles.
    emulator_->ClearRequests();
    const MosaicResult result = BuildMosaic(Request(box, level, style), Options());
    const MosaicLayout& layout = result.layout;
    EXPECT_EQ(layout.window.left, 140000u);
    EXPECT_EQ(layout.window.top, 95001u);
    EXPECT_EQ(layout.window.width, 700u);
    EXPECT_EQ(layout.window.height, 332u);
    EXPECT_EQ(layout.tiles.minX, 546u);
    EXPECT_EQ(layout.tiles.maxX, 549u);
    EXPECT_EQ(layout.tiles.minY, 371u);
    EXPECT_EQ(layout.tiles.maxY, 372u);
    EXPECT_EQ(layout.tileCount, 8u);
    EXPECT_EQ(result.counts.fetchedTiles, 8u);
    EXPECT_EQ(result.counts.missingTiles, 0u);
    EXPECT_EQ(TileRequests(), 8u);
    // Metres per pixel at level 10: the width of the map divided by its 256 * 1024 pixels. The
    // origin follows from the window after rounding (140000 and 95001), not from the fractional
    // corners of the box.
    const double resolution = 2 * kMercatorHalfWidth / (256.0 * 1024);
    EXPECT_NEAR(layout.geoTransform[0], -kMercatorHalfWidth + 140000 * resolution, 1e-6);
    EXPECT_NEAR(layout.geoTransform[3], kMercatorHalfWidth - 95001 * resolution, 1e-6);
    EXPECT_NEAR(layout.geoTransform[1], resolution, 1e-9);
    EXPECT_NEAR(layout.geoTransform[5], -resolution, 1e-9);
    EXPECT_EQ(layout.geoTransform[2], 0.0);
    EXPECT_EQ(layout.geoTransform[4], 0.0);
    EXPECT_NEAR(layout.extent.maxX - layout.extent.minX, 700 * resolution, 1e-6);
    EXPECT_NE(layout.copyright.find("Microsoft"), std::string::npos) << layout.copyright;
    ASSERT_EQ(result.pixels.size(), 700u * 332 * 4);
    ExpectTilesAtTheirOffsets(Bands(result), 700, 332, layout);

    // The same pixels written from memory, read back.
    const std::string file = File(style == Road ? "road.tif" : "aerial.tif");
    EXPECT_EQ(WriteMosaicImage(result, file), std::vector<std::string>{file});
    const Raster raster = ReadRaster(file, "TIFFTAG_COPYRIGHT");
    ASSERT_EQ(raster.width, 700);
    ASSERT_EQ(raster.height, 332);
    // No tile is missing, so the file gets three bands although the result in memory carries an
    // alpha.
    ASSERT_EQ(raster.bands.size(), 3u);
    EXPECT_EQ(raster.epsg, "3857");
    // Compared without a tolerance: the six doubles have to survive writing and reading exactly.
    EXPECT_EQ(raster.transform, layout.geoTransform);
    EXPECT_EQ(raster.copyright, layout.copyright);
    ExpectTilesAtTheirOffsets(raster.bands, 700, 332, layout);
  }
}

// How many bytes of a tiled TIFF's blocks, past the image's right and bottom edges, are not 0
// (libtiff decodes each block whole, with what lies past the edges); -1 when it cannot be read.
long long NonZeroPastTheEdges(const std::string& path) {
  // Works on decoded blocks, because a reader such as GDAL cuts the image at its edges and would
  // not show the padding. It expects 8-bit samples stored pixel by pixel, as the index into
  // `block` shows.
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return -1;
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t blockWidth = 0;
  std::uint32_t blockHeight = 0;
  std::uint16_t samples = 0;
  // A TIFF in strips has no tile size, so the lookup fails and the file is reported. The checks
  // for zero also protect the loops below, which advance by the block size and would not end with
  // a step of 0.
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1 ||
      TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &blockWidth) != 1 ||
      TIFFGetField(tiff, TIFFTAG_TILELENGTH, &blockHeight) != 1 ||
      TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples) != 1 || blockWidth == 0 ||
      blockHeight == 0) {
    ADD_FAILURE() << path << " is no tiled TIFF";
    TIFFClose(tiff);
    return -1;
  }
  std::vector<unsigned char> block(static_cast<std::size_t>(TIFFTileSize(tiff)));
  long long nonZero = 0;
  // The break below leaves only the inner loop. The test for nonZero >= 0 in both headers makes a
  // failed block end the outer loop too, and keeps -1 as the result.
  for (std::uint32_t top = 0; top < height && nonZero >= 0; top += blockHeight) {
    for (std::uint32_t left = 0; left < width && nonZero >= 0; left += blockWidth) {
      if (TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, left, top, 0, 0), block.data(),
                              static_cast<tmsize_t>(block.size())) < 0) {
        ADD_FAILURE() << "the block at " << left << ", " << top << " of " << path
                      << " does not decode";
        nonZero = -1;
        break;
      }
      for (std::uint32_t y = 0; y < blockHeight; ++y) {
        for (std::uint32_t x = 0; x < blockWidth; ++x) {
          // Skips what belongs to the image. For 1100 x 850 pixels the last block column starts at
          // 1024, so its columns from 76 on are padding, and the last block row starts at 768, so
          // its rows from 82 on are.
          if (left + x < width && top + y < height) {
            continue;
          }
          for (std::uint16_t k = 0; k < samples; ++k) {
            nonZero += block[(std::size_t{y} * blockWidth + x) * samples + k] != 0;
          }
        }
      }
    }
  }
  TIFFClose(tiff);
  return nonZero;
}

TEST_F(MosaicTest, StreamedFilesHoldTheSamePixelsInEveryFormat) {
  // 6 x 4 tiles at level 9, the window off the tile grid so that every block of the file
  // takes pixels from up to four tiles.
  const unsigned int level = 9;
  const GeoBox box = BoxOfPixels(60100.0, 40050.0, 61200.0, 40900.0, level);
  // The mosaic in memory is the reference for each of the files below.
  // KnownBoxHasItsSizeGeoreferencingAndTilePixels is the test that checks such a result against
  // the tiles themselves.
  const MosaicResult memory = BuildMosaic(Request(box, level, Aerial), Options());
  // A level of 0 leaves the choice to the writer. The expected compression is GDAL's name for it,
  // empty for an uncompressed TIFF, and is not checked for PNG. "plain.TIFF" also covers the
  // longer extension and capital letters under Auto.
  const struct {
    std::string file;
    MosaicFormat format;
    MosaicCompression compression;
    std::string expectedCompression;
    bool lossless;
    int level = 0;
    // More than 1: the writer's own compression threads (GDAL's for JPEG and the COG copy).
    unsigned int threads = 1;
  } cases[] = {
      {"deflate.tif", MosaicFormat::Auto, MosaicCompression::Deflate, "DEFLATE", true},
      {"deflate12.tif", MosaicFormat::GeoTiff, MosaicCompression::Deflate, "DEFLATE", true, 12},
      {"threads.tif", MosaicFormat::GeoTiff, MosaicCompression::Deflate, "DEFLATE", true, 0, 4},
      {"zstd.tif", MosaicFormat::Auto, MosaicCompression::Zstd, "ZSTD", true, 0, 3},
      {"plain.TIFF", MosaicFormat::Auto, MosaicCompression::None, "", true},
      {"jpeg.tif", MosaicFormat::Auto, MosaicCompression::Jpeg, "YCbCr JPEG", false},
      {"cog.tif", MosaicFormat::Cog, MosaicCompression::Deflate, "DEFLATE", true},
      {"cog-zstd.tif", MosaicFormat::Cog, MosaicCompression::Zstd, "ZSTD", true, 3, 4},
      {"stream.png", MosaicFormat::Auto, MosaicCompression::Deflate, "", true},
      {"fast.png", MosaicFormat::Png, MosaicCompression::Deflate, "", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MosaicWriteOptions write;
    write.format = c.format;
    write.compression = c.compression;
    write.level = c.level;
    write.compressionThreads = c.threads;
    const MosaicWritten written =
        WriteMosaic(Request(box, level, Aerial), Options(), File(c.file), write);
    // Global columns 60100 to 61199 lie in tiles 234 to 239 and rows 40050 to 40899 in tiles 156
    // to 159: 6 * 4 = 24.
    EXPECT_EQ(written.counts.fetchedTiles, 24u);
    ASSERT_FALSE(written.files.empty());
    EXPECT_EQ(written.files.front(), File(c.file));
    // Decides which metadata name to ask for and whether the TIFF structure is checked. The match
    // is case sensitive, so a PNG added to the table needs its extension in lower case.
    const bool png = c.file.ends_with(".png");
    const Raster raster = ReadRaster(File(c.file), png ? "Copyright" : "TIFFTAG_COPYRIGHT");
    ASSERT_EQ(raster.width, static_cast<int>(memory.layout.window.width));
    ASSERT_EQ(raster.height, static_cast<int>(memory.layout.window.height));
    ASSERT_EQ(raster.bands.size(), 3u);
    EXPECT_EQ(raster.epsg, "3857");
    EXPECT_EQ(raster.copyright, memory.layout.copyright);
    if (!png) {
      EXPECT_EQ(raster.blockWidth, 256);
      EXPECT_EQ(raster.blockHeight, 256);
      EXPECT_EQ(raster.compression, c.expectedCompression);
      EXPECT_EQ(raster.layout, c.format == MosaicFormat::Cog ? "COG" : "");
    }
    const std::vector<std::vector<unsigned char>> expected = Bands(memory);
    long long differences = 0;
    long long error = 0;
    // The reference has four bands and the file three, so the alpha is left out of the comparison.
    for (std::size_t b = 0; b < 3; ++b) {
      for (std::size_t i = 0; i < expected[b].size(); ++i) {
        differences += raster.bands[b][i] != expected[b][i];
        error += std::abs(raster.bands[b][i] - expected[b][i]);
      }
    }
    if (c.lossless) {
      EXPECT_EQ(differences, 0);
      // Blocks are made from buffers used before: past the image's edges they stay 0, as in a
      // file written from new ones.
      if (!png) {
        EXPECT_EQ(NonZeroPastTheEdges(File(c.file)), 0);
      }
    } else {
      // JPEG cannot give the samples back exactly. The mean absolute error over all three bands
      // has to stay below 4 of 255, which a shifted or swapped block would be likely to exceed.
      EXPECT_LT(static_cast<double>(error) / static_cast<double>(3 * expected[0].size()), 4.0);
    }
  }
  // Nothing temporary is left beside them.
  for (const std::string& name : FilesIn(folder_)) {
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
}

// Checks three things about one COG: the order and range of its phase reports, its overviews
// sample by sample, and GDAL's validator on the finished file.
TEST_F(MosaicTest, ACogReportsEveryPhaseAfterTheTilesAndHasItsOverviews) {
  const unsigned int level = 9;
  const GeoBox box = BoxOfPixels(60100.0, 40050.0, 61200.0, 40900.0, level);
  MosaicWriteOptions write;
  write.format = MosaicFormat::Cog;
  std::vector<std::pair<std::string, double>> reports;
  write.phaseProgress = [&reports](std::string_view phase, double done) {
    reports.emplace_back(std::string(phase), done);
  };
  WriteMosaic(Request(box, level, Aerial), Options(), File("cog.tif"), write);
  // Each phase from 0 to 1, in order: the overviews, then the copy.
  std::vector<std::string> phases;
  // A change of name starts a phase, which must begin at exactly 0; further reports must rise
  // strictly, and the last one before the next change must be exactly 1. A phase therefore needs
  // at least two reports. One that came back after another had started would be entered a second
  // time in `phases` and fail the comparison below.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (phases.empty() || phases.back() != reports[i].first) {
      phases.push_back(reports[i].first);
      EXPECT_EQ(reports[i].second, 0.0) << reports[i].first;
    } else {
      EXPECT_GT(reports[i].second, reports[i - 1].second) << reports[i].first;
    }
    if (i + 1 == reports.size() || reports[i + 1].first != reports[i].first) {
      EXPECT_EQ(reports[i].second, 1.0) << reports[i].first;
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"overviews", "cog"}));
  // 1100 x 850 pixels: overviews of 550, 275 and 138 pixels, down to one block.
  GDALDatasetH dataset = GDALOpen(File("cog.tif").c_str(), GA_ReadOnly);
  ASSERT_NE(dataset, nullptr);
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  // Sizes are halved and rounded up until the image fits one 256-pixel block: 1100 x 850, 550 x
  // 425, 275 x 213, 138 x 107. It is an ASSERT because the lines below ask for overviews 0 to 2.
  ASSERT_EQ(GDALGetOverviewCount(band), 3);
  EXPECT_EQ(GDALGetRasterBandXSize(GDALGetOverview(band, 0)), 550);
  EXPECT_EQ(GDALGetRasterBandXSize(GDALGetOverview(band, 1)), 275);
  EXPECT_EQ(GDALGetRasterBandXSize(GDALGetOverview(band, 2)), 138);
  EXPECT_EQ(GDALGetRasterBandYSize(GDALGetOverview(band, 2)), 107);
  const char* layout = GDALGetMetadataItem(dataset, "LAYOUT", "IMAGE_STRUCTURE");
  EXPECT_STREQ(layout, "COG");
  // Each overview pixel is the mean, rounded, of the pixels under it that lie in the image
  // (one, two or four at the right and bottom edges of 275 x 213 pixels).
  const auto samples = [](GDALRasterBandH from) {
    const int width = GDALGetRasterBandXSize(from);
    const int height = GDALGetRasterBandYSize(from);
    std::vector<unsigned char> out(static_cast<std::size_t>(width) * height);
    EXPECT_EQ(
        GDALRasterIO(from, GF_Read, 0, 0, width, height, out.data(), width, height, GDT_Byte, 0, 0),
        CE_None);
    return out;
  };
  for (int b = 1; b <= 3; ++b) {
    GDALRasterBandH full = GDALGetRasterBand(dataset, b);
    // Entry 0 is the full image and the overviews follow from large to small, so levels[l] is
    // always checked against levels[l - 1]. That matters for the rounding: an overview is the mean
    // of the already rounded level under it, not of the full image.
    std::vector<GDALRasterBandH> levels{full};
    for (int o = 0; o < GDALGetOverviewCount(full); ++o) {
      levels.push_back(GDALGetOverview(full, o));
    }
    for (std::size_t l = 1; l < levels.size(); ++l) {
      const int width = GDALGetRasterBandXSize(levels[l - 1]);
      const int height = GDALGetRasterBandYSize(levels[l - 1]);
      const int halfWidth = GDALGetRasterBandXSize(levels[l]);
      const int halfHeight = GDALGetRasterBandYSize(levels[l]);
      ASSERT_EQ(halfWidth, (width + 1) / 2);
      ASSERT_EQ(halfHeight, (height + 1) / 2);
      const std::vector<unsigned char> under = samples(levels[l - 1]);
      const std::vector<unsigned char> over = samples(levels[l]);
      long long wrong = 0;
      for (int y = 0; y < halfHeight; ++y) {
        for (int x = 0; x < halfWidth; ++x) {
          unsigned int sum = 0;
          unsigned int count = 0;
          // The bounds drop neighbours outside the image, so an odd last column or row averages
          // fewer samples. With 275 columns under 138, the last overview column has x = 137 and 2
          // * x = 274, and only dx = 0 remains.
          for (int dy = 0; dy < 2 && 2 * y + dy < height; ++dy) {
            for (int dx = 0; dx < 2 && 2 * x + dx < width; ++dx) {
              sum += under[static_cast<std::size_t>(2 * y + dy) * width + 2 * x + dx];
              ++count;
            }
          }
          // Adding half the count rounds to the nearest, with halves going up: samples 10, 11, 11,
          // 11 give (43 + 2) / 4 = 11, and at an edge 10 and 11 give (21 + 1) / 2 = 11.
          wrong += over[static_cast<std::size_t>(y) * halfWidth + x] != (sum + count / 2) / count;
        }
      }
      EXPECT_EQ(wrong, 0) << "band " << b << ", overview " << l - 1;
    }
  }
  GDALClose(dataset);
  // GDAL's validator accepts it, every block checked (its size before, its last bytes after).
  const std::string check =
      "/usr/bin/python3 -m osgeo_utils.samples.validate_cloud_optimized_geotiff"
      " --full-check=yes '" +
      File("cog.tif") + "' > '" + File("check.txt") + "' 2>&1";
  // The validator's verdict and its error output both go to check.txt, so a rejection is shown
  // with its reason by the check that follows.
  EXPECT_EQ(std::system(check.c_str()), 0);
  std::ifstream said(File("check.txt"));
  const std::string verdict((std::istreambuf_iterator<char>(said)),
                            std::istreambuf_iterator<char>());
  EXPECT_NE(verdict.find("is a valid cloud optimized GeoTIFF"), std::string::npos) << verdict;
}

#ifdef __linux__
// A COG wider than a band of the tiles' order (16 columns), its window off the blocks' grid so
// that the blocks at a band's edge complete with the next band: where the file system shifts
// ranges, the full image's blocks are written in place (the first starts on a file system
// block); where it cannot (tmpfs), they are copied from the staging file (the first follows the
// last block of the largest overview). Either way GDAL's validator accepts the file and every
// pixel is the mosaic's.
TEST_F(MosaicTest, AWideCogIsWrittenInPlaceOrCopiedWhereRangesCannotShift) {
  const unsigned int level = 9;
  // Columns 60100 to 65499 touch tiles 234 to 255, that is 22 columns and more than one band of
  // 16; rows 40050 to 41299 touch tiles 156 to 161.
  const GeoBox box = BoxOfPixels(60100.0, 40050.0, 65500.0, 41300.0, level);
  const MosaicResult memory = BuildMosaic(Request(box, level, Aerial), Options());
  const std::vector<std::vector<unsigned char>> expected = Bands(memory);
  std::vector<fs::path> folders{folder_};
  if (fs::is_directory("/dev/shm")) {
    // /dev/shm is usually a tmpfs, where ranges cannot be shifted, so both ways of writing get a
    // chance to run. TearDown knows nothing of this folder; the end of the loop removes it.
    folders.push_back(fs::path("/dev/shm") / folder_.filename());
  }
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    fs::create_directories(folder);
    // Whether its file system shifts ranges, tried on a file of its own.
    const std::string probe = (folder / "probe").string();
    const int probeFile = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(probeFile, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(probeFile, &status), 0);
    const auto blockBytes = static_cast<std::uint64_t>(status.st_blksize);
    // Two blocks are written because a range can be inserted only at a block boundary that lies
    // before the end of the file. Inserting at `blockBytes` in a file of one block would fail even
    // where the file system supports it.
    const std::vector<unsigned char> zeros(2 * blockBytes, 0);
    const bool shifts =
        ::pwrite(probeFile, zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size()) &&
        ::fallocate(probeFile, FALLOC_FL_INSERT_RANGE, static_cast<off_t>(blockBytes),
                    static_cast<off_t>(blockBytes)) == 0;
    ::close(probeFile);
    fs::remove(probe);

    const std::string file = (folder / "wide.tif").string();
    MosaicWriteOptions write;
    write.format = MosaicFormat::Cog;
    write.compressionThreads = 4;
    WriteMosaic(Request(box, level, Aerial), Options(), file, write);
    const Raster raster = ReadRaster(file, "TIFFTAG_COPYRIGHT");
    EXPECT_EQ(raster.layout, "COG");
    ASSERT_EQ(raster.width, static_cast<int>(memory.layout.window.width));
    ASSERT_EQ(raster.height, static_cast<int>(memory.layout.window.height));
    // Makes sure the image is wider than one band of 16 tiles, without which the case this test is
    // about would not arise.
    ASSERT_GT(raster.width, 16 * 256);
    for (std::size_t b = 0; b < 3; ++b) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print two vectors of millions of
      // samples.
      EXPECT_TRUE(raster.bands[b] == expected[b]) << "band " << b;
    }
    GDALDatasetH dataset = GDALOpen(file.c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    GDALRasterBandH full = GDALGetRasterBand(dataset, 1);
    ASSERT_GT(GDALGetOverviewCount(full), 0);
    GDALRasterBandH largest = GDALGetOverview(full, 0);
    // GDAL gives the place and the length of each block in the "TIFF" metadata domain. An absent
    // item counts as 0, which makes the order check below fail instead of passing a null pointer
    // to stoull.
    const auto number = [](GDALRasterBandH band, const std::string& name) {
      const char* text = GDALGetMetadataItem(band, name.c_str(), "TIFF");
      return text != nullptr ? std::stoull(text) : 0ull;
    };
    // Column and row of the overview's last block, from a division rounded up, minus one. The
    // largest overview is 2700 x 625 pixels: 11 by 3 blocks, so the name ends in "10_2".
    const std::string last = std::to_string((GDALGetRasterBandXSize(largest) + 255) / 256 - 1) +
                             "_" +
                             std::to_string((GDALGetRasterBandYSize(largest) + 255) / 256 - 1);
    const std::uint64_t first = number(full, "BLOCK_OFFSET_0_0");
    // Offset and size cover the compressed data alone. Four bytes precede each block and four
    // follow it, so the overview's last block ends at offset + size + 4, and the frame of the
    // image's first block begins at `first` - 4.
    const std::uint64_t overviewsEnd =
        number(largest, "BLOCK_OFFSET_" + last) + number(largest, "BLOCK_SIZE_" + last) + 4;
    GDALClose(dataset);
    ASSERT_GT(first, overviewsEnd);
    // Tells the two ways of writing apart from the finished file. In place, the first frame starts
    // on a multiple of the file system's block, which leaves a gap after the overviews; when
    // copied, it follows them without one.
    if (shifts) {
      EXPECT_EQ((first - 4) % blockBytes, 0u) << first;
    } else {
      EXPECT_EQ(first - 4, overviewsEnd);
    }
    const std::string verdict = (folder / "check.txt").string();
    const std::string check =
        "/usr/bin/python3 -m osgeo_utils.samples.validate_cloud_optimized_geotiff"
        " --full-check=yes '" +
        file + "' > '" + verdict + "' 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0);
    std::ifstream said(verdict);
    const std::string text((std::istreambuf_iterator<char>(said)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("is a valid cloud optimized GeoTIFF"), std::string::npos) << text;
    if (folder != folder_) {
      fs::remove_all(folder);
    }
  }
}
#endif

TEST_F(MosaicTest, PngGetsAWorldFileAndItsProjection) {
  const unsigned int level = 6;
  const GeoBox box = BoxOfPixels(8500.0, 5700.0, 8800.0, 5900.0, level);
  // The capital extension shows how the side files are named: the world file replaces ".PNG" with
  // ".pgw", while ".aux.xml" is added to the full name.
  const MosaicWritten written = WriteMosaic(Request(box, level, Road), Options(), File("road.PNG"));
  ASSERT_EQ(written.files, (std::vector<std::string>{File("road.PNG"), File("road.pgw"),
                                                     File("road.PNG.aux.xml")}));
  // The same three files in a different order: FilesIn sorts by character code, where "P" comes
  // before "p".
  EXPECT_EQ(FilesIn(folder_),
            (std::vector<std::string>{"road.PNG", "road.PNG.aux.xml", "road.pgw"}));
  const double resolution = MercatorResolution(level);
  std::ifstream world(written.files[1]);
  std::array<double, 6> lines{};
  for (double& value : lines) {
    world >> value;
  }
  // Fails when fewer than six numbers could be read, before the zeros left in `lines` are taken
  // for values.
  ASSERT_TRUE(world);
  // A world file names the centre of the upper-left pixel.
  EXPECT_NEAR(lines[0], resolution, 1e-9);
  EXPECT_EQ(lines[1], 0.0);
  EXPECT_EQ(lines[2], 0.0);
  EXPECT_NEAR(lines[3], -resolution, 1e-9);
  EXPECT_NEAR(lines[4], -kMercatorHalfWidth + 8500.5 * resolution, 1e-4);
  EXPECT_NEAR(lines[5], kMercatorHalfWidth - 5700.5 * resolution, 1e-4);

  const Raster raster = ReadRaster(File("road.PNG"), "Copyright");
  EXPECT_EQ(raster.width, 300);
  EXPECT_EQ(raster.height, 200);
  EXPECT_EQ(raster.epsg, "3857");
  // GDAL reports the outer corner of the pixel, half a pixel away from the centre in the world
  // file: 8500 here against 8500.5 above.
  EXPECT_NEAR(raster.transform[0], -kMercatorHalfWidth + 8500 * resolution, 1e-6);
  EXPECT_EQ(raster.copyright, written.layout.copyright);
  ExpectTilesAtTheirOffsets(raster.bands, 300, 200, written.layout);
}

TEST_F(MosaicTest, WholeTilesByRange) {
  MosaicRequest request;
  // The range carries its own level, 8, so neither a box nor a level is set. Columns 117 to 119
  // and rows 78 to 79 make 6 tiles and 768 x 512 pixels.
  request.tiles = {8, 117, 78, 119, 79};
  request.style = Aerial;
  const MosaicResult result = BuildMosaic(request, Options());
  EXPECT_EQ(result.layout.window.left, 117u * 256);
  EXPECT_EQ(result.layout.window.top, 78u * 256);
  EXPECT_EQ(result.layout.window.width, 768u);
  EXPECT_EQ(result.layout.window.height, 512u);
  EXPECT_EQ(result.counts.fetchedTiles, 6u);
  ExpectTilesAtTheirOffsets(Bands(result), 768, 512, result.layout);

  request.tiles = {8, 250, 0, 256, 1};  // column 256 is past the level's last, 255
  try {
    // BadRequest is shared by many refusals, so the message is checked as well: it has to name the
    // valid columns.
    BuildMosaic(request, Options());
    ADD_FAILURE() << "no exception";
  } catch (const MosaicError& e) {
    EXPECT_EQ(e.Kind(), MosaicErrorKind::BadRequest);
    EXPECT_NE(std::string(e.what()).find("0 to 255"), std::string::npos) << e.what();
  }
}

TEST_F(MosaicTest, ProgressArrivesOnTheCallingThreadAndEndsComplete) {
  // 3 x 2 tiles at level 8.
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30600.0, 20300.0, 8);
  MosaicOptions options = Options();
  std::vector<MosaicProgress> seen;
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  // `elsewhere` keeps its value once a report arrives on another thread, so one stray call among
  // many is enough to fail the test.
  options.progress = [&](const MosaicProgress& progress) {
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
    seen.push_back(progress);
  };
  BuildMosaic(Request(box, 8, Aerial), options);
  EXPECT_FALSE(elsewhere);
  ASSERT_FALSE(seen.empty());
  // The count of finished tiles may repeat from one report to the next but must not fall.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].done, seen[i - 1].done);
  }
  EXPECT_EQ(seen.back().total, 6u);
  EXPECT_EQ(seen.back().done, 6u);
  EXPECT_EQ(seen.back().fetched, 6u);
  EXPECT_EQ(seen.back().missing, 0u);

  // A callback that throws ends the mosaic with its exception, and leaves no file.
  options.progress = [](const MosaicProgress&) { throw std::domain_error("enough"); };
  EXPECT_THROW(WriteMosaic(Request(box, 8, Aerial), options, File("thrown.tif")),
               std::domain_error);
  EXPECT_TRUE(FilesIn(folder_).empty());
}

// RunTool captures the error output, so the tool is not writing to a terminal and has to use plain
// lines instead of redrawing one.
TEST_F(MosaicTest, ToolProgressOffATerminalIsALinePerTenth) {
  // 3 x 2 tiles at level 8.
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30600.0, 20300.0, 8);
  const std::string arguments =
      ServiceArguments() + "mosaic " + BboxOption(box) + " --level 8 -o progress.tif";
  const auto run = RunTool(arguments);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.err);
  std::string line;
  int previous = 0;
  int count = 0;
  while (std::getline(lines, line)) {
    int percent = 0;
    // "%%" stands for a literal percent sign. sscanf counts only the converted number, so the
    // result 1 says that the line begins with "mosaic: " and an integer.
    ASSERT_EQ(std::sscanf(line.c_str(), "mosaic: %d%%", &percent), 1) << line;
    // Strictly rising multiples of ten can give at most ten lines, however many tiles there are.
    // `previous` starts at 0, so a line for 0 % would fail too.
    EXPECT_GT(percent, previous);
    EXPECT_EQ(percent % 10, 0);
    previous = percent;
    ++count;
  }
  EXPECT_EQ(previous, 100);
  EXPECT_LE(count, 10);
  EXPECT_NE(run.err.find("(6/6 tiles)\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
  EXPECT_NE(run.out.find("Mosaic: 600 x 300 pixels, style Aerial, level 8, 6 tiles"),
            std::string::npos)
      << run.out;

  // The same mosaic again with -q: nothing may appear on the error output, so the progress lines
  // are the only thing the first run wrote there.
  const auto quiet = RunTool(arguments + " -q");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

TEST_F(MosaicTest, RequestsThatCannotBeMappedAreRefusedBeforeAnyTile) {
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30100.0, 20100.0, 8);
  // The box is written west, south, east, north. Latitudes 86 to 89 exist on the globe but lie
  // beyond the projection's limit of 85.05 degrees, hence a message of their own. West greater
  // than east is read as crossing the antimeridian, and an equal pair as having no area. The last
  // box covers columns 1934 to 2161 at level 12: 228 columns by 230 rows make 52440 tiles.
  const struct {
    MosaicRequest request;
    MosaicErrorKind kind;
    std::string message;
  } cases[] = {
      {Request({10, 95, 11, 96}, 8, Aerial), MosaicErrorKind::BadRequest, "latitude 95"},
      {Request({190, 10, 191, 11}, 8, Aerial), MosaicErrorKind::BadRequest, "longitude 190"},
      {Request({10, 86, 11, 89}, 8, Aerial), MosaicErrorKind::BadRequest, "85.05112878"},
      {Request({11, 10, 10, 11}, 8, Aerial), MosaicErrorKind::BadRequest, "antimeridian"},
      {Request({10, 10, 10, 11}, 8, Aerial), MosaicErrorKind::BadRequest, "no area"},
      {Request({10, 11, 11, 11}, 8, Aerial), MosaicErrorKind::BadRequest, "no area"},
      {Request(BoxOfPixels(1e9, 7e8, 1e9 + 100, 7e8 + 100, 22), 22, Aerial),
       MosaicErrorKind::BadRequest, "levels 1 to 21"},
      {Request(box, 0, Aerial), MosaicErrorKind::BadRequest, "neither a level"},
      {Request(box, 8, static_cast<Bing_Imagery_Type>(7)), MosaicErrorKind::BadRequest,
       "unknown imagery style 7"},
      {Request({-10, -10, 10, 10}, 12, Aerial), MosaicErrorKind::TooManyTiles,
       "needs 52440 tiles at level 12, more than 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    emulator_->ClearRequests();
    try {
      BuildMosaic(c.request, Options());
      ADD_FAILURE() << "no exception";
    } catch (const MosaicError& e) {
      EXPECT_EQ(e.Kind(), c.kind);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // Zero tile requests proves that the refusal came first. Requests for metadata are allowed and
    // not counted, as the deepest level has to be learnt from the service.
    EXPECT_EQ(TileRequests(), 0u);
  }
}

TEST_F(MosaicTest, OutputsThatCannotBeWrittenAreReported) {
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30100.0, 20100.0, 8);
  // `downloads` states when an output is found unusable: a wrong extension and a missing folder
  // before the first tile, a folder in the file's place only after the tiles have been fetched.
  const struct {
    std::string file;
    MosaicErrorKind kind;
    std::string message;
    bool downloads;
  } cases[] = {
      {"mosaic.jpg", MosaicErrorKind::BadRequest, "must end in .tif, .tiff or .png", false},
      {"no-such-folder/mosaic.tif", MosaicErrorKind::WriteFailed, "cannot write", false},
      // A folder where the file should be: found out when the finished file is renamed.
      {"taken.tif", MosaicErrorKind::WriteFailed, "cannot write", true},
  };
  fs::create_directories(folder_ / "taken.tif");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    emulator_->ClearRequests();
    try {
      WriteMosaic(Request(box, 8, Aerial), Options(), File(c.file));
      ADD_FAILURE() << "no exception";
    } catch (const MosaicError& e) {
      EXPECT_EQ(e.Kind(), c.kind);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(TileRequests() > 0, c.downloads);
  }
  EXPECT_TRUE(fs::is_directory(folder_ / "taken.tif"));
  // The folder that stood in the way is untouched, and the temporary file that could not be
  // renamed to its name is gone.
  EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{"taken.tif"});
}

// Looks each value up and then its name, and expects the same table entry back. Comparing the
// pointers shows that a name leads to its own value and not to another entry that happens to share
// it. A new format or compression has to be added to these lists to be covered.
TEST(MosaicFormatTest, TheTablesNameEveryValueOnce) {
  for (const MosaicFormat format :
       {MosaicFormat::Auto, MosaicFormat::GeoTiff, MosaicFormat::Cog, MosaicFormat::Png}) {
    const MosaicFormatInfo* info = FindMosaicFormat(format);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(FindMosaicFormat(info->name), info);
  }
  for (const MosaicCompression compression : {MosaicCompression::Deflate, MosaicCompression::Zstd,
                                              MosaicCompression::Jpeg, MosaicCompression::None}) {
    const MosaicCompressionInfo* info = FindMosaicCompression(compression);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(FindMosaicCompression(info->name), info);
    // A minLevel of 0 exempts an entry from the range check; otherwise its default has to lie
    // within its own limits.
    EXPECT_TRUE(info->minLevel == 0 ||
                (info->minLevel <= info->defaultLevel && info->defaultLevel <= info->maxLevel));
  }
  // The table's name for this format is "gtiff", as the refusal messages in the next test show, so
  // "geotiff" must not be found.
  EXPECT_EQ(FindMosaicFormat("geotiff"), nullptr);
  EXPECT_EQ(FindMosaicCompression("lzma"), nullptr);
}

TEST_F(MosaicTest, AFileNamedAsAnotherFormatOrCompressionIsRefusedBeforeAnyTile) {
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30100.0, 20100.0, 8);
  // A row names the file, the format, the compression, its level and the JPEG quality, with a
  // piece of the expected reason. The same deflate level can be right or wrong depending on the
  // file: TIFF takes 1 to 12, PNG 1 to 9. Level 0 passes in the rows about other errors because it
  // means that none was chosen.
  const struct {
    std::string file;
    MosaicFormat format;
    MosaicCompression compression;
    int level;
    int quality;
    std::string message;
  } cases[] = {
      {"m.tif", MosaicFormat::Png, MosaicCompression::Deflate, 0, 85,
       "named as gtiff but the format is png; name it .png"},
      {"x.png", MosaicFormat::Cog, MosaicCompression::Deflate, 0, 85,
       "named as png but the format is cog"},
      {"x.PNG", MosaicFormat::GeoTiff, MosaicCompression::Deflate, 0, 85, "named as png"},
      {"x.png", MosaicFormat::Auto, MosaicCompression::Jpeg, 0, 85,
       "a png is always deflated; it cannot take jpeg"},
      {"x.png", MosaicFormat::Png, MosaicCompression::None, 0, 85, "cannot take none"},
      {"x.tif", MosaicFormat::Auto, MosaicCompression::Deflate, 13, 85,
       "level 13 is outside 1 to 12"},
      {"x.tif", MosaicFormat::Auto, MosaicCompression::Zstd, 23, 85, "level 23 is outside 1 to 22"},
      {"x.tif", MosaicFormat::Auto, MosaicCompression::Deflate, -1, 85, "level -1 is outside"},
      {"x.png", MosaicFormat::Auto, MosaicCompression::Deflate, 10, 85,
       "level 10 is outside 1 to 9 for png"},
      {"x.tif", MosaicFormat::Auto, MosaicCompression::Jpeg, 0, 0, "JPEG quality 0 is outside"},
      {"x.tif", MosaicFormat::Cog, MosaicCompression::Jpeg, 0, 101, "JPEG quality 101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    emulator_->ClearRequests();
    MosaicWriteOptions write;
    write.format = c.format;
    write.compression = c.compression;
    write.level = c.level;
    write.jpegQuality = c.quality;
    try {
      WriteMosaic(Request(box, 8, Aerial), Options(), File(c.file), write);
      ADD_FAILURE() << "no exception";
    } catch (const MosaicError& e) {
      EXPECT_EQ(e.Kind(), MosaicErrorKind::BadRequest);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(TileRequests(), 0u);
  }
  // A name that no format claims is taken as the format given.
  MosaicWriteOptions cog;
  cog.format = MosaicFormat::Cog;
  WriteMosaic(Request(box, 8, Aerial), Options(), File("x.cog"), cog);
  EXPECT_EQ(ReadRaster(File("x.cog"), "TIFFTAG_COPYRIGHT").layout, "COG");
  EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{"x.cog"});

  // The tool refuses the same as usage errors, with the library's reason.
  const std::string bbox = BboxOption(box);
  // The tool reports these as usage errors with status 2, in contrast to status 1 for a mosaic
  // that fails while it runs.
  const struct {
    std::string options;
    std::string message;
  } tool[] = {
      {"--format png -o m.tif", "named as gtiff but the format is png"},
      {"--format cog -o x.png", "named as png but the format is cog"},
      {"--compress jpeg -o x.png", "cannot take jpeg"},
      {"--compress zstd --compress-level 30 -o x.tif", "level 30 is outside 1 to 22"},
      {"--format geotiff -o x.tif", "geotiff not in"},
  };
  for (const auto& c : tool) {
    SCOPED_TRACE(c.options);
    const auto run = RunTool(ServiceArguments() + "mosaic " + bbox + " --level 8 -q " + c.options);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // Only the file written above is present, so the refused runs created nothing.
  EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{"x.cog"});
}

TEST_F(MosaicTest, AnImageThatCannotBeHeldIsRefusedBeforeAnyTile) {
  // The whole world at level 21: 2^29 x 2^29 pixels, 2^60 bytes.
  MosaicRequest request;
  request.tiles = {21, 0, 0, (1u << 21) - 1, (1u << 21) - 1};
  MosaicOptions options = Options();
  // Lifts the limit on the number of tiles, which would otherwise refuse the request first and
  // hide the check on the image's size.
  options.maxTiles = UINT64_MAX;
  try {
    BuildMosaic(request, options);
    ADD_FAILURE() << "no exception";
  } catch (const MosaicError& e) {
    EXPECT_EQ(e.Kind(), MosaicErrorKind::BadRequest);
    EXPECT_NE(std::string(e.what()).find("536870912 x 536870912 pixels (1152921504606846976 "
                                         "bytes) cannot be held"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(TileRequests(), 0u);
}

// The three bands of a JPEG decoded by GDAL's JPEG driver.
std::array<std::vector<unsigned char>, 3> DecodeJpegWithGdal(const std::string& bytes) {
  // Counts separately from DecodePalettedWithGdal; the two cannot collide because their names
  // differ in prefix and extension.
  static std::atomic<int> counter{0};
  const std::string name = "/vsimem/mosaic-jpeg-" + std::to_string(++counter) + ".jpg";
  // As with the paletted tiles, GDAL reads directly from `bytes`, which must live until the name
  // is unlinked below.
  VSIFCloseL(VSIFileFromMemBuffer(name.c_str(),
                                  reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())),
                                  bytes.size(), FALSE));
  std::array<std::vector<unsigned char>, 3> rgb;
  GDALDatasetH dataset = GDALOpenEx(name.c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr);
  EXPECT_NE(dataset, nullptr);
  // GDAL's bands start at 1, hence b + 1. When the data did not open, the loop is skipped and the
  // three planes stay empty.
  for (int b = 0; dataset != nullptr && b < 3; ++b) {
    rgb[b].resize(kTileSize * kTileSize);
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, b + 1), GF_Read, 0, 0, 256, 256,
                           rgb[b].data(), 256, 256, GDT_Byte, 0, 0),
              CE_None);
  }
  if (dataset != nullptr) {
    GDALClose(dataset);
  }
  VSIUnlink(name.c_str());
  return rgb;
}

// The stored bytes of block `index` of a tiled TIFF.
std::string RawBlock(const std::string& path, std::uint32_t index) {
  // Fetches the compressed bytes without decoding them, which is how a test can tell a block that
  // was copied from one that was encoded again. Blocks are numbered row by row from the upper
  // left.
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return {};
  }
  // Points into memory owned by the TIFF handle, so it is used before TIFFClose and not freed
  // here.
  std::uint64_t* counts = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_TILEBYTECOUNTS, &counts) != 1 || counts == nullptr ||
      index >= TIFFNumberOfTiles(tiff)) {
    ADD_FAILURE() << "no block " << index << " in " << path;
    TIFFClose(tiff);
    return {};
  }
  std::string bytes(static_cast<std::size_t>(counts[index]), '\0');
  const tmsize_t read =
      TIFFReadRawTile(tiff, index, bytes.data(), static_cast<tmsize_t>(bytes.size()));
  TIFFClose(tiff);
  // libtiff returns -1 on an error. The string is then empty and cannot pass for a tile.
  bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  return bytes;
}

TEST_F(MosaicTest, WholeJpegTilesBecomeTheFilesBlocksAsTheyCame) {
  // A box inside 3 x 2 tiles of level 11, widened to those tiles.
  const unsigned int level = 11;
  const GeoBox box =
      BoxOfPixels(1040.0 * 256 + 30, 700.0 * 256 + 40, 1043.0 * 256 - 20, 702.0 * 256 - 10, level);
  MosaicRequest request = Request(box, level, Aerial);
  // Widens the window outwards to full tiles, so that the file's blocks and the service's tiles
  // have the same borders. Without that, a block would mix several tiles and no tile's bytes could
  // serve as a block.
  request.wholeTiles = true;
  MosaicWriteOptions write;
  write.compression = MosaicCompression::Jpeg;
  // Far enough from an ordinary quality that encoding a tile again would change its bytes and its
  // pixels, and the comparisons below would notice.
  write.jpegQuality = 40;
  write.keepTileJpeg = true;
  const MosaicWritten written = WriteMosaic(request, Options(), File("tiles.tif"), write);
  const MosaicLayout& layout = written.layout;
  // These four are ASSERTs because the loops below count on the window's origin and on rows of 768
  // samples.
  ASSERT_EQ(layout.window.left, 1040u * 256);
  ASSERT_EQ(layout.window.top, 700u * 256);
  ASSERT_EQ(layout.window.width, 3u * 256);
  ASSERT_EQ(layout.window.height, 2u * 256);
  const Raster raster = ReadRaster(File("tiles.tif"), "TIFFTAG_COPYRIGHT");
  EXPECT_EQ(raster.compression, "YCbCr JPEG");
  EXPECT_EQ(raster.transform, layout.geoTransform);
  for (unsigned int ty = 0; ty < 2; ++ty) {
    for (unsigned int tx = 0; tx < 3; ++tx) {
      SCOPED_TRACE(std::to_string(tx) + "," + std::to_string(ty));
      std::stringstream tile;
      client_->DownloadTile(Aerial, level, 1040 + tx, 700 + ty, tile);
      // The block holds the service's bytes (not re-encoded at quality 40) ...
      EXPECT_EQ(RawBlock(File("tiles.tif"), ty * 3 + tx), tile.str());
      // ... and reads back as exactly the tile's pixels.
      const auto expected = DecodeJpegWithGdal(tile.str());
      // Both sides were decoded by GDAL, so identical stored bytes have to give identical pixels
      // and no tolerance is needed. The first pixel of tile (2, 1) is at 256 * 768 + 512 = 197120
      // in the image.
      long long differences = 0;
      for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t y = 0; y < 256; ++y) {
          for (std::size_t x = 0; x < 256; ++x) {
            differences +=
                raster.bands[b][(ty * 256 + y) * 768 + tx * 256 + x] != expected[b][y * 256 + x];
          }
        }
      }
      EXPECT_EQ(differences, 0);
    }
  }
}

// Feeds a MosaicWriter directly, without a service behind it, to show that a copied block and an
// encoded one can stand side by side in a file. The tile is fetched from the emulator, and altered
// copies of it are offered to TakesTileBytes.
TEST_F(MosaicTest, TilesThatCannotBeStoredAsTheyCameAreEncodedInTheSameFile) {
  std::stringstream download;
  client_->DownloadTile(Aerial, 11, 1040, 700, download);
  const std::string tile = download.str();
  const auto bytes = [](const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  };
  // Finds the marker that opens the frame header of a baseline JPEG. The altered copies are made
  // at fixed distances from it, so it must exist before they are built.
  const std::size_t frame = tile.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  std::string chroma444 = tile;
  // The byte 11 past the marker holds the first component's sampling factors, one in each half.
  // 0x11 means 1 by 1, so the luminance no longer has a finer grid than the colour.
  chroma444[frame + 11] = 0x11;  // Y 1 x 1
  std::string progressive = tile;
  // FF C2 is the frame marker of a progressive JPEG; the rest of the tile is unchanged.
  progressive[frame + 1] = static_cast<char>(0xC2);
  std::string smaller = tile;
  smaller[frame + 6] = 0x00;  // 128 pixels high
  smaller[frame + 7] = static_cast<char>(0x80);
  std::stringstream road;
  client_->DownloadTile(Road, 11, 1040, 700, road);

  MosaicLayout layout;
  layout.level = 11;
  // Left, top, width, height: two blocks of 256 side by side and no padding, so block 0 comes from
  // the encoded piece and block 1 from the pixels.
  layout.window = {1040 * 256, 700 * 256, 512, 256};
  layout.geoTransform = {0, 1, 0, 0, 0, -1};
  MosaicWriteOptions write;
  write.compression = MosaicCompression::Jpeg;
  write.keepTileJpeg = true;
  MosaicWriter writer(File("mixed.tif"), layout, write);
  EXPECT_TRUE(writer.TakesTileBytes(bytes(tile), tile.size()));
  // TakesTileBytes only answers whether the bytes could be stored as they are. A refusal does not
  // spoil the writer, which goes on to take both pieces and commit. The list also has a tile cut
  // off after 600 bytes, a road tile, which is a PNG, and no bytes at all.
  for (const std::string& other :
       {chroma444, progressive, smaller, tile.substr(0, 600), road.str(), std::string()}) {
    EXPECT_FALSE(writer.TakesTileBytes(bytes(other), other.size()));
  }
  // The left block as the service sent it, the right one from pixels (those of the same tile).
  MosaicPiece stored;
  stored.width = stored.height = 256;
  // The piece holds a bare pointer into `tile`, so the string has to stay alive and unchanged
  // while the writer uses it. Here it outlives the writer's Commit.
  stored.encoded = bytes(tile);
  stored.encodedSize = tile.size();
  writer.Put(stored);
  const auto decoded = DecodeJpegWithGdal(tile);
  // Filled with 255 first, so that the alpha is opaque once the three colours are copied in.
  std::vector<unsigned char> rgba(256 * 256 * 4, 255);
  for (std::size_t i = 0; i < 256 * 256; ++i) {
    for (std::size_t b = 0; b < 3; ++b) {
      rgba[i * 4 + b] = decoded[b][i];
    }
  }
  MosaicPiece pixels;
  // Pieces are placed relative to the window: 256 is the second block of this image, not a global
  // column, although the window itself starts at 1040 * 256.
  pixels.left = 256;
  pixels.width = pixels.height = 256;
  pixels.rgba = rgba.data();
  // The distance in bytes from one row to the next, here without padding.
  pixels.stride = 256 * 4;
  writer.Put(pixels);
  writer.Commit();

  EXPECT_EQ(RawBlock(File("mixed.tif"), 0), tile);
  // The right block shows the same picture, yet its bytes differ: it went through the encoder
  // instead of being copied.
  EXPECT_NE(RawBlock(File("mixed.tif"), 1), tile);
  const Raster raster = ReadRaster(File("mixed.tif"), "TIFFTAG_COPYRIGHT");
  long long storedDifferences = 0;
  long long encodedError = 0;
  for (std::size_t b = 0; b < 3; ++b) {
    for (std::size_t y = 0; y < 256; ++y) {
      for (std::size_t x = 0; x < 256; ++x) {
        const int want = decoded[b][y * 256 + x];
        // Rows of the file are 512 samples long: x gives the copied block and 256 + x the encoded
        // one. The first must match exactly, the second only to within a mean error of 4.
        storedDifferences += raster.bands[b][y * 512 + x] != want;
        encodedError += std::abs(raster.bands[b][y * 512 + 256 + x] - want);
      }
    }
  }
  EXPECT_EQ(storedDifferences, 0);
  EXPECT_LT(static_cast<double>(encodedError) / (3.0 * 256 * 256), 4.0);
}

TEST_F(MosaicTest, RgbRgbaAndMissingPiecesLandExactlyInEveryLayoutOfBlock) {
  // 600 x 300 pixels: blocks cut at the right and bottom edges, and pieces that split blocks.
  MosaicLayout layout;
  layout.level = 11;
  // Blocks of 256 pixels make a grid of 3 by 2. The last column holds 88 pixels (512 to 599) and
  // the last row 44 (256 to 299); the rest of those blocks is padding.
  layout.window = {1000, 2000, 600, 300};
  layout.geoTransform = {0, 1, 0, 0, 0, -1};
  const std::size_t width = 600;
  const std::size_t height = 300;
  // A value that depends on column, row and band, with a product term that breaks up the regular
  // steps, so that pieces shifted or bands swapped do not match by accident. The expected image is
  // computed from it again below; sample(300, 0, 0), for example, is 2100 % 256 = 52.
  const auto sample = [](std::size_t x, std::size_t y, std::size_t b) {
    return static_cast<unsigned char>((x * 7 + y * 13 + b * 71 + (x * y) % 251) % 256);
  };
  // Columns 0-299 as RGB (rows padded past the pixels), 300-499 as RGBA with an alpha of its
  // own, 500-599 missing.
  const std::size_t rgbStride = 300 * 3 + 5;
  // The five bytes after each row's pixels stay 77. A writer that ignored the stride would carry
  // them into the image.
  std::vector<unsigned char> rgb(rgbStride * height, 77);
  std::vector<unsigned char> rgba(200 * 4 * height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < 300; ++x) {
      for (std::size_t b = 0; b < 3; ++b) {
        rgb[y * rgbStride + x * 3 + b] = sample(x, y, b);
      }
    }
    for (std::size_t x = 0; x < 200; ++x) {
      for (std::size_t b = 0; b < 4; ++b) {
        // Uses the image's column, 300 + x, and not the piece's own, so that one formula describes
        // the expected image across both pieces.
        rgba[(y * 200 + x) * 4 + b] = sample(300 + x, y, b);
      }
    }
  }
  const struct {
    std::string file;
    MosaicFormat format;
    MosaicCompression compression;
    bool alpha;
    unsigned int threads;
  } cases[] = {
      {"rgb.tif", MosaicFormat::GeoTiff, MosaicCompression::Deflate, false, 1},
      {"rgb-threads.tif", MosaicFormat::GeoTiff, MosaicCompression::Zstd, false, 3},
      {"rgb-plain.tif", MosaicFormat::GeoTiff, MosaicCompression::None, false, 1},
      {"rgb-cog.tif", MosaicFormat::Cog, MosaicCompression::Deflate, false, 2},
      {"rgb.png", MosaicFormat::Png, MosaicCompression::Deflate, false, 1},
      {"rgba.tif", MosaicFormat::GeoTiff, MosaicCompression::Deflate, true, 2},
      {"rgba-cog.tif", MosaicFormat::Cog, MosaicCompression::Zstd, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MosaicWriteOptions write;
    write.format = c.format;
    write.compression = c.compression;
    write.alpha = c.alpha;
    write.compressionThreads = c.threads;
    {
      MosaicWriter writer(File(c.file), layout, write);
      // Neither `rgb` nor `rgba` is set, which is how a piece says that its area is missing.
      MosaicPiece missing;
      missing.left = 500;
      missing.width = 100;
      missing.height = 300;
      writer.Put(missing);
      // The RGB columns in two pieces, the lower one first.
      for (const std::size_t top : {std::size_t{130}, std::size_t{0}}) {
        MosaicPiece piece;
        piece.top = static_cast<std::uint32_t>(top);
        piece.width = 300;
        // 130 and 170 rows add up to the image's 300. The cut at 130 falls inside the first block
        // row, so a block is completed from pieces that arrive in the wrong order.
        piece.height = top == 0 ? 130 : 170;
        piece.rgb = rgb.data() + top * rgbStride;
        piece.stride = rgbStride;
        writer.Put(piece);
      }
      MosaicPiece piece;
      piece.left = 300;
      piece.width = 200;
      piece.height = 300;
      piece.rgba = rgba.data();
      piece.stride = 200 * 4;
      writer.Put(piece);
      writer.Commit();
    }
    const Raster raster = ReadRaster(File(c.file), "TIFFTAG_COPYRIGHT");
    ASSERT_EQ(raster.width, 600);
    ASSERT_EQ(raster.height, 300);
    ASSERT_EQ(raster.bands.size(), c.alpha ? 4u : 3u);
    long long differences = 0;
    for (std::size_t b = 0; b < raster.bands.size(); ++b) {
      for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
          // Missing pixels are 0 in every band, the alpha included. RGB pixels are opaque. RGBA
          // pixels keep their own alpha where the file has one, and their colours are stored as
          // given, not multiplied by it.
          const int want = x >= 500  ? 0
                           : x < 300 ? (b == 3 ? 255 : sample(x, y, b))
                                     : sample(x, y, b);
          differences += raster.bands[b][y * width + x] != want;
        }
      }
    }
    EXPECT_EQ(differences, 0);
    // Asked of the plain GeoTIFFs alone: a PNG has no blocks that libtiff could read.
    if (c.format == MosaicFormat::GeoTiff) {
      EXPECT_EQ(NonZeroPastTheEdges(File(c.file)), 0);
    }
  }
}

TEST_F(MosaicTest, FailedTilesAreRetriedThenReportedAndNothingIsWritten) {
  const unsigned int level = 8;
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30600.0, 20300.0, level);
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  // Every tile request is answered with 503, a failure that counts as worth retrying.
  faults.status = 503;
  emulator_->SetFaults(faults);
  MosaicOptions options = Options();
  options.retry.retries = 2;
  // Caps each wait, so that the retries do not lengthen the test.
  options.retry.maxWaitMs = 5;
  try {
    WriteMosaic(Request(box, level, Aerial), options, File("none.tif"));
    FAIL() << "no exception";
  } catch (const MosaicError& e) {
    EXPECT_EQ(e.Kind(), MosaicErrorKind::MissingTiles);
    EXPECT_EQ(e.Counts().missingTiles, 6u);
    EXPECT_EQ(e.Counts().fetchedTiles, 0u);
    EXPECT_NE(std::string(e.what()).find("6 of 6 tiles are missing"), std::string::npos)
        << e.what();
  }
  // Two retries make three attempts for each of the 6 tiles, 18 requests.
  EXPECT_EQ(TileRequests(), 6u * 3);
  EXPECT_TRUE(FilesIn(folder_).empty());
}

TEST_F(MosaicTest, TilesOfAServerThatHangsEndAtTheMosaicsStallTimeOut) {
  const unsigned int level = 8;
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30600.0, 20300.0, level);
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.hang = true;
  emulator_->SetFaults(faults);
  MosaicOptions options = Options();
  // One job per tile lets the six stall together. Four attempts of 200 ms and short waits take
  // about a second, well below the limit checked at the end.
  options.jobs = 6;
  options.retry.retries = 3;
  options.retry.maxWaitMs = 5;
  options.tileStallMs = 200;
  const auto start = std::chrono::steady_clock::now();
  try {
    WriteMosaic(Request(box, level, Aerial), options, File("none.tif"));
    FAIL() << "no exception";
  } catch (const MosaicError& e) {
    EXPECT_EQ(e.Kind(), MosaicErrorKind::MissingTiles);
    EXPECT_EQ(e.Counts().missingTiles, 6u);
  }
  // Each attempt ended by the mosaic's stall time-out, not the HTTP layer's 30 s (a hanging
  // request is never answered, so the emulator's log does not show it).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  emulator_->SetFaults({});
  EXPECT_TRUE(FilesIn(folder_).empty());
}

TEST_F(MosaicTest, AllowMissingLeavesExactlyTheFailedTilesTransparent) {
  const unsigned int level = 8;
  // 3 x 3 tiles, partly covered at the edges.
  const GeoBox box = BoxOfPixels(30100.0, 20100.0, 30700.0, 20700.0, level);
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.failShare = 0.5;
  emulator_->SetFaults(faults);
  MosaicOptions options = Options();
  // One request per tile, so that the status the emulator logs for a path is also the tile's final
  // outcome.
  options.retry.retries = 0;
  options.jobs = 1;
  options.allowMissing = true;
  const MosaicWritten written =
      WriteMosaic(Request(box, level, Aerial), options, File("holes.tif"));
  ASSERT_EQ(written.layout.tileCount, 9u);
  // Some tiles must fail and some must succeed; otherwise the comparison below would prove only
  // half of the rule.
  ASSERT_GT(written.counts.missingTiles, 0u);
  ASSERT_LT(written.counts.missingTiles, 9u);
  EXPECT_EQ(written.counts.fetchedTiles + written.counts.missingTiles, 9u);

  // Taken from the emulator's log, so the expected holes do not rest on what the library says
  // about itself.
  std::map<std::string, int> statusOfPath;
  for (const emu::RequestRecord& record : emulator_->Requests()) {
    statusOfPath[record.path] = record.status;
  }
  const Raster raster = ReadRaster(File("holes.tif"), "TIFFTAG_COPYRIGHT");
  // allowMissing adds the alpha band that the file needs to show its holes.
  ASSERT_EQ(raster.bands.size(), 4u);
  std::uint64_t transparentTiles = 0;
  for (unsigned int ty = written.layout.tiles.minY; ty <= written.layout.tiles.maxY; ++ty) {
    for (unsigned int tx = written.layout.tiles.minX; tx <= written.layout.tiles.maxX; ++tx) {
      const std::string key = TileQuadKey(level, tx, ty);
      SCOPED_TRACE(key);
      bool failed = false;
      for (const auto& [path, status] : statusOfPath) {
        // The slash with the style letter in front and the extension behind make the whole quadkey
        // match, so a longer key that contains this one is not taken for it.
        if (path.find("/a" + key + ".jpeg") != std::string::npos) {
          failed = status != 200;
        }
      }
      transparentTiles += failed;
      // The tile's rectangle in image coordinates, cut to the image. Tile column 117 starts at
      // 29952, which is -148 relative to 30100 and becomes 0; its right edge is 30208 - 30100 =
      // 108.
      const int left = std::max<int>(0, static_cast<int>(tx * 256) - 30100);
      const int right = std::min<int>(600, static_cast<int>(tx * 256 + 256) - 30100);
      const int top = std::max<int>(0, static_cast<int>(ty * 256) - 20100);
      const int bottom = std::min<int>(600, static_cast<int>(ty * 256 + 256) - 20100);
      std::size_t wrong = 0;
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
          wrong += raster.bands[3][static_cast<std::size_t>(y) * 600 + x] != (failed ? 0 : 255);
        }
      }
      EXPECT_EQ(wrong, 0u) << (failed ? "failed" : "served");
    }
  }
  // The library's own count has to agree with the emulator's log.
  EXPECT_EQ(transparentTiles, written.counts.missingTiles);
}

TEST_F(MosaicTest, OnlyFailuresThatMayPassAreTriedAgain) {
  // 3 x 2 tiles at level 8, each tried once more at most.
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30600.0, 20300.0, 8);
  // With one retry, a status that is final costs one request for each of the 6 tiles and a passing
  // one costs two: 6 against 12.
  const struct {
    int status;
    std::size_t requests;
  } cases[] = {{404, 6}, {400, 6}, {403, 6}, {500, 12}, {503, 12}};
  // (429, throttling, is met by the mosaic as a whole: see the throttling tests.)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    emulator_->ClearRequests();
    emu::Faults faults;
    faults.scope = emu::Faults::Scope::Tiles;
    faults.status = c.status;
    emulator_->SetFaults(faults);
    MosaicOptions options = Options();
    options.retry.retries = 1;
    options.retry.maxWaitMs = 5;  // a Retry-After of the answer is capped to this
    try {
      BuildMosaic(Request(box, 8, Aerial), options);
      ADD_FAILURE() << "no exception";
    } catch (const MosaicError& e) {
      EXPECT_EQ(e.Kind(), MosaicErrorKind::MissingTiles);
      EXPECT_EQ(e.Counts().missingTiles, 6u);
      // Even a 404 counts as a missing tile and not as one without imagery, which the library
      // counts separately.
      EXPECT_EQ(e.Counts().noImageryTiles, 0u);
    }
    EXPECT_EQ(TileRequests(), c.requests);
  }
}

// Throttling is shared by the mosaic: one wait (the Retry-After, cut to the policy's cap),
// then the mosaic goes on, or fails as a whole with the throttle error, after about two
// requests per job whatever the number of tiles.
TEST_F(MosaicTest, AThrottledMosaicWaitsOnceThenFailsAsAWhole) {
  // 16 x 8 tiles at level 9.
  const unsigned int level = 9;
  // The window starts off the tile grid and touches columns 234 to 250 and rows 156 to 164, 153
  // tiles, enough to tell a wait per mosaic from a wait per tile.
  const GeoBox box = BoxOfPixels(60000.0, 40000.0, 64096.0, 42048.0, level);
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.tooManyRequests = true;
  faults.retryAfterSeconds = 3600;
  emulator_->SetFaults(faults);
  std::vector<std::wstring> notices;
  // The message sink may be called from the threads that fetch the tiles, so the list is guarded.
  std::mutex noticesMutex;
  // The sink is global to the process and this one refers to local variables. The previous one has
  // to be put back before the test returns.
  const kerr_MessageSink previous = kerr_SetMessageSink([&](int level, const std::wstring& text) {
    const std::lock_guard<std::mutex> lock(noticesMutex);
    if (level == 1) notices.push_back(text);
  });
  MosaicOptions options = Options();
  options.jobs = 8;
  options.retry.retries = 3;
  options.retry.maxWaitMs = 300;  // the hour asked for is cut to this
  // Even with missing tiles allowed, throttling must end in an exception and not in an image full
  // of holes.
  options.allowMissing = true;
  const MosaicLayout layout = PlanMosaic(Request(box, level, Aerial), options);
  ASSERT_GE(layout.tileCount, 128u);
  try {
    BuildMosaic(Request(box, level, Aerial), options);
    ADD_FAILURE() << "no exception";
  } catch (const TileError& e) {
    EXPECT_EQ(e.Kind(), ServiceErrorKind::Throttled);
    EXPECT_EQ(e.Status(), 429);
    // The wait was cut to 300 ms; the text gives it as a whole second.
    EXPECT_EQ(e.Answer().reason, "still throttled after waiting 1 s") << e.Describe();
  }
  kerr_SetMessageSink(previous);
  // The first round of the jobs, and one more after the single wait; tile by tile it was
  // every tile 4 times.
  EXPECT_GE(TileRequests(), 2u);
  // With 8 jobs at most 16 requests, where four attempts for each of the 153 tiles would have made
  // 612.
  EXPECT_LE(TileRequests(), 2u * options.jobs);
  EXPECT_EQ(notices, (std::vector<std::wstring>{L"throttled by the service, waiting 1 s"}));
}

TEST_F(MosaicTest, AMosaicThrottledForAWhileGoesOnAfterOneWait) {
  const unsigned int level = 9;
  const GeoBox box = BoxOfPixels(60000.0, 40000.0, 62048.0, 41024.0, level);
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.tooManyRequests = true;
  faults.retryAfterSeconds = 1;
  faults.times = 1;  // one throttled answer, then tiles again
  emulator_->SetFaults(faults);
  MosaicOptions options = Options();
  options.jobs = 8;
  options.retry.retries = 1;  // not spent by the tries again after the shared wait
  options.retry.maxWaitMs = 200;
  const std::uint64_t tiles = PlanMosaic(Request(box, level, Aerial), options).tileCount;
  // Declared outside the try so that the checks after it can use it. A ServiceError is caught
  // merely to print its full description.
  MosaicResult result;
  try {
    result = BuildMosaic(Request(box, level, Aerial), options);
  } catch (const ServiceError& e) {
    FAIL() << e.Describe();
  }
  EXPECT_EQ(result.counts.fetchedTiles, tiles);
  EXPECT_EQ(result.counts.missingTiles, 0u);
  // The throttled tile is the single one asked for twice. That the mosaic completes with one retry
  // shows that the shared wait is counted apart from the tiles' own retries.
  EXPECT_EQ(TileRequests(), tiles + 1u);
}

// A cancel during the shared wait ends the mosaic at once, not after the wait.
TEST_F(MosaicTest, CancellingDuringTheThrottleWaitEndsTheMosaic) {
  const unsigned int level = 9;
  const GeoBox box = BoxOfPixels(60000.0, 40000.0, 62048.0, 41024.0, level);
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.tooManyRequests = true;
  faults.retryAfterSeconds = 3600;
  emulator_->SetFaults(faults);
  std::atomic<bool> cancel{false};
  MosaicOptions options = Options();
  // Longer than the test may run: only a wait that the cancel ends lets it pass.
  options.retry.maxWaitMs = 4000000;
  options.cancel = &cancel;
  // The flag has to be raised from a second thread, because BuildMosaic blocks this one during its
  // wait. 300 ms leaves time for the first answers to arrive and the wait to begin.
  std::thread raiser([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  try {
    BuildMosaic(Request(box, level, Aerial), options);
    ADD_FAILURE() << "no exception";
  } catch (const MosaicError& e) {
    EXPECT_EQ(e.Kind(), MosaicErrorKind::Cancelled);
  }
  // Joined before `cancel` goes out of scope, as the thread writes to it.
  raiser.join();
  EXPECT_LE(TileRequests(), 8u) << "nothing was sent after the wait began";
}

TEST_F(MosaicTest, TilesWithoutImageryAreMissingOrTransparent) {
  // The coast at Marseille at level 13, where the emulator has no aerial imagery over the sea.
  const unsigned int level = 13;
  const GeoBox box{5.25, 43.15, 5.45, 43.33};
  const MosaicOptions options = Options();
  const MosaicLayout layout = PlanMosaic(Request(box, level, Aerial), options);
  // For each tile of the layout, whether the emulator has imagery. It is the expected answer for
  // the counts and, further down, for the alpha of each pixel.
  std::map<std::pair<unsigned int, unsigned int>, bool> imagery;
  std::uint64_t without = 0;
  for (unsigned int y = layout.tiles.minY; y <= layout.tiles.maxY; ++y) {
    for (unsigned int x = layout.tiles.minX; x <= layout.tiles.maxX; ++x) {
      imagery[{x, y}] = emulator_->HasImagery(Aerial, TileQuadKey(level, x, y));
      without += !imagery[{x, y}];
    }
  }
  // The box has to hold both kinds of tile, or the checks below would be empty.
  ASSERT_GT(without, 0u);
  ASSERT_LT(without, layout.tileCount);

  try {
    WriteMosaic(Request(box, level, Aerial), options, File("coast.tif"));
    ADD_FAILURE() << "no exception";
  } catch (const MosaicError& e) {
    EXPECT_EQ(e.Kind(), MosaicErrorKind::MissingTiles);
    EXPECT_EQ(e.Counts().noImageryTiles, without);
    // Tiles without imagery are part of the missing ones, not a group beside them.
    EXPECT_EQ(e.Counts().missingTiles, without);
    EXPECT_NE(std::string(e.what()).find(std::to_string(without) + " without imagery"),
              std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(FilesIn(folder_).empty());
  // Tiles without imagery are final: each asked for once.
  EXPECT_EQ(TileRequests(), layout.tileCount);

  MosaicOptions allowing = options;
  allowing.allowMissing = true;
  const MosaicResult result = BuildMosaic(Request(box, level, Aerial), allowing);
  EXPECT_EQ(result.counts.noImageryTiles, without);
  EXPECT_EQ(result.counts.fetchedTiles, layout.tileCount - without);
  // Alpha is 0 exactly over the tiles without imagery.
  std::size_t wrong = 0;
  for (std::uint32_t row = 0; row < result.layout.window.height; ++row) {
    for (std::uint32_t column = 0; column < result.layout.window.width; ++column) {
      const unsigned int x = (result.layout.window.left + column) / 256;
      const unsigned int y = (result.layout.window.top + row) / 256;
      const unsigned char alpha =
          result.pixels[(std::size_t{row} * result.layout.window.width + column) * 4 + 3];
      // A pixel's tile is its global coordinate divided by 256. at() throws for a tile outside the
      // layout, where operator[] would silently add an entry that says "no imagery".
      wrong += alpha != (imagery.at({x, y}) ? 255 : 0);
    }
  }
  EXPECT_EQ(wrong, 0u);

  // The tool: exit 1 naming them, or the image with them transparent.
  const std::string arguments =
      ServiceArguments() + "mosaic --bbox=5.25,43.15,5.45,43.33 --level 13 -q ";
  const auto failed = RunTool(arguments + "-o coast.tif");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find(std::to_string(without) + " without imagery"), std::string::npos)
      << failed.err;
  EXPECT_TRUE(FilesIn(folder_).empty());
  const auto allowed = RunTool(arguments + "--allow-missing -o coast.tif");
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(allowed.out.find(std::to_string(without) + " without imagery"), std::string::npos)
      << allowed.out;
  // The fourth band is the alpha added for the transparent tiles.
  EXPECT_EQ(ReadRaster(File("coast.tif"), "TIFFTAG_COPYRIGHT").bands.size(), 4u);
}

TEST_F(MosaicTest, TheProvidersAttributionGoesIntoTheFile) {
  const unsigned int level = 10;
  const GeoBox box = BoxOfPixels(140000.3, 95000.6, 140700.2, 95333.4, level);
  const MosaicWritten written = WriteMosaic(Request(box, level, Aerial), Options(), File("a.tif"));
  // Asks the client directly for the same style, box and level, which gives a reference that does
  // not pass through the mosaic.
  const std::vector<std::wstring> expected = client_->Attributions(Aerial, box, level);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(written.layout.attributions.size(), expected.size());
  std::string joined;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(written.layout.attributions[i], ktxt::narrow(expected[i]));
    // The file holds one text, so the providers are joined with "; ". The check below expects
    // their order to be kept.
    joined += (i > 0 ? "; " : "") + written.layout.attributions[i];
  }
  EXPECT_EQ(ReadRaster(File("a.tif"), "TIFFTAG_COPYRIGHT").attribution, joined);

  // The tool prints them and writes them into a PNG too.
  const auto run =
      RunTool(ServiceArguments() + "mosaic " + BboxOption(box) + " --level 10 -q -o a.png");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Attribution: " + written.layout.attributions.front() + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(ReadRaster(File("a.png"), "Copyright").attribution, joined);
}

TEST_F(MosaicTest, CancellationStopsTheMosaicAndLeavesNoFile) {
  // 8 x 4 tiles, one at a time, each delayed: the flag goes up after the first tile.
  const unsigned int level = 9;
  const GeoBox box = BoxOfPixels(60000.0, 40000.0, 62000.0, 41000.0, level);
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.delayMs = 50;
  emulator_->SetFaults(faults);
  // Both kinds of output are tried, since a PNG also has a temporary GeoTIFF that must go.
  for (const char* file : {"cancelled.tif", "cancelled.png"}) {
    SCOPED_TRACE(file);
    std::atomic<bool> cancel{false};
    MosaicOptions options = Options();
    // One job and a delay for each tile leave plenty of tiles undone when the flag goes up.
    options.jobs = 1;
    options.cancel = &cancel;
    // Raises the flag from inside the progress callback, so the cancel arrives at a known moment
    // and no second thread is needed.
    options.progress = [&cancel](const MosaicProgress& progress) {
      if (progress.done >= 1) {
        cancel = true;
      }
    };
    const auto start = std::chrono::steady_clock::now();
    try {
      WriteMosaic(Request(box, level, Aerial), options, File(file));
      ADD_FAILURE() << "no exception";
    } catch (const MosaicError& e) {
      EXPECT_EQ(e.Kind(), MosaicErrorKind::Cancelled);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(FilesIn(folder_).empty());
  }
  // The log is not cleared between the two files, so the limit holds for both runs together.
  EXPECT_LT(TileRequests(), 32u);
}

TEST_F(MosaicTest, ToolFailsWithStatusOneNamingTheMissingTiles) {
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.status = 500;
  emulator_->SetFaults(faults);
  const GeoBox paris{2.2241, 48.8156, 2.4699, 48.9022};
  const std::string box = "--bbox=2.2241,48.8156,2.4699,48.9022 --level 11 --retries 0 -q ";
  // Computed with the library's geometry instead of being written down, so that the message is
  // checked against the number of tiles this box really has at level 11.
  const std::string tiles = std::to_string(TilesOfWindow(WindowOfBox(paris, 11), 11).TileCount());
  const auto failed = RunTool(ServiceArguments() + "mosaic " + box + "-o paris.tif");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find(tiles + " of " + tiles + " tiles are missing"), std::string::npos)
      << failed.err;
  // The message has to point to the option that would let the mosaic through.
  EXPECT_NE(failed.err.find("--allow-missing"), std::string::npos) << failed.err;
  EXPECT_TRUE(FilesIn(folder_).empty());

  const auto allowed =
      RunTool(ServiceArguments() + "mosaic " + box + "--allow-missing -o paris.tif");
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  const Raster raster = ReadRaster(File("paris.tif"), "TIFFTAG_COPYRIGHT");
  ASSERT_EQ(raster.bands.size(), 4u);
  // No tile was served, so the whole image must be transparent. ASSERT stops at the first wrong
  // pixel instead of reporting each one.
  for (unsigned char alpha : raster.bands[3]) {
    ASSERT_EQ(alpha, 0);
  }
}

TEST_F(MosaicTest, ToolRefusesBadBoxesAsUsageErrors) {
  // Besides single bad coordinates there are boxes that are wrong as a whole: west east of east,
  // south north of north, and three numbers instead of four.
  const struct {
    std::string box;
    std::string message;
  } cases[] = {
      {"10,95,11,96", "latitude 95"},   {"190,10,191,11", "longitude 190"},
      {"10,-91,11,10", "latitude -91"}, {"10,86,11,89", "85.05112878"},
      {"10,-89,11,-86", "85.05112878"}, {"11,10,10,11", "antimeridian"},
      {"10,11,11,10", "south"},         {"1,2,3", "WEST,SOUTH,EAST,NORTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    const auto run =
        RunTool(ServiceArguments() + "mosaic --bbox=" + c.box + " --level 5 -q -o bad.tif");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // An empty place name is refused the same way, before the service is asked.
  for (const char* query : {"''", "'   '"}) {
    SCOPED_TRACE(query);
    // The quotes are for the shell, so the tool receives an empty argument or one of three spaces.
    // Both count as an empty query.
    const auto run =
        RunTool(ServiceArguments() + "mosaic --query " + query + " --level 5 -q -o bad.tif");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("the query is empty"), std::string::npos) << run.err;
  }
  // Stricter than counting tiles: not even a metadata or place request may have been made.
  EXPECT_TRUE(emulator_->Requests().empty());
  EXPECT_TRUE(FilesIn(folder_).empty());
}

TEST_F(MosaicTest, TooManyTilesAreRefusedBeforeAnyDownload) {
  // Columns 548..550 and rows 371..373 at level 10: 9 tiles; the guard is at 8.
  const GeoBox box = BoxOfPixels(140300.0, 95000.0, 140900.0, 95700.0, 10);
  const auto refused = RunTool(ServiceArguments() + "mosaic " + BboxOption(box) +
                               " --level 10 --max-tiles 8 -o big.tif");
  // Status 1 and not 2: the command is well formed, and only the number of tiles stands in the
  // way.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("needs 9 tiles at level 10, more than 8"), std::string::npos)
      << refused.err;
  EXPECT_EQ(TileRequests(), 0u);
  EXPECT_FALSE(fs::exists(folder_ / "big.tif"));

  // The same box with the limit at exactly 9 is accepted, so the limit itself is still allowed.
  const auto accepted =
      RunTool(ServiceArguments() + "mosaic " + BboxOption(box) +
              " --level 10 --max-tiles 9 --format cog --compress jpeg -q -o big.tif");
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(TileRequests(), 9u);
  const Raster raster = ReadRaster(File("big.tif"), "TIFFTAG_COPYRIGHT");
  EXPECT_EQ(raster.layout, "COG");
  EXPECT_EQ(raster.compression, "YCbCr JPEG");
}

// A COG cancelled in either phase after the tiles: the overviews' last blocks, or the file's
// assembly from its staging file. Nothing stays.
TEST_F(MosaicTest, ACogCancelledAfterItsTilesLeavesNoFile) {
  const unsigned int level = 9;
  const GeoBox box = BoxOfPixels(60100.0, 40050.0, 61200.0, 40900.0, level);
  for (const std::string phase : {"overviews", "cog"}) {
    SCOPED_TRACE(phase);
    std::atomic<bool> cancel{false};
    MosaicWriteOptions write;
    write.format = MosaicFormat::Cog;
    write.compressionThreads = 3;
    // This flag belongs to the write options. It is the one in force after the tiles, while
    // CancellationStopsTheMosaicAndLeavesNoFile sets the flag of the mosaic options.
    write.cancel = &cancel;
    std::vector<std::string> seen;
    write.phaseProgress = [&](std::string_view now, double) {
      if (seen.empty() || seen.back() != now) {
        seen.emplace_back(now);
      }
      // Raises the flag at the first report of the chosen phase and keeps it up, whatever is
      // reported afterwards.
      cancel = cancel || now == phase;
    };
    try {
      WriteMosaic(Request(box, level, Aerial), Options(), File("cancelled.tif"), write);
      ADD_FAILURE() << "no exception";
    } catch (const MosaicError& e) {
      EXPECT_EQ(e.Kind(), MosaicErrorKind::Cancelled) << e.what();
    }
    // The phase in which the cancel came must be the last one seen; a cancel during "overviews"
    // may not let "cog" begin.
    EXPECT_EQ(seen.back(), phase);
    EXPECT_TRUE(FilesIn(folder_).empty()) << FilesIn(folder_).front();
  }
}

#ifndef _WIN32
// The tool run in the background, with its output in files of `folder`.
pid_t SpawnTool(const std::vector<std::string>& arguments, const fs::path& folder) {
  // Starts the tool and returns at once, so that a test can send it signals while it works. Owning
  // the strings in `all` matters, because `argv` points into them: `all` must not change after the
  // pointers are taken.
  std::vector<std::string> all{AEROTILE_CLI};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) {
    argv.push_back(argument.data());
  }
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Beside the folder and not inside it, because the tests wait for files to appear in the folder
  // and check that it is empty afterwards. The callers remove this file themselves.
  const std::string out = (folder.parent_path() / (folder.filename().string() + ".out")).string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The child starts in the folder, so the relative name after -o is written there.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Stays -1 when the spawn fails; the tests that send signals check for a positive id before they
  // use kill.
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to `limit` for the child; its exit status, or -1 (and the child killed).
int WaitFor(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // WNOHANG makes this a poll, repeated about every 20 ms, so that the time limit can be kept.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A child ended by a signal gives -1, the same as a time-out. For KillWhileWriting -1 is
      // therefore the expected result.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  // Collects the killed child, which would otherwise remain as a zombie.
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(MosaicTest, ASignalWhileTheMosaicIsWrittenLeavesNoFile) {
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  // With one job and 100 ms per tile the mosaic takes several seconds, long enough to be caught
  // while it writes.
  faults.delayMs = 100;
  emulator_->SetFaults(faults);
  const GeoBox box = BoxOfPixels(60000.0, 40000.0, 62000.0, 41000.0, 9);
  const std::string bbox = BboxOption(box);
  for (const auto& [signal, file] :
       {std::pair{SIGINT, "kill.tif"}, std::pair{SIGTERM, "kill.png"}}) {
    SCOPED_TRACE(file);
    const pid_t pid = SpawnTool({"--root", emulator_->Root(), "--key", "k", "mosaic", bbox,
                                 "--level", "9", "--jobs", "1", "-q", "-o", file},
                                folder_);
    ASSERT_GT(pid, 0);
    // Until the tool has its temporary file and a few tiles.
    bool writing = false;
    // Waits up to 500 * 20 ms = 10 s. Files in the folder show that the output has been opened,
    // and two tile requests that fetching is under way.
    for (int i = 0; i < 500 && !writing; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      writing = !FilesIn(folder_).empty() && TileRequests() >= 2;
    }
    EXPECT_TRUE(writing);
    kill(pid, signal);
    // 130 for both signals. WaitFor gives an exit status only for a process that ended by itself,
    // so the tool caught the signal, cleaned up and left.
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(20)), 130);
    EXPECT_TRUE(FilesIn(folder_).empty()) << FilesIn(folder_).front();
    // The next signal's run must wait for tile requests of its own, not find those of this one.
    emulator_->ClearRequests();
  }
  fs::remove(folder_.parent_path() / (folder_.filename().string() + ".out"));
}

// SIGKILL cannot be caught: the temporary files stay (the output's, the PNG's staging
// GeoTIFF; at least `files` of them). The next mosaic of the same output removes them, and the
// output is whole.
void MosaicTest::KillWhileWriting(const std::vector<std::string>& arguments,
                                  const std::string& prefix, std::vector<std::string>& left,
                                  std::size_t files) {
  // The names found are handed back through `left` because gtest's fatal assertions can be used
  // only in functions that return void.
  const pid_t pid = SpawnTool(arguments, folder_);
  ASSERT_GT(pid, 0);
  bool writing = false;
  for (int i = 0; i < 500 && !writing; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Waits for as many files as the caller expects to find later; a kill before they exist would
    // leave too few.
    writing = FilesIn(folder_).size() >= files && TileRequests() >= 2;
  }
  EXPECT_TRUE(writing);
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitFor(pid, std::chrono::seconds(20)), -1);
  left = FilesIn(folder_);
  ASSERT_GE(left.size(), files);
  for (const std::string& name : left) {
    // Each leftover must begin with the given prefix, a dot and the output's name, since that is
    // what ties a temporary file to its output.
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  }
}

TEST_F(MosaicTest, AKilledMosaicsTemporaryFilesGoWithTheNextRun) {
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.delayMs = 100;
  emulator_->SetFaults(faults);
  const GeoBox box = BoxOfPixels(60000.0, 40000.0, 62000.0, 41000.0, 9);
  // The output's name has to stay last: the runs below exchange it through back().
  const std::vector<std::string> arguments{
      "--root", emulator_->Root(), "--key", "k",  "mosaic", BboxOption(box), "--level",
      "9",      "--jobs",          "1",     "-q", "-o",     "killed.png"};
  std::vector<std::string> left;
  // A fatal failure inside the helper returns from the helper alone. The macro makes it end this
  // test as well.
  ASSERT_NO_FATAL_FAILURE(KillWhileWriting(arguments, ".killed.png.", left));
  // Another output's run leaves them; the next run of this output removes them.
  emulator_->SetFaults({});
  std::vector<std::string> again = arguments;
  again.back() = "other.tif";
  ASSERT_EQ(WaitFor(SpawnTool(again, folder_), std::chrono::seconds(60)), 0);
  // One file more than before: the other output itself. Its run must not touch temporary files
  // that belong to "killed.png".
  EXPECT_EQ(FilesIn(folder_).size(), left.size() + 1);
  again.back() = "killed.png";
  ASSERT_EQ(WaitFor(SpawnTool(again, folder_), std::chrono::seconds(60)), 0);
  // The run has removed the old leftovers and any temporary files of its own, leaving the image
  // with its two side files and the other output.
  EXPECT_EQ(FilesIn(folder_), (std::vector<std::string>{"killed.pgw", "killed.png",
                                                        "killed.png.aux.xml", "other.tif"}));
  fs::remove(folder_.parent_path() / (folder_.filename().string() + ".out"));
}
// The same for a COG: its output (which holds its blocks where the file system shifts ranges)
// and its staging file (where it cannot) stay after SIGKILL, and go with the next run of that
// output.
TEST_F(MosaicTest, AKilledCogsStagingFileGoesWithTheNextRun) {
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.delayMs = 100;
  emulator_->SetFaults(faults);
  const GeoBox box = BoxOfPixels(60000.0, 40000.0, 62000.0, 41000.0, 9);
  const std::vector<std::string> arguments{"--root",    emulator_->Root(),
                                           "--key",     "k",
                                           "mosaic",    BboxOption(box),
                                           "--level",   "9",
                                           "--jobs",    "1",
                                           "--format",  "cog",
                                           "-q",        "-o",
                                           "killed.tif"};
  std::vector<std::string> left;
  // One file is enough here: whether a staging file exists beside the output depends on the file
  // system.
  ASSERT_NO_FATAL_FAILURE(KillWhileWriting(arguments, ".killed.tif.", left, 1));
  emulator_->SetFaults({});
  ASSERT_EQ(WaitFor(SpawnTool(arguments, folder_), std::chrono::seconds(60)), 0);
  // The same output written again to its end leaves nothing but the finished file.
  EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{"killed.tif"});
  fs::remove(folder_.parent_path() / (folder_.filename().string() + ".out"));
}
#endif

TEST_F(MosaicTest, QueryMosaicCornersMatchThePlaceBox) {
  const auto run = RunTool(ServiceArguments() + "mosaic --query paris --level 12 -o paris.tif");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Paris, France"), std::string::npos);
  EXPECT_NE(run.out.find("Imagery: "), std::string::npos);
  // The gazetteer's box of Paris.
  LocationQueryRequest query(L"paris");
  const auto places = query.SendRequestToServer();
  ASSERT_TRUE(places && !places->resources.empty());
  const auto& place = *places->resources.front();
  const Raster raster = ReadRaster(File("paris.tif"), "TIFFTAG_COPYRIGHT");
  EXPECT_EQ(raster.epsg, "3857");
  EXPECT_EQ(raster.compression, "DEFLATE");
  const double resolution = MercatorResolution(12);
  // The expected corners come from the place's box, the actual ones from the file's georeferencing
  // turned back into pixels at the same level.
  const PixelXY predictedNorthWest = LatLonToPixel(place.north, place.west, 12);
  const PixelXY predictedSouthEast = LatLonToPixel(place.south, place.east, 12);
  const PixelXY northWest = MercatorToPixel(raster.transform[0], raster.transform[3], 12);
  const PixelXY southEast = MercatorToPixel(raster.transform[0] + raster.width * resolution,
                                            raster.transform[3] - raster.height * resolution, 12);
  // The window has whole pixels while the box's corners are fractional, so the two may differ by
  // up to one pixel.
  EXPECT_LE(std::abs(northWest.x - predictedNorthWest.x), 1.0);
  EXPECT_LE(std::abs(northWest.y - predictedNorthWest.y), 1.0);
  EXPECT_LE(std::abs(southEast.x - predictedSouthEast.x), 1.0);
  EXPECT_LE(std::abs(southEast.y - predictedSouthEast.y), 1.0);
}

TEST_F(MosaicTest, DemoRunsToItsEndAndItsFilesOpenInGdal) {
  // Run without ServiceArguments: the demo has to manage without a service address or a key from
  // the caller.
  const auto run = RunTool("demo --quiet");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& out = run.out;
  EXPECT_NE(out.find("Italy"), std::string::npos) << out;
  EXPECT_NE(out.find("demo-road.png"), std::string::npos) << out;
  for (const char* file : {"demo-aerial.png", "demo-road.png"}) {
    SCOPED_TRACE(file);
    const fs::path path = folder_ / file;
    EXPECT_TRUE(fs::exists(fs::path(path).replace_extension(".pgw")));
    const Raster raster = ReadRaster(path.string(), "Copyright");
    EXPECT_EQ(raster.epsg, "3857");
    EXPECT_EQ(raster.bands.size(), 3u);
    EXPECT_GT(raster.width, 256);
    EXPECT_LE(raster.width, 1024);
    EXPECT_LE(raster.height, 1024);
    // The place's box (Italy: 6.6 to 18.5 E, 35.5 to 47.1 N) is what the image covers.
    const double right = raster.transform[0] + raster.width * raster.transform[1];
    // The pixel height transform[5] is negative, so adding it row by row leads south.
    const double bottom = raster.transform[3] + raster.height * raster.transform[5];
    // Turns a Mercator northing back into a latitude in degrees. Longitudes need no such function,
    // since x grows evenly with them: half the map's width is 180 degrees.
    const auto latitude = [](double y) {
      return std::atan(std::sinh(y / kEarthRadius)) * 180.0 / std::numbers::pi;
    };
    EXPECT_NEAR(raster.transform[0] / kMercatorHalfWidth * 180.0, 6.6267, 0.1);
    EXPECT_NEAR(right / kMercatorHalfWidth * 180.0, 18.5205, 0.1);
    EXPECT_NEAR(latitude(raster.transform[3]), 47.0921, 0.1);
    EXPECT_NEAR(latitude(bottom), 35.4929, 0.1);
    EXPECT_FALSE(raster.copyright.empty());
  }
}

TEST(MosaicErrorText, EveryKindHasItsOwnName) {
  // insert reports whether the name was new, so two kinds with the same text fail. "unknown" is
  // rejected as well, as it would mean that a kind has no name of its own. A new kind has to be
  // added to this list to be covered.
  std::set<std::string> names;
  for (const MosaicErrorKind kind :
       {MosaicErrorKind::BadRequest, MosaicErrorKind::TooManyTiles, MosaicErrorKind::MissingTiles,
        MosaicErrorKind::Cancelled, MosaicErrorKind::WriteFailed}) {
    EXPECT_STRNE(ToString(kind), "unknown");
    EXPECT_TRUE(names.insert(ToString(kind)).second) << ToString(kind);
  }
  EXPECT_STREQ(ToString(MosaicErrorKind::TooManyTiles), "too many tiles");
}

}  // namespace
