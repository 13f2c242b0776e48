// The references of the Python suites, written to standard output:
//
//   aerotile_python_decode_helper jpeg|tile FILE WIDTH HEIGHT
//     DecodeJPEG or DecodeTile called from C++ through the public API: the three layers one
//     after the other.
//   aerotile_python_decode_helper raster FILE
//     Any image GDAL opens (a mosaic's GeoTIFF or PNG): one line "WIDTH HEIGHT BANDS" and the
//     six numbers of its geotransform, then its 8-bit samples, pixel-interleaved.
#include <aerotile/JPEGDecoder.h>
#include <aerotile/TileDecoder.h>
#include <gdal.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

int DumpRaster(const char* path) {
  GDALAllRegister();
  GDALDatasetH dataset = GDALOpen(path, GA_ReadOnly);
  if (dataset == nullptr) {
    std::fprintf(stderr, "GDAL cannot open %s\n", path);
    return 1;
  }
  const int width = GDALGetRasterXSize(dataset);
  const int height = GDALGetRasterYSize(dataset);
  const int bands = GDALGetRasterCount(dataset);
  double transform[6] = {};
  GDALGetGeoTransform(dataset, transform);
  std::vector<unsigned char> samples(static_cast<std::size_t>(width) * height * bands);
  const CPLErr read =
      GDALDatasetRasterIO(dataset, GF_Read, 0, 0, width, height, samples.data(), width, height,
                          GDT_Byte, bands, nullptr, bands, static_cast<GSpacing>(width) * bands, 1);
  GDALClose(dataset);
  if (read != CE_None) {
    std::fprintf(stderr, "GDAL cannot read %s\n", path);
    return 1;
  }
  std::printf("%d %d %d %.17g %.17g %.17g %.17g %.17g %.17g\n", width, height, bands, transform[0],
              transform[1], transform[2], transform[3], transform[4], transform[5]);
  std::fwrite(samples.data(), 1, samples.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "raster") {
    return DumpRaster(argv[2]);
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s jpeg|tile FILE WIDTH HEIGHT | raster FILE\n", argv[0]);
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
