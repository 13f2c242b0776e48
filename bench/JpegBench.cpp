// Decoding speed of the library's JPEG decoder beside libjpeg-turbo and stb_image, on the
// same bytes in the same run: a real 256 x 256 street-side tile, a 256 x 256 4:2:0 quality 85
// tile cut from the Earth image, and the whole Earth image (2048 x 1024) at 4:2:0 quality 85.
// BM_DecodeJPEG is the exported call (malloc and free, the copy into three layers);
// BM_JpegDecoder/aerotile the bare decoder with malloc and free, /aerotile-pooled the same with
// buffers reused between decodes; /turbojpeg decodes to RGB into one buffer kept for the run.
//
//   build-<name>/bench/JpegBench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <aerotile/JPEGDecoder.h>
#include <benchmark/benchmark.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "JPEGDecoder/JpegDecoder.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>

namespace {

struct Input {
  std::string name;
  std::string bytes;
  int width = 0;
  int height = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const unsigned char* Bytes(const Input& input) {
  return reinterpret_cast<const unsigned char*>(input.bytes.data());
}

// Re-encodes a window of an RGB image as a 4:2:0 quality 85 baseline JPEG.
std::string Encode(const std::vector<unsigned char>& rgb, int imageWidth, int left, int top,
                   int width, int height) {
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const unsigned char* start = rgb.data() + (static_cast<std::size_t>(top) * imageWidth + left) * 3;
  const int status = tjCompress2(handle, start, width, imageWidth * 3, height, TJPF_RGB, &jpeg,
                                 &size, TJSAMP_420, 85, 0);
  std::string bytes = status == 0 ? std::string(reinterpret_cast<char*>(jpeg), size) : "";
  tjFree(jpeg);
  tjDestroy(handle);
  return bytes;
}

std::vector<Input> Inputs() {
  std::vector<Input> inputs;
  inputs.push_back({"tile-streetside-256",
                    ReadFile(AEROTILE_TEST_DATA "/service/tile-streetside-256.jpg"), 256, 256});
  const std::string earth = ReadFile("/usr/share/xplanet/images/earth.jpg");
  if (!earth.empty()) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(earth.data()), earth.size(),
                        &width, &height, &subsampling, &colourspace);
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(handle, reinterpret_cast<const unsigned char*>(earth.data()), earth.size(),
                      rgb.data(), width, 0, height, TJPF_RGB, 0) == 0) {
      inputs.push_back({"earth-420-q85-256", Encode(rgb, width, 1000, 300, 256, 256), 256, 256});
      inputs.push_back(
          {"earth-420-q85-2048x1024", Encode(rgb, width, 0, 0, width, height), width, height});
    } else {
      std::fprintf(stderr, "cannot decode the Earth image; only the street-side tile is used\n");
    }
    tjDestroy(handle);
  }
  return inputs;
}

void SetCounters(benchmark::State& state, const Input& input) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.bytes.size()));
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(input.width) * input.height / 1e6,
                         benchmark::Counter::kIsIterationInvariantRate);
}

void DecodeJpegAerotile(benchmark::State& state, const Input& input) {
  KpxmPixelRectStack stack(3, input.width, input.height);
  for (auto _ : state) {
    std::istringstream tile(input.bytes);
    const bool ok = kelvane::aerotile::DecodeJPEG(tile, stack);
    if (!ok) {
      state.SkipWithError("DecodeJPEG refused the image");
      break;
    }
    benchmark::DoNotOptimize(stack.Layer(0));
  }
  SetCounters(state, input);
}

void JpegDecoderAerotile(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    const kelvane::aerotile::JpegDecoder decoder(
        Bytes(input), static_cast<std::int32_t>(input.bytes.size()),
        [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
    if (decoder.result != kelvane::aerotile::JpegResult::Ok) {
      state.SkipWithError("JpegDecoder refused the image");
      break;
    }
    benchmark::DoNotOptimize(decoder.rgbImage);
  }
  SetCounters(state, input);
}

// Keeps released buffers for reuse by a later request of the same size, as a host's own pool
// would: it shows the decoder's work without the page faults of fresh allocations.
class BufferPool {
 public:
  ~BufferPool() {
    for (auto& [size, p] : idle_) {
      std::free(p);
    }
  }
  void* Allocate(std::size_t size) {
    const auto found = idle_.find(size);
    void* p = nullptr;
    if (found != idle_.end()) {
      p = found->second;
      idle_.erase(found);
    } else {
      p = std::malloc(size);
    }
    sizes_[p] = size;
    return p;
  }
  void Release(void* p) {
    const auto found = sizes_.find(p);
    idle_.emplace(found->second, p);
    sizes_.erase(found);
  }

 private:
  std::multimap<std::size_t, void*> idle_;
  std::map<void*, std::size_t> sizes_;
};

void JpegDecoderPooled(benchmark::State& state, const Input& input) {
  BufferPool pool;
  for (auto _ : state) {
    const kelvane::aerotile::JpegDecoder decoder(
        Bytes(input), static_cast<std::int32_t>(input.bytes.size()),
        [&pool](std::size_t n) { return pool.Allocate(n); }, [&pool](void* p) { pool.Release(p); });
    if (decoder.result != kelvane::aerotile::JpegResult::Ok) {
      state.SkipWithError("JpegDecoder refused the image");
      break;
    }
    benchmark::DoNotOptimize(decoder.rgbImage);
  }
  SetCounters(state, input);
}

void TurboJpeg(benchmark::State& state, const Input& input) {
  tjhandle handle = tjInitDecompress();
  std::vector<unsigned char> rgb(static_cast<std::size_t>(input.width) * input.height * 3);
  for (auto _ : state) {
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    tjDecompressHeader3(handle, Bytes(input), input.bytes.size(), &width, &height, &subsampling,
                        &colourspace);
    if (tjDecompress2(handle, Bytes(input), input.bytes.size(), rgb.data(), width, 0, height,
                      TJPF_RGB, 0) != 0) {
      state.SkipWithError("libjpeg-turbo refused the image");
      break;
    }
    benchmark::DoNotOptimize(rgb.data());
  }
  tjDestroy(handle);
  SetCounters(state, input);
}

void StbImage(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    int width = 0, height = 0, channels = 0;
    unsigned char* rgb = stbi_load_from_memory(Bytes(input), static_cast<int>(input.bytes.size()),
                                               &width, &height, &channels, 3);
    if (rgb == nullptr) {
      state.SkipWithError("stb_image refused the image");
      break;
    }
    benchmark::DoNotOptimize(rgb);
    stbi_image_free(rgb);
  }
  SetCounters(state, input);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Input> inputs = Inputs();
  for (const Input& input : inputs) {
    benchmark::RegisterBenchmark(("BM_DecodeJPEG/aerotile/" + input.name).c_str(),
                                 DecodeJpegAerotile, input);
    benchmark::RegisterBenchmark(("BM_JpegDecoder/aerotile/" + input.name).c_str(),
                                 JpegDecoderAerotile, input);
    benchmark::RegisterBenchmark(("BM_JpegDecoder/aerotile-pooled/" + input.name).c_str(),
                                 JpegDecoderPooled, input);
    benchmark::RegisterBenchmark(("BM_JpegDecoder/turbojpeg/" + input.name).c_str(), TurboJpeg,
                                 input);
    benchmark::RegisterBenchmark(("BM_JpegDecoder/stb/" + input.name).c_str(), StbImage, input);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
