// Mosaics over the emulator on loopback: built through the mosaic functions and through the
// command-line tool, and read back with GDAL.
#include <aerotile/JPEGDecoder.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileSystem.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <ktxt/Text.h>
#include <ogr_srs_api.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "GlobalOptions.h"
#include "Mosaic.h"
#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/RunTool.h"

namespace {

using namespace kelvane::aerotile;
using aerotile::cli::BuildMosaic;
using aerotile::cli::MosaicReport;
using aerotile::cli::MosaicRequest;
using aerotile::cli::ProgressMode;
using aerotile::cli::RuntimeFailure;
namespace fs = std::filesystem;
namespace emu = aerotile::emulator;

// A raster read back with GDAL: size, georeferencing and every band.
struct Raster {
  // A file that cannot be opened leaves these at zero and `bands` empty, so pixel loops bounded by
  // the raster's size do nothing.
  int width = 0;
  int height = 0;
  // In GDAL's order: [0] and [3] are the outer corner of the upper-left pixel, [1] is the pixel
  // width, [5] the pixel height (negative for a north-up image), and [2] and [4] are the rotation
  // terms.
  std::array<double, 6> transform{};
  // The bare authority code, such as "3857"; empty when the raster has no spatial reference.
  std::string epsg;
  std::string copyright;
  // One plane per band, stored row by row without padding: pixel (x, y) is at y * width + x.
  std::vector<std::vector<unsigned char>> bands;
};

Raster ReadRaster(const std::string& path, const char* copyrightItem) {
  Raster raster;
  GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
  if (dataset == nullptr) {
    ADD_FAILURE() << "GDAL cannot open " << path;
    return raster;
  }
  raster.width = GDALGetRasterXSize(dataset);
  raster.height = GDALGetRasterYSize(dataset);
  // Without georeferencing GDAL fills in (0, 1, 0, 0, 0, 1), which cannot match the Mercator
  // origins and resolutions the tests expect.
  GDALGetGeoTransform(dataset, raster.transform.data());
  // The spatial reference, its code and the metadata text below belong to the dataset. They are
  // copied into strings here because they must not be used after GDALClose, and the handle must
  // not be released separately.
  if (OGRSpatialReferenceH srs = GDALGetSpatialRef(dataset)) {
    if (const char* code = OSRGetAuthorityCode(srs, nullptr)) {
      raster.epsg = code;
    }
  }
  if (const char* text = GDALGetMetadataItem(dataset, copyrightItem, nullptr)) {
    raster.copyright = text;
  }
  // GDAL counts bands from 1 while the vector starts at 0, so band 4, the alpha of a mosaic with
  // holes, ends up in bands[3].
  for (int b = 1; b <= GDALGetRasterCount(dataset); ++b) {
    std::vector<unsigned char> band(static_cast<std::size_t>(raster.width) * raster.height);
    // The buffer has the same size as the region read, so GDAL does not resample; the two closing
    // zeros select tightly packed pixels and rows.
    EXPECT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, b), GF_Read, 0, 0, raster.width,
                           raster.height, band.data(), raster.width, raster.height, GDT_Byte, 0, 0),
              CE_None);
    raster.bands.push_back(std::move(band));
  }
  GDALClose(dataset);
  return raster;
}

// A road tile (one band and a colour table) decoded by GDAL on its own and expanded to RGB.
std::array<std::vector<unsigned char>, 3> DecodePalettedWithGdal(const std::string& bytes) {
  // Names under /vsimem are shared by the whole process, so a fresh number keeps one decoded tile
  // from colliding with another.
  static std::atomic<int> counter{0};
  const std::string name = "/vsimem/mosaic-test-" + std::to_string(++counter) + ".png";
  // FALSE leaves the memory with `bytes`, which therefore has to outlive the VSIUnlink below.
  // Closing the handle does not remove the file; it only makes it available to GDALOpen by name.
  VSIFCloseL(VSIFileFromMemBuffer(name.c_str(),
                                  reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())),
                                  bytes.size(), FALSE));
  std::array<std::vector<unsigned char>, 3> rgb;
  GDALDatasetH dataset = GDALOpen(name.c_str(), GA_ReadOnly);
  // A soft expectation followed by a test, rather than an early return, so that the in-memory file
  // is unlinked even when it cannot be opened.
  EXPECT_NE(dataset, nullptr);
  if (dataset != nullptr) {
    EXPECT_EQ(GDALGetRasterCount(dataset), 1);
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    std::vector<unsigned char> index(kTileSize * kTileSize);
    EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 256, 256, index.data(), 256, 256, GDT_Byte, 0, 0),
              CE_None);
    GDALColorTableH table = GDALGetRasterColorTable(band);
    EXPECT_NE(table, nullptr);
    // The planes are sized before the colour table is used; without a table the loop below does
    // not run and they stay zero.
    for (auto& plane : rgb) {
      plane.resize(index.size());
    }
    // Each index is looked up in the colour table, whose c1, c2 and c3 are red, green and blue.
    // This gives planes that compare directly with the three colour bands of a mosaic.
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

// Decodes with the library's own DecodeJPEG into three 256 x 256 layers, one per colour. The
// layers are copied out because the stack is destroyed on return.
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
  // Pixel rows grow southwards, so `top` gives the northern latitude and `bottom` the southern
  // one. The result is filled in the order west, south, east, north.
  const LatLon northWest = PixelToLatLon(left, top, level);
  const LatLon southEast = PixelToLatLon(right, bottom, level);
  return {northWest.longitude, southEast.latitude, southEast.longitude, northWest.latitude};
}

// Fixture for tests that build mosaics against the suite's emulator. `emulator_` is static in the
// base suite, so the faults one test sets would still be there for the next if TearDown did not
// reset them.
class MosaicTest : public aerotile::test::TileClientSuite {
 protected:
  void SetUp() override {
    TileClientSuite::SetUp();
    folder_ =
        fs::temp_directory_path() /
        ("aerotile-mosaic-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Anything left under the same name by an interrupted run goes first, or an old output could
    // satisfy a check that a file exists.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    emulator_->SetFaults({});
    fs::remove_all(folder_);
  }

  // Defaults for an in-process mosaic: no progress output, and a retry delay of 1 so that tests
  // with failing tiles do not wait long. Tests override single fields afterwards, such as
  // `retries`, `jobs` or `maxSize`.
  MosaicRequest Request(const GeoBox& box, unsigned int level, Bing_Imagery_Type style,
                        const std::string& file) const {
    MosaicRequest request;
    request.box = box;
    request.level = level;
    request.style = style;
    request.output = (folder_ / file).string();
    request.progress = ProgressMode::Quiet;
    request.backoffMs = 1;
    request.client = client_;
    return request;
  }

  // Every pixel of the raster equals the decoded tile under it, tile by tile.
  void ExpectTilesAtTheirOffsets(const Raster& raster, const MosaicReport& report,
                                 Bing_Imagery_Type style) {
    // Takes each tile of the report, decodes it on its own and scans the raster for the pixels
    // that lie in it. With the window at (140000, 95001), raster pixel (0, 0) falls in tile (546,
    // 371), which starts at (139776, 94976), so it must equal that tile's column 224 in row 25.
    for (unsigned int ty = report.tiles.minY; ty <= report.tiles.maxY; ++ty) {
      for (unsigned int tx = report.tiles.minX; tx <= report.tiles.maxX; ++tx) {
        const std::string key = TileQuadKey(report.level, tx, ty);
        SCOPED_TRACE("tile " + key);
        const std::string bytes = emulator_->TileBytes(style, key);
        // Road tiles are paletted images and need their colour table applied; the other style used
        // here arrives as JPEG.
        const auto rgb = style == Road ? DecodePalettedWithGdal(bytes) : DecodeJpegTile(bytes);
        // Mismatches are summed and checked once per tile, so a shifted tile gives one failure
        // with its quadkey instead of one for every pixel.
        long long differences = 0;
        for (int row = 0; row < raster.height; ++row) {
          const long long globalY = static_cast<long long>(report.window.top) + row;
          if (globalY / 256 != ty) {
            continue;
          }
          for (int column = 0; column < raster.width; ++column) {
            const long long globalX = static_cast<long long>(report.window.left) + column;
            if (globalX / 256 != tx) {
              continue;
            }
            const std::size_t inTile =
                static_cast<std::size_t>((globalY - ty * 256LL) * 256 + (globalX - tx * 256LL));
            const std::size_t inRaster = static_cast<std::size_t>(row) * raster.width + column;
            // Only the colour bands are compared; alpha, where there is one, is checked by the
            // tests that allow missing tiles.
            for (std::size_t b = 0; b < 3; ++b) {
              differences += raster.bands[b][inRaster] != rgb[b][inTile];
            }
          }
        }
        EXPECT_EQ(differences, 0);
      }
    }
  }

  // Counts logged requests whose path starts with "/tiles/", leaving out others such as metadata.
  // Repeats and failed requests count too, which is what lets the retry test work out the number
  // of attempts.
  static std::size_t TileRequests() {
    std::size_t count = 0;
    for (const emu::RequestRecord& record : emulator_->Requests()) {
      count += record.path.rfind("/tiles/", 0) == 0;
    }
    return count;
  }

  // Runs the tool with `arguments` in the test's folder.
  aerotile::test::ToolRun RunTool(const std::string& arguments) const {
    return aerotile::test::RunTool(arguments, folder_);
  }
  // Options that point the tool at the emulator. They come before the subcommand, and the string
  // ends in a space so that the subcommand can be appended directly.
  std::string ServiceArguments() const {
    return "--root " + aerotile::test::Quote(emulator_->Root()) + " --key k ";
  }

  fs::path folder_;
};

TEST(MosaicLevelTest, DeepestLevelWhoseImageFits) {
  // Exactly tile (16, 16) of level 5: 256 x 256 pixels there, 256 << (L - 5) at level L.
  const GeoBox tile = TileBounds(5, 16, 16);
  // At 255 the 256 pixels of level 5 no longer fit, so level 4 with 128 is chosen; at 100 it is
  // level 3 with 64. With 1 << 30 the size is no limit, since level 23 needs only 256 << 18
  // pixels, and `deepest` decides. The last case would fit at level 7 but is held at 6.
  const struct {
    std::uint32_t maxSize;
    unsigned int deepest;
    unsigned int expected;
  } cases[] = {{256, 23, 5},       {255, 23, 4},       {1024, 23, 7}, {100, 23, 3},
               {1u << 30, 23, 23}, {1u << 30, 21, 21}, {1024, 6, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxSize) + " deepest " + std::to_string(c.deepest));
    EXPECT_EQ(aerotile::cli::DeepestLevelFitting(tile, c.maxSize, c.deepest), c.expected);
  }
  // The whole map is 512 pixels at level 1: nothing smaller fits.
  EXPECT_THROW(aerotile::cli::DeepestLevelFitting({-180, -90, 180, 90}, 511), RuntimeFailure);
  // Two levels deeper, each tile edge is scaled by 4. The far edge is exclusive: a box that ends
  // exactly on a tile boundary gives 1024 pixels, not 1025.
  const aerotile::cli::PixelWindow window = aerotile::cli::WindowOfBox(tile, 7);
  EXPECT_EQ(window.left, 16u * 256 * 4);
  EXPECT_EQ(window.top, 16u * 256 * 4);
  EXPECT_EQ(window.width, 1024u);
  EXPECT_EQ(window.height, 1024u);
  // A point is one pixel.
  const aerotile::cli::PixelWindow point = aerotile::cli::WindowOfBox({180, -90, 180, -90}, 3);
  EXPECT_EQ(point.left, 2047u);
  EXPECT_EQ(point.top, 2047u);
  EXPECT_EQ(point.width, 1u);
  EXPECT_EQ(point.height, 1u);
}

TEST_F(MosaicTest, MaxSizeStopsAtTheDeepestLevelTheServiceHas) {
  // A box of a few metres fits at level 23, but the emulator announces levels up to 21.
  MosaicRequest request = Request({2.2945, 48.8582, 2.29451, 48.85821}, 0, Aerial, "tiny.tif");
  request.maxSize = 4096;
  const MosaicReport report = BuildMosaic(request, std::cerr);
  EXPECT_EQ(report.level, 21u);
  EXPECT_EQ(report.missingTiles, 0u);
}

TEST_F(MosaicTest, KnownBoxHasItsSizeGeoreferencingAndTilePixels) {
  // Level 10; the corners at global pixels (140000.3, 95000.6) and (140700.2, 95333.4) round
  // to a window 140000..140700 by 95001..95333: 700 x 332 pixels from tiles 546..549 by
  // 371..372.
  const unsigned int level = 10;
  const GeoBox box = BoxOfPixels(140000.3, 95000.6, 140700.2, 95333.4, level);
  for (Bing_Imagery_Type style : {Aerial, Road}) {
    SCOPED_TRACE(style);
    const std::string file = style == Road ? "road.tif" : "aerial.tif";
    const MosaicReport report = BuildMosaic(Request(box, level, style, file), std::cerr);
    // Right and bottom edges are exclusive: the last column is 140699, in tile 549, and the last
    // row is 95332, in tile 372. That makes 4 x 2 = 8 tiles.
    EXPECT_EQ(report.window.left, 140000u);
    EXPECT_EQ(report.window.top, 95001u);
    EXPECT_EQ(report.window.width, 700u);
    EXPECT_EQ(report.window.height, 332u);
    EXPECT_EQ(report.tiles.minX, 546u);
    EXPECT_EQ(report.tiles.maxX, 549u);
    EXPECT_EQ(report.tiles.minY, 371u);
    EXPECT_EQ(report.tiles.maxY, 372u);
    EXPECT_EQ(report.tileCount, 8u);
    EXPECT_EQ(report.missingTiles, 0u);
    // The request log is not cleared between the styles, so the count is cumulative: 8 after the
    // aerial mosaic and 16 after the road mosaic.
    EXPECT_EQ(TileRequests(), 8u * (style == Road ? 2 : 1));

    const Raster raster = ReadRaster((folder_ / file).string(), "TIFFTAG_COPYRIGHT");
    // Fatal checks, because the pixel comparison below indexes three bands using the raster's
    // size.
    ASSERT_EQ(raster.width, 700);
    ASSERT_EQ(raster.height, 332);
    ASSERT_EQ(raster.bands.size(), 3u);
    EXPECT_EQ(raster.epsg, "3857");
    // Metres per pixel at level 10: the width of the Mercator square divided by 256 * 2^10 pixels,
    // about 152.87.
    const double resolution = 2 * kMercatorHalfWidth / (256.0 * 1024);
    // The transform names the outer corner of the first pixel, so the whole pixel numbers 140000
    // and 95001 are used without a half-pixel shift.
    EXPECT_NEAR(raster.transform[0], -kMercatorHalfWidth + 140000 * resolution, 1e-6);
    EXPECT_NEAR(raster.transform[3], kMercatorHalfWidth - 95001 * resolution, 1e-6);
    EXPECT_NEAR(raster.transform[1], resolution, 1e-9);
    EXPECT_NEAR(raster.transform[5], -resolution, 1e-9);
    EXPECT_EQ(raster.transform[2], 0.0);
    EXPECT_EQ(raster.transform[4], 0.0);
    EXPECT_NE(raster.copyright.find("Microsoft"), std::string::npos) << raster.copyright;
    EXPECT_EQ(raster.copyright, report.copyright);
    ExpectTilesAtTheirOffsets(raster, report, style);
  }
}

TEST_F(MosaicTest, PngGetsAWorldFileAndItsProjection) {
  const unsigned int level = 6;
  const GeoBox box = BoxOfPixels(8500.0, 5700.0, 8800.0, 5900.0, level);
  // The upper-case extension is deliberate input: it must be recognised as PNG, and the world file
  // still gets a lower-case .pgw.
  const MosaicReport report = BuildMosaic(Request(box, level, Road, "road.PNG"), std::cerr);
  ASSERT_EQ(report.worldFile, (folder_ / "road.pgw").string());
  const double resolution = MercatorResolution(level);
  std::ifstream world(report.worldFile);
  std::array<double, 6> lines{};
  for (double& value : lines) {
    world >> value;
  }
  // Checked after the loop, since a stream that fails on any of the six numbers stays failed.
  ASSERT_TRUE(world);
  // A world file names the centre of the upper-left pixel.
  EXPECT_NEAR(lines[0], resolution, 1e-9);
  EXPECT_EQ(lines[1], 0.0);
  EXPECT_EQ(lines[2], 0.0);
  EXPECT_NEAR(lines[3], -resolution, 1e-9);
  // The half pixel is the difference from the raster's own transform, checked further down with
  // 8500: the world file gives a pixel centre, GDAL a pixel corner.
  EXPECT_NEAR(lines[4], -kMercatorHalfWidth + 8500.5 * resolution, 1e-4);
  EXPECT_NEAR(lines[5], kMercatorHalfWidth - 5700.5 * resolution, 1e-4);
  // GDAL's sidecar file, which holds what a PNG and its world file cannot, such as the projection.
  EXPECT_TRUE(fs::exists(folder_ / "road.PNG.aux.xml"));

  const Raster raster = ReadRaster(report.output, "Copyright");
  EXPECT_EQ(raster.width, 300);
  EXPECT_EQ(raster.height, 200);
  EXPECT_EQ(raster.epsg, "3857");
  EXPECT_NEAR(raster.transform[0], -kMercatorHalfWidth + 8500 * resolution, 1e-6);
  EXPECT_EQ(raster.copyright, report.copyright);
  ExpectTilesAtTheirOffsets(raster, report, Road);
}

TEST_F(MosaicTest, ProgressIsABarALinePerTenthOrNothing) {
  // 3 x 2 tiles at level 8.
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30600.0, 20300.0, 8);
  for (ProgressMode mode : {ProgressMode::Lines, ProgressMode::Bar, ProgressMode::Quiet}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The three modes write to the same path, so the later runs also have to replace an existing
    // mosaic.
    MosaicRequest request = Request(box, 8, Aerial, "progress.tif");
    request.progress = mode;
    std::ostringstream progress;
    BuildMosaic(request, progress);
    const std::string text = progress.str();
    if (mode == ProgressMode::Quiet) {
      EXPECT_EQ(text, "");
    } else if (mode == ProgressMode::Lines) {
      // Whole lines, percentages rising, the last one complete.
      std::istringstream lines(text);
      std::string line;
      int previous = 0;
      int count = 0;
      while (std::getline(lines, line)) {
        int percent = 0;
        // The result is 1 only if the line starts with the expected prefix and a number follows.
        ASSERT_EQ(std::sscanf(line.c_str(), "mosaic: %d%%", &percent), 1) << line;
        EXPECT_GT(percent, previous);
        EXPECT_EQ(percent % 10, 0);
        previous = percent;
        ++count;
      }
      EXPECT_EQ(previous, 100);
      // Only an upper bound: one tile of six is already more than a tenth of the work, so some
      // tenths may be skipped.
      EXPECT_LE(count, 10);
      EXPECT_NE(text.find("(6/6 tiles)\n"), std::string::npos) << text;
      // A carriage return belongs to the redrawn bar; line output must not contain one.
      EXPECT_EQ(text.find('\r'), std::string::npos);
    } else {
      // rfind with position 0 tests the beginning of the text: the bar starts with a carriage
      // return, and the final newline checked below leaves the cursor on a fresh line.
      EXPECT_EQ(text.rfind("\r[", 0), 0u) << text;
      EXPECT_NE(text.find("] 6/6 tiles"), std::string::npos) << text;
      EXPECT_NE(text.find("tiles/s"), std::string::npos) << text;
      EXPECT_EQ(text.back(), '\n');
    }
  }
}

TEST_F(MosaicTest, OutputsThatCannotBeWrittenAreReported) {
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30100.0, 20100.0, 8);
  const struct {
    std::string file;
    std::string message;
    // Whether tiles are fetched before the error appears. A bad extension or an absent folder has
    // to be noticed before any tile is requested.
    bool downloads;
  } cases[] = {
      {"mosaic.jpg", "must end in .tif, .tiff or .png", false},
      {"no-such-folder/mosaic.tif", "cannot write", false},
      // A folder where the file should be: found out only when GDAL creates it.
      {"taken.tif", "cannot write", true},
  };
  fs::create_directories(folder_ / "taken.tif");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Cleared for each case, so that the count below covers this case alone.
    emulator_->ClearRequests();
    try {
      BuildMosaic(Request(box, 8, Aerial, c.file), std::cerr);
      ADD_FAILURE() << "no exception";
    } catch (const RuntimeFailure& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(TileRequests() > 0, c.downloads);
  }
  // The failed write must not have removed or replaced the folder that was in its way.
  EXPECT_TRUE(fs::is_directory(folder_ / "taken.tif"));
}

TEST_F(MosaicTest, FailedTilesAreRetriedThenReportedAndNothingIsWritten) {
  const unsigned int level = 8;
  const GeoBox box = BoxOfPixels(30000.0, 20000.0, 30600.0, 20300.0, level);
  emu::Faults faults;
  // Only tile requests fail, so the build gets as far as downloading and the error is about
  // missing tiles.
  faults.scope = emu::Faults::Scope::Tiles;
  faults.status = 503;
  emulator_->SetFaults(faults);
  MosaicRequest request = Request(box, level, Aerial, "none.tif");
  request.retries = 2;
  try {
    BuildMosaic(request, std::cerr);
    FAIL() << "no exception";
  } catch (const RuntimeFailure& e) {
    EXPECT_NE(std::string(e.what()).find("6 of 6 tiles are missing"), std::string::npos)
        << e.what();
  }
  // Two retries mean three attempts for each of the 6 tiles, 18 requests in all.
  EXPECT_EQ(TileRequests(), 6u * 3);
  EXPECT_FALSE(fs::exists(folder_ / "none.tif"));
}

TEST_F(MosaicTest, AllowMissingLeavesExactlyTheFailedTilesTransparent) {
  const unsigned int level = 8;
  // 3 x 3 tiles, partly covered at the edges.
  const GeoBox box = BoxOfPixels(30100.0, 20100.0, 30700.0, 20700.0, level);
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.failShare = 0.5;
  emulator_->SetFaults(faults);
  MosaicRequest request = Request(box, level, Aerial, "holes.tif");
  // With no retries a tile is requested once, so the status logged for its path is its final
  // outcome. One job keeps the downloads from running in parallel.
  request.retries = 0;
  request.jobs = 1;
  request.allowMissing = true;
  const MosaicReport report = BuildMosaic(request, std::cerr);
  ASSERT_EQ(report.tileCount, 9u);
  // Both kinds of tile must occur, or the comparison of failed with served tiles would prove
  // nothing.
  ASSERT_GT(report.missingTiles, 0u);
  ASSERT_LT(report.missingTiles, 9u);

  // Keyed by path, with a later request replacing an earlier one.
  std::map<std::string, int> statusOfPath;
  for (const emu::RequestRecord& record : emulator_->Requests()) {
    statusOfPath[record.path] = record.status;
  }
  const Raster raster = ReadRaster(request.output, "TIFFTAG_COPYRIGHT");
  // Allowing missing tiles adds a fourth band, the alpha checked below.
  ASSERT_EQ(raster.bands.size(), 4u);
  std::uint64_t transparentTiles = 0;
  for (unsigned int ty = report.tiles.minY; ty <= report.tiles.maxY; ++ty) {
    for (unsigned int tx = report.tiles.minX; tx <= report.tiles.maxX; ++tx) {
      const std::string key = TileQuadKey(level, tx, ty);
      SCOPED_TRACE(key);
      bool failed = false;
      for (const auto& [path, status] : statusOfPath) {
        // The slash and letter before the quadkey and the extension after it make the whole key
        // match, not just a part of a longer one.
        if (path.find("/a" + key + ".jpeg") != std::string::npos) {
          failed = status != 200;
        }
      }
      transparentTiles += failed;
      // The part of the tile inside the 600 x 600 raster, with exclusive right and bottom edges.
      // Tile column 117 spans global pixels 29952 to 30208, so it covers raster columns 0 to 107;
      // column 118 continues at 108.
      const int left = std::max<int>(0, static_cast<int>(tx * 256) - 30100);
      const int right = std::min<int>(600, static_cast<int>(tx * 256 + 256) - 30100);
      const int top = std::max<int>(0, static_cast<int>(ty * 256) - 20100);
      const int bottom = std::min<int>(600, static_cast<int>(ty * 256 + 256) - 20100);
      std::size_t wrong = 0;
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
          // Alpha is all or nothing: 0 across a failed tile and 255 across a served one, right up
          // to the tile's edges.
          wrong += raster.bands[3][static_cast<std::size_t>(y) * 600 + x] != (failed ? 0 : 255);
        }
      }
      EXPECT_EQ(wrong, 0u) << (failed ? "failed" : "served");
    }
  }
  // Ties the report to the log: the number of tiles counted as missing must equal the number the
  // emulator refused.
  EXPECT_EQ(transparentTiles, report.missingTiles);
}

TEST_F(MosaicTest, TooManyTilesAreRefusedBeforeAnyDownload) {
  // Columns 548..550 and rows 371..373 at level 10: 9 tiles; the guard is at 8.
  const GeoBox box = BoxOfPixels(140300.0, 95000.0, 140900.0, 95700.0, 10);
  std::ostringstream arguments;
  // Seventeen significant digits carry a double through text unchanged, so the tool sees the same
  // box as this test and arrives at the same tiles.
  arguments.precision(17);
  arguments << ServiceArguments() << "mosaic --bbox=" << box.west << "," << box.south << ","
            << box.east << "," << box.north << " --level 10 --max-tiles 8 -o big.tif";
  const auto refused = RunTool(arguments.str());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("needs 9 tiles at level 10, more than 8"), std::string::npos)
      << refused.err;
  // The whole log is empty, not just its tile requests, so the refusal comes before any traffic at
  // all.
  EXPECT_TRUE(emulator_->Requests().empty());
  EXPECT_FALSE(fs::exists(folder_ / "big.tif"));

  // Replaces the text but keeps the precision set above. This time the limit equals the number of
  // tiles, which must be accepted.
  arguments.str("");
  arguments << ServiceArguments() << "mosaic --bbox=" << box.west << "," << box.south << ","
            << box.east << "," << box.north << " --level 10 --max-tiles 9 -q -o big.tif";
  const auto accepted = RunTool(arguments.str());
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(TileRequests(), 9u);
  EXPECT_TRUE(fs::exists(folder_ / "big.tif"));
}

TEST_F(MosaicTest, ToolFailsWithStatusOneNamingTheMissingTiles) {
  emu::Faults faults;
  faults.scope = emu::Faults::Scope::Tiles;
  faults.status = 500;
  emulator_->SetFaults(faults);
  const std::string box = "--bbox=2.2241,48.8156,2.4699,48.9022 --level 11 --retries 0 -q ";
  // The expected count comes from the mosaic's own window functions, so the box here has to stay
  // the same as the one in the arguments above.
  const std::string tiles =
      std::to_string(aerotile::cli::TilesOfWindow(
                         aerotile::cli::WindowOfBox({2.2241, 48.8156, 2.4699, 48.9022}, 11), 11)
                         .TileCount());
  const auto failed = RunTool(ServiceArguments() + "mosaic " + box + "-o paris.tif");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find(tiles + " of " + tiles + " tiles are missing"), std::string::npos)
      << failed.err;
  EXPECT_FALSE(fs::exists(folder_ / "paris.tif"));

  // The faults are still active, so no tile arrives in this run either. The tool must nevertheless
  // succeed and write a raster that is transparent throughout.
  const auto allowed =
      RunTool(ServiceArguments() + "mosaic " + box + "--allow-missing -o paris.tif");
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  const Raster raster = ReadRaster((folder_ / "paris.tif").string(), "TIFFTAG_COPYRIGHT");
  ASSERT_EQ(raster.bands.size(), 4u);
  for (unsigned char alpha : raster.bands[3]) {
    // Fatal, so the loop stops at the first wrong pixel instead of reporting each one.
    ASSERT_EQ(alpha, 0);
  }
}

TEST_F(MosaicTest, QueryMosaicCornersMatchThePlaceBox) {
  const auto run = RunTool(ServiceArguments() + "mosaic --query paris --level 12 -o paris.tif");
  ASSERT_EQ(run.status, 0) << run.err;
  // Looks the place up again in this process, to get the box that the tool's image should cover.
  const auto [box, name] = aerotile::cli::GeocodeBox("paris");
  EXPECT_EQ(name, "Paris, France");
  EXPECT_NE(run.out.find("Paris, France"), std::string::npos);
  const Raster raster = ReadRaster((folder_ / "paris.tif").string(), "TIFFTAG_COPYRIGHT");
  EXPECT_EQ(raster.epsg, "3857");
  const double resolution = MercatorResolution(12);
  const PixelXY predictedNorthWest = LatLonToPixel(box.north, box.west, 12);
  const PixelXY predictedSouthEast = LatLonToPixel(box.south, box.east, 12);
  // Goes the other way: the corners come from the georeferencing in the file and are turned back
  // into global pixels, to be compared with those predicted from the box.
  const PixelXY northWest = MercatorToPixel(raster.transform[0], raster.transform[3], 12);
  const PixelXY southEast = MercatorToPixel(raster.transform[0] + raster.width * resolution,
                                            raster.transform[3] - raster.height * resolution, 12);
  // One pixel of slack, because the window has whole-pixel edges while the box's corners can fall
  // between pixels.
  EXPECT_LE(std::abs(northWest.x - predictedNorthWest.x), 1.0);
  EXPECT_LE(std::abs(northWest.y - predictedNorthWest.y), 1.0);
  EXPECT_LE(std::abs(southEast.x - predictedSouthEast.x), 1.0);
  EXPECT_LE(std::abs(southEast.y - predictedSouthEast.y), 1.0);
}

TEST_F(MosaicTest, DemoRunsToItsEndAndItsFilesOpenInGdal) {
  // Run without the service options that the other tool tests pass.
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
    const double bottom = raster.transform[3] + raster.height * raster.transform[5];
    // Inverse of the spherical Mercator projection for y. Longitude needs no such step, being
    // proportional to x.
    const auto latitude = [](double y) {
      return std::atan(std::sinh(y / kEarthRadius)) * 180.0 / std::numbers::pi;
    };
    // With more than 256 pixels across about 11.9 degrees, a pixel is less than 0.05 degrees wide,
    // so the tolerance allows for edges rounded to whole pixels but not for a wrong box.
    EXPECT_NEAR(raster.transform[0] / kMercatorHalfWidth * 180.0, 6.6267, 0.1);
    EXPECT_NEAR(right / kMercatorHalfWidth * 180.0, 18.5205, 0.1);
    EXPECT_NEAR(latitude(raster.transform[3]), 47.0921, 0.1);
    EXPECT_NEAR(latitude(bottom), 35.4929, 0.1);
    EXPECT_FALSE(raster.copyright.empty());
  }
}

}  // namespace
