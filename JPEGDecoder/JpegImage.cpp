/*
 * Turns a complete JPEG held in memory into a caller-owned image of packed 8-bit samples, or a
 * reason text when it cannot. The decode happens entirely while the decoder object is built; what
 * follows checks its state, picks the grey plane or the RGB buffer, and copies it out before the
 * decoder frees its buffers.
 */
#include <aerotile/JpegImage.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "JPEGDecoder/JpegDecoder.h"

namespace kelvane::aerotile {

bool DecodeJpegImage(const unsigned char* data, std::size_t size, JpegImage& image,
                     std::string& reason, std::uint64_t pixelLimit) {
  // The decoder takes its length as a signed 32-bit number, so a larger size has to be refused
  // before the cast below.
  if (data == nullptr ||
      size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    reason = data == nullptr ? ToString(JpegResult::NotAJpeg) : "larger than 2 GiB";
    return false;
  }
  const auto decoder = std::make_unique<JpegDecoder>(
      data, static_cast<std::int32_t>(size), [](std::size_t count) { return std::malloc(count); },
      [](void* p) { std::free(p); }, pixelLimit);
  if (decoder->result != JpegResult::Ok) {
    // Widened before multiplying, since 65535 x 65535 does not fit into 32 bits. Dimensions that
    // were never read are 0, and a product of 0 exceeds no limit.
    const std::uint64_t pixels = static_cast<std::uint64_t>(decoder->imageWidth) *
                                 static_cast<std::uint64_t>(decoder->imageHeight);
    reason = ToString(decoder->result);
    // OutOfMemory covers both a failed allocation and a frame over the limit; only the pixel count
    // tells them apart.
    if (pixels > pixelLimit) {
      reason += ": " + std::to_string(decoder->imageWidth) + " x " +
                std::to_string(decoder->imageHeight) + " pixels, more than the limit of " +
                std::to_string(pixelLimit);
    }
    return false;
  }
  if (decoder->imageWidth <= 0 || decoder->imageHeight <= 0 ||
      (decoder->componentCount != 1 && decoder->componentCount != 3)) {
    reason = "no image";
    return false;
  }
  const std::size_t width = static_cast<std::size_t>(decoder->imageWidth);
  const std::size_t height = static_cast<std::size_t>(decoder->imageHeight);
  const unsigned char* samples =
      decoder->componentCount == 1 ? decoder->components[0].plane : decoder->rgbImage;
  if (samples == nullptr) {
    reason = "no image";
    return false;
  }
  const std::size_t channels = static_cast<std::size_t>(decoder->componentCount);
  // The copy assumes rows without padding: 4 x 2 RGB pixels are 24 bytes. The image is first
  // written here, so every refusal above leaves it as it was.
  image.samples.assign(samples, samples + width * height * channels);
  image.width = decoder->imageWidth;
  image.height = decoder->imageHeight;
  image.channels = decoder->componentCount;
  return true;
}

}  // namespace kelvane::aerotile
