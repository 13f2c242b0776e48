/*
 * Builds one georeferenced image from the map tiles that cover a box. BuildMosaic checks the
 * request, settles the level and turns the box into a pixel window and then into a tile range;
 * FetchTiles fills the pixel buffer and WriteImage hands it to GDAL. The workers share the client,
 * the buffer, atomic counters and a few values under a mutex. They write separate pixels, so the
 * buffer needs no lock. Limits are checked before the first tile is downloaded, and the output is
 * written after the workers have been joined.
 */
#include "Mosaic.h"

#include <aerotile/JPEGDecoder.h>
#include <aerotile/LocationResponse.h>
#include <aerotile/RestRequest.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileDecoder.h>
#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "GlobalOptions.h"
#include "RESTRequest/ResponseMapping.h"
#include "RESTRequest/RestTransport.h"

#ifdef _WIN32
#include <io.h>
// The Windows runtime spells these functions with a leading underscore. ProgressReporter uses the
// macros to find out whether stderr is a terminal.
#define AEROTILE_ISATTY _isatty
#define AEROTILE_FILENO _fileno
#else
#include <unistd.h>
#define AEROTILE_ISATTY isatty
#define AEROTILE_FILENO fileno
#endif

namespace aerotile::cli {

using namespace kelvane::aerotile;

namespace {

using Clock = std::chrono::steady_clock;

// Halves round away from zero, so 10.5 becomes 11. The value must not be negative and must fit in
// 32 bits, or the cast would change it.
std::uint32_t RoundedPixel(double pixel) { return static_cast<std::uint32_t>(std::llround(pixel)); }

enum class Format { GeoTiff, Png };

// Decides by the last extension in any case, so "map.TIFF" is a GeoTIFF. A name that is nothing
// but ".png" has no extension for std::filesystem and is refused.
Format OutputFormat(const std::string& output) {
  std::string extension = std::filesystem::path(output).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == ".tif" || extension == ".tiff") {
    return Format::GeoTiff;
  }
  if (extension == ".png") {
    return Format::Png;
  }
  throw RuntimeFailure("the output '" + output + "' must end in .tif, .tiff or .png");
}

// The pixels of one stitched image, interleaved: red, green, blue and, when tiles may be
// missing, alpha. Every pixel is written once, by the worker that handles its tile, so the
// buffer starts uninitialised.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 3;  // bytes per pixel
  std::unique_ptr<unsigned char[]> pixels;
};

// Writes the part of a tile that falls inside the window: the decoded samples of `tile`, or
// transparent black when `tile` is null (a missing tile).
void PlaceTile(const KpxmPixelRectStack* tile, unsigned int tx, unsigned int ty,
               const PixelWindow& window, Image& image) {
  // Pixel positions on the whole map, in 64 bits. The tile's square is cut to the window: with
  // 256-pixel tiles, tile 1 spans 256 to 511, and a window from 300 of width 100 leaves x0 = 300
  // and x1 = 400.
  const std::uint64_t tileLeft = std::uint64_t{tx} * kTileSize;
  const std::uint64_t tileTop = std::uint64_t{ty} * kTileSize;
  const std::uint64_t x0 = std::max<std::uint64_t>(tileLeft, window.left);
  const std::uint64_t x1 =
      std::min<std::uint64_t>(tileLeft + kTileSize, std::uint64_t{window.left} + window.width);
  const std::uint64_t y0 = std::max<std::uint64_t>(tileTop, window.top);
  const std::uint64_t y1 =
      std::min<std::uint64_t>(tileTop + kTileSize, std::uint64_t{window.top} + window.height);
  if (x0 >= x1 || y0 >= y1) {
    return;
  }
  const std::size_t span = static_cast<std::size_t>(x1 - x0);
  const std::size_t stride = image.stride;
  for (std::uint64_t y = y0; y < y1; ++y) {
    // Source and target use different origins. The target offset counts from the window's corner
    // in rows of the window's width; `from` counts from the tile's corner in rows of kTileSize.
    // With x0 = 300 and tileLeft = 256, copying starts at column 44 of the tile.
    unsigned char* out =
        image.pixels.get() +
        static_cast<std::size_t>((y - window.top) * window.width + (x0 - window.left)) * stride;
    if (tile == nullptr) {
      // The buffer starts uninitialised, so a missing tile has to be cleared as well. With 3 bytes
      // per pixel this gives plain black, but BuildMosaic then refuses to write the image.
      std::memset(out, 0, span * stride);
      continue;
    }
    const std::size_t from = static_cast<std::size_t>((y - tileTop) * kTileSize + (x0 - tileLeft));
    const unsigned char* red = tile->Layer(0) + from;
    const unsigned char* green = tile->Layer(1) + from;
    const unsigned char* blue = tile->Layer(2) + from;
    if (stride == 4) {
      for (std::size_t x = 0; x < span; ++x) {
        out[4 * x] = red[x];
        out[4 * x + 1] = green[x];
        out[4 * x + 2] = blue[x];
        // Decoded pixels are opaque, which is what lets BuildMosaic leave out the alpha band when
        // no tile is missing.
        out[4 * x + 3] = 255;
      }
    } else {
      for (std::size_t x = 0; x < span; ++x) {
        out[3 * x] = red[x];
        out[3 * x + 1] = green[x];
        out[3 * x + 2] = blue[x];
      }
    }
  }
}

// Decodes a tile: JPEG (it starts with the SOI marker FF D8) with the library's own decoder,
// anything else, and a JPEG that decoder refuses, through GDAL.
bool DecodeTileBytes(std::stringstream& bytes, KpxmPixelRectStack& stack) {
  bytes.seekg(0);
  const int first = bytes.get();
  const int second = bytes.get();
  // Reading past the end of a body shorter than two bytes sets the stream's error bits, and
  // seeking fails while they are set. They are cleared before each rewind so that the next decoder
  // starts at the first byte.
  bytes.clear();
  bytes.seekg(0);
  if (first == 0xFF && second == 0xD8) {
    if (DecodeJPEG(bytes, stack)) {
      return true;
    }
    bytes.clear();
    bytes.seekg(0);
  }
  return DecodeTile(bytes, stack);
}

// Prints progress as a bar that redraws itself or as a line for each tenth. It has no lock of its
// own: FetchTiles calls it from the calling thread alone, not from the workers.
class ProgressReporter {
 public:
  ProgressReporter(std::ostream& out, ProgressMode mode, std::uint64_t total)
      : out_(out), mode_(mode), total_(total), start_(Clock::now()) {
    if (mode_ == ProgressMode::Auto) {
      // A bar needs a terminal that obeys the carriage return. Only std::cerr can be tested
      // through stderr's descriptor, so Auto gives any other stream lines.
      const bool terminal = &out == &std::cerr && AEROTILE_ISATTY(AEROTILE_FILENO(stderr)) != 0;
      mode_ = terminal ? ProgressMode::Bar : ProgressMode::Lines;
    }
  }

  void Update(std::uint64_t done) {
    // Without tiles there is nothing to report, and the divisions by total_ below would fail.
    if (mode_ == ProgressMode::Quiet || total_ == 0) {
      return;
    }
    if (mode_ == ProgressMode::Lines) {
      // With 45 tiles, 4 done give 40 / 45 = 0 and print nothing, while 5 give 50 / 45 = 1 and
      // print 10%. A jump over several tenths prints just the newest.
      const std::uint64_t decile = done * 10 / total_;
      if (decile > lastDecile_) {
        lastDecile_ = decile;
        out_ << "mosaic: " << decile * 10 << "% (" << done << "/" << total_ << " tiles)"
             << std::endl;
      }
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
    constexpr std::uint64_t kBarWidth = 30;
    // Integer division keeps the bar within its width: 15 of 60 tiles fill 15 x 30 / 60 = 7 of the
    // 30 places.
    const std::uint64_t filled = done * kBarWidth / total_;
    std::ostringstream line;
    line << "\r[" << std::string(filled, '=') << std::string(kBarWidth - filled, ' ') << "] "
         << done << "/" << total_ << " tiles  " << std::fixed << std::setprecision(1) << rate
         << " tiles/s";
    if (rate > 0.0 && done < total_) {
      line << "  " << std::setprecision(0) << static_cast<double>(total_ - done) / rate
           << " s left";
    } else {
      // Blanks cover what is left of the longer "s left" text of the line drawn before.
      line << "          ";
    }
    out_ << line.str() << std::flush;
    if (done == total_) {
      out_ << '\n' << std::flush;
    }
  }

 private:
  std::ostream& out_;
  ProgressMode mode_;
  std::uint64_t total_;
  Clock::time_point start_;
  std::uint64_t lastDecile_ = 0;
};

// Downloads and decodes every tile of `range` on `jobs` workers, each with its own HTTP
// manager, placing each tile into `image`. Returns the number of tiles still missing after
// the retries.
std::uint64_t FetchTiles(TileClient& client, const MosaicRequest& request, const TileRange& range,
                         const PixelWindow& window, Image& image, std::ostream& progressOut) {
  // Both ends of the range are included, hence the + 1. Widening first keeps the sum from
  // wrapping.
  const std::uint64_t columns = std::uint64_t{range.maxX} - range.minX + 1;
  const std::uint64_t total = range.TileCount();
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> missing{0};
  std::mutex mutex;
  std::condition_variable finished;
  unsigned int running = 0;
  std::exception_ptr failure;

  const auto work = [&] {
    try {
      // The HTTP manager and the decode buffer are made once per worker and reused for its tiles,
      // so neither is shared between threads.
      norv::web::HTTPManager manager;
      KpxmPixelRectStack stack(3, kTileSize, kTileSize);
      // The atomic increment hands each index to one worker. Indexes run row by row: with 4
      // columns, index 6 is column 6 % 4 = 2 and row 6 / 4 = 1 of the range.
      for (std::uint64_t i = next++; i < total; i = next++) {
        const auto tx = static_cast<unsigned int>(range.minX + i % columns);
        const auto ty = static_cast<unsigned int>(range.minY + i / columns);
        bool placed = false;
        // The first attempt plus `retries` more. A download that throws a runtime_error and a body
        // that cannot be decoded both use up an attempt.
        for (unsigned int attempt = 0; attempt <= request.retries && !placed; ++attempt) {
          if (attempt > 0) {
            // The wait doubles from one retry to the next: with backoffMs 500 it is 500, 1000,
            // then 2000 ms. The shift stops at 10, so no wait is longer than 1024 times the first.
            const unsigned int shift = std::min(attempt - 1, 10u);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uint64_t{request.backoffMs} << shift));
          }
          // New for each attempt, so bytes of a broken download do not end up in front of the next
          // one.
          std::stringstream bytes;
          try {
            client.DownloadTile(request.style, range.level, tx, ty, bytes, manager);
          } catch (const std::runtime_error&) {
            continue;
          }
          if (DecodeTileBytes(bytes, stack)) {
            PlaceTile(&stack, tx, ty, window, image);
            placed = true;
          }
        }
        if (!placed) {
          PlaceTile(nullptr, tx, ty, window, image);
          ++missing;
        }
        // Missing tiles count as done too; `done` measures progress, not success.
        ++done;
      }
    } catch (...) {
      // Reached by exceptions other than a failed download, such as running out of memory. The
      // first is kept for the calling thread, because one that left a thread's function would end
      // the program.
      const std::lock_guard<std::mutex> lock(mutex);
      if (!failure) {
        failure = std::current_exception();
      }
      // Stop the other workers at their next tile.
      next = total;
    }
    // Runs on success and on failure alike; the calling thread waits for this count to reach zero.
    const std::lock_guard<std::mutex> lock(mutex);
    --running;
    finished.notify_all();
  };

  // At least one worker and no more than there are tiles: 0 jobs become 1, and 16 jobs for 4 tiles
  // become 4.
  const unsigned int jobs =
      static_cast<unsigned int>(std::min<std::uint64_t>(std::max(request.jobs, 1u), total));
  ProgressReporter reporter(progressOut, request.progress, total);
  std::vector<std::thread> workers;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    // Set to the full number before any thread starts. A worker that finished at once would
    // otherwise take the unsigned count below zero.
    running = jobs;
  }
  try {
    for (unsigned int j = 0; j < jobs; ++j) {
      workers.emplace_back(work);
    }
  } catch (...) {
    // The threads already running finish what they hold and are joined before this frame,
    // which they refer to, goes away.
    next = total;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // Takes off the threads that never started: with 5 of 8 running, 3 are subtracted and the 5
      // account for themselves.
      running -= jobs - static_cast<unsigned int>(workers.size());
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
    throw;
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
      // Wakes when a worker ends or after 200 ms, whichever comes first. An early wake-up does no
      // harm, since the loop tests the count again. The lock is released during the update so that
      // slow output does not hold up a worker that is finishing.
      finished.wait_for(lock, std::chrono::milliseconds(200));
      const std::uint64_t now = done;
      lock.unlock();
      reporter.Update(now);
      lock.lock();
    }
  }
  // Joined before `failure` is read and before the locals the workers refer to go away. A failure
  // is then thrown again on the calling thread.
  for (std::thread& worker : workers) {
    worker.join();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return missing;
}

// Closes the handle when the scope ends, also by an exception. It must not be copied, as both
// copies would close the same dataset.
struct GdalDataset {
  GDALDatasetH handle = nullptr;
  ~GdalDataset() {
    if (handle != nullptr) {
      GDALClose(handle);
    }
  }
};

std::string Epsg3857Wkt() {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  std::string wkt;
  if (OSRImportFromEPSG(srs, 3857) == OGRERR_NONE) {
    char* text = nullptr;
    if (OSRExportToWkt(srs, &text) == OGRERR_NONE && text != nullptr) {
      wkt = text;
    }
    // GDAL allocates the text, so GDAL's own function frees it; a null pointer is allowed. The
    // error is thrown after the reference system has been released as well.
    CPLFree(text);
  }
  OSRDestroySpatialReference(srs);
  if (wkt.empty()) {
    throw RuntimeFailure("GDAL does not know EPSG:3857 (is its proj.db installed?)");
  }
  return wkt;
}

// Georeferencing, band meaning and copyright, as `format` keeps them.
void Describe(GDALDatasetH dataset, std::size_t bands, Format format,
              std::array<double, 6> transform, const std::string& copyright) {
  const GDALColorInterp interpretations[] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand,
                                             GCI_AlphaBand};
  for (std::size_t band = 0; band < bands; ++band) {
    // GDAL numbers bands from 1. With 3 bands the alpha entry of the table is not used.
    GDALSetRasterColorInterpretation(GDALGetRasterBand(dataset, static_cast<int>(band) + 1),
                                     interpretations[band]);
  }
  GDALSetGeoTransform(dataset, transform.data());
  GDALSetProjection(dataset, Epsg3857Wkt().c_str());
  if (!copyright.empty()) {
    GDALSetMetadataItem(dataset, format == Format::GeoTiff ? "TIFFTAG_COPYRIGHT" : "Copyright",
                        copyright.c_str(), nullptr);
  }
}

// A GeoTIFF is created and written in one pass straight from the interleaved pixels.
GDALDatasetH WriteGeoTiff(const Image& image, std::size_t bands, const std::string& output,
                          const std::array<double, 6>& transform, const std::string& copyright) {
  GDALDriverH driver = GDALGetDriverByName("GTiff");
  if (driver == nullptr) {
    throw RuntimeFailure("GDAL lacks its GTiff driver");
  }
  const char* options[] = {"INTERLEAVE=PIXEL", bands == 4 ? "ALPHA=YES" : "PHOTOMETRIC=RGB",
                           nullptr};
  GDALDatasetH dataset = GDALCreate(driver, output.c_str(), static_cast<int>(image.width),
                                    static_cast<int>(image.height), static_cast<int>(bands),
                                    GDT_Byte, const_cast<char**>(options));
  if (dataset == nullptr) {
    return nullptr;
  }
  Describe(dataset, bands, Format::GeoTiff, transform, copyright);
  const int stride = static_cast<int>(image.stride);
  // The null band list means bands 1 to `bands` in order. Pixels are `stride` bytes apart and the
  // bands of a pixel 1 byte apart, so 3 bands from a 4-byte image skip the alpha byte without a
  // second buffer.
  if (GDALDatasetRasterIO(dataset, GF_Write, 0, 0, static_cast<int>(image.width),
                          static_cast<int>(image.height), image.pixels.get(),
                          static_cast<int>(image.width), static_cast<int>(image.height), GDT_Byte,
                          static_cast<int>(bands), nullptr, stride,
                          stride * static_cast<int>(image.width), 1) != CE_None) {
    // Recorded as a GDAL error instead of thrown, so that WriteImage still gets the dataset,
    // closes it, and then finds the failure.
    CPLError(CE_Failure, CPLE_FileIO, "the pixels could not be written");
  }
  return dataset;
}

// The PNG driver only copies a whole dataset, so the pixels are lent to an in-memory dataset
// first (no copy: its bands point into the image).
GDALDatasetH WritePng(Image& image, std::size_t bands, const std::string& output,
                      const std::array<double, 6>& transform, const std::string& copyright) {
  GDALDriverH memory = GDALGetDriverByName("MEM");
  GDALDriverH driver = GDALGetDriverByName("PNG");
  if (memory == nullptr || driver == nullptr) {
    throw RuntimeFailure("GDAL lacks its MEM or PNG driver");
  }
  // Declared here and closed on return, while the caller's image, whose memory its bands use,
  // still exists.
  GdalDataset source;
  source.handle = GDALCreate(memory, "", static_cast<int>(image.width),
                             static_cast<int>(image.height), 0, GDT_Byte, nullptr);
  if (source.handle == nullptr) {
    throw RuntimeFailure(std::string("GDAL cannot hold the image: ") + CPLGetLastErrorMsg());
  }
  for (std::size_t band = 0; band < bands; ++band) {
    // CPLPrintPointer does not end its text with a zero byte. The array is zero-filled and one
    // byte is held back, so the text is terminated.
    char pointer[64] = {};
    CPLPrintPointer(pointer, image.pixels.get() + band, static_cast<int>(sizeof(pointer) - 1));
    const std::string data = std::string("DATAPOINTER=") + pointer;
    // Band b starts at byte b of the buffer and steps over whole pixels: a 1000-pixel row with 4
    // bytes per pixel has pixel offset 4 and line offset 4000.
    const std::string pixelOffset = "PIXELOFFSET=" + std::to_string(image.stride);
    const std::string lineOffset = "LINEOFFSET=" + std::to_string(image.stride * image.width);
    const char* options[] = {data.c_str(), pixelOffset.c_str(), lineOffset.c_str(), nullptr};
    if (GDALAddBand(source.handle, GDT_Byte, const_cast<char**>(options)) != CE_None) {
      throw RuntimeFailure(std::string("GDAL cannot hold the image: ") + CPLGetLastErrorMsg());
    }
  }
  // In the copy, what PNG cannot hold (projection, geotransform) goes to the .aux.xml.
  Describe(source.handle, bands, Format::Png, transform, copyright);
  const char* options[] = {"WRITE_METADATA_AS_TEXT=YES", nullptr};
  return GDALCreateCopy(driver, output.c_str(), source.handle, FALSE, const_cast<char**>(options),
                        nullptr, nullptr);
}

// Writes the first `bands` bands of the image (3 leaves out an alpha band that is all opaque).
void WriteImage(Image& image, std::size_t bands, Format format, const std::string& output,
                const std::array<double, 6>& transform, const std::string& copyright) {
  GDALAllRegister();
  // Older errors of this thread are cleared, or the check after the close would take them for a
  // failed write. Drivers are registered first because both writers look theirs up by name.
  CPLErrorReset();
  GDALDatasetH written = format == Format::GeoTiff
                             ? WriteGeoTiff(image, bands, output, transform, copyright)
                             : WritePng(image, bands, output, transform, copyright);
  if (written != nullptr) {
    // A failed write of the last blocks (a full disk) shows only as an error raised by the close.
    GDALClose(written);
  }
  if (written == nullptr || CPLGetLastErrorType() >= CE_Failure) {
    // Copied before the clean-up, since later GDAL calls may replace the message. Only a regular
    // file is removed, so an output that names a device stays.
    const std::string reason = CPLGetLastErrorMsg();
    std::error_code ignored;
    if (std::filesystem::is_regular_file(output, ignored)) {
      std::filesystem::remove(output, ignored);
    }
    throw RuntimeFailure("cannot write '" + output + "': " + reason);
  }
  // GDAL takes the transform through a non-const pointer, hence the copy. A GeoTIFF holds its
  // georeferencing itself, so just a PNG gets the .pgw file.
  std::array<double, 6> worldTransform = transform;
  if (format == Format::Png &&
      GDALWriteWorldFile(output.c_str(), "pgw", worldTransform.data()) == FALSE) {
    throw RuntimeFailure("cannot write the world file of '" + output + "'");
  }
}

}  // namespace

// Rounds the box to whole pixels and keeps at least one each way. Edges at 100.3 and 100.4 both
// round to 100; the right one is raised to 101, giving width 1. A box starting at the map's far
// edge begins on its last pixel, size - 1.
PixelWindow WindowOfBox(const GeoBox& box, unsigned int level) {
  // TilesCovering checks the level and the box's orientation.
  TilesCovering(box, level);
  const PixelXY northWest = LatLonToPixel(box.north, box.west, level);
  const PixelXY southEast = LatLonToPixel(box.south, box.east, level);
  const std::uint32_t size = MapSize(level);
  PixelWindow window;
  window.left = std::min(RoundedPixel(northWest.x), size - 1);
  window.top = std::min(RoundedPixel(northWest.y), size - 1);
  window.width = std::max(RoundedPixel(southEast.x), window.left + 1) - window.left;
  window.height = std::max(RoundedPixel(southEast.y), window.top + 1) - window.top;
  return window;
}

// The tile range includes both ends, so the last pixel counts, not the one after it. With
// 256-pixel tiles, left 0 and width 256 end at pixel 255 and need one tile; left 200 and width 100
// end at 299 and need tiles 0 and 1.
TileRange TilesOfWindow(const PixelWindow& window, unsigned int level) {
  const std::uint32_t lastTile = TileCountPerSide(level) - 1;
  TileRange range;
  range.level = level;
  range.minX = std::min(window.left / kTileSize, lastTile);
  range.minY = std::min(window.top / kTileSize, lastTile);
  range.maxX = std::min(
      static_cast<std::uint32_t>((std::uint64_t{window.left} + window.width - 1) / kTileSize),
      lastTile);
  range.maxY = std::min(
      static_cast<std::uint32_t>((std::uint64_t{window.top} + window.height - 1) / kTileSize),
      lastTile);
  return range;
}

// The map doubles with each level, so the search can stop at the first level that is too large. A
// box about 300 pixels wide at level 5 needs 600 at 6 and 1200 at 7; a limit of 1024 gives 6. Zero
// marks that no level fitted.
unsigned int DeepestLevelFitting(const GeoBox& box, std::uint32_t maxSize, unsigned int deepest) {
  unsigned int best = 0;
  for (unsigned int level = kMinLevel; level <= std::min(deepest, kMaxLevel); ++level) {
    const PixelWindow window = WindowOfBox(box, level);
    if (window.width > maxSize || window.height > maxSize) {
      break;
    }
    best = level;
  }
  if (best == 0) {
    throw RuntimeFailure(
        "the box does not fit in " + std::to_string(maxSize) +
        " pixels at any level (level 1 needs " +
        std::to_string(std::max(WindowOfBox(box, 1).width, WindowOfBox(box, 1).height)) + ")");
  }
  return best;
}

// Takes the first place the service returns and ignores the others. The box is filled in the order
// west, south, east, north.
std::pair<GeoBox, std::string> GeocodeBox(const std::string& query) {
  LocationQueryRequest request(ktxt::twiden(query));
  const boost::shared_ptr<LocationResponse> response = request.SendRequestToServer();
  if (!response || response->resources.empty()) {
    throw RuntimeFailure("no place found for '" + query + "'");
  }
  const LocationResponse::LocationType& place = *response->resources.front();
  return {GeoBox{place.west, place.south, place.east, place.north}, ktxt::narrow(place.name)};
}

StyleInfo FetchStyleInfo(Bing_Imagery_Type style) {
  const ImageryMetadataRequest request(style);
  kelvane::jsonlib::Value root = SendRestRequest(request);
  const ImageryMetadataResponse metadata = ReadImageryMetadata(root);
  return {ktxt::narrow(root[L"copyright"].asString()), metadata.zoomMin, metadata.zoomMax};
}

// Runs the whole job and returns what was done. Each check throws RuntimeFailure before the more
// costly step after it: output name and folder, box, level, tile count, then the downloads.
MosaicReport BuildMosaic(const MosaicRequest& request, std::ostream& progress) {
  const Clock::time_point start = Clock::now();
  const Format format = OutputFormat(request.output);
  const std::filesystem::path folder = std::filesystem::path(request.output).parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder)) {
    throw RuntimeFailure("cannot write '" + request.output + "': no folder '" + folder.string() +
                         "'");
  }
  try {
    // Called for its check alone, at the lowest level because the final one is not known yet. A
    // bad box is thus reported before any request is sent.
    TilesCovering(request.box, kMinLevel);
  } catch (const std::invalid_argument& e) {
    throw RuntimeFailure(std::string("bad box: ") + e.what());
  }
  MosaicReport report;
  std::optional<StyleInfo> info;
  report.level = request.level;
  // Level 0 asks for the deepest level that fits maxSize. If maxSize is 0 as well, the level stays
  // 0 and the range check below refuses it.
  if (report.level == 0 && request.maxSize > 0) {
    info = FetchStyleInfo(request.style);
    // A maximum below the lowest level cannot be used as a bound, so the library's own maximum
    // takes its place.
    const unsigned int deepest = info->zoomMax >= static_cast<int>(kMinLevel)
                                     ? static_cast<unsigned int>(info->zoomMax)
                                     : kMaxLevel;
    report.level = DeepestLevelFitting(request.box, request.maxSize, deepest);
  }
  if (report.level < kMinLevel || report.level > kMaxLevel) {
    throw RuntimeFailure("level " + std::to_string(report.level) + " is outside 1 to 23");
  }
  report.window = WindowOfBox(request.box, report.level);
  report.tiles = TilesOfWindow(report.window, report.level);
  report.tileCount = report.tiles.TileCount();
  if (report.tileCount > request.maxTiles) {
    throw RuntimeFailure("the mosaic needs " + std::to_string(report.tileCount) +
                         " tiles at level " + std::to_string(report.level) + ", more than " +
                         std::to_string(request.maxTiles) +
                         " (--max-tiles); choose a lower level or a smaller box");
  }

  if (!info) {
    info = FetchStyleInfo(request.style);
  }
  report.copyright = info->copyright;
  boost::shared_ptr<TileClient> client = request.client ? request.client : TileClient::Create();

  Image image;
  image.width = report.window.width;
  image.height = report.window.height;
  image.stride = request.allowMissing ? 4 : 3;
  // The product starts in size_t: 40000 x 40000 pixels of 3 bytes are 4,800,000,000 bytes, more
  // than 32 bits hold.
  image.pixels.reset(new unsigned char[std::size_t{image.width} * image.height * image.stride]);

  const Clock::time_point tilesStart = Clock::now();
  report.missingTiles = FetchTiles(*client, request, report.tiles, report.window, image, progress);
  if (report.missingTiles > 0 && !request.allowMissing) {
    throw RuntimeFailure(std::to_string(report.missingTiles) + " of " +
                         std::to_string(report.tileCount) +
                         " tiles are missing after retries; nothing written (--allow-missing "
                         "writes the image with them transparent)");
  }

  const double resolution = MercatorResolution(report.level);
  // Georeferencing starts from the window's corner, not the box's, because the window was rounded
  // to whole pixels. Northing grows upwards while rows run downwards, so the south edge is the
  // origin minus resolution x height, and the row step in the transform is negative.
  const MercatorXY origin = PixelToMercator(report.window.left, report.window.top, report.level);
  report.extent = {origin.x, origin.y - resolution * report.window.height,
                   origin.x + resolution * report.window.width, origin.y};
  const std::array<double, 6> transform = {origin.x, resolution, 0.0, origin.y, 0.0, -resolution};
  const Clock::time_point writeStart = Clock::now();
  report.tileSeconds = std::chrono::duration<double>(writeStart - tilesStart).count();
  // The alpha band is written only when a tile is missing. With allowMissing and a full set of
  // tiles, the buffer has 4 bytes per pixel but 3 bands go to the file.
  WriteImage(image, report.missingTiles > 0 ? 4 : 3, format, request.output, transform,
             report.copyright);
  report.output = request.output;
  if (format == Format::Png) {
    report.worldFile = std::filesystem::path(request.output).replace_extension(".pgw").string();
  }
  const Clock::time_point end = Clock::now();
  report.writeSeconds = std::chrono::duration<double>(end - writeStart).count();
  report.seconds = std::chrono::duration<double>(end - start).count();
  return report;
}

}  // namespace aerotile::cli
