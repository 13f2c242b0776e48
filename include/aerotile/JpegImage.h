// A whole JPEG image decoded at its own size by the library's baseline decoder (the decoder of
// DecodeJPEG), for programs that want the picture rather than a tile's three layers.
#pragma once

#include <aerotile/Export.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Where DecodeJpegRgb writes an image of `width` x `height` pixels: the address of height rows
// of width x 3 bytes (red, green, blue interleaved, rows without gaps), or null to refuse it.
using JpegRgbTarget = std::function<unsigned char*(int width, int height)>;

// Decodes a baseline colour JPEG of the `size` bytes at `data` straight into memory the caller
// provides once the frame's size is known, with no copy of the input or of the image: `target`
// is called once, after the frame header of a three-component frame of at least one and at
// most `pixelLimit` pixels, before anything is allocated for the frame. The rows go through the
// strip pipeline of DecodeJPEG (planes of three MCU rows), with the thread's decoder workspace.
//
// True when the whole image is in the target. Otherwise false with `reason` set in words:
// "not a JPEG (no start-of-image marker)"; "its frame (marker 0xC2, progressive) is outside
// baseline JPEG" (and so for the other frame types); "it has N components; only colour images
// of three components are taken"; "its frame header gives no size"; "W x H pixels, more than
// the limit of N"; "no memory for W x H pixels" (the target or a buffer refused);
// "damaged data, or a feature outside baseline JPEG"; "larger than 2 GiB". When the target was
// given, it may hold part of the image. Never throws for bad data; an exception of `target`
// goes through.
AEROTILE_API bool DecodeJpegRgb(const unsigned char* data, std::size_t size,
                                const JpegRgbTarget& target, std::string& reason,
                                std::uint64_t pixelLimit = kDefaultPixelLimit);

}  // namespace kelvane::aerotile
