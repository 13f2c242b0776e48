// Azure Maps mosaics beside Bing Maps mosaics of the same tiles, from one emulator in this
// process, in the same run, in interleaved rounds (Bing aerial, Azure aerial, Bing
// AerialWithLabels, Azure AerialWithLabels, in turn), as a host calls BuildMosaic:
//   aerial         1024 tiles (32 x 32 at level 10 over Europe) of Aerial on each service;
//   aerial-labels  the same tiles of AerialWithLabels: one JPEG a tile on Bing Maps, and on
//                  Azure Maps a JPEG and a PNG overlay a tile, decoded and composited.
// Prints the median seconds of each and the median over rounds of Azure / Bing per style.
// The emulator's aerial tiles look and compress like photographs (10 to 15 KB at q85).
//
//   AzureMosaicBench [rounds (default 7)] [jobs (default 8)]
#include <aerotile/Mosaic.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulator/Emulator.h"

namespace at = kelvane::aerotile;

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double Seconds(const boost::shared_ptr<at::TileClient>& client, at::Bing_Imagery_Type style,
               unsigned int jobs) {
  at::MosaicRequest request;
  request.tiles = at::TileRange{10, 520, 340, 551, 371};
  request.style = style;
  at::MosaicOptions options;
  options.client = client;
  options.jobs = jobs;
  options.maxTiles = 1024;
  const auto start = std::chrono::steady_clock::now();
  const at::MosaicResult result = at::BuildMosaic(request, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result.counts.fetchedTiles != 1024) {
    std::fprintf(stderr, "only %llu of 1024 tiles\n",
                 static_cast<unsigned long long>(result.counts.fetchedTiles));
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const unsigned int jobs =
      argc > 2 ? static_cast<unsigned int>(std::max(1, std::atoi(argv[2]))) : 8;
  aerotile::emulator::Options emulatorOptions;
  emulatorOptions.key = "bench-key-0123456789";
  aerotile::emulator::Emulator emulator(emulatorOptions);
  emulator.Start();

  at::TileClientOptions bing;
  bing.service = at::MapService::Bing;
  bing.root = emulator.Root();
  bing.key = emulatorOptions.key;
  bing.https = false;
  at::TileClientOptions azure = bing;
  azure.service = at::MapService::Azure;
  azure.root = emulator.AzureRoot();
  const auto bingClient = at::TileClient::Create(bing);
  const auto azureClient = at::TileClient::Create(azure);

  struct Series {
    const char* name;
    at::Bing_Imagery_Type style;
    std::vector<double> bing, azure, ratio;
  };
  std::vector<Series> series = {{"aerial", at::Aerial, {}, {}, {}},
                                {"aerial-labels", at::AerialWithLabels, {}, {}, {}}};
  // One round of each to warm the connections, the decoders and the emulator's caches.
  for (Series& s : series) {
    (void)Seconds(bingClient, s.style, jobs);
    (void)Seconds(azureClient, s.style, jobs);
  }
  for (int round = 0; round < rounds; ++round) {
    for (Series& s : series) {
      const double b = Seconds(bingClient, s.style, jobs);
      const double a = Seconds(azureClient, s.style, jobs);
      s.bing.push_back(b);
      s.azure.push_back(a);
      s.ratio.push_back(a / b);
    }
  }
  std::printf("%-14s %12s %12s %14s  (%d rounds, %u jobs, 1024 tiles)\n", "style", "bing_s",
              "azure_s", "azure/bing", rounds, jobs);
  for (const Series& s : series) {
    std::printf("%-14s %12.3f %12.3f %14.3f\n", s.name, Median(s.bing), Median(s.azure),
                Median(s.ratio));
  }
  return 0;
}
