// The road of a tile, measured beside references in the same run:
//   BM_DecodeTile/<tile>     DecodeTile as a host calls it (a stream in, a stack of three
//                            layers out, in a long-lived process), in rounds interleaved with
//                            GDAL's best read of the same bytes: one pixel-interleaved
//                            GDALDatasetRasterIO of the three bands from a /vsimem file opened
//                            with only the tile's driver, plus the split into three planes.
//                            Counters: median microseconds per call of each, the median over
//                            rounds of GDAL's time / DecodeTile's time ("speed_vs_gdal", above 1
//                            when DecodeTile is faster), minor page faults and malloc calls per
//                            call of each. GDAL's read lands 16 bytes past a 32-byte boundary,
//                            its fastest; "gdal_aligned32_us" is the same read into a buffer on
//                            a 32-byte boundary (libjpeg-turbo then stores past the cache).
//   BM_DecodeTileFreshThread the first call on a new thread (per-thread scratch not yet made),
//                            beside GDAL's best read on a new thread
//   BM_Download/...          tiles per second from the emulator on loopback: DownloadTile
//                            with one host manager, DownloadTile making a manager per tile,
//                            and a plain libcurl loop over one kept-alive connection
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileDecoder.h>
#include <benchmark/benchmark.h>
#include <cpl_vsi.h>
#include <curl/curl.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JPEGDecoder/JpegKernels.h"
#include "emulator/Emulator.h"

namespace {

using namespace kelvane::aerotile;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The emulator and a client on it, made once for the whole run.
struct Service {
  aerotile::emulator::Emulator emulator;
  boost::shared_ptr<TileClient> client;
  Service() {
    emulator.Start();
    SetRestRootUrl(ktxt::twiden(emulator.Root()));
    SetApplicationKey(L"bench");
    client = TileClient::Create();
  }
};

Service& TheService() {
  static Service service;
  return service;
}

// 64 distinct tiles of level 6 around Europe.
struct Address {
  unsigned x, y;
};
std::vector<Address> Addresses() {
  std::vector<Address> addresses;
  for (unsigned y = 18; y < 26; ++y) {
    for (unsigned x = 28; x < 36; ++x) {
      addresses.push_back({x, y});
    }
  }
  return addresses;
}

// Counts malloc calls of the whole process (GDAL's and the C++ runtime's included), by
// standing in front of glibc's allocator.
std::atomic<std::uint64_t> mallocCalls{0};

std::uint64_t MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_minflt);
}

// GDAL's best read of a tile's bytes, as a program that owns the bytes would do it.
class GdalBestRead {
 public:
  // `name` ends in the format's usual extension, as a program would name the file.
  // The pixels land `offset` bytes past a 32-byte boundary. At 0, libjpeg-turbo writes them with
  // non-temporal stores and the split reads them back from memory; 16 is GDAL at its best.
  GdalBestRead(const char* driver, std::string name, std::size_t offset = 16)
      : drivers_{driver, nullptr}, name_(std::move(name)) {
    const auto address = reinterpret_cast<std::uintptr_t>(buffer_.data());
    rgb_ = buffer_.data() + (offset - address % 32 + 32) % 32;
  }
  bool operator()(const std::string& bytes, KpxmPixelRectStack& stack) {
    VSIFCloseL(VSIFileFromMemBuffer(name_.c_str(),
                                    reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())),
                                    bytes.size(), FALSE));
    bool ok = false;
    if (GDALDatasetH dataset = GDALOpenEx(name_.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                          drivers_, nullptr, nullptr)) {
      int bands[] = {1, 2, 3};
      ok = GDALDatasetRasterIO(dataset, GF_Read, 0, 0, 256, 256, rgb_, 256, 256, GDT_Byte, 3, bands,
                               3, 3 * 256, 1) == CE_None;
      GDALClose(dataset);
    }
    VSIUnlink(name_.c_str());
    kernels::SplitRgb(rgb_, 256 * 256, stack.Layer(0), stack.Layer(1), stack.Layer(2));
    return ok;
  }

 private:
  const char* drivers_[2];
  std::string name_;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(3 * 256 * 256 + 32);
  unsigned char* rgb_ = nullptr;
};

struct BenchTile {
  const char* name;
  const char* driver;
  std::string memoryName;
  std::string bytes;
};

// A real service tile, a tile of the emulator, and a PNG of a photograph.
const BenchTile& TileFor(int which) {
  static const std::vector<BenchTile> tiles = [] {
    std::vector<BenchTile> all;
    all.push_back({"service-jpeg", "JPEG", "/vsimem/bench-best-read.jpg",
                   ReadFile(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg")});
    all.push_back({"emulator-jpeg", "JPEG", "/vsimem/bench-best-read.jpg",
                   TheService().emulator.TileBytes(Aerial, TileQuadKey(6, 33, 22))});
    // The top-left tile of the Earth map, as PNG.
    GDALAllRegister();
    GDALDatasetH earth = GDALOpen("/usr/share/xplanet/images/earth.jpg", GA_ReadOnly);
    std::string png;
    if (earth != nullptr) {
      const char* window[] = {"-srcwin", "1000", "150", "256", "256", "-of", "PNG", nullptr};
      GDALTranslateOptions* options = GDALTranslateOptionsNew(const_cast<char**>(window), nullptr);
      GDALClose(GDALTranslate("/vsimem/bench-earth.png", earth, options, nullptr));
      GDALTranslateOptionsFree(options);
      GDALClose(earth);
      vsi_l_offset length = 0;
      GByte* data = VSIGetMemFileBuffer("/vsimem/bench-earth.png", &length, FALSE);
      png.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      VSIUnlink("/vsimem/bench-earth.png");
    }
    all.push_back({"earth-png", "PNG", "/vsimem/bench-best-read.png", png});
    return all;
  }();
  return tiles[static_cast<std::size_t>(which)];
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Block {
  double seconds = 0;
  std::uint64_t faults = 0;
  std::uint64_t mallocs = 0;
};

// Runs `call` `count` times and measures the whole block.
template <typename Call>
Block TimeBlock(int count, Call&& call) {
  const std::uint64_t faults = MinorFaults();
  const std::uint64_t mallocs = mallocCalls.load(std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    call();
  }
  const auto stop = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(stop - start).count(), MinorFaults() - faults,
          mallocCalls.load(std::memory_order_relaxed) - mallocs};
}

constexpr int kCallsPerRound = 40;

// One iteration is one round: kCallsPerRound calls of DecodeTile and as many of GDAL's best
// read, in alternating order from round to round. The reported time is DecodeTile's.
void BM_DecodeTile(benchmark::State& state) {
  const BenchTile& tile = TileFor(static_cast<int>(state.range(0)));
  state.SetLabel(tile.name);
  GDALAllRegister();
  GDALSetCacheMax(0);
  KpxmPixelRectStack stack(3, 256, 256);
  GdalBestRead best(tile.driver, tile.memoryName);
  GdalBestRead aligned(tile.driver, tile.memoryName, 0);
  bool ok = true;
  auto aerotile = [&] {
    std::istringstream in(tile.bytes);
    ok &= DecodeTile(in, stack);
    benchmark::DoNotOptimize(stack.Layer(2)[100]);
  };
  auto gdal = [&] {
    ok &= best(tile.bytes, stack);
    benchmark::DoNotOptimize(stack.Layer(2)[100]);
  };
  auto gdalAligned = [&] {
    ok &= aligned(tile.bytes, stack);
    benchmark::DoNotOptimize(stack.Layer(2)[100]);
  };
  aerotile();  // all warm, as in a host that has decoded tiles before
  gdal();
  gdalAligned();
  std::vector<double> ours, theirs, theirsAligned, ratios;
  Block oursTotal, theirsTotal;
  int round = 0;
  for (auto _ : state) {
    Block a, g;
    if (round++ % 2 == 0) {
      a = TimeBlock(kCallsPerRound, aerotile);
      g = TimeBlock(kCallsPerRound, gdal);
    } else {
      g = TimeBlock(kCallsPerRound, gdal);
      a = TimeBlock(kCallsPerRound, aerotile);
    }
    const Block g32 = TimeBlock(kCallsPerRound, gdalAligned);
    theirsAligned.push_back(g32.seconds * 1e6 / kCallsPerRound);
    state.SetIterationTime(a.seconds / kCallsPerRound);
    ours.push_back(a.seconds * 1e6 / kCallsPerRound);
    theirs.push_back(g.seconds * 1e6 / kCallsPerRound);
    ratios.push_back(g.seconds / a.seconds);
    oursTotal.faults += a.faults;
    oursTotal.mallocs += a.mallocs;
    theirsTotal.faults += g.faults;
    theirsTotal.mallocs += g.mallocs;
  }
  if (!ok) {
    state.SkipWithError("a decode failed");
    return;
  }
  const double calls = static_cast<double>(round) * kCallsPerRound;
  state.counters["aerotile_us"] = Median(ours);
  state.counters["gdal_us"] = Median(theirs);
  state.counters["gdal_aligned32_us"] = Median(theirsAligned);
  state.counters["speed_vs_gdal"] = Median(ratios);
  state.counters["aerotile_faults"] = static_cast<double>(oursTotal.faults) / calls;
  state.counters["gdal_faults"] = static_cast<double>(theirsTotal.faults) / calls;
  state.counters["aerotile_mallocs"] = static_cast<double>(oursTotal.mallocs) / calls;
  state.counters["gdal_mallocs"] = static_cast<double>(theirsTotal.mallocs) / calls;
}

// The first call on a thread: each iteration starts one thread for DecodeTile and one for GDAL's
// best read (in alternating order) and times the call inside it.
void BM_DecodeTileFreshThread(benchmark::State& state) {
  const BenchTile& tile = TileFor(0);
  state.SetLabel(tile.name);
  GDALAllRegister();
  GDALSetCacheMax(0);
  std::vector<double> ours, theirs;
  int round = 0;
  auto inThread = [](auto&& call) {
    double seconds = 0;
    std::thread([&] {
      KpxmPixelRectStack stack(3, 256, 256);
      const auto start = std::chrono::steady_clock::now();
      call(stack);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }).join();
    return seconds;
  };
  auto aerotile = [&](KpxmPixelRectStack& stack) {
    std::istringstream in(tile.bytes);
    benchmark::DoNotOptimize(DecodeTile(in, stack));
  };
  auto gdal = [&](KpxmPixelRectStack& stack) {
    GdalBestRead best(tile.driver, tile.memoryName);
    benchmark::DoNotOptimize(best(tile.bytes, stack));
  };
  for (auto _ : state) {
    double a = 0, g = 0;
    if (round++ % 2 == 0) {
      a = inThread(aerotile);
      g = inThread(gdal);
    } else {
      g = inThread(gdal);
      a = inThread(aerotile);
    }
    state.SetIterationTime(a);
    ours.push_back(a * 1e6);
    theirs.push_back(g * 1e6);
  }
  state.counters["aerotile_us"] = Median(ours);
  state.counters["gdal_us"] = Median(theirs);
}

// Warms the emulator's cache so that the downloads measure the transfer, not the rendering.
const std::vector<Address>& WarmAddresses() {
  static const std::vector<Address> addresses = [] {
    auto all = Addresses();
    for (const auto& a : all) {
      (void)TheService().emulator.TileBytes(Aerial, TileQuadKey(6, a.x, a.y));
    }
    return all;
  }();
  return addresses;
}

void BM_Download_DownloadTileHostManager(benchmark::State& state) {
  const auto& addresses = WarmAddresses();
  norv::web::HTTPManager manager;
  std::size_t i = 0;
  for (auto _ : state) {
    const Address& a = addresses[i++ % addresses.size()];
    std::stringstream out;
    TheService().client->DownloadTile(Aerial, 6, a.x, a.y, out, manager);
    benchmark::DoNotOptimize(out.tellp());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Download_DownloadTileOwnManager(benchmark::State& state) {
  const auto& addresses = WarmAddresses();
  std::size_t i = 0;
  for (auto _ : state) {
    const Address& a = addresses[i++ % addresses.size()];
    std::stringstream out;
    TheService().client->DownloadTile(Aerial, 6, a.x, a.y, out);
    benchmark::DoNotOptimize(out.tellp());
  }
  state.SetItemsProcessed(state.iterations());
}

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void BM_Download_PlainCurlOneConnection(benchmark::State& state) {
  const auto& addresses = WarmAddresses();
  std::vector<std::string> urls;
  // The host and path of the templates, as the tile client resolves them.
  std::string base = TheService().emulator.TileRoot();
  base.replace(base.find("{subdomain}"), std::string("{subdomain}").size(), "t0");
  for (const auto& a : addresses) {
    urls.push_back(base + "a" + TileQuadKey(6, a.x, a.y) + ".jpeg?g=14226");
  }
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  std::size_t i = 0;
  for (auto _ : state) {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, urls[i++ % urls.size()].c_str());
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      state.SkipWithError("download failed");
      break;
    }
    benchmark::DoNotOptimize(body.size());
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DecodeTile)->Arg(0)->Arg(1)->Arg(2)->Iterations(21)->UseManualTime();
BENCHMARK(BM_DecodeTileFreshThread)->Iterations(51)->UseManualTime();
BENCHMARK(BM_Download_DownloadTileHostManager)->UseRealTime();
BENCHMARK(BM_Download_PlainCurlOneConnection)->UseRealTime();
BENCHMARK(BM_Download_DownloadTileOwnManager)->UseRealTime();

}  // namespace

#if defined(__GLIBC__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);

void* malloc(std::size_t size) {
  mallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  mallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  mallocCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
}
#endif

BENCHMARK_MAIN();
