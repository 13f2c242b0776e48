#include "mosaic/TileCompositing.h"

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_frmts.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "mosaic/MosaicInternal.h"

namespace kelvane::aerotile::mosaic {
namespace {

constexpr int kSide = 256;
constexpr std::size_t kPixels = std::size_t{kSide} * kSide;

// The formats an overlay comes in; never a driver that follows references to other files.
const char* const kOverlayDrivers[] = {"PNG", "GIF", "WEBP", nullptr};

void RegisterDrivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (GDALGetDriverByName("PNG") == nullptr) GDALRegister_PNG();
    if (GDALGetDriverByName("MEM") == nullptr) GDALRegister_MEM();
  });
}

std::string MemoryName(const char* extension) {
  static std::atomic<std::uint64_t> counter{0};
  return "/vsimem/aerotileOverlay" + std::to_string(counter.fetch_add(1)) + extension;
}

// GDAL's messages kept off standard error for the life of the object, and counted.
class QuietGdal {
 public:
  QuietGdal() { CPLPushErrorHandlerEx(&QuietGdal::Record, this); }
  ~QuietGdal() { CPLPopErrorHandler(); }
  QuietGdal(const QuietGdal&) = delete;
  QuietGdal& operator=(const QuietGdal&) = delete;
  bool Any() const { return complaints_ != 0; }

 private:
  static void CPL_STDCALL Record(CPLErr, CPLErrorNum, const char*) {
    auto* self = static_cast<QuietGdal*>(CPLGetErrorHandlerUserData());
    if (self != nullptr) ++self->complaints_;
  }
  int complaints_ = 0;
};

}  // namespace

bool DecodeOverlay(const std::string& bytes, unsigned char* rgba) {
  if (bytes.empty()) return false;
  RegisterDrivers();
  QuietGdal quiet;
  const std::string name = MemoryName(".png");
  VSILFILE* file =
      VSIFileFromMemBuffer(name.c_str(), reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())),
                           static_cast<vsi_l_offset>(bytes.size()), FALSE);
  if (file == nullptr) return false;
  VSIFCloseL(file);
  bool ok = false;
  std::vector<unsigned char> bands;
  GDALDatasetH dataset = GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                    kOverlayDrivers, nullptr, nullptr);
  if (dataset != nullptr && GDALGetRasterXSize(dataset) == kSide &&
      GDALGetRasterYSize(dataset) == kSide) {
    const int count = GDALGetRasterCount(dataset);
    if (count >= 1 && count <= 4) {
      bands.resize(kPixels * static_cast<std::size_t>(count));
      ok = true;
      for (int b = 0; b < count && ok; ++b) {
        ok = GDALRasterIO(GDALGetRasterBand(dataset, b + 1), GF_Read, 0, 0, kSide, kSide,
                          bands.data() + kPixels * static_cast<std::size_t>(b), kSide, kSide,
                          GDT_Byte, 0, 0) == CE_None;
      }
      ok = ok && !quiet.Any();
      if (ok) {
        const unsigned char* band0 = bands.data();
        GDALColorTableH table =
            count == 1 ? GDALGetRasterColorTable(GDALGetRasterBand(dataset, 1)) : nullptr;
        for (std::size_t i = 0; i < kPixels; ++i) {
          unsigned char* out = rgba + 4 * i;
          if (table != nullptr) {
            const GDALColorEntry* entry = GDALGetColorEntry(table, band0[i]);
            out[0] = entry != nullptr ? static_cast<unsigned char>(entry->c1) : 0;
            out[1] = entry != nullptr ? static_cast<unsigned char>(entry->c2) : 0;
            out[2] = entry != nullptr ? static_cast<unsigned char>(entry->c3) : 0;
            out[3] = entry != nullptr ? static_cast<unsigned char>(entry->c4) : 0;
          } else if (count <= 2) {
            out[0] = out[1] = out[2] = band0[i];
            out[3] = count == 2 ? bands[kPixels + i] : 255;
          } else {
            out[0] = band0[i];
            out[1] = bands[kPixels + i];
            out[2] = bands[2 * kPixels + i];
            out[3] = count == 4 ? bands[3 * kPixels + i] : 255;
          }
        }
      }
    }
  }
  if (dataset != nullptr) GDALClose(dataset);
  VSIUnlink(name.c_str());
  return ok;
}

void CompositeOver(unsigned char* base, const unsigned char* overlay) {
  for (std::size_t i = 0; i < kPixels; ++i) {
    unsigned char* b = base + 4 * i;
    const unsigned char* o = overlay + 4 * i;
    const unsigned a = o[3];
    if (a == 0) continue;
    for (int c = 0; c < 3; ++c) {
      // (x + 127) / 255 rounds x / 255 to the nearest integer for x up to 255 * 255.
      b[c] = static_cast<unsigned char>((o[c] * a + b[c] * (255 - a) + 127) / 255);
    }
    b[3] = 255;
  }
}

bool DecodeComposite(TileDecoding& decoding, const std::string& imagery, const std::string& overlay,
                     unsigned char* rgba) {
  if (!decoding.Decode(imagery, rgba)) return false;
  if (overlay.empty()) return true;
  // Kept from tile to tile: a mosaic composes thousands.
  thread_local std::vector<unsigned char> layer(kPixels * 4);
  if (!DecodeOverlay(overlay, layer.data())) return false;
  CompositeOver(rgba, layer.data());
  return true;
}

bool DecodeComposite(const std::string& imagery, const std::string& overlay, unsigned char* rgba) {
  thread_local TileDecoding decoding;
  return DecodeComposite(decoding, imagery, overlay, rgba);
}

std::string EncodeTilePng(const unsigned char* rgba) {
  RegisterDrivers();
  QuietGdal quiet;
  GDALDriverH memory = GDALGetDriverByName("MEM");
  GDALDriverH png = GDALGetDriverByName("PNG");
  if (memory == nullptr || png == nullptr) throw std::runtime_error("GDAL has no PNG driver");
  GDALDatasetH picture = GDALCreate(memory, "", kSide, kSide, 3, GDT_Byte, nullptr);
  if (picture == nullptr) throw std::runtime_error("GDAL cannot hold the tile");
  bool ok = true;
  for (int b = 0; b < 3 && ok; ++b) {
    // The samples of band b are every fourth byte from b.
    ok = GDALRasterIO(GDALGetRasterBand(picture, b + 1), GF_Write, 0, 0, kSide, kSide,
                      const_cast<unsigned char*>(rgba + b), kSide, kSide, GDT_Byte, 4,
                      4 * kSide) == CE_None;
  }
  const std::string name = MemoryName(".png");
  std::string bytes;
  if (ok) {
    GDALDatasetH written =
        GDALCreateCopy(png, name.c_str(), picture, FALSE, nullptr, nullptr, nullptr);
    if (written != nullptr) {
      GDALClose(written);
      vsi_l_offset length = 0;
      GByte* data = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
      if (data != nullptr) bytes.assign(reinterpret_cast<const char*>(data), length);
    }
    VSIUnlink(name.c_str());
  }
  GDALClose(picture);
  if (bytes.empty()) throw std::runtime_error("GDAL cannot write the tile as PNG");
  return bytes;
}

}  // namespace kelvane::aerotile::mosaic
