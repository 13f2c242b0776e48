#pragma once

#include <aerotile/Export.h>
#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>
#include <aerotile/TileSystem.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace norv::web {
class HTTPManager;
}

namespace kelvane::aerotile {

struct TileClientImpl;
class TileClientInspector;

// Downloads map tiles by imagery style, level of detail, tile column and tile row.
//
// Create() asks the service for the metadata of the three styles (Aerial, AerialWithLabels,
// Road, in this order) and resolves each style's URL template once: "{subdomain}" becomes the
// first subdomain the service lists, "{culture}" becomes "en-US". Afterwards a tile costs one
// HTTP download. A client is immutable after Create(), so any number of threads may download
// through it at once.
class AEROTILE_API TileClient : public boost::enable_shared_from_this<TileClient>,
                                private boost::noncopyable {
 public:
  // Runs the three metadata exchanges, then registers GDAL's drivers and sets GDAL's block
  // cache limit to 0. All or nothing: an exception of a metadata request (std::runtime_error
  // "SendRestRequest" when the service cannot be reached) ends creation at once and passes
  // out unchanged. A style whose answer listed no subdomain keeps "{subdomain}" in its
  // template unresolved, so that its tile downloads fail cleanly instead of going to a wrong
  // host.
  static boost::shared_ptr<TileClient> Create();

  // Appends the bytes of the tile to `out`, through the host's `manager`. Throws
  // std::runtime_error "kelvane::aerotile::TileClient::DownloadTile" when the download fails.
  // The level is the number of quadkey digits; bits of x and y at or above it are ignored.
  void DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x, unsigned int y,
                    std::stringstream& out, norv::web::HTTPManager& manager);
  // The same through a manager of the call's own.
  void DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x, unsigned int y,
                    std::stringstream& out);
  // Stores the tile in the file `path`; a failed download leaves no partial file.
  void DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x, unsigned int y,
                    const std::wstring& path);

  // The metadata of `style` as Create() received it, with "{subdomain}" and "{culture}"
  // resolved in imageUrl. Throws std::invalid_argument for a value outside the enumeration.
  const ImageryMetadataResponse& Metadata(Bing_Imagery_Type style) const;

  // The attributions of the providers of `style` with a coverage area that meets `box` at
  // `level`, each text once, in the service's order. The service's terms ask that these be
  // shown with the imagery.
  std::vector<std::wstring> Attributions(Bing_Imagery_Type style, const GeoBox& box,
                                         unsigned int level) const;

  virtual ~TileClient();

 private:
  TileClient();
  std::wstring BuildTileURL(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                            unsigned int y);

  friend class TileClientInspector;
  boost::shared_ptr<TileClientImpl> impl;
};

// The quadkey of a tile: `level` digits "0" to "3", coarsest first; x contributes 1 and y 2.
// Levels above 32 get leading "0" digits, since a 32-bit column or row has no bits there.
AEROTILE_API std::string TileQuadKey(unsigned int level, unsigned int x, unsigned int y);

}  // namespace kelvane::aerotile
