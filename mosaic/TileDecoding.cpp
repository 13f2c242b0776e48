#include <aerotile/TileDecoder.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>

#include "JPEGDecoder/JpegDecoder.h"
#include "JPEGDecoder/JpegWorkspace.h"
#include "mosaic/MosaicInternal.h"

namespace kelvane::aerotile::mosaic {

namespace {

constexpr int kSide = 256;
constexpr std::size_t kPixels = std::size_t{kSide} * kSide;

bool StartsWith(const std::string& bytes, const char* prefix, std::size_t length) {
  return bytes.size() >= length && bytes.compare(0, length, prefix, length) == 0;
}

std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

// The size a PNG declares in its IHDR chunk; false when the header is not there.
bool PngSize(const std::string& bytes, std::uint32_t& width, std::uint32_t& height) {
  if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) {
    return false;
  }
  width = BigEndian32(bytes, 16);
  height = BigEndian32(bytes, 20);
  return true;
}

// Red, green, blue, alpha in memory order, whatever the byte order of the machine.
void StorePixel(unsigned char* out, std::uint32_t pixel) {
  out[0] = static_cast<unsigned char>(pixel);
  out[1] = static_cast<unsigned char>(pixel >> 8);
  out[2] = static_cast<unsigned char>(pixel >> 16);
  out[3] = static_cast<unsigned char>(pixel >> 24);
}

// Interleaved RGB to RGBA with alpha 255, four pixels (three words in, four out) at a time.
void ExpandRgb(const unsigned char* rgb, unsigned char* rgba) {
  static_assert(kPixels % 4 == 0);
  for (std::size_t i = 0; i < kPixels; i += 4, rgb += 12, rgba += 16) {
    std::uint32_t in[3];
    std::memcpy(in, rgb, sizeof(in));
    if constexpr (std::endian::native == std::endian::little) {
      // in[0] = r0 g0 b0 r1, in[1] = g1 b1 r2 g2, in[2] = b2 r3 g3 b3 (lowest byte first).
      const std::uint32_t out[4] = {
          in[0] | 0xFF000000u,
          (in[0] >> 24) | (in[1] << 8) | 0xFF000000u,
          (in[1] >> 16) | (in[2] << 16) | 0xFF000000u,
          (in[2] >> 8) | 0xFF000000u,
      };
      std::memcpy(rgba, out, sizeof(out));
    } else {
      for (std::size_t p = 0; p < 4; ++p) {
        rgba[4 * p] = rgb[3 * p];
        rgba[4 * p + 1] = rgb[3 * p + 1];
        rgba[4 * p + 2] = rgb[3 * p + 2];
        rgba[4 * p + 3] = 255;
      }
    }
  }
}

}  // namespace

struct TileDecoding::Scratch {
  KpxmPixelRectStack stack{3, kSide, kSide};
};

TileDecoding::TileDecoding() : scratch_(std::make_unique<Scratch>()) {}
TileDecoding::~TileDecoding() = default;

bool TileDecoding::Decode(const std::string& bytes, unsigned char* pixels, int channels) {
  if (StartsWith(bytes, "\xFF\xD8", 2)) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
      return false;
    }
    const auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    const auto allocate = [](std::size_t count) {
      // The buffers of this thread's JPEG workspace, kept from tile to tile.
      return JpegWorkspace::ForThisThread().allocate(count);
    };
    const auto release = [](void* p) { JpegWorkspace::ForThisThread().release(p); };
    if (channels == 3) {
      // Straight into `pixels`, row by row as the scan delivers them. A grey frame or one
      // outside the baseline subset is Unsupported here, and told apart below.
      const auto decoder = std::make_unique<JpegDecoder>(
          data, length, allocate, release, kPixels, JpegDecoder::Output::Layers,
          [pixels](const JpegDecoder& frame, JpegDecoder::Target& target) {
            if (frame.imageWidth != kSide || frame.imageHeight != kSide) {
              return false;
            }
            target.rgb = pixels;
            target.whileDecoding = true;
            return true;
          });
      if (decoder->result != JpegResult::Unsupported) {
        return decoder->result == JpegResult::Ok;
      }
    }
    // The decoder object (tens of kilobytes: its Huffman tables and block buffers) lives on the
    // heap, off the stack of the download worker.
    const auto decoder = std::make_unique<JpegDecoder>(data, length, allocate, release, kPixels);
    if (decoder->result == JpegResult::Ok) {
      if (decoder->imageWidth != kSide || decoder->imageHeight != kSide ||
          decoder->componentCount != 3 || decoder->rgbImage == nullptr) {
        return false;
      }
      if (channels == 3) {
        std::memcpy(pixels, decoder->rgbImage, kPixels * 3);
      } else {
        ExpandRgb(decoder->rgbImage, pixels);
      }
      return true;
    }
    if (decoder->result != JpegResult::Unsupported) {
      return false;
    }
  } else if (StartsWith(bytes, "\x89PNG\r\n\x1A\n", 8)) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (!PngSize(bytes, width, height) || width != kSide || height != kSide) {
      return false;
    }
  }
  std::istringstream in(bytes);
  KpxmPixelRectStack& stack = scratch_->stack;
  // A decoder that reports success without writing must not leave the previous tile's pixels.
  for (std::size_t layer = 0; layer < 3; ++layer) {
    std::memset(stack.Layer(layer), 0, kPixels);
  }
  if (!DecodeTile(in, stack)) {
    return false;
  }
  const unsigned char* red = stack.Layer(0);
  const unsigned char* green = stack.Layer(1);
  const unsigned char* blue = stack.Layer(2);
  if (channels == 3) {
    for (std::size_t i = 0; i < kPixels; ++i) {
      pixels[3 * i] = red[i];
      pixels[3 * i + 1] = green[i];
      pixels[3 * i + 2] = blue[i];
    }
    return true;
  }
  for (std::size_t i = 0; i < kPixels; ++i) {
    const std::uint32_t pixel = std::uint32_t{red[i]} | (std::uint32_t{green[i]} << 8) |
                                (std::uint32_t{blue[i]} << 16) | 0xFF000000u;
    StorePixel(pixels + 4 * i, pixel);
  }
  return true;
}

}  // namespace kelvane::aerotile::mosaic
