// The state of a tile client, and the one download routine every DownloadTile overload runs
// (internal).
#pragma once

#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>
#include <aerotile/TileClient.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norv::web {
class HTTPManager;
}

namespace kelvane::aerotile {

struct TileClientImpl {
  MapService service = MapService::Bing;
  // Azure Maps: the base URL, and the subscription key added to every request.
  std::string base;
  std::wstring key;

  // The metadata of the styles of kImageryStyles, with imageUrl resolved by
  // ResolveTileTemplate (Azure Maps: AzureStyleRecord). Every style of the table has its entry
  // from construction on, so the map itself never changes afterwards.
  std::map<Bing_Imagery_Type, ImageryMetadataResponse> metadata;

  // TileClientOptions::metadataOnFirstUse: a style's entry is filled by its first use. `loaded`
  // is set (release) once the entry is whole; readers that see it (acquire) read the entry
  // without the lock. A failed request leaves it unset, so the next use asks again.
  struct PendingStyle {
    std::mutex lock;
    std::atomic<bool> loaded{false};
  };
  std::map<Bing_Imagery_Type, std::unique_ptr<PendingStyle>> pending;
  // What a first use needs to ask: the REST root, the culture and whether to ask for https.
  std::wstring root;
  std::wstring culture;
  bool https = true;
  // Azure Maps: the tile URL templates of each style's layers, bottom first, without the key.
  std::map<Bing_Imagery_Type, std::vector<std::wstring>> layers;

  // The tile cache downloads go through; read and written with boost::atomic_load/store.
  boost::shared_ptr<TileCache> cache;

  // The stored metadata of `style`; throws std::invalid_argument for a style it does not hold.
  const ImageryMetadataResponse& Style(Bing_Imagery_Type style) const;

  // TileClient::Levels and TileClient::TileAddressProblem.
  LevelRange Levels(Bing_Imagery_Type style) const;
  std::string AddressProblem(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                             unsigned int y) const;

  // Checks the address, downloads the tile through `manager` and classifies the answer. The
  // tile's bytes replace `body`. Throws TileError for everything DownloadTile throws; on a
  // throw `body` holds nothing of the answer.
  TileAnswer Fetch(Bing_Imagery_Type style, unsigned int level, unsigned int x, unsigned int y,
                   norv::web::HTTPManager& manager, const TileDownloadOptions& options,
                   std::string& body) const;
  // The same of one layer of the style (Fetch composes the layers of an Azure Maps style).
  TileAnswer FetchLayer(Bing_Imagery_Type style, std::size_t layer, unsigned int level,
                        unsigned int x, unsigned int y, norv::web::HTTPManager& manager,
                        const TileDownloadOptions& options, std::string& body) const;
  std::size_t LayerCount(Bing_Imagery_Type style) const;
};

// Writes `bytes` to `path` through an OutputFile (a temporary name beside it, renamed over
// `path`), so `path` is whole or untouched, also when a signal handler calls
// RemovePendingOutputs meanwhile. Throws TileError CannotStore, naming the path and the
// system's reason, when that fails; the temporary file is gone then.
void StoreFileWhole(const std::wstring& path, std::string_view bytes);

}  // namespace kelvane::aerotile
