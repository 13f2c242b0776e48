// Tiles decoded by GDAL for the emulator's tests.
#pragma once

#include <cpl_vsi.h>
#include <gdal.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace aerotile::test {

// Reads a raster from memory with GDAL.
struct Raster {
  std::string driver;
  int width = 0, height = 0, bands = 0;
  bool colourTable = false;
  std::vector<std::uint8_t> pixels;  // band-sequential
};

// The bytes are mounted under /vsimem without being copied, and the final FALSE leaves them owned
// by the caller, so the string has to outlive the call but no longer. The atomic counter gives
// parallel calls different file names. Input that GDAL can't open comes back as a default Raster
// with an empty driver and zero sizes; a failed read keeps the sizes but leaves pixels empty.
inline Raster Decode(const std::string& bytes) {
  static std::atomic<int> counter{0};
  GDALAllRegister();
  const std::string name = "/vsimem/emulator-test-" + std::to_string(counter++);
  VSIFCloseL(VSIFileFromMemBuffer(name.c_str(),
                                  reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())),
                                  static_cast<vsi_l_offset>(bytes.size()), FALSE));
  Raster r;
  GDALDatasetH ds = GDALOpen(name.c_str(), GA_ReadOnly);
  if (ds != nullptr) {
    r.driver = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
    r.width = GDALGetRasterXSize(ds);
    r.height = GDALGetRasterYSize(ds);
    r.bands = GDALGetRasterCount(ds);
    r.colourTable = r.bands >= 1 && GDALGetRasterColorTable(GDALGetRasterBand(ds, 1)) != nullptr;
    r.pixels.resize(static_cast<std::size_t>(r.width) * r.height * r.bands);
    if (GDALDatasetRasterIO(ds, GF_Read, 0, 0, r.width, r.height, r.pixels.data(), r.width,
                            r.height, GDT_Byte, r.bands, nullptr, 0, 0, 0) != CE_None) {
      r.pixels.clear();
    }
    GDALClose(ds);
  }
  VSIUnlink(name.c_str());
  return r;
}

// Mean of one band over a pixel rectangle [x0, x1) x [y0, y1).
inline double Mean(const Raster& r, int band, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      // Bands count from 0 here, unlike in GDAL. Pixel (2, 1) of band 2 in a 256 x 256 raster is
      // at 2 * 65536 + 1 * 256 + 2 = 131330.
      sum += r.pixels[static_cast<std::size_t>(band) * r.width * r.height +
                      static_cast<std::size_t>(y) * r.width + static_cast<std::size_t>(x)];
    }
  }
  return sum / ((x1 - x0) * (y1 - y0));
}

}  // namespace aerotile::test
