#include <aerotile/JPEGDecoder.h>
#include <kerr/KerrException.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "JPEGDecoder/JpegDecoder.h"
#include "JPEGDecoder/JpegWorkspace.h"

namespace kelvane::aerotile {

namespace {

// Images up to this size (a 256 x 256 tile) are written only once their whole scan decoded, so
// that a failure leaves the layers untouched.
constexpr std::size_t kWholeScanPixels = 256 * 256;

// Gives the workspace's excess back when the call ends, however it ends.
struct TrimOnExit {
  ~TrimOnExit() { JpegWorkspace::ForThisThread().trim(); }
};

}  // namespace

bool DecodeJPEG(std::istream& tile, KpxmPixelRectStack& stack) {
  KerrException context("JPEGDecoder", "kelvane::aerotile::DecodeJPEG");
  const TrimOnExit trimOnExit;

  const std::streampos first = tile.tellg();
  tile.seekg(0, std::ios::end);
  const std::streampos end = tile.tellg();
  tile.seekg(first);
  std::streamoff length = 0;
  if (first != std::streampos(-1) && end != std::streampos(-1) && end > first) {
    length = end - first;
  }
  if (length > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }

  // The input and every buffer of the decoder come from the thread's workspace, so that the
  // next tile finds them mapped.
  const JpegWorkspaceBuffer buffer(static_cast<std::size_t>(length));
  if (buffer.get() == nullptr) {
    throw std::bad_alloc();
  }
  std::streamsize count = 0;
  while (count < length && !tile.eof()) {
    tile.read(reinterpret_cast<char*>(buffer.get()) + count, length - count);
    const std::streamsize delivered = tile.gcount();
    if (delivered <= 0) {
      break;  // a failed stream delivers nothing and never reaches its end
    }
    count += delivered;
  }

  // The layers bound the image: a larger frame is refused before its planes are allocated.
  std::uint64_t capacity = 0;
  if (stack.LayerCount() >= 3) {
    capacity = std::min({stack.LayerCapacity(0), stack.LayerCapacity(1), stack.LayerCapacity(2)});
  }
  // Whatever the layers cannot take (a grey image, an empty or too large frame) is refused at
  // the frame header, before anything is decoded.
  context.Check(218);
  bool fits = false;
  const JpegDecoder decoder(
      buffer.get(), static_cast<std::int32_t>(count),
      [](std::size_t bytes) { return JpegWorkspace::ForThisThread().allocate(bytes); },
      [](void* p) { JpegWorkspace::ForThisThread().release(p); }, capacity,
      JpegDecoder::Output::Layers,
      [&](const JpegDecoder& frame, JpegDecoder::Target& target) {
        const std::size_t pixels = static_cast<std::size_t>(frame.imageWidth) *
                                   static_cast<std::size_t>(frame.imageHeight);
        if (!stack.HoldsThreeLayersOf(pixels)) {
          return false;
        }
        fits = true;
        target.red = stack.Layer(0);
        target.green = stack.Layer(1);
        target.blue = stack.Layer(2);
        // A larger image goes through the strip pipeline, so that no plane of the whole image is
        // allocated (and faulted in) for it.
        target.whileDecoding = pixels > kWholeScanPixels;
        return true;
      });
  return fits && decoder.result == JpegResult::Ok;
}

}  // namespace kelvane::aerotile
