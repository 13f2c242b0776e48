// What the mosaic's sources share and the tests reach.
#pragma once

#include <aerotile/Mosaic.h>
#include <aerotile/TileClient.h>

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace kelvane::aerotile::mosaic {

// Decodes one downloaded tile into 256 x 256 pixels at `pixels`: RGBA (alpha 255) with
// `channels` 4, RGB with 3. A JPEG goes to the library's own decoder, and to GDAL only when
// that decoder finds it outside the baseline subset (never when it finds it damaged); any
// other format goes to GDAL. True only for an image decoded whole at exactly 256 x 256; when
// false, RGB `pixels` may hold part of a damaged tile (RGBA ones are left as they were).
class TileDecoding {
 public:
  TileDecoding();
  ~TileDecoding();
  TileDecoding(const TileDecoding&) = delete;
  TileDecoding& operator=(const TileDecoding&) = delete;
  bool Decode(const std::string& bytes, unsigned char* pixels, int channels = 4);

 private:
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

// The client a mosaic makes when the host gave none: TileClient::Create with the mosaic's
// cancel flag as the thread's (so its throttle waits end on it too); a cancel raised meanwhile
// throws MosaicError Cancelled.
boost::shared_ptr<TileClient> CreateClient(const MosaicOptions& options);

}  // namespace kelvane::aerotile::mosaic
