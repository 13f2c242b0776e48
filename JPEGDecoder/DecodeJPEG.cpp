#include <aerotile/JPEGDecoder.h>
#include <kerr/KerrException.h>
#include <kpxm/KpxmPixelRectStack.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <string_view>
#include <typeinfo>

#include "JPEGDecoder/JpegDecoder.h"
#include "JPEGDecoder/JpegWorkspace.h"

namespace kelvane::aerotile {

namespace {

// Images up to this size (a 256 x 256 tile) leave their layers untouched when they fail.
constexpr std::size_t kWholeScanPixels = 256 * 256;

// True when the `count` samples at `samples` all hold one value, then given in `value`.
bool HoldsOneValue(const unsigned char* samples, std::size_t count, unsigned char& value) {
  if (count == 0) {
    return false;
  }
  value = samples[0];
  const std::uint64_t pattern = 0x0101010101010101u * value;
  constexpr std::size_t kChunk = 256;  // compared as a whole, so that the loop is vectorised
  std::size_t i = 0;
  for (; i + kChunk <= count; i += kChunk) {
    std::uint64_t differences = 0;
    for (std::size_t j = 0; j < kChunk; j += 8) {
      std::uint64_t word;
      std::memcpy(&word, samples + i + j, 8);
      differences |= word ^ pattern;
    }
    if (differences != 0) {
      return false;
    }
  }
  for (; i < count; ++i) {
    if (samples[i] != value) {
      return false;
    }
  }
  return true;
}

// Gives the workspace's excess back when the call ends, however it ends.
struct TrimOnExit {
  ~TrimOnExit() { JpegWorkspace::ForThisThread().trim(); }
};

// The bytes from the read position to the end, read in place when the stream reads a plain
// std::stringbuf (an istringstream or a stringstream, what a host that holds a downloaded tile
// hands over), so that no copy of the input is made and faulted in. Null for any other stream
// (another kind of buffer, or a stream not good), which is then read into the workspace. The
// read position moves to the end, as if the bytes had been read.
const unsigned char* ReadInPlace(std::istream& tile, std::size_t& size) {
  std::streambuf* buffer = tile.rdbuf();
  // Only the exact type: a derived buffer may deliver other bytes than those it holds.
  if (!tile.good() || buffer == nullptr || typeid(*buffer) != typeid(std::stringbuf)) {
    return nullptr;
  }
  auto& strings = static_cast<std::stringbuf&>(*buffer);
  const std::streamoff first = strings.pubseekoff(0, std::ios::cur, std::ios::in);
  const std::string_view held = strings.view();
  if (first < 0 || static_cast<std::size_t>(first) > held.size() ||
      held.size() - static_cast<std::size_t>(first) >
          static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return nullptr;  // a stream larger than the decoder takes is refused by the read below
  }
  if (strings.pubseekoff(0, std::ios::end, std::ios::in) == std::streampos(-1)) {
    return nullptr;
  }
  size = held.size() - static_cast<std::size_t>(first);
  return reinterpret_cast<const unsigned char*>(held.data()) + first;
}

}  // namespace

bool DecodeJPEG(std::istream& tile, KpxmPixelRectStack& stack) {
  KerrException context("JPEGDecoder", "kelvane::aerotile::DecodeJPEG");
  const TrimOnExit trimOnExit;

  std::size_t size = 0;
  const unsigned char* data = ReadInPlace(tile, size);
  // Any other stream is read into the thread's workspace, so that the next tile finds that
  // memory mapped.
  JpegWorkspaceBuffer copy;
  if (data == nullptr) {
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
    copy.reset(static_cast<std::size_t>(length));
    if (copy.get() == nullptr) {
      throw std::bad_alloc();
    }
    std::streamsize count = 0;
    while (count < length && !tile.eof()) {
      tile.read(reinterpret_cast<char*>(copy.get()) + count, length - count);
      const std::streamsize delivered = tile.gcount();
      if (delivered <= 0) {
        break;  // a failed stream delivers nothing and never reaches its end
      }
      count += delivered;
    }
    data = copy.get();
    size = static_cast<std::size_t>(count);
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
  // The value each layer held throughout, when a tile is written while it decodes.
  bool refill = false;
  std::size_t pixels = 0;
  unsigned char values[3] = {};
  const JpegDecoder decoder(
      data, static_cast<std::int32_t>(size),
      [](std::size_t bytes) { return JpegWorkspace::ForThisThread().allocate(bytes); },
      [](void* p) { JpegWorkspace::ForThisThread().release(p); }, capacity,
      JpegDecoder::Output::Layers,
      [&](const JpegDecoder& frame, JpegDecoder::Target& target) {
        pixels = static_cast<std::size_t>(frame.imageWidth) *
                 static_cast<std::size_t>(frame.imageHeight);
        if (!stack.HoldsThreeLayersOf(pixels)) {
          return false;
        }
        fits = true;
        target.red = stack.Layer(0);
        target.green = stack.Layer(1);
        target.blue = stack.Layer(2);
        // A larger image goes through the strip pipeline, so that no plane of the whole image is
        // allocated (and faulted in) for it. A tile is decoded into planes of the whole tile and
        // written once its scan decoded, unless each of its layers holds one value throughout
        // (as a new stack's do): it then goes through the strip pipeline as well, and a failure
        // fills the layers with those values again, which leaves them as they were without
        // taking the planes (100 to 200 KiB that a thread's first tile would fault in).
        refill = pixels <= kWholeScanPixels && HoldsOneValue(target.red, pixels, values[0]) &&
                 HoldsOneValue(target.green, pixels, values[1]) &&
                 HoldsOneValue(target.blue, pixels, values[2]);
        target.whileDecoding = pixels > kWholeScanPixels || refill;
        return true;
      });
  if (fits && decoder.result != JpegResult::Ok && refill) {
    for (std::size_t c = 0; c < 3; ++c) {
      std::memset(stack.Layer(c), values[c], pixels);
    }
  }
  return fits && decoder.result == JpegResult::Ok;
}

}  // namespace kelvane::aerotile
