// The road of one tile: create a client, download a tile, decode it with both decoders.
//
//   road_of_a_tile [REST_ROOT]     e.g. the root "aerotile serve" prints, or nothing for the
//                                  public service; the key comes from AEROTILE_KEY.
#include <aerotile/JPEGDecoder.h>
#include <aerotile/Settings.h>
#include <aerotile/TileClient.h>
#include <aerotile/TileDecoder.h>
#include <kpxm/KpxmPixelRectStack.h>
#include <ktxt/Text.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  namespace at = kelvane::aerotile;
  if (argc > 1) {
    at::SetRestRootUrl(ktxt::twiden(argv[1]));
  }
  const char* key = std::getenv("AEROTILE_KEY");
  at::SetApplicationKey(ktxt::twiden(key != nullptr ? key : "example-key"));

  try {
    // Three metadata requests, once; the client is immutable and may be shared by threads.
    const boost::shared_ptr<at::TileClient> client = at::TileClient::Create();

    // Level 3, column 4, row 2: Europe and North Africa.
    std::stringstream tile;
    client->DownloadTile(at::Aerial, 3, 4, 2, tile);
    std::cout << "tile " << at::TileQuadKey(3, 4, 2) << ": " << tile.str().size() << " bytes\n";

    // Both decoders read from the stream's position to its end and fill three 256 x 256 layers.
    KpxmPixelRectStack viaGdal(3, 256, 256);
    KpxmPixelRectStack viaOwn(3, 256, 256);
    const bool gdalOk = at::DecodeTile(tile, viaGdal);
    tile.clear();
    tile.seekg(0);
    const bool ownOk = at::DecodeJPEG(tile, viaOwn);
    std::cout << "DecodeTile " << (gdalOk ? "ok" : "failed") << ", DecodeJPEG "
              << (ownOk ? "ok" : "failed") << '\n';
    if (!gdalOk || !ownOk) {
      return 1;
    }

    int largest = 0;
    for (std::size_t layer = 0; layer < 3; ++layer) {
      for (std::size_t i = 0; i < 256 * 256; ++i) {
        const int difference = viaGdal.Layer(layer)[i] - viaOwn.Layer(layer)[i];
        largest = std::max(largest, std::abs(difference));
      }
    }
    const std::size_t centre = 128 * 256 + 128;
    std::cout << "centre pixel (" << int{viaOwn.Layer(0)[centre]} << ", "
              << int{viaOwn.Layer(1)[centre]} << ", " << int{viaOwn.Layer(2)[centre]}
              << "); the decoders differ by at most " << largest << " per sample\n";
    return 0;
  } catch (const std::exception& e) {
    // Requests and downloads fail by exception; the decoders answer false instead.
    std::cerr << "road_of_a_tile: " << e.what() << '\n';
    return 1;
  }
}
