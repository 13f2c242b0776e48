/*
 * Turns overlay bytes into straight RGBA, draws them over decoded imagery and writes a finished
 * picture as PNG. DecodeOverlay picks the path: bytes with a PNG signature go to DecodeSimplePng,
 * then to DecodePngOverlay if the image is of a kind the first does not handle, and other bytes go
 * through GDAL by way of an in-memory file. Each path decodes into a buffer of its own and writes
 * the caller's pixels last. DecodeComposite decodes the imagery first and then blends the layer in
 * place with CompositeOver. Work buffers are thread-local, while the driver registration and the
 * counter behind in-memory names are shared by the whole process.
 */
#include "mosaic/TileCompositing.h"

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_frmts.h>
#include <libdeflate.h>
#include <png.h>

#include <array>
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "TileDecoder/GdalMessages.h"
#include "mosaic/MosaicInternal.h"

namespace kelvane::aerotile::mosaic {
namespace {

constexpr int kSide = 256;
// 256 * 256 = 65,536 pixels, so an RGBA buffer passed to these functions must hold 262,144 bytes.
constexpr std::size_t kPixels = std::size_t{kSide} * kSide;

// The formats an overlay comes in; never a driver that follows references to other files.
const char* const kOverlayDrivers[] = {"PNG", "GIF", "WEBP", nullptr};

// Both GDAL users call this first. The work runs once per process, concurrent callers wait for it
// to finish, and a driver that is already registered is left as it is.
void RegisterDrivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (GDALGetDriverByName("PNG") == nullptr) GDALRegister_PNG();
    if (GDALGetDriverByName("GIF") == nullptr) GDALRegister_GIF();
    if (GDALGetDriverByName("WEBP") == nullptr) GDALRegister_WEBP();
    if (GDALGetDriverByName("MEM") == nullptr) GDALRegister_MEM();
  });
}

// The /vsimem tree is shared by all threads, so the atomic counter keeps two simultaneous tiles
// from using the same file. The first name with ".png" is /vsimem/aerotileOverlay0.png.
std::string MemoryName(const char* extension) {
  static std::atomic<std::uint64_t> counter{0};
  return "/vsimem/aerotileOverlay" + std::to_string(counter.fetch_add(1)) + extension;
}

// A PNG through libpng, expanded to straight 8-bit RGBA from every colour type (a palette with
// its tRNS alpha, grey with or without alpha, RGB as opaque, 16-bit cut to 8), rows written
// straight into `out`: no driver lookup and in-memory file of a GDAL open, which every tile of
// a mosaic would pay, and none of the simplified reader's colour processing.
struct PngInput {
  const unsigned char* data;
  std::size_t size;
  // Bytes already handed to libpng. It never passes `size`, which keeps the subtraction in
  // ReadPngBytes from wrapping.
  std::size_t at;
};

void ReadPngBytes(png_structp png, png_bytep out, png_size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (count > input->size - input->at) png_error(png, "truncated");
  std::memcpy(out, input->data + input->at, count);
  input->at += count;
}

// libpng requires that an error handler does not return; the jump lands at the setjmp in
// ReadPngRows.
void PngFailed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarned(png_structp, png_const_charp) {}

// Kept apart from anything with a destructor: libpng leaves it with longjmp on damaged bytes.
bool ReadPngRows(png_structp png, png_infop info, PngInput* input, png_bytep* rows) {
  // Has to come before the other libpng calls here: an error in one of them returns to this point
  // a second time and gives false, and the caller then frees the structs.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, input, &ReadPngBytes);
  // The checksums cost a fifth of the decode of a mostly transparent tile; a damaged tile still
  // fails where its compressed stream or its size does not add up.
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_read_info(png, info);
  if (png_get_image_width(png, info) != kSide || png_get_image_height(png, info) != kSide) {
    return false;
  }
  const int colour = png_get_color_type(png, info);
  // The conversions from here on must be requested before png_read_update_info, which works out
  // the row layout they lead to.
  png_set_strip_16(png);
  png_set_packing(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // no-op where alpha is there already
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The rows have room for exactly 1,024 bytes each, so a layout other than four 8-bit channels is
  // refused before libpng writes to them.
  if (png_get_rowbytes(png, info) != std::size_t{kSide} * 4) return false;
  png_read_image(png, rows);
  // Reads on to the end chunk, so a file cut off after its last pixel row still fails.
  png_read_end(png, nullptr);
  return true;
}

bool DecodePngOverlay(const std::string& bytes, unsigned char* rgba) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &PngFailed, &PngWarned);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // Decoded into a buffer of its own, so a damaged image leaves `rgba` untouched.
  thread_local std::vector<unsigned char> decoded(kPixels * 4);
  std::array<png_bytep, kSide> rows{};
  for (int y = 0; y < kSide; ++y)
    rows[static_cast<std::size_t>(y)] = decoded.data() + y * kSide * 4;
  PngInput input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  const bool ok = ReadPngRows(png, info, &input, rows.data());
  // Reached after success and failure alike, because ReadPngRows turns the long jump into an
  // ordinary return.
  png_destroy_read_struct(&png, &info, nullptr);
  if (ok) std::memcpy(rgba, decoded.data(), kPixels * 4);
  return ok;
}

std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// The common overlay, an 8-bit non-interlaced 256 x 256 PNG, with libdeflate: a mostly
// transparent tile is a few hundred bytes that inflate to 257 KiB, where zlib spends four times
// libdeflate's time. Nothing when the image is of another kind (libpng reads those) or damaged.
enum class FastPng { Decoded, NotMine, Damaged };

// Walks the chunks, inflates the joined image data, undoes the row filters and widens the samples
// to RGBA. The caller must have checked the 8-byte signature, since `size - at` would wrap on
// shorter input. Chunk checksums are not compared.
FastPng DecodeSimplePng(const std::string& bytes, unsigned char* rgba) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t at = 8;
  int colour = -1;
  std::size_t channels = 0;
  unsigned char palette[256][4];
  std::size_t paletteSize = 0;
  thread_local std::vector<unsigned char> compressed;
  compressed.clear();
  bool ended = false;
  while (!ended) {
    // A chunk is a 4-byte length, a 4-byte type, the body and a 4-byte checksum, so 12 bytes is
    // the least it can take. Data that runs out before IEND ends here as Damaged.
    if (size - at < 12) return FastPng::Damaged;
    const std::uint32_t length = BigEndian32(data + at);
    const unsigned char* type = data + at + 4;
    const unsigned char* body = data + at + 8;
    // Compared by subtraction, so a huge declared length cannot overflow a sum. It also keeps `at`
    // within `size` after the step at the end of the loop.
    if (length > size - at - 12) return FastPng::Damaged;
    const auto is = [type](const char* name) { return std::memcmp(type, name, 4) == 0; };
    // Only the first chunk starts at offset 8, and it must be the header. Its body holds width,
    // height, bit depth, colour type, then compression, filter and interlace methods.
    if (at == 8) {
      if (!is("IHDR") || length != 13) return FastPng::Damaged;
      if (BigEndian32(body) != kSide || BigEndian32(body + 4) != kSide || body[8] != 8 ||
          body[10] != 0 || body[11] != 0 || body[12] != 0) {
        return FastPng::NotMine;
      }
      colour = body[9];
      // At 8 bits a sample, the channel count is also the number of bytes per pixel, which the
      // filters below rely on.
      channels = colour == 6   ? 4
                 : colour == 2 ? 3
                 : colour == 4 ? 2
                 : colour == 0 ? 1
                 : colour == 3 ? 1
                               : 0;
      if (channels == 0) return FastPng::Damaged;
    } else if (is("PLTE")) {
      if (length % 3 != 0 || length / 3 > 256) return FastPng::Damaged;
      paletteSize = length / 3;
      for (std::size_t i = 0; i < paletteSize; ++i) {
        palette[i][0] = body[3 * i];
        palette[i][1] = body[3 * i + 1];
        palette[i][2] = body[3 * i + 2];
        // Entries start opaque because tRNS may cover only the first few: with 16 colours and a
        // 3-byte tRNS, entries 0 to 2 take its alphas and 3 to 15 stay at 255.
        palette[i][3] = 255;
      }
    } else if (is("tRNS")) {
      // A transparent colour of a grey or RGB image is libpng's to apply.
      if (colour != 3 || length > paletteSize) return FastPng::NotMine;
      for (std::size_t i = 0; i < length; ++i) palette[i][3] = body[i];
    } else if (is("IDAT")) {
      // The IDAT bodies are pieces of one zlib stream, so they are joined in file order before
      // inflating.
      compressed.insert(compressed.end(), body, body + length);
    } else if (is("IEND")) {
      ended = true;
    } else if ((type[0] & 0x20) == 0) {
      return FastPng::NotMine;  // a critical chunk not known here
    }
    at += std::size_t{length} + 12;
  }
  if (colour == 3 && paletteSize == 0) return FastPng::Damaged;
  const std::size_t rowBytes = channels * kSide;
  thread_local std::vector<unsigned char> raw;
  // One filter byte precedes each row: for RGBA that is (1024 + 1) * 256 = 262,400 bytes.
  raw.resize((rowBytes + 1) * kSide);
  // One decompressor per thread, reused from tile to tile and freed when the thread ends.
  thread_local struct Inflater {
    libdeflate_decompressor* handle = libdeflate_alloc_decompressor();
    ~Inflater() { libdeflate_free_decompressor(handle); }
  } inflater;
  if (inflater.handle == nullptr) return FastPng::NotMine;
  std::size_t produced = 0;
  // With `produced` supplied, libdeflate reports success even for a stream that ends early, so the
  // length is compared as well. Otherwise rows left from an earlier tile could show through.
  if (libdeflate_zlib_decompress(inflater.handle, compressed.data(), compressed.size(), raw.data(),
                                 raw.size(), &produced) != LIBDEFLATE_SUCCESS ||
      produced != raw.size()) {
    return FastPng::Damaged;
  }
  // Undo the row filters in place: each row is a filter byte and rowBytes samples.
  const std::size_t bpp = channels;
  const unsigned char* previous = nullptr;
  // Rows must be handled from top to bottom and bytes from left to right, because the filters
  // refer to neighbours that are already restored. Neighbours outside the image count as 0, and
  // sums wrap modulo 256: 250 + 10 gives 4.
  for (std::size_t y = 0; y < kSide; ++y) {
    unsigned char* row = raw.data() + y * (rowBytes + 1) + 1;
    const unsigned char filter = row[-1];
    switch (filter) {
      case 0:
        break;
      case 1:
        for (std::size_t i = bpp; i < rowBytes; ++i)
          row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
        break;
      case 2:
        if (previous != nullptr) {
          for (std::size_t i = 0; i < rowBytes; ++i)
            row[i] = static_cast<unsigned char>(row[i] + previous[i]);
        }
        break;
      case 3:
        for (std::size_t i = 0; i < rowBytes; ++i) {
          const unsigned left = i >= bpp ? row[i - bpp] : 0;
          const unsigned up = previous != nullptr ? previous[i] : 0;
          // The sum is taken in unsigned, up to 510, before halving; in 8 bits it would lose its
          // carry.
          row[i] = static_cast<unsigned char>(row[i] + ((left + up) >> 1));
        }
        break;
      case 4:
        for (std::size_t i = 0; i < rowBytes; ++i) {
          const int a = i >= bpp ? row[i - bpp] : 0;
          const int b = previous != nullptr ? previous[i] : 0;
          const int c = i >= bpp && previous != nullptr ? previous[i - bpp] : 0;
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          // Takes whichever of left, up and upper-left is nearest to a + b - c, with ties going to
          // left and then up. For a = 10, b = 20, c = 12, p is 18 and the distances are 8, 2 and
          // 6, so b is the predictor.
          const int predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          row[i] = static_cast<unsigned char>(row[i] + predictor);
        }
        break;
      default:
        return FastPng::Damaged;
    }
    previous = row;
  }
  // A palette index past the end may turn up as late as the last pixel, so the picture is
  // completed here before `rgba` is touched.
  thread_local std::vector<unsigned char> out(kPixels * 4);
  for (std::size_t y = 0; y < kSide; ++y) {
    const unsigned char* row = raw.data() + y * (rowBytes + 1) + 1;
    unsigned char* target = out.data() + y * kSide * 4;
    for (std::size_t x = 0; x < kSide; ++x, target += 4) {
      switch (colour) {
        case 6:
          std::memcpy(target, row + 4 * x, 4);
          break;
        case 2:
          std::memcpy(target, row + 3 * x, 3);
          target[3] = 255;
          break;
        case 4:
          target[0] = target[1] = target[2] = row[2 * x];
          target[3] = row[2 * x + 1];
          break;
        case 0:
          target[0] = target[1] = target[2] = row[x];
          target[3] = 255;
          break;
        default: {
          const unsigned index = row[x];
          if (index >= paletteSize) return FastPng::Damaged;
          std::memcpy(target, palette[index], 4);
        }
      }
    }
  }
  std::memcpy(rgba, out.data(), kPixels * 4);
  return FastPng::Decoded;
}

}  // namespace

bool DecodeOverlay(const std::string& bytes, unsigned char* rgba) {
  if (bytes.empty()) return false;
  if (bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1A\n", 8) == 0) {
    // Damaged is final and libpng is not tried. Only NotMine, such as an interlaced or 16-bit
    // image, goes on to it.
    switch (DecodeSimplePng(bytes, rgba)) {
      case FastPng::Decoded:
        return true;
      case FastPng::Damaged:
        return false;
      case FastPng::NotMine:
        break;
    }
    return DecodePngOverlay(bytes, rgba);
  }
  RegisterDrivers();
  GdalMessages quiet;
  const std::string name = MemoryName(".png");
  // GDAL reads the string's own memory without copying or owning it (FALSE), so `bytes` must
  // outlive the file. Closing the handle leaves the file in place for GDALOpenEx; VSIUnlink
  // removes it.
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
      // Bands are stored one after another: the alpha of pixel i in a four-band image is at 3 *
      // 65,536 + i.
      bands.resize(kPixels * static_cast<std::size_t>(count));
      ok = true;
      for (int b = 0; b < count && ok; ++b) {
        ok = GDALRasterIO(GDALGetRasterBand(dataset, b + 1), GF_Read, 0, 0, kSide, kSide,
                          bands.data() + kPixels * static_cast<std::size_t>(b), kSide, kSide,
                          GDT_Byte, 0, 0) == CE_None;
      }
      // A read that returned CE_None is still refused if `quiet` holds any message. `rgba` is
      // written only after this check.
      ok = ok && !quiet.Any();
      if (ok) {
        const unsigned char* band0 = bands.data();
        GDALColorTableH table =
            count == 1 ? GDALGetRasterColorTable(GDALGetRasterBand(dataset, 1)) : nullptr;
        for (std::size_t i = 0; i < kPixels; ++i) {
          unsigned char* out = rgba + 4 * i;
          if (table != nullptr) {
            // An index without a colour table entry becomes transparent black.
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
  // The dataset is closed before its file is unlinked, and both steps run on failure too.
  if (dataset != nullptr) GDALClose(dataset);
  VSIUnlink(name.c_str());
  return ok;
}

void CompositeOver(unsigned char* base, const unsigned char* overlay) {
  for (std::size_t i = 0; i < kPixels; ++i) {
    unsigned char* b = base + 4 * i;
    const unsigned char* o = overlay + 4 * i;
    const unsigned a = o[3];
    // A fully transparent pixel would leave the colours as they are, so it is skipped, and the
    // base alpha is then not touched either.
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
  // On failure here `rgba` already holds the bare imagery, so a false result does not mean the
  // buffer is unchanged.
  if (!DecodeOverlay(overlay, layer.data())) return false;
  CompositeOver(rgba, layer.data());
  return true;
}

bool DecodeComposite(const std::string& imagery, const std::string& overlay, unsigned char* rgba) {
  // Decode works in scratch planes that belong to the object, so each thread gets its own.
  thread_local TileDecoding decoding;
  return DecodeComposite(decoding, imagery, overlay, rgba);
}

// Copies the colours into an in-memory dataset and has the PNG driver copy that to a /vsimem file.
// Alpha is dropped.
std::string EncodeTilePng(const unsigned char* rgba) {
  RegisterDrivers();
  GdalMessages quiet;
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
      // Closing finishes the file, so it must happen before its buffer is fetched.
      GDALClose(written);
      vsi_l_offset length = 0;
      GByte* data = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
      // The buffer still belongs to the in-memory file, so it is copied before the unlink below
      // frees it.
      if (data != nullptr) bytes.assign(reinterpret_cast<const char*>(data), length);
    }
    VSIUnlink(name.c_str());
  }
  GDALClose(picture);
  // A failed write, copy or fetch leaves `bytes` empty and is reported here, once the dataset and
  // the file are released.
  if (bytes.empty()) throw std::runtime_error("GDAL cannot write the tile as PNG");
  return bytes;
}

}  // namespace kelvane::aerotile::mosaic
