// The map of a box as a host builds it: the library's mosaic, written as a georeferenced
// GeoTIFF in bounded memory.
//
//   map_of_a_box REST_ROOT OUT.tif [WEST SOUTH EAST NORTH LEVEL]
//
// REST_ROOT is the root "aerotile serve" prints (or "-" for the public service); the key comes
// from AEROTILE_KEY. The default box is Paris at level 11.
#include <aerotile/Mosaic.h>
#include <aerotile/MosaicWriter.h>
#include <aerotile/Settings.h>
#include <ktxt/Text.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  namespace at = kelvane::aerotile;
  if (argc != 3 && argc != 8) {
    std::cerr << "usage: map_of_a_box REST_ROOT OUT.tif [WEST SOUTH EAST NORTH LEVEL]\n";
    return 2;
  }
  if (std::string(argv[1]) != "-") {
    at::SetRestRootUrl(ktxt::twiden(argv[1]));
  }
  const char* key = std::getenv("AEROTILE_KEY");
  at::SetApplicationKey(ktxt::twiden(key != nullptr ? key : "example-key"));

  at::MosaicRequest request;
  request.box = {2.2241, 48.8156, 2.4699, 48.9022};
  request.level = 11;
  if (argc == 8) {
    request.box = {std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6])};
    request.level = static_cast<unsigned int>(std::atoi(argv[7]));
  }
  request.style = at::Aerial;

  at::MosaicOptions options;  // 8 parallel downloads, 3 retries of what may pass
  options.progress = [](const at::MosaicProgress& progress) {
    std::cerr << "\r" << progress.done << "/" << progress.total << " tiles" << std::flush;
  };
  at::MosaicWriteOptions write;  // a tiled GeoTIFF, DEFLATE
  try {
    const at::MosaicWritten map = at::WriteMosaic(request, options, argv[2], write);
    std::cerr << '\n';
    const at::PixelWindow& window = map.layout.window;
    std::cout << "wrote " << map.files.front() << ": " << window.width << " x " << window.height
              << " pixels at level " << map.layout.level << ", " << map.counts.fetchedTiles
              << " tiles, origin " << map.layout.geoTransform[0] << ", "
              << map.layout.geoTransform[3] << " (EPSG:3857)\n";
    std::cout << "imagery: " << map.layout.copyright << '\n';
    for (const std::string& attribution : map.layout.attributions) {
      std::cout << "attribution: " << attribution << '\n';
    }
  } catch (const at::MosaicError& e) {
    std::cerr << "\nno map: " << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "\nno map: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
