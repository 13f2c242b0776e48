#include <aerotile/TileDecoder.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <kerr/KerrException.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <atomic>
#include <boost/shared_array.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kelvane::aerotile {
namespace {

constexpr int kTileSize = 256;
constexpr std::size_t kTileSamples = kTileSize * kTileSize;

// The raster formats a tile comes in. Drivers that follow references to other files or to
// URLs (VRT, XML-described services and the like) must never see bytes from the network.
const char* const kTileDrivers[] = {"JPEG", "PNG", "GIF", "WEBP", nullptr};

// Names of the memory files: unique within the process across concurrent calls, and spread
// by the clock reading of the first call so that separate processes differ too.
std::string MemoryFileName() {
  static const std::uint32_t base =
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  static std::atomic<std::uint32_t> counter{0};
  const std::uint32_t number = base + counter.fetch_add(1);
  return "/vsimem/bingTile" + std::to_string(number) + ".jpg";
}

// Keeps GDAL's complaints about undecodable bytes off the host's standard error; the answer
// false says all there is to say.
struct QuietGdalErrors {
  QuietGdalErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~QuietGdalErrors() { CPLPopErrorHandler(); }
  QuietGdalErrors(const QuietGdalErrors&) = delete;
  QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;
};

// Reads the rest of `in`. A stream that stops delivering (failed, or shorter than it measured)
// ends the loop; only the bytes actually read count.
std::size_t ReadRest(std::istream& in, boost::shared_array<unsigned char>& bytes) {
  const std::istream::pos_type start = in.tellg();
  if (start == std::istream::pos_type(-1)) {
    return 0;
  }
  in.seekg(0, std::ios::end);
  const std::istream::pos_type end = in.tellg();
  in.seekg(start);
  if (end == std::istream::pos_type(-1) || end <= start) {
    return 0;
  }
  const auto length = static_cast<std::size_t>(end - start);
  bytes.reset(new unsigned char[length]);
  std::size_t count = 0;
  while (count < length && !in.eof() && !in.fail()) {
    in.read(reinterpret_cast<char*>(bytes.get() + count),
            static_cast<std::streamsize>(length - count));
    const auto got = in.gcount();
    if (got <= 0) {
      break;
    }
    count += static_cast<std::size_t>(got);
  }
  return count;
}

// Room for the three bands of one tile, kept per thread: a fresh buffer of this size would
// cost its page faults and its clearing on every call.
unsigned char* Scratch() {
  thread_local std::vector<unsigned char> scratch(3 * kTileSamples);
  return scratch.data();
}

void ExpandOneBand(GDALRasterBand& band, KpxmPixelRectStack& stack) {
  unsigned char* red = stack.Layer(0);
  unsigned char* green = stack.Layer(1);
  unsigned char* blue = stack.Layer(2);
  unsigned char* samples = Scratch();
  if (band.RasterIO(GF_Read, 0, 0, kTileSize, kTileSize, samples, kTileSize, kTileSize, GDT_Byte, 0,
                    0, nullptr) != CE_None) {
    return;
  }
  const GDALColorTable* table = band.GetColorTable();
  if (table == nullptr) {
    std::memcpy(red, samples, kTileSamples);
    std::memcpy(green, samples, kTileSamples);
    std::memcpy(blue, samples, kTileSamples);
    return;
  }
  // One lookup per palette entry instead of one per sample; entries beyond the table are black.
  unsigned char palette[256][3] = {};
  for (int index = 0; index < 256; ++index) {
    if (const GDALColorEntry* entry = table->GetColorEntry(index)) {
      palette[index][0] = static_cast<unsigned char>(entry->c1 & 0xFF);
      palette[index][1] = static_cast<unsigned char>(entry->c2 & 0xFF);
      palette[index][2] = static_cast<unsigned char>(entry->c3 & 0xFF);
    }
  }
  for (std::size_t i = 0; i < kTileSamples; ++i) {
    const unsigned char* rgb = palette[samples[i]];
    red[i] = rgb[0];
    green[i] = rgb[1];
    blue[i] = rgb[2];
  }
}

void CopyThreeBands(GDALDataset& dataset, KpxmPixelRectStack& stack) {
  // One read of all three bands: with GDAL's block cache at 0, separate band reads would
  // decode a JPEG tile three times over.
  unsigned char* planes = Scratch();
  int bands[] = {1, 2, 3};
  if (dataset.RasterIO(GF_Read, 0, 0, kTileSize, kTileSize, planes, kTileSize, kTileSize, GDT_Byte,
                       3, bands, 1, kTileSize, kTileSamples, nullptr) != CE_None) {
    return;
  }
  for (std::size_t layer = 0; layer < 3; ++layer) {
    std::memcpy(stack.Layer(layer), planes + layer * kTileSamples, kTileSamples);
  }
}

}  // namespace

bool DecodeTile(std::istream& tile, KpxmPixelRectStack& stack) {
  KerrException context("TileDecoder", "kelvane::aerotile::DecodeTile");
  if (!stack.HoldsThreeLayersOf(kTileSamples)) {
    return false;
  }
  boost::shared_array<unsigned char> bytes;
  const std::size_t length = ReadRest(tile, bytes);
  if (length == 0) {
    // Nothing any driver could open.
    return false;
  }

  // GDAL installs its in-memory file system when it starts. Installing it again would swap in
  // an empty one and take away the files of every other call (and of the host) in flight.
  QuietGdalErrors quiet;
  const std::string name = MemoryFileName();
  VSILFILE* file = VSIFileFromMemBuffer(name.c_str(), bytes.get(), length, FALSE);
  if (file == nullptr) {
    return false;
  }
  VSIFCloseL(file);

  auto* dataset = GDALDataset::FromHandle(
      GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, kTileDrivers, nullptr, nullptr));
  if (dataset == nullptr) {
    VSIUnlink(name.c_str());
    return false;
  }
  switch (dataset->GetRasterCount()) {
    case 1:
      ExpandOneBand(*dataset->GetRasterBand(1), stack);
      break;
    case 3:
      CopyThreeBands(*dataset, stack);
      break;
    default:
      break;
  }
  GDALClose(dataset);
  VSIUnlink(name.c_str());
  return true;
}

}  // namespace kelvane::aerotile
