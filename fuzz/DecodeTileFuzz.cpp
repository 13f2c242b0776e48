// Any bytes as a downloaded tile, through GDAL into a stack of three 256 x 256 layers, checking
// DecodeTile's promise: on false the layers are exactly as they were.
#include <aerotile/TileDecoder.h>
#include <gdal.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    GDALAllRegister();
    GDALSetCacheMax(0);
    return true;
  }();
  (void)registered;
  constexpr int kSide = 256;
  constexpr std::size_t kSamples = kSide * kSide;
  static unsigned char layers[3][kSamples];
  KpxmPixelRectStack stack;
  for (int i = 0; i < 3; ++i) {
    std::memset(layers[i], 0x5A + i, kSamples);
    stack.AddLayer(layers[i], kSide, kSide);
  }
  std::istringstream tile(std::string(reinterpret_cast<const char*>(data), size));
  if (!kelvane::aerotile::DecodeTile(tile, stack)) {
    for (int i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < kSamples; ++j) {
        if (layers[i][j] != 0x5A + i) {
          std::abort();  // refused, yet a layer was written
        }
      }
    }
  }
  return 0;
}
