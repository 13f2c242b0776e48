// The floor of a mosaic's work: the CPU time that decoding every tile and compressing every
// block of the output take on one core, divided by the cores a mosaic runs on. No mosaic can
// end sooner on those cores, whatever it overlaps; the wall time of `aerotile mosaic` over this
// floor is how much of the machine it leaves idle (network waits, hand-offs, start-up).
//
//   MosaicFloorBench ROOT WEST,SOUTH,EAST,NORTH LEVEL [--compress deflate|zstd|none]
//                    [--compress-level N] [--bands 3|4] [--cores N] [--rounds N]
//                    [--fetch-jobs N]
//
// The tiles of the box are downloaded once from the service at ROOT (key "bench"), then, in each
// round, on this thread alone:
//   decode    every tile from memory, as the mosaic decodes it (mosaic::TileDecoding, the
//             library's JPEG decoder into 256 x 256 RGBA);
//   compress  every 256 x 256 block of the output image as the writer's compression threads do:
//             its pixels interleaved as the file's bands, then libdeflate's zlib stream (TIFF's
//             DEFLATE) or a zstd frame at the level, one compressor kept for all blocks. The
//             blocks are cut from the decoded tiles beforehand, outside the timing.
// Prints the median of the rounds for each, in microseconds per tile or block, and the floor:
// (decode + compress) / cores, in seconds. The last line is "floor SECONDS" for scripts.
// With --fetch-jobs N it first measures how fast the service serves: every tile of the box
// fetched by FetchMosaic with N jobs, taken undecoded (MosaicOptions::takeEncoded), in tiles per
// second (the median of 5 rounds), beside the rate at which the floor consumes tiles. A
// service slower than that holds any client above the floor.
// Pin it to one core of those the mosaic uses (taskset -c C), so it runs at their speed.
#include <aerotile/Mosaic.h>
#include <aerotile/MosaicWriter.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileSystem.h>
#include <ktxt/Text.h>
#include <libdeflate.h>
#include <norv/web/HTTPManager.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mosaic/MosaicInternal.h"

namespace at = kelvane::aerotile;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kSide = 256;
constexpr std::size_t kTileBytes = std::size_t{kSide} * kSide * 4;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "MosaicFloorBench: %s\nusage: MosaicFloorBench ROOT WEST,SOUTH,EAST,NORTH LEVEL "
               "[--compress deflate|zstd|none] [--compress-level N] [--bands 3|4] [--cores N] "
               "[--rounds N]\n",
               why);
  std::exit(2);
}

// One block compressor, as a writer's compression thread holds one.
class Compressor {
 public:
  Compressor(at::MosaicCompression compression, int level, int bands)
      : compression_(compression),
        level_(level),
        pixels_(std::size_t{kSide} * kSide * static_cast<std::size_t>(bands)),
        bands_(bands) {
    if (compression == at::MosaicCompression::Deflate) {
      deflate_ = libdeflate_alloc_compressor(level);
    } else if (compression == at::MosaicCompression::Zstd) {
      zstd_ = ZSTD_createCCtx();
    }
  }
  ~Compressor() {
    libdeflate_free_compressor(deflate_);
    ZSTD_freeCCtx(zstd_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The compressed size of the block of RGBA pixels `rgba`.
  std::size_t Compress(const unsigned char* rgba) {
    if (bands_ == 4) {
      std::memcpy(pixels_.data(), rgba, pixels_.size());
    } else {
      unsigned char* out = pixels_.data();
      for (std::size_t i = 0; i < std::size_t{kSide} * kSide; ++i, rgba += 4, out += 3) {
        out[0] = rgba[0];
        out[1] = rgba[1];
        out[2] = rgba[2];
      }
    }
    if (deflate_ != nullptr) {
      out_.resize(libdeflate_zlib_compress_bound(deflate_, pixels_.size()));
      return libdeflate_zlib_compress(deflate_, pixels_.data(), pixels_.size(), out_.data(),
                                      out_.size());
    }
    if (zstd_ != nullptr) {
      out_.resize(ZSTD_compressBound(pixels_.size()));
      const std::size_t size = ZSTD_compressCCtx(zstd_, out_.data(), out_.size(), pixels_.data(),
                                                 pixels_.size(), level_);
      return ZSTD_isError(size) ? 0 : size;
    }
    out_.assign(pixels_.begin(), pixels_.end());
    return out_.size();
  }

  at::MosaicCompression Kind() const { return compression_; }

 private:
  at::MosaicCompression compression_;
  int level_;
  std::vector<unsigned char> pixels_;
  std::vector<unsigned char> out_;
  int bands_;
  libdeflate_compressor* deflate_ = nullptr;
  ZSTD_CCtx* zstd_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    Usage("ROOT, the box and the level are needed");
  }
  const std::string root = argv[1];
  at::GeoBox box{};
  if (std::sscanf(argv[2], "%lf,%lf,%lf,%lf", &box.west, &box.south, &box.east, &box.north) != 4) {
    Usage("the box is WEST,SOUTH,EAST,NORTH");
  }
  const unsigned int level = static_cast<unsigned int>(std::strtoul(argv[3], nullptr, 10));
  std::string compressionName = "deflate";
  int compressionLevel = -1;
  int bands = 3;
  unsigned int cores = 1;
  int rounds = 5;
  unsigned int fetchJobs = 0;
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--compress") {
      compressionName = value;
    } else if (option == "--compress-level") {
      compressionLevel = std::atoi(value);
    } else if (option == "--bands") {
      bands = std::atoi(value);
    } else if (option == "--cores") {
      cores = static_cast<unsigned int>(std::strtoul(value, nullptr, 10));
    } else if (option == "--rounds") {
      rounds = std::atoi(value);
    } else if (option == "--fetch-jobs") {
      fetchJobs = static_cast<unsigned int>(std::strtoul(value, nullptr, 10));
    } else {
      Usage(("unknown option " + option).c_str());
    }
  }
  const at::MosaicCompressionInfo* compression = at::FindMosaicCompression(compressionName);
  if (compression == nullptr || compression->compression == at::MosaicCompression::Jpeg) {
    Usage("the compression is deflate, zstd or none");
  }
  if (compressionLevel < 0) {
    compressionLevel = compression->defaultLevel;
  }
  if ((bands != 3 && bands != 4) || cores == 0 || rounds < 1) {
    Usage("bands are 3 or 4, cores and rounds at least 1");
  }

  at::SetRestRootUrl(ktxt::twiden(root));
  at::SetApplicationKey(L"bench");
  at::MosaicOptions options;
  options.client = at::TileClient::Create();
  at::MosaicRequest request;
  request.box = box;
  request.level = level;
  const at::MosaicLayout layout = at::PlanMosaic(request, options);
  const at::TileRange& tiles = layout.tiles;
  const at::PixelWindow& window = layout.window;

  // Every tile's bytes, row by row.
  const std::uint32_t columns = tiles.maxX - tiles.minX + 1;
  const std::uint32_t rows = tiles.maxY - tiles.minY + 1;
  std::vector<std::string> encoded(std::size_t{columns} * rows);
  norv::web::HTTPManager manager;
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < columns; ++x) {
      std::stringstream bytes;
      options.client->DownloadTile(layout.style, level, tiles.minX + x, tiles.minY + y, bytes,
                                   manager);
      encoded[std::size_t{y} * columns + x] = std::move(bytes).str();
    }
  }

  double fetchRate = 0;
  if (fetchJobs > 0) {
    at::MosaicOptions fetch = options;
    fetch.jobs = fetchJobs;
    fetch.maxTiles = tiles.TileCount();
    fetch.takeEncoded = [](const unsigned char*, std::size_t) { return true; };
    std::vector<double> rates;
    for (int round = 0; round < 5; ++round) {
      std::size_t taken = 0;
      const Clock::time_point start = Clock::now();
      at::FetchMosaic(layout, fetch,
                      [&](const at::MosaicPiece& piece) { taken += piece.encoded != nullptr; });
      rates.push_back(static_cast<double>(taken) / Seconds(Clock::now() - start));
    }
    fetchRate = Median(rates);
  }

  // The output's blocks, cut from the decoded tiles (two rows of tiles at a time).
  const std::uint32_t blocksX = (window.width + kSide - 1) / kSide;
  const std::uint32_t blocksY = (window.height + kSide - 1) / kSide;
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  {
    at::mosaic::TileDecoding decoding;
    std::map<std::uint32_t, std::vector<std::unique_ptr<unsigned char[]>>> decoded;
    auto tileRow = [&](std::uint32_t y) -> std::vector<std::unique_ptr<unsigned char[]>>& {
      auto found = decoded.find(y);
      if (found != decoded.end()) {
        return found->second;
      }
      std::vector<std::unique_ptr<unsigned char[]>> row;
      for (std::uint32_t x = 0; x < columns; ++x) {
        row.push_back(std::make_unique<unsigned char[]>(kTileBytes));
        if (!decoding.Decode(encoded[std::size_t{y} * columns + x], row.back().get())) {
          throw std::runtime_error("a tile does not decode");
        }
      }
      return decoded.emplace(y, std::move(row)).first->second;
    };
    for (std::uint32_t by = 0; by < blocksY; ++by) {
      const std::uint32_t top = window.top + by * kSide;
      while (!decoded.empty() && decoded.begin()->first + tiles.minY < top / kSide) {
        decoded.erase(decoded.begin());
      }
      for (std::uint32_t bx = 0; bx < blocksX; ++bx) {
        auto block = std::make_unique<unsigned char[]>(kTileBytes);
        std::memset(block.get(), 0, kTileBytes);
        const std::uint32_t left = window.left + bx * kSide;
        const std::uint32_t width = std::min(kSide, window.width - bx * kSide);
        const std::uint32_t height = std::min(kSide, window.height - by * kSide);
        for (std::uint32_t r = 0; r < height; ++r) {
          const std::uint32_t py = top + r;
          const auto& row = tileRow(py / kSide - tiles.minY);
          for (std::uint32_t px = left; px < left + width;) {
            const std::uint32_t tx = px / kSide;
            const std::uint32_t run = std::min(left + width, (tx + 1) * kSide) - px;
            std::memcpy(
                block.get() + (std::size_t{r} * kSide + (px - left)) * 4,
                row[tx - tiles.minX].get() + (std::size_t{py % kSide} * kSide + px % kSide) * 4,
                std::size_t{run} * 4);
            px += run;
          }
        }
        blocks.push_back(std::move(block));
      }
    }
  }

  at::mosaic::TileDecoding decoding;
  Compressor compressor(compression->compression, compressionLevel, bands);
  auto rgba = std::make_unique<unsigned char[]>(kTileBytes);
  std::vector<double> decodeSeconds;
  std::vector<double> compressSeconds;
  std::size_t compressedBytes = 0;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    for (const std::string& bytes : encoded) {
      if (!decoding.Decode(bytes, rgba.get())) {
        throw std::runtime_error("a tile does not decode");
      }
    }
    decodeSeconds.push_back(Seconds(Clock::now() - start));
    compressedBytes = 0;
    start = Clock::now();
    for (const auto& block : blocks) {
      compressedBytes += compressor.Compress(block.get());
    }
    compressSeconds.push_back(Seconds(Clock::now() - start));
  }
  const double decode = Median(decodeSeconds);
  const double compress = Median(compressSeconds);
  const double floor = (decode + compress) / cores;
  std::size_t encodedBytes = 0;
  for (const std::string& bytes : encoded) {
    encodedBytes += bytes.size();
  }
  std::printf(
      "%zu tiles (%.1f KB each), %zu blocks of %d bands, %s level %d, median of %d rounds\n",
      encoded.size(), static_cast<double>(encodedBytes) / 1024.0 / encoded.size(), blocks.size(),
      bands, compressionName.c_str(), compressionLevel, rounds);
  std::printf("decode   %8.1f us a tile    %7.3f s\n", decode * 1e6 / encoded.size(), decode);
  std::printf("compress %8.1f us a block   %7.3f s  (%.1f MB out)\n",
              compress * 1e6 / blocks.size(), compress, compressedBytes / 1e6);
  std::printf("one core %7.3f s, over %u cores %.3f s\n", decode + compress, cores, floor);
  if (fetchJobs > 0) {
    std::printf("served   %8.0f tiles a second to %u jobs; the floor takes %.0f a second\n",
                fetchRate, fetchJobs, static_cast<double>(encoded.size()) / floor);
  }
  std::printf("floor %.4f\n", floor);
  return 0;
}
