// Compares the library's decoder, as its callers run it, with the plain decoder on one input:
// JpegDecoder with malloc and free (result, frame, RGB image or grey plane), DecodeJPEG into
// a pixel stack (answer and layers), the strip pipeline into planes and DecodeJpegRgb. Shared by
// the tests and the differential fuzz target.
#pragma once

#include <aerotile/JPEGDecoder.h>
#include <aerotile/JpegImage.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"
#include "tests/JPEGDecoder/PlainJpegDecoder.h"

namespace jpegoracle {

inline std::string Describe(int result) { return std::to_string(result); }

// "" when both ways of running the library's decoder agree with the plain decoder on the
// `size` bytes at `data`; otherwise the first difference. Frames of more than `pixelLimit`
// pixels are refused by both.
inline std::string DifferencesFromPlain(const std::uint8_t* data, std::size_t size,
                                        std::uint64_t pixelLimit) {
  using kelvane::aerotile::JpegDecoder;
  using kelvane::aerotile::JpegResult;
  const auto length = static_cast<std::int32_t>(size);
  const PlainJpegDecoder plain(data, length, pixelLimit);
  const bool plainOk = plain.result == Result::Ok;
  const std::size_t pixels =
      static_cast<std::size_t>(plain.imageWidth) * static_cast<std::size_t>(plain.imageHeight);
  {
    const JpegDecoder decoder(
        data, length, [](std::size_t n) { return std::malloc(n == 0 ? 1 : n); },
        [](void* p) { std::free(p); }, pixelLimit);
    if (static_cast<int>(decoder.result) != static_cast<int>(plain.result)) {
      return "JpegDecoder result " + Describe(static_cast<int>(decoder.result)) +
             ", plain decoder " + Describe(static_cast<int>(plain.result));
    }
    if (plainOk) {
      if (decoder.imageWidth != plain.imageWidth || decoder.imageHeight != plain.imageHeight ||
          decoder.componentCount != plain.componentCount) {
        return "JpegDecoder frame differs";
      }
      if (plain.componentCount == 3) {
        if (decoder.rgbImage == nullptr ||
            (pixels > 0 && std::memcmp(decoder.rgbImage, plain.rgbImage.data(), pixels * 3) != 0)) {
          return "JpegDecoder RGB image differs";
        }
      } else {
        const auto& grey = decoder.components[0];
        if (grey.planeWidth != plain.imageWidth || grey.planeStride != plain.imageWidth ||
            grey.planeHeight != plain.imageHeight ||
            (pixels > 0 && std::memcmp(grey.plane, plain.grey(), pixels) != 0)) {
          return "JpegDecoder grey plane differs";
        }
      }
    }
  }
  // DecodeJPEG into layers of the plain decoder's image size when it decoded a colour image,
  // else into tile-sized layers; on false the layers must stay as they were. Twice: into layers
  // that each hold one value (as a new stack's do, which a tile is written into while it
  // decodes) and into layers that hold an image (which a tile is written into only once its
  // scan decoded).
  const bool colour = plainOk && plain.componentCount == 3 && pixels > 0;
  const int width = colour ? plain.imageWidth : 256;
  const int height =
      colour ? plain.imageHeight : static_cast<int>(std::min<std::uint64_t>(256, pixelLimit / 256));
  const std::size_t samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (const bool held : {false, true}) {
    const auto before = [held](std::size_t c, std::size_t i) {
      return static_cast<unsigned char>(held ? (i * 7 + i / 251 + c * 85) & 0xFF : 0x5A + c);
    };
    KpxmPixelRectStack stack(3, width, height);
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t i = 0; i < samples; ++i) {
        stack.Layer(c)[i] = before(c, i);
      }
    }
    std::istringstream tile(std::string(reinterpret_cast<const char*>(data), size));
    const bool answer = kelvane::aerotile::DecodeJPEG(tile, stack);
    const std::string layers = held ? "layers holding an image" : "layers of one value";
    if (answer != colour) {
      return std::string("DecodeJPEG into ") + layers + " answered " + (answer ? "true" : "false");
    }
    for (std::size_t c = 0; c < 3; ++c) {
      const unsigned char* layer = stack.Layer(c);
      for (std::size_t i = 0; i < samples; ++i) {
        const int expected = colour ? plain.rgbImage[3 * i + c] : before(c, i);
        if (layer[i] != expected) {
          return "DecodeJPEG into " + layers + ": layer " + std::to_string(c) +
                 " differs at sample " + std::to_string(i);
        }
      }
    }
  }
  // The strip pipeline (rows written as their MCU rows are decoded) into three planes, and
  // DecodeJpegRgb into interleaved rows: the plain decoder's bytes for a colour image, a
  // refusal for anything else.
  std::vector<unsigned char> planes;
  const JpegDecoder strips(
      data, length, [](std::size_t n) { return std::malloc(n == 0 ? 1 : n); },
      [](void* p) { std::free(p); }, pixelLimit, JpegDecoder::Output::Layers,
      [&planes](const JpegDecoder& frame, JpegDecoder::Target& target) {
        const std::size_t n = static_cast<std::size_t>(frame.imageWidth) *
                              static_cast<std::size_t>(frame.imageHeight);
        planes.assign(3 * n, 0);
        target.red = planes.data();
        target.green = planes.data() + n;
        target.blue = planes.data() + 2 * n;
        target.whileDecoding = true;
        return true;
      });
  if ((strips.result == JpegResult::Ok) != colour) {
    return "the strip pipeline's result is " + Describe(static_cast<int>(strips.result));
  }
  for (std::size_t i = 0; colour && i < 3 * pixels; ++i) {
    if (planes[i] != plain.rgbImage[3 * (i % pixels) + i / pixels]) {
      return "the strip pipeline's plane " + std::to_string(i / pixels) + " differs at sample " +
             std::to_string(i % pixels);
    }
  }
  std::vector<unsigned char> rgb;
  std::string reason;
  const bool rgbAnswer = kelvane::aerotile::DecodeJpegRgb(
      data, size,
      [&rgb](int w, int h) {
        rgb.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, 0);
        return rgb.data();
      },
      reason, pixelLimit);
  if (rgbAnswer != colour) {
    return std::string("DecodeJpegRgb answered ") + (rgbAnswer ? "true" : "false (" + reason + ")");
  }
  if (colour && std::memcmp(rgb.data(), plain.rgbImage.data(), 3 * pixels) != 0) {
    return "DecodeJpegRgb's image differs";
  }
  return "";
}

}  // namespace jpegoracle
