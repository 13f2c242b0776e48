// The reference for the Python decoders: DecodeJPEG or DecodeTile called from C++ through the
// public API, the three layers written to standard output one after the other.
//
//   aerotile_python_decode_helper jpeg|tile FILE WIDTH HEIGHT
#include <aerotile/JPEGDecoder.h>
#include <aerotile/TileDecoder.h>
#include <gdal.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s jpeg|tile FILE WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int width = std::stoi(argv[3]);
  const int height = std::stoi(argv[4]);
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  KpxmPixelRectStack stack(3, width, height);
  bool decoded = false;
  if (mode == "tile") {
    GDALAllRegister();
    decoded = kelvane::aerotile::DecodeTile(in, stack);
  } else {
    decoded = kelvane::aerotile::DecodeJPEG(in, stack);
  }
  if (!decoded) {
    std::fprintf(stderr, "the decoder refused %s\n", argv[2]);
    return 1;
  }
  for (std::size_t layer = 0; layer < 3; ++layer) {
    std::fwrite(stack.Layer(layer), 1, stack.LayerCapacity(layer), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
