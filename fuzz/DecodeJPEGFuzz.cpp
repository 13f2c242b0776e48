// Feeds arbitrary bytes to DecodeJPEG through a stream, into 256 x 256 layers, and checks its
// promise: on false the layers are exactly as they were.
#include <aerotile/JPEGDecoder.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kSide = 256;
  constexpr std::size_t kSamples = kSide * kSide;
  static unsigned char layers[3][kSamples];
  for (int i = 0; i < 3; ++i) {
    std::memset(layers[i], 0x5A + i, kSamples);
  }
  KpxmPixelRectStack stack;
  for (auto& layer : layers) {
    stack.AddLayer(layer, kSide, kSide);
  }
  std::istringstream tile(std::string(reinterpret_cast<const char*>(data), size));
  if (!kelvane::aerotile::DecodeJPEG(tile, stack)) {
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
