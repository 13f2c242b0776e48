// What the mosaic's sources share and the tests reach.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kelvane::aerotile::mosaic {

// Decodes one downloaded tile into 256 x 256 RGBA pixels (alpha 255) at `rgba`. A JPEG goes to
// the library's own decoder, and to GDAL only when that decoder finds it outside the baseline
// subset (never when it finds it damaged); any other format goes to GDAL. True only for an
// image decoded whole at exactly 256 x 256.
class TileDecoding {
 public:
  TileDecoding();
  ~TileDecoding();
  TileDecoding(const TileDecoding&) = delete;
  TileDecoding& operator=(const TileDecoding&) = delete;
  bool Decode(const std::string& bytes, unsigned char* rgba);

 private:
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace kelvane::aerotile::mosaic
