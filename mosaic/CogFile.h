// A Cloud Optimized GeoTIFF assembled from blocks compressed beforehand (internal; used by
// MosaicWriter). The file is laid out as GDAL's COG driver lays it: the header, GDAL's
// structural metadata (the "ghost" area), the directories of the full image and of each
// overview, largest first, then the blocks of the smallest overview first and of the full image
// last, each level row by row, every block preceded by its size (4 bytes) and followed by a
// copy of its last 4 bytes. GDAL then reports LAYOUT=COG and its validator accepts the file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::aerotile::mosaic {

inline constexpr std::uint32_t kCogBlock = 256;

// The 2 x 2 mean of a 256 x 256 RGBA block whose `width` x `height` upper-left pixels lie in
// the image: the 128 x 128 RGBA quarter of the next level's block, each pixel the mean of the
// (up to four) pixels under it that lie in the image, rounded to the nearest. With `alpha`,
// the colour is the mean of the pixels under it that are not fully transparent (black when all
// are) and the alpha the mean of all. Pixels of the quarter outside the image are 0.
void HalveBlock(const unsigned char* rgba, std::uint32_t width, std::uint32_t height, bool alpha,
                unsigned char* quarter);

struct CogLevel {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Per block, row by row: where it lies in the staging file, as it goes into the COG (its size as
  // 4 bytes, little-endian, its compressed bytes, their last 4 bytes again), and the size of its
  // compressed bytes.
  std::vector<std::uint64_t> stagedAt;
  std::vector<std::uint64_t> sizes;
};

struct CogDescription {
  int bands = 3;  // RGB, or RGBA with an unassociated alpha
  // TIFF's Compression tag: 1 none, 8 DEFLATE (zlib), 50000 ZSTD.
  std::uint16_t compression = 8;
  // GDAL's geotransform of the full image, in EPSG:3857 metres, without rotation.
  std::array<double, 6> geoTransform{};
  std::string copyright;    // TIFF's Copyright tag; none when empty
  std::string attribution;  // GDAL's ATTRIBUTION metadata item; none when empty
};

// The levels of an image of `width` x `height` pixels: the full image, then halves (rounded up)
// until the largest side fits in one block.
std::vector<CogLevel> CogLevels(std::uint32_t width, std::uint32_t height);

// The blocks of a COG written straight into its file while the mosaic streams, in the file's
// order (the smallest overview first, the full image last, each level row by row), although
// they come in another (row by row within bands of columns, the overviews' as the blocks under
// them complete): a run of blocks that belongs before others already written gets room made
// for it by shifting them towards the end of the file (fallocate's FALLOC_FL_INSERT_RANGE,
// which moves the file system's blocks and not the bytes). Each run therefore starts on a file
// system block: the bytes between a run and the next are unused. WriteCog then makes room for
// the header and the directories in front of them the same way, so that no block is ever
// copied. Written runs are handed to the kernel's writeback at once, so that a shift seldom
// waits for it.
class CogInPlace {
 public:
  // For the empty file `descriptor` (kept open by the caller) and the levels of its image; null
  // where the file system cannot shift ranges (tried on the file), off Linux, or for an image
  // so large that the shifts would cost more than copying the blocks.
  static std::unique_ptr<CogInPlace> Open(int descriptor, const std::vector<CogLevel>& levels);

  // Writes the run of the consecutive blocks of `level` from `first`, one piece per block, each
  // framed as in the COG (its size before, its last 4 bytes again after). Throws
  // std::system_error.
  void Put(std::size_t level, std::uint32_t first,
           const std::vector<std::pair<const unsigned char*, std::size_t>>& pieces);

  // Where each block lies in the file (its leader) before WriteCog makes room for the header,
  // for levels whose sizes are known; every block must have been put.
  void Place(std::vector<CogLevel>& levels) const;
  int Descriptor() const { return descriptor_; }
  std::uint64_t Alignment() const { return alignment_; }

 private:
  CogInPlace(int descriptor, std::uint64_t alignment, const std::vector<CogLevel>& levels);
  struct Run {
    std::size_t level = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint64_t bytes = 0;
  };
  std::uint64_t Rounded(std::uint64_t bytes) const {
    return (bytes + alignment_ - 1) / alignment_ * alignment_;
  }
  int descriptor_;
  std::uint64_t alignment_;
  std::uint64_t size_ = 0;  // of the file
  // Blocks are numbered in the file's order: a level's first block is its base.
  std::vector<std::size_t> bases_;
  std::vector<std::size_t> counts_;
  // The runs by their first block's number, and the room they take (Rounded) summed by that
  // number in a binary indexed tree, for where a run goes.
  std::map<std::size_t, Run> runs_;
  std::vector<std::uint64_t> room_;
};

// Writes the COG to `out`, copying the blocks from `staging` (flushed); blocks staged one after
// the other in the file's order are copied in one go. With `inPlace` (on `out`'s descriptor),
// every block is already in `out` and room is made for the header in front of them (`staging`
// unused). A
// classic TIFF when the file stays below 4 GiB, a BigTIFF otherwise. On Linux the kernel copies
// the blocks, page cache to page cache (copy_file_range). `progress` gets the share of bytes
// written (0 to 1) and returns false to stop: WriteCog then returns false. Throws
// std::system_error with the system's reason when reading or writing fails.
bool WriteCog(std::FILE* out, std::FILE* staging, const CogDescription& description,
              const std::vector<CogLevel>& levels, const CogInPlace* inPlace,
              const std::function<bool(double)>& progress);

}  // namespace kelvane::aerotile::mosaic
