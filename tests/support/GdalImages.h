// Small images made and read with GDAL, for tests.
#pragma once

#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace aerotile::test {

// The bytes of `source` written by the GDAL driver `driver` ("PNG", "JPEG", "GIF", "WEBP",
// ...) with the creation options `options` ("QUALITY=90", "PROGRESSIVE=ON"), through a memory
// file. The one way the tests encode an image.
inline std::string EncodeDataset(const char* driver, GDALDataset& source,
                                 std::vector<const char*> options = {}) {
  GDALAllRegister();
  options.push_back(nullptr);
  static int counter = 0;
  const std::string name = "/vsimem/test-image-" + std::to_string(++counter);
  GDALDriver* target = GetGDALDriverManager()->GetDriverByName(driver);
  GDALDataset* encoded = target->CreateCopy(name.c_str(), &source, FALSE,
                                            const_cast<char**>(options.data()), nullptr, nullptr);
  // What the driver wrote is kept even when it reported an error on the way (libpng's
  // "palette index exceeding num_palette" for a test of exactly that).
  if (encoded != nullptr) {
    GDALClose(encoded);
  }
  vsi_l_offset length = 0;
  GByte* data = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
  std::string bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  VSIUnlink(name.c_str());
  return bytes;
}

// Encodes `bands` planes of width x height bytes with `driver` and `options` (as
// EncodeDataset). A non-empty `palette` (RGBA entries) becomes the colour table of a one-band
// image.
inline std::string EncodeImage(const char* driver, int width, int height,
                               const std::vector<std::vector<unsigned char>>& bands,
                               const std::vector<GDALColorEntry>& palette = {},
                               std::vector<const char*> options = {}) {
  GDALAllRegister();
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
  GDALDataset* source =
      mem->Create("", width, height, static_cast<int>(bands.size()), GDT_Byte, nullptr);
  for (std::size_t b = 0; b < bands.size(); ++b) {
    GDALRasterBand* band = source->GetRasterBand(static_cast<int>(b) + 1);
    if (band->RasterIO(GF_Write, 0, 0, width, height, const_cast<unsigned char*>(bands[b].data()),
                       width, height, GDT_Byte, 0, 0, nullptr) != CE_None) {
      GDALClose(source);
      return {};
    }
  }
  if (!palette.empty()) {
    GDALColorTable table;
    for (std::size_t i = 0; i < palette.size(); ++i) {
      table.SetColorEntry(static_cast<int>(i), &palette[i]);
    }
    source->GetRasterBand(1)->SetColorTable(&table);
  }
  std::string bytes = EncodeDataset(driver, *source, std::move(options));
  GDALClose(source);
  return bytes;
}

// Stays 0 x 0 with no bands when GDAL cannot open the bytes. A band that fails to read is left
// out, so later ones move down an index.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::vector<unsigned char>> bands;
};

// Decodes `bytes` with GDAL, band by band, for comparison.
inline DecodedImage DecodeWithGdal(const std::string& bytes) {
  GDALAllRegister();
  static int counter = 0;
  const std::string name = "/vsimem/test-decode-" + std::to_string(++counter);
  // The file borrows the memory of `bytes` without copying it, and is unlinked before returning,
  // while the caller's string is still alive.
  VSIFCloseL(VSIFileFromMemBuffer(name.c_str(),
                                  reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())),
                                  bytes.size(), FALSE));
  DecodedImage image;
  if (auto* dataset = GDALDataset::FromHandle(GDALOpen(name.c_str(), GA_ReadOnly))) {
    image.width = dataset->GetRasterXSize();
    image.height = dataset->GetRasterYSize();
    // GDAL counts bands from 1, so band 1 lands in bands[0].
    for (int b = 1; b <= dataset->GetRasterCount(); ++b) {
      std::vector<unsigned char> band(static_cast<std::size_t>(image.width) * image.height);
      if (dataset->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, image.width, image.height, band.data(),
                                              image.width, image.height, GDT_Byte, 0, 0,
                                              nullptr) == CE_None) {
        image.bands.push_back(std::move(band));
      }
    }
    GDALClose(dataset);
  }
  VSIUnlink(name.c_str());
  return image;
}

// Names of the files in GDAL's in-memory file system whose name starts with `prefix`.
inline std::vector<std::string> MemoryFiles(const std::string& prefix) {
  std::vector<std::string> found;
  char** entries = VSIReadDir("/vsimem/");
  for (char** entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
    // Entries are bare names without "/vsimem/", so "test-image-" matches "test-image-3".
    // Searching backwards from position 0 tests only the start of the name.
    if (std::string(*entry).rfind(prefix, 0) == 0) {
      found.emplace_back(*entry);
    }
  }
  CSLDestroy(entries);
  return found;
}

}  // namespace aerotile::test
