// The road of a tile, measured beside references in the same run:
//   BM_DecodeTile/aerotile   DecodeTile into a stack of three layers
//   BM_DecodeTile/gdal_best  GDAL alone at its fastest: one read of all three bands from a
//                            memory file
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
#include <kpxm/KpxmPixelRectStack.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

std::string Tile(int which) {
  if (which == 0) {
    return ReadFile(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg");
  }
  return TheService().emulator.TileBytes(Aerial, TileQuadKey(6, 33, 22));
}

const char* TileName(int which) { return which == 0 ? "streetside" : "emulator-aerial"; }

void BM_DecodeTile_aerotile(benchmark::State& state) {
  const std::string bytes = Tile(static_cast<int>(state.range(0)));
  state.SetLabel(TileName(static_cast<int>(state.range(0))));
  GDALAllRegister();
  GDALSetCacheMax(0);
  KpxmPixelRectStack stack(3, 256, 256);
  for (auto _ : state) {
    std::istringstream in(bytes);
    benchmark::DoNotOptimize(DecodeTile(in, stack));
    benchmark::DoNotOptimize(stack.Layer(2)[100]);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeTile_gdal_best(benchmark::State& state) {
  const std::string bytes = Tile(static_cast<int>(state.range(0)));
  state.SetLabel(TileName(static_cast<int>(state.range(0))));
  GDALAllRegister();
  GDALSetCacheMax(0);
  std::vector<unsigned char> pixels(3 * 256 * 256);
  int bands[] = {1, 2, 3};
  for (auto _ : state) {
    VSIFCloseL(VSIFileFromMemBuffer("/vsimem/bench.jpg",
                                    reinterpret_cast<GByte*>(const_cast<char*>(bytes.data())),
                                    bytes.size(), FALSE));
    auto* dataset = GDALDataset::FromHandle(GDALOpen("/vsimem/bench.jpg", GA_ReadOnly));
    benchmark::DoNotOptimize(dataset->RasterIO(GF_Read, 0, 0, 256, 256, pixels.data(), 256, 256,
                                               GDT_Byte, 3, bands, 1, 256, 256 * 256, nullptr));
    GDALClose(dataset);
    VSIUnlink("/vsimem/bench.jpg");
    benchmark::DoNotOptimize(pixels[100]);
  }
  state.SetItemsProcessed(state.iterations());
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
  const std::string root = TheService().emulator.Root();
  const std::string base = root.substr(0, root.size() - 5);
  for (const auto& a : addresses) {
    urls.push_back(base + "tiles/t0/a" + TileQuadKey(6, a.x, a.y) + ".jpeg?g=14226");
  }
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  std::size_t i = 0;
  for (auto _ : state) {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, urls[i++ % urls.size()].c_str());
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("download failed");
      break;
    }
    benchmark::DoNotOptimize(body.size());
  }
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DecodeTile_aerotile)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeTile_gdal_best)->Arg(0)->Arg(1);
BENCHMARK(BM_Download_DownloadTileHostManager)->UseRealTime();
BENCHMARK(BM_Download_PlainCurlOneConnection)->UseRealTime();
BENCHMARK(BM_Download_DownloadTileOwnManager)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
