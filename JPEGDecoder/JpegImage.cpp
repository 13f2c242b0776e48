/*
 * Turns an in-memory JPEG into pixels through two entry points, both of which run a whole decode
 * inside the JpegDecoder constructor and then translate its result into a bool and a readable
 * reason. DecodeJpegImage lets the decoder build the full image, then copies grey or RGB samples
 * into the caller's JpegImage. DecodeJpegRgb takes three-component frames and has the decoder
 * write rows straight into memory that the caller supplies once the size is known, with working
 * buffers drawn from a per-thread workspace. In both, reason is set on failure and left alone on
 * success.
 */
#include <aerotile/JpegImage.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "JPEGDecoder/JpegDecoder.h"
#include "JPEGDecoder/JpegWorkspace.h"

namespace kelvane::aerotile {
namespace {

// What a stream the decoder found Unsupported is, in words, from its frame header: "a
// progressive JPEG", "a JPEG of 4 colour components", ...; empty when the header does not say.
std::string UnsupportedKind(const unsigned char* data, std::size_t size) {
  std::size_t at = 2;  // past SOI
  // Four readable bytes cover the marker and its length field, so the reads up to at + 3 stay
  // inside the data.
  while (at + 4 <= size && data[at] == 0xFF) {
    const unsigned marker = data[at + 1];
    // Any number of 0xFF bytes may precede a marker code; moving one byte makes this 0xFF the new
    // prefix.
    if (marker == 0xFF) {  // a fill byte
      ++at;
      continue;
    }
    // Start of scan or end of image: no frame header came before it, so there is nothing to
    // describe.
    if (marker == 0xDA || marker == 0xD9) {
      return {};
    }
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (!frame) {
      // The big-endian length counts its own two bytes but not the marker. With 0x00 0x10 at
      // offset 2, the next marker is at 2 + 2 + 16 = 20. Even a length of 0 advances by 2, so the
      // loop ends.
      at += 2 + ((std::size_t{data[at + 2]} << 8) | data[at + 3]);
      continue;
    }
    switch (marker) {
      case 0xC2:
      case 0xC6:
      case 0xCA:
      case 0xCE:
        return "a progressive JPEG";
      case 0xC3:
      case 0xC7:
      case 0xCB:
      case 0xCF:
        return "a lossless JPEG";
      case 0xC5:
      case 0xCD:
        return "a hierarchical JPEG";
      case 0xC9:
        return "an arithmetic-coded JPEG";
      // Only 0xC0 and 0xC1 get past the switch; for them the header fields decide.
      default:
        break;
    }
    // After marker and length come precision (at + 4), height and width (two bytes each) and the
    // component count (at + 9), hence 10 bytes.
    if (at + 10 > size) {
      return {};
    }
    const unsigned precision = data[at + 4];
    const unsigned components = data[at + 9];
    // Tested before the 0xC1 case, so a 12-bit extended sequential file is reported by its sample
    // depth.
    if (precision != 8) {
      return "a JPEG of " + std::to_string(precision) + "-bit samples";
    }
    if (marker == 0xC1) {
      return "an extended sequential JPEG";
    }
    if (components != 1 && components != 3) {
      return "a JPEG of " + std::to_string(components) + " colour components";
    }
    return {};
  }
  return {};
}

}  // namespace

bool DecodeJpegImage(const unsigned char* data, std::size_t size, JpegImage& image,
                     std::string& reason, std::uint64_t pixelLimit) {
  // The decoder takes its length as a signed 32-bit number, so larger sizes must be turned away
  // before the cast below.
  if (data == nullptr ||
      size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    reason = data == nullptr ? ToString(JpegResult::NotAJpeg) : "larger than 2 GiB";
    return false;
  }
  // The decoder object is about 17 KiB, so it goes on the heap here. It owns the planes and
  // rgbImage and frees them when this function returns.
  const auto decoder = std::make_unique<JpegDecoder>(
      data, static_cast<std::int32_t>(size), [](std::size_t count) { return std::malloc(count); },
      [](void* p) { std::free(p); }, pixelLimit);
  if (decoder->result != JpegResult::Ok) {
    // Widened to 64 bits before multiplying, since 65535 x 65535 does not fit in 32 signed bits.
    const std::uint64_t pixels = static_cast<std::uint64_t>(decoder->imageWidth) *
                                 static_cast<std::uint64_t>(decoder->imageHeight);
    reason = ToString(decoder->result);
    if (decoder->result == JpegResult::Unsupported) {
      if (const std::string kind = UnsupportedKind(data, size); !kind.empty()) {
        reason += ": " + kind;
      }
    } else if (decoder->result == JpegResult::OutOfMemory && pixels > pixelLimit) {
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
  // A finished one-component plane has stride equal to width, so both sources are gapless and can
  // be copied as one block.
  const unsigned char* samples =
      decoder->componentCount == 1 ? decoder->components[0].plane : decoder->rgbImage;
  if (samples == nullptr) {
    reason = "no image";
    return false;
  }
  const std::size_t channels = static_cast<std::size_t>(decoder->componentCount);
  // Copied because the decoder's buffers die with it. No failure return comes after this point, so
  // a false result leaves image untouched.
  image.samples.assign(samples, samples + width * height * channels);
  image.width = decoder->imageWidth;
  image.height = decoder->imageHeight;
  image.channels = decoder->componentCount;
  return true;
}

}  // namespace kelvane::aerotile

namespace kelvane::aerotile {

namespace {

// What the frame marker `code` says about the coding process.
const char* FrameKind(int code) {
  switch (code) {
    case 0xC1:
      return "extended sequential";
    case 0xC2:
      return "progressive";
    case 0xC3:
      return "lossless";
    case 0xC9:
    case 0xCA:
    case 0xCB:
      return "arithmetic-coded";
    // Of the markers unsupportedFrameMarker can hold, 0xC5 to 0xC7 and 0xCD to 0xCF end up here.
    default:
      return "hierarchical";
  }
}

std::string Pixels(const JpegDecoder& decoder) {
  return std::to_string(decoder.imageWidth) + " x " + std::to_string(decoder.imageHeight);
}

// Gives the workspace's excess back when the call ends, however it ends.
struct TrimWorkspace {
  ~TrimWorkspace() { JpegWorkspace::ForThisThread().trim(); }
};

}  // namespace

bool DecodeJpegRgb(const unsigned char* data, std::size_t size, const JpegRgbTarget& target,
                   std::string& reason, std::uint64_t pixelLimit) {
  if (data == nullptr) {
    reason = "not a JPEG (no start-of-image marker)";
    return false;
  }
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    reason = "larger than 2 GiB";
    return false;
  }
  // Must be declared before the decoder: locals are destroyed in reverse order, so the decoder
  // first releases its buffers to the workspace and only then is the excess trimmed.
  const TrimWorkspace trim;
  const JpegDecoder decoder(
      data, static_cast<std::int32_t>(size),
      [](std::size_t bytes) { return JpegWorkspace::ForThisThread().allocate(bytes); },
      [](void* p) { JpegWorkspace::ForThisThread().release(p); }, pixelLimit,
      JpegDecoder::Output::Layers,
      [&](const JpegDecoder& frame, JpegDecoder::Target& rows) {
        // Runs during construction, once the frame header is accepted. A null from the caller
        // refuses the frame, which comes back as OutOfMemory.
        rows.rgb = target(frame.imageWidth, frame.imageHeight);
        // Keeps the planes down to three MCU rows where the subsampling allows it; the price is
        // that a failed decode may leave the caller's memory partly written.
        rows.whileDecoding = true;
        return rows.rgb != nullptr;
      });
  switch (decoder.result) {
    case JpegResult::Ok:
      return true;
    case JpegResult::NotAJpeg:
      reason = "not a JPEG (no start-of-image marker)";
      break;
    case JpegResult::Unsupported:
      if (decoder.unsupportedFrameMarker != 0) {
        char marker[8];
        std::snprintf(marker, sizeof(marker), "0x%02X", decoder.unsupportedFrameMarker);
        reason = std::string("its frame (marker ") + marker + ", " +
                 FrameKind(decoder.unsupportedFrameMarker) + ") is outside baseline JPEG";
      } else if (decoder.componentCount != 0 && decoder.componentCount != 3) {
        reason = "it has " + std::to_string(decoder.componentCount) +
                 (decoder.componentCount == 1 ? " component" : " components") +
                 "; only colour images of three components are taken";
      } else if (decoder.componentCount == 3 &&
                 (decoder.imageWidth == 0 || decoder.imageHeight == 0)) {
        reason = "its frame header gives no size";
      } else {
        reason = "damaged data, or a feature outside baseline JPEG";
      }
      break;
    case JpegResult::OutOfMemory:
      if (static_cast<std::uint64_t>(decoder.imageWidth) *
              static_cast<std::uint64_t>(decoder.imageHeight) >
          pixelLimit) {
        reason = Pixels(decoder) + " pixels, more than the limit of " + std::to_string(pixelLimit);
      } else {
        // Also the message when the target callback returned null.
        reason = "no memory for " + Pixels(decoder) + " pixels";
      }
      break;
    default:
      reason = "damaged data, or a feature outside baseline JPEG";
      break;
  }
  return false;
}

}  // namespace kelvane::aerotile
