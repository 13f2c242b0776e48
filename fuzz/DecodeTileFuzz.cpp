// Any bytes as a downloaded tile, through GDAL into a stack of three 256 x 256 layers.
#include <aerotile/TileDecoder.h>
#include <gdal.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    GDALAllRegister();
    GDALSetCacheMax(0);
    return true;
  }();
  (void)registered;
  std::istringstream tile(std::string(reinterpret_cast<const char*>(data), size));
  KpxmPixelRectStack stack(3, 256, 256);
  (void)kelvane::aerotile::DecodeTile(tile, stack);
  return 0;
}
