// A whole JPEG image decoded at its own size by the library's baseline decoder (the decoder of
// DecodeJPEG), for programs that want the picture rather than a tile's three layers.
#pragma once

#include <aerotile/Export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::aerotile {

// The default limit on the pixels (width x height) of a decoded image, for the library, the
// tool's --max-pixels and Python's max_pixels alike: the limit image libraries set against
// decompression bombs (Pillow's 2 x 89478485), a 13377 x 13377 image, about 512 MiB as RGB.
inline constexpr std::uint64_t kDefaultPixelLimit = 178956970;

struct JpegImage {
  int width = 0;
  int height = 0;
  // 1 (grey) or 3 (red, green, blue).
  int channels = 0;
  // height rows of width x channels bytes, channels interleaved, rows without gaps.
  std::vector<unsigned char> samples;
};

// Decodes the `size` bytes at `data`. True for a complete baseline image of at most
// `pixelLimit` pixels (a larger frame is refused before its data is decoded); otherwise false,
// `image` untouched and `reason` set to the decoder's outcome ("NotAJpeg", "Unsupported",
// "SyntaxError", "OutOfMemory"; a frame over the limit gives "OutOfMemory: W x H pixels, more
// than the limit of N"; a stream whose frame header says why it is unsupported gives
// "Unsupported: a progressive JPEG", "Unsupported: a JPEG of 4 colour components" and the
// like), or "larger than 2 GiB", "no image". Never throws for bad data.
AEROTILE_API bool DecodeJpegImage(const unsigned char* data, std::size_t size, JpegImage& image,
                                  std::string& reason,
                                  std::uint64_t pixelLimit = kDefaultPixelLimit);

}  // namespace kelvane::aerotile
