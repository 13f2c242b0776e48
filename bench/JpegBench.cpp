// DecodeJPEG beside libjpeg-turbo, measured the way a host calls them: the same bytes, the
// calls interleaved round by round in one process, the time of each round's calls compared as
// a ratio, and the medians of those ratios reported with the page faults per call.
//
//   aerotile  DecodeJPEG(stream, stack): the stream made before the clock starts (the host
//             has it), the stack's layers kept for the run (the host's).
//   turbo     tjDecompress2 to RGB with the handle and the output buffer reused, default flags
//             (the accurate integer transform and fancy upsampling: nothing that trades output
//             bytes for speed).
//
// Two heap states: "warm", the process as it stands, and "cold", where malloc_trim(0) runs
// before every call so that glibc hands every free page back to the system, as in a host
// whose heap shrinks between tiles. The first call of each engine in the fresh process is
// reported too. Inputs: the real service tile, 256 x 256 quality-85 tiles cut from the Earth
// image at 4:2:0 and 4:4:4, and the whole Earth image (2048 x 1024) at both samplings.
//
//   taskset -c 3 build/test/bench/JpegBench [--rounds N] [--quick]
//
// The time ratio is aerotile / turbo: below 1 means DecodeJPEG is the faster.
#include <aerotile/JPEGDecoder.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Input {
  std::string name;
  std::string bytes;
  int width = 0;
  int height = 0;
  int calls = 0;  // per engine and round
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const unsigned char* Bytes(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

bool TurboDecode(tjhandle handle, const std::string& bytes, std::vector<unsigned char>& rgb,
                 int& width, int& height) {
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, Bytes(bytes), bytes.size(), &width, &height, &subsampling,
                          &colourspace) != 0) {
    return false;
  }
  rgb.resize(static_cast<std::size_t>(width) * height * 3);
  return tjDecompress2(handle, Bytes(bytes), bytes.size(), rgb.data(), width, 0, height, TJPF_RGB,
                       0) == 0;
}

// A window of an RGB image as a baseline JPEG of the given subsampling at quality 85.
std::string Encode(const std::vector<unsigned char>& rgb, int imageWidth, int left, int top,
                   int width, int height, int subsampling) {
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const unsigned char* start = rgb.data() + (static_cast<std::size_t>(top) * imageWidth + left) * 3;
  const int status = tjCompress2(handle, start, width, imageWidth * 3, height, TJPF_RGB, &jpeg,
                                 &size, subsampling, 85, 0);
  std::string bytes = status == 0 ? std::string(reinterpret_cast<char*>(jpeg), size) : "";
  tjFree(jpeg);
  tjDestroy(handle);
  return bytes;
}

std::vector<Input> Inputs(bool quick) {
  std::vector<Input> inputs;
  const std::string tile = ReadFile(AEROTILE_TEST_DATA "/service/tile-streetside-256.jpg");
  inputs.push_back({"service tile 256 4:2:0", tile, 256, 256, 20});
  const std::string earth = ReadFile("/usr/share/xplanet/images/earth.jpg");
  tjhandle handle = tjInitDecompress();
  std::vector<unsigned char> rgb;
  int width = 0, height = 0;
  if (!earth.empty() && TurboDecode(handle, earth, rgb, width, height) && width >= 2048 &&
      height >= 1024) {
    const struct {
      int left, top;
      const char* place;
    } windows[] = {{1000, 300, "a"}, {300, 620, "b"}, {1500, 200, "c"}};
    for (const auto& w : windows) {
      inputs.push_back({std::string("earth tile ") + w.place + " 256 4:2:0 q85",
                        Encode(rgb, width, w.left, w.top, 256, 256, TJSAMP_420), 256, 256, 20});
      if (quick) {
        break;
      }
    }
    inputs.push_back({"earth tile a 256 4:4:4 q85",
                      Encode(rgb, width, 1000, 300, 256, 256, TJSAMP_444), 256, 256, 20});
    inputs.push_back({"earth 2048x1024 4:2:0 q85", Encode(rgb, width, 0, 0, 2048, 1024, TJSAMP_420),
                      2048, 1024, 2});
    inputs.push_back({"earth 2048x1024 4:4:4 q85", Encode(rgb, width, 0, 0, 2048, 1024, TJSAMP_444),
                      2048, 1024, 2});
  } else {
    std::fprintf(stderr, "no Earth image (xplanet): only the service tile is measured\n");
  }
  tjDestroy(handle);
  // The service tile's pixels again at 4:4:4, so that 4:4:4 has a real tile too.
  handle = tjInitDecompress();
  if (TurboDecode(handle, tile, rgb, width, height)) {
    inputs.push_back({"service tile 256 4:4:4 q85", Encode(rgb, width, 0, 0, 256, 256, TJSAMP_444),
                      256, 256, 20});
  }
  tjDestroy(handle);
  return inputs;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// One engine: prepare() runs before the clock starts, call() is the timed call.
struct Engine {
  std::function<void()> prepare;
  std::function<bool()> call;
};

struct Batch {
  double seconds = 0;
  long faults = 0;
};

Batch Run(Engine& engine, int calls, bool cold) {
  Batch batch;
  for (int i = 0; i < calls; ++i) {
    if (cold) {
      ReturnFreeMemory();
    }
    engine.prepare();
    const long faults = MinorFaults();
    const auto start = Clock::now();
    const bool ok = engine.call();
    batch.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    batch.faults += MinorFaults() - faults;
    if (!ok) {
      std::fprintf(stderr, "a decode failed\n");
      std::exit(1);
    }
  }
  return batch;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Engines {
  explicit Engines(const Input& input)
      : stack(3, input.width, input.height),
        handle(tjInitDecompress()),
        rgb(static_cast<std::size_t>(input.width) * input.height * 3) {
    aerotile.prepare = [this, &input] {
      stream = std::make_unique<std::istringstream>(input.bytes);
    };
    aerotile.call = [this] { return kelvane::aerotile::DecodeJPEG(*stream, stack); };
    turbo.prepare = [] {};
    turbo.call = [this, &input] {
      return tjDecompress2(handle, Bytes(input.bytes), input.bytes.size(), rgb.data(), input.width,
                           0, input.height, TJPF_RGB, 0) == 0;
    };
  }
  ~Engines() { tjDestroy(handle); }
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  KpxmPixelRectStack stack;
  std::unique_ptr<std::istringstream> stream;
  tjhandle handle;
  std::vector<unsigned char> rgb;
  Engine aerotile;
  Engine turbo;
};

// Rounds of `calls` calls of each engine, the order alternating from round to round; prints
// the median per-call times, the median of the per-round ratios a / b and the faults per call.
void Compare(const char* label, const Input& input, Engine& a, Engine& b, int rounds, bool cold) {
  std::vector<double> timesA, timesB, ratios;
  long faultsA = 0, faultsB = 0;
  for (int round = 0; round < rounds; ++round) {
    Batch batchA, batchB;
    if (round % 2 == 0) {
      batchA = Run(a, input.calls, cold);
      batchB = Run(b, input.calls, cold);
    } else {
      batchB = Run(b, input.calls, cold);
      batchA = Run(a, input.calls, cold);
    }
    timesA.push_back(batchA.seconds / input.calls);
    timesB.push_back(batchB.seconds / input.calls);
    ratios.push_back(batchA.seconds / batchB.seconds);
    faultsA += batchA.faults;
    faultsB += batchB.faults;
  }
  const double calls = static_cast<double>(rounds) * input.calls;
  std::printf("%-28s %-5s %-16s %9.1f %9.1f %7.3f  [%5.3f %5.3f] %8.1f %8.1f\n", input.name.c_str(),
              cold ? "cold" : "warm", label, Median(timesA) * 1e6, Median(timesB) * 1e6,
              Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), faultsA / calls, faultsB / calls);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
      rounds = std::min(rounds, 7);
    } else {
      std::fprintf(stderr, "usage: JpegBench [--rounds N] [--quick]\n");
      return 2;
    }
  }
  const std::vector<Input> inputs = Inputs(quick);

  // The first call of each engine in this fresh process, on the first input.
  {
    Engines engines(inputs[0]);
    Batch first = Run(engines.aerotile, 1, false);
    Batch firstTurbo = Run(engines.turbo, 1, false);
    std::printf(
        "first call in a fresh process (%s): aerotile %.1f us, %ld faults; turbo %.1f us, "
        "%ld faults\n\n",
        inputs[0].name.c_str(), first.seconds * 1e6, first.faults, firstTurbo.seconds * 1e6,
        firstTurbo.faults);
  }

  std::printf("%-28s %-5s %-16s %9s %9s %7s  %-13s %8s %8s\n", "input", "heap", "a / b", "a us",
              "b us", "ratio", "[min max]", "a flt", "b flt");
  for (const Input& input : inputs) {
    Engines engines(input);
    // Warm-up: one call of each, then the control (turbo against itself) on the first input.
    Run(engines.aerotile, 1, false);
    Run(engines.turbo, 1, false);
    if (&input == &inputs[0]) {
      Engines control(input);
      Compare("turbo / turbo", input, engines.turbo, control.turbo, rounds, false);
    }
    for (const bool cold : {false, true}) {
      Compare("aerotile / turbo", input, engines.aerotile, engines.turbo, rounds, cold);
    }
  }
  return 0;
}
