// Feeds arbitrary bytes to DecodeJPEG through a stream, into 256 x 256 layers, and checks its
// promise: on false the layers are exactly as they were. Twice: into layers that each hold one
// value (as a new stack's do, which a tile is written into while it decodes) and into layers
// that hold an image (which a tile is written into only once its scan decoded).
#include <aerotile/JPEGDecoder.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

constexpr int kSide = 256;
constexpr std::size_t kSamples = kSide * kSide;

unsigned char Before(bool held, int layer, std::size_t i) {
  return static_cast<unsigned char>(held ? (i * 7 + i / 251 + layer * 85) & 0xFF : 0x5A + layer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned char layers[3][kSamples];
  for (const bool held : {false, true}) {
    for (int i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < kSamples; ++j) {
        layers[i][j] = Before(held, i, j);
      }
    }
    KpxmPixelRectStack stack;
    for (auto& layer : layers) {
      stack.AddLayer(layer, kSide, kSide);
    }
    std::istringstream tile(std::string(reinterpret_cast<const char*>(data), size));
    if (!kelvane::aerotile::DecodeJPEG(tile, stack)) {
      for (int i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < kSamples; ++j) {
          if (layers[i][j] != Before(held, i, j)) {
            std::abort();  // refused, yet a layer was written
          }
        }
      }
    }
  }
  return 0;
}
