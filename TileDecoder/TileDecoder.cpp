#include <aerotile/TileDecoder.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal_frmts.h>
#include <gdal_priv.h>
#include <kerr/KerrException.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <atomic>
#include <boost/shared_array.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "JPEGDecoder/JpegKernels.h"
#include "JPEGDecoder/JpegWorkspace.h"
#include "TileDecoder/GdalMessages.h"

namespace kelvane::aerotile {
namespace {

constexpr int kTileSize = 256;
constexpr std::size_t kTileSamples = kTileSize * kTileSize;

// The raster formats a tile comes in. Drivers that follow references to other files or to
// URLs (VRT, XML-described services and the like) must never see bytes from the network.
const char* const kTileDrivers[] = {"JPEG", "PNG", "GIF", "WEBP", nullptr};

// The drivers of kTileDrivers and no others, registered once in the process. A driver that is
// there already (a host's GDALAllRegister, a TileClient's) is left as it is: each of GDAL's
// registration functions returns at once when its driver exists.
void RegisterTileDrivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    GDALRegister_JPEG();
    GDALRegister_PNG();
    GDALRegister_GIF();
    GDALRegister_WEBP();
  });
}

// GDAL's JPEG and PNG drivers decode rows from the top, so a wide raster costs its width times
// 256 rows; its WebP driver, its GIF driver (when it opens the file) and its reader of
// interlaced PNGs decode the whole image, and libjpeg needs every scan of a progressive JPEG.
// These limits keep the worst tile at a few tens of megabytes and milliseconds.
constexpr long long kMaxSide = 2048;
constexpr long long kMaxInterlacedPixels = 1024 * 1024;
constexpr long long kMaxGifPixels = kMaxSide * kMaxSide;

// Names of the memory files: unique within the process across concurrent calls, and spread
// by the clock reading of the first call so that separate processes differ too.
std::string MemoryFileName() {
  static const std::uint32_t base =
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  static std::atomic<std::uint32_t> counter{0};
  const std::uint32_t number = base + counter.fetch_add(1);
  return "/vsimem/bingTile" + std::to_string(number) + ".jpg";
}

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

unsigned ReadLe16(const unsigned char* p) { return p[0] | (p[1] << 8); }

// The number of pixels GDAL's GIF driver would decode on opening these bytes: it decodes every
// frame, each at the size its image descriptor claims. The walk only skips blocks, so it costs
// no more than one look at each block header. Bytes that are not a GIF give 0.
long long GifPixels(const unsigned char* bytes, std::size_t length) {
  if (length < 13 || std::memcmp(bytes, "GIF", 3) != 0) {
    return 0;
  }
  auto colourTable = [](unsigned flags) -> std::size_t {
    return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
  };
  // Skips a chain of data sub-blocks starting at `at`; returns the offset after its end.
  auto skipSubBlocks = [&](std::size_t at) {
    while (at < length && bytes[at] != 0) {
      at += 1 + static_cast<std::size_t>(bytes[at]);
    }
    return at + 1;
  };
  long long pixels = static_cast<long long>(ReadLe16(bytes + 6)) * ReadLe16(bytes + 8);
  std::size_t at = 13 + colourTable(bytes[10]);
  while (at < length) {
    const unsigned char block = bytes[at];
    if (block == 0x21 && at + 1 < length) {  // extension: label, then sub-blocks
      at = skipSubBlocks(at + 2);
    } else if (block == 0x2C && at + 10 <= length) {  // image descriptor
      pixels += static_cast<long long>(ReadLe16(bytes + at + 5)) * ReadLe16(bytes + at + 7);
      at += 10 + colourTable(bytes[at + 9]);
      at = skipSubBlocks(at + 1);  // after the LZW code size
    } else {
      break;  // the trailer, or bytes the GIF reader would stop at too
    }
  }
  return pixels;
}

// True for a PNG whose header asks for Adam7 interlacing.
bool InterlacedPng(const unsigned char* bytes, std::size_t length) {
  static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return length > 28 && std::memcmp(bytes, signature, 8) == 0 &&
         std::memcmp(bytes + 12, "IHDR", 4) == 0 && bytes[28] != 0;
}

// Room for the three bands of one tile, from the thread's decoder workspace (which keeps a
// tile's buffers between calls, and frees them on ReleaseThreadDecoderMemory): a fresh buffer
// of this size would cost its page faults and its clearing on every call.
//
// It starts 16 bytes past a 32-byte boundary, and so does every row (3 x 256 bytes apart):
// libjpeg-turbo's colour conversion writes rows that start on a 32-byte boundary with
// non-temporal stores, which bypass the cache, and the split would then read the whole tile
// back from memory (about 15% of a JPEG tile's time).
class Scratch {
 public:
  Scratch() : buffer_(3 * kTileSamples + kAlignment) {
    if (buffer_.get() == nullptr) {
      throw std::bad_alloc();
    }
  }
  unsigned char* get() const {
    const auto address = reinterpret_cast<std::uintptr_t>(buffer_.get());
    return buffer_.get() + (kOffset - address % kAlignment + kAlignment) % kAlignment;
  }

 private:
  static constexpr std::uintptr_t kOffset = 16;
  static constexpr std::uintptr_t kAlignment = 32;
  JpegWorkspaceBuffer buffer_;
};

// Reads the top-left tile of `band` and expands it through the band's colour table (or, without
// one, as grey) into the layers. False, with the layers untouched, when the read fails.
bool ExpandOneBand(GDALRasterBand& band, KpxmPixelRectStack& stack, GdalMessages& messages) {
  const Scratch scratch;
  unsigned char* samples = scratch.get();
  messages.Clear();
  if (band.RasterIO(GF_Read, 0, 0, kTileSize, kTileSize, samples, kTileSize, kTileSize, GDT_Byte, 0,
                    0, nullptr) != CE_None ||
      messages.Any()) {
    return false;
  }
  unsigned char* red = stack.Layer(0);
  unsigned char* green = stack.Layer(1);
  unsigned char* blue = stack.Layer(2);
  const GDALColorTable* table = band.GetColorTable();
  if (table == nullptr) {
    std::memcpy(red, samples, kTileSamples);
    std::memcpy(green, samples, kTileSamples);
    std::memcpy(blue, samples, kTileSamples);
    return true;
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
  return true;
}

// Reads bands 1, 2 and 3 of the top-left tile as interleaved RGB and splits them into the
// layers. False, with the layers untouched, when the read fails.
bool CopyThreeBands(GDALDataset& dataset, KpxmPixelRectStack& stack, GdalMessages& messages) {
  // One pixel-interleaved read: GDAL's JPEG and PNG drivers then hand over their decoded rows
  // as they are, where band-separated buffers would cost a copy loop per sample and, with the
  // block cache at 0, separate band reads would decode the tile three times.
  const Scratch scratch;
  unsigned char* rgb = scratch.get();
  int bands[] = {1, 2, 3};
  messages.Clear();
  if (dataset.RasterIO(GF_Read, 0, 0, kTileSize, kTileSize, rgb, kTileSize, kTileSize, GDT_Byte, 3,
                       bands, 3, 3 * kTileSize, 1, nullptr) != CE_None ||
      messages.Any()) {
    return false;
  }
  kernels::SplitRgb(rgb, kTileSamples, stack.Layer(0), stack.Layer(1), stack.Layer(2));
  return true;
}

// Whether GDAL may read the dataset's top-left tile at a bounded cost.
bool SizeFitsATile(GDALDataset& dataset, const unsigned char* bytes, std::size_t length) {
  const long long width = dataset.GetRasterXSize();
  const long long height = dataset.GetRasterYSize();
  if (width < kTileSize || height < kTileSize || width > kMaxSide || height > kMaxSide) {
    return false;
  }
  return !InterlacedPng(bytes, length) || width * height <= kMaxInterlacedPixels;
}

bool DecodeOpened(GDALDataset& dataset, KpxmPixelRectStack& stack, GdalMessages& messages) {
  switch (dataset.GetRasterCount()) {
    case 1:
      return ExpandOneBand(*dataset.GetRasterBand(1), stack, messages);
    case 3:
    case 4:  // RGBA: the alpha band is left out
      return CopyThreeBands(dataset, stack, messages);
    default:
      return false;
  }
}

}  // namespace

bool DecodeTile(std::istream& tile, KpxmPixelRectStack& stack) {
  KerrException context("TileDecoder", "kelvane::aerotile::DecodeTile");
  if (!stack.HoldsThreeLayersOf(kTileSamples)) {
    return false;
  }
  RegisterTileDrivers();
  boost::shared_array<unsigned char> bytes;
  const std::size_t length = ReadRest(tile, bytes);
  if (length == 0 || GifPixels(bytes.get(), length) > kMaxGifPixels) {
    return false;
  }

  // GDAL installs its in-memory file system when it starts. Installing it again would swap in
  // an empty one and take away the files of every other call (and of the host) in flight.
  GdalMessages messages;
  const std::string name = MemoryFileName();
  VSILFILE* file = VSIFileFromMemBuffer(name.c_str(), bytes.get(), length, FALSE);
  if (file == nullptr) {
    return false;
  }
  VSIFCloseL(file);

  auto* dataset = GDALDataset::FromHandle(
      GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, kTileDrivers, nullptr, nullptr));
  bool decoded = false;
  if (dataset != nullptr) {
    decoded =
        SizeFitsATile(*dataset, bytes.get(), length) && DecodeOpened(*dataset, stack, messages);
    GDALClose(dataset);
  }
  VSIUnlink(name.c_str());
  return decoded;
}

}  // namespace kelvane::aerotile
