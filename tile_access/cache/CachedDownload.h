// A tile download that goes through the tile cache first (internal).
#pragma once

#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/TileCache.h>
#include <aerotile/TileClient.h>

#include <functional>
#include <string>
#include <vector>

#include "tile_access/cache/Freshness.h"
#include "tile_access/cache/TileCacheStore.h"
#include "tile_access/cache/TileImageCheck.h"

namespace norv::web {
class HTTPManager;
}

namespace kelvane::aerotile {

// One answer of the tile service: a 2xx with its body, or a 304 to a conditional request.
struct TileExchange {
  long status = 0;
  HeaderList headers;
  std::string body;
  // The downloader found the answer to be the service's "no imagery" placeholder.
  bool noImagery = false;
  // Set by DownloadThroughCache: the body came from the cache (fresh, or confirmed by a 304).
  bool fromCache = false;
};

// Runs one request for the tile with `requestHeaders` added, and returns the answer. Throws
// (a TileError) for every failure; a "no imagery" answer may be thrown as TileError NoImagery
// or returned (then marked, or recognised below).
using TileFetch = std::function<TileExchange(const std::vector<std::string>& requestHeaders)>;

// One exchange through `manager` for the tile at `url`, with `requestHeaders` sent (the
// manager's request headers are empty again afterwards, also when it throws). A 2xx answer
// and a 304 come back; any other failure calls `fail` with the manager, which throws.
TileExchange ExchangeThrough(norv::web::HTTPManager& manager, const std::wstring& url,
                             const std::vector<std::string>& requestHeaders,
                             const std::function<void(const norv::web::HTTPManager&)>& fail);

// Whether `exchange` is the service's "no imagery" answer: marked so by the downloader, a
// header "X-VE-Tile-Info: no-tile", or an empty body.
bool IsNoImagery(const TileExchange& exchange);

// The tile `key`: from the cache while fresh (no request: status 200, no headers), else
// through `fetch` (conditional when a stale tile is held; a 304 gives status 200, the cached
// body and the 304's headers), keeping the answer as its headers allow. A
// remembered or new "no imagery" answer throws TileError NoImagery; failures pass out of
// `fetch` unchanged and leave the cache as it was. An empty key bypasses the cache.
//
// Only whole images are kept (IsWholeTileImage): a 200 answer with anything else (the HTML
// page of a hotel's Wi-Fi login, a proxy's notice, a tile cut short) is handed on but never
// kept. A cached tile that is not whole on its way out is dropped and fetched again. Nothing
// holding one of `secrets` is written (see TileCacheStore::StoreTile).
// With `refresh` the held tile is not looked at: the tile is fetched unconditionally and the
// answer kept in its place.
TileExchange DownloadThroughCache(TileCacheStore& store, const std::string& key,
                                  const TileFetch& fetch,
                                  const std::vector<std::string>& secrets = {},
                                  bool refresh = false);

// The texts of the application key that must never reach a cache file: the key in force and
// every "key" or "subscription-key" parameter of `url`, as written and percent-decoded.
std::vector<std::string> SecretsOf(std::string_view url);

// TileClient's download of the tile at `url` of `style` (whose metadata is `record`) through
// `cache`, over `manager`, failures thrown by `fail`. The tile's bytes replace `body`;
// nothing of a failed download is left there.
TileAnswer FetchThroughCache(TileCache& cache, Bing_Imagery_Type style,
                             const ImageryMetadataResponse& record, const std::wstring& url,
                             norv::web::HTTPManager& manager,
                             const std::function<void(const norv::web::HTTPManager&)>& fail,
                             std::string& body, bool refresh = false);

}  // namespace kelvane::aerotile
