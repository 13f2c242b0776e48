// Feeds arbitrary bytes to JpegDecoder with an allocator that caps the memory in use and
// counts the buffers, then checks what a caller may rely on: every buffer is released exactly
// once, and a successful decode leaves readable buffers of the sizes it reports. Then the
// differential check: JpegDecoder and DecodeJPEG, run as their callers run them, must give the
// plain decoder's result and bytes (frames up to a million pixels).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>

#include "JPEGDecoder/JpegDecoder.h"
#include "tests/JPEGDecoder/PlainComparison.h"

namespace {
constexpr std::size_t kMemoryCap = 16u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return 0;
  }
  std::map<void*, std::size_t> live;
  std::size_t bytesInUse = 0;
  {
    using kelvane::aerotile::JpegDecoder;
    using kelvane::aerotile::JpegResult;
    const JpegDecoder decoder(
        data, static_cast<std::int32_t>(size),
        [&](std::size_t bytes) -> void* {
          if (bytes > kMemoryCap - bytesInUse) {
            return nullptr;
          }
          void* p = std::malloc(bytes == 0 ? 1 : bytes);
          if (p != nullptr) {
            live[p] = bytes;
            bytesInUse += bytes;
          }
          return p;
        },
        [&](void* p) {
          const auto found = live.find(p);
          if (found == live.end()) {
            std::abort();  // released twice, or never allocated
          }
          bytesInUse -= found->second;
          live.erase(found);
          std::free(p);
        });
    if (decoder.result == JpegResult::Ok && decoder.componentCount > 0) {
      const std::size_t pixels = static_cast<std::size_t>(decoder.imageWidth) *
                                 static_cast<std::size_t>(decoder.imageHeight);
      unsigned sum = 0;
      if (decoder.componentCount == 3) {
        if (decoder.rgbImage == nullptr) {
          std::abort();
        }
        for (std::size_t i = 0; i < pixels * 3; ++i) {
          sum += decoder.rgbImage[i];
        }
      } else {
        const auto& grey = decoder.components[0];
        if (grey.planeStride != grey.planeWidth || grey.planeWidth != decoder.imageWidth ||
            grey.planeHeight != decoder.imageHeight) {
          std::abort();
        }
        for (std::size_t i = 0; i < pixels; ++i) {
          sum += grey.plane[i];
        }
      }
      for (int c = 0; c < decoder.componentCount; ++c) {
        const auto& component = decoder.components[c];
        if (component.planeWidth < decoder.imageWidth ||
            component.planeHeight < decoder.imageHeight) {
          std::abort();
        }
      }
      volatile unsigned sink = sum;
      (void)sink;
    }
  }
  if (!live.empty()) {
    std::abort();  // a buffer was never released
  }
  const std::string difference = jpegoracle::DifferencesFromPlain(data, size, 1u << 20);
  if (!difference.empty()) {
    std::fprintf(stderr, "differs from the plain decoder: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
