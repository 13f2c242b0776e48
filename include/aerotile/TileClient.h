#pragma once

#include <aerotile/Export.h>
#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>
#include <aerotile/ServiceError.h>
#include <aerotile/TileSystem.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace norv::web {
class HTTPManager;
}

namespace kelvane::aerotile {

struct TileClientImpl;
class TileClientInspector;
class TileCache;

// The largest tile DownloadTile takes by default. A 256 x 256 tile of any format the service
// uses is far smaller (a few to some 100 KiB); the HTTP layer's general cap is for any
// download.
inline constexpr std::uint64_t kMaxTileBytes = std::uint64_t{4} << 20;

// How DownloadTile treats what the service sends.
struct TileDownloadOptions {
  // Where the service has no imagery it still answers 200: with a placeholder picture and the
  // header "X-VE-Tile-Info: no-tile", or, for templates that carry "n=z", with an empty body.
  // By default such a tile stores nothing and throws TileError NoImagery. With this set the
  // placeholder is stored like a tile (an empty body as zero bytes) and the answer says
  // noImagery.
  bool keepNoImagery = false;
  // A tile with a longer body fails with TileError UnreadableAnswer ("the tile is larger than
  // 4 MiB"), counted as it arrives, so nothing larger is ever held or stored; the HTTP layer's
  // own cap still holds when it is lower. 0 leaves only the HTTP layer's cap.
  std::uint64_t maxBytes = kMaxTileBytes;
};

// What the service said about a tile it delivered.
struct TileAnswer {
  // The HTTP status of the answer (2xx).
  long status = 0;
  // The service has no imagery there; only ever true with TileDownloadOptions::keepNoImagery.
  bool noImagery = false;
  // The number of bytes stored.
  std::size_t bytes = 0;
  // The bytes came from the client's TileCache (fresh, or confirmed by the service with 304).
  bool fromCache = false;
  // The header "X-VE-TILEMETA-CaptureDatesRange" (when the pictures were taken, e.g.
  // "10/21/2022-10/21/2022"), as sent; empty when the answer had none.
  std::string captureDates;
};

// The levels of detail a style serves, both ends included.
struct LevelRange {
  unsigned int min = 0;
  unsigned int max = 0;
};

// Resolves an imagery metadata record's URL template: every "{subdomain}" becomes the first of
// its imageUrlSubdomains (the placeholder stays when the list is empty), every "{culture}"
// becomes `culture` (percent-encoded where it holds anything but letters, digits and "-._~";
// kDefaultCulture when it is empty). A "}" straight after a placeholder is a stray that the
// service writes in some answers ("mkt={culture}}") and is dropped with it. "{quadkey}" stays.
AEROTILE_API std::wstring ResolveTileTemplate(const ImageryMetadataResponse& record,
                                              const std::wstring& culture);

// Downloads map tiles by imagery style, level of detail, tile column and tile row.
//
// Create() asks the service for the metadata of the styles of kImageryStyles (Aerial,
// AerialWithLabels, Road, in this order) and resolves each style's URL template once with
// ResolveTileTemplate and the Culture() setting. Afterwards a tile costs one HTTP download. A
// client is immutable after Create(), so any number of threads may download through it at once.
//
// Every failed download throws TileError (a std::runtime_error whose what() is
// "kelvane::aerotile::TileClient::DownloadTile") with its kind:
//   OutOfRange      the style, level, column or row is not one the style serves (checked before
//                   any request; Answer().reason names what is wrong and the valid range)
//   NoImagery       the service has no imagery for the tile (see TileDownloadOptions)
//   CannotConnect   no answer (name lookup, connection, TLS, time-out, cut transfer, or a
//                   template that is no http(s) URL); Answer().reason says which
//   KeyRefused      401 or 403;  Throttled  429 or 503 (with Retry-After where it came)
//   BadRequest      400;  NotFound  404;  ServiceFailure  any other error status
//   UnreadableAnswer  the body exceeded TileDownloadOptions::maxBytes (4 MiB by default) or the
//                   HTTP layer's size limit, or the answer is no HTTP
//   CannotStore     the stream or file cannot take the tile; Answer().reason says why
// Nothing is stored on failure: the stream overloads append nothing, the path overload leaves
// no file (and an existing file untouched).
class AEROTILE_API TileClient : public boost::enable_shared_from_this<TileClient>,
                                private boost::noncopyable {
 public:
  // Runs the metadata exchanges, then registers GDAL's drivers and sets GDAL's block cache limit
  // to 0. Each request asks for the style's imagery providers ("include=ImageryProviders") and,
  // while TilesOverHttps() is set (the default), for https templates ("uriScheme=https"); an
  // http template the service sends anyway is used as sent. All or nothing: an exception of a
  // metadata request (a RestError, "SendRestRequest") ends creation at once and passes out
  // unchanged. A style whose answer listed no subdomain keeps "{subdomain}" in its template
  // unresolved, so that its tile downloads fail cleanly instead of going to a wrong host.
  static boost::shared_ptr<TileClient> Create();

  // Appends the bytes of the tile to `out`, through the host's `manager`. The level is the
  // number of quadkey digits. Throws TileError (see above).
  void DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x, unsigned int y,
                    std::stringstream& out, norv::web::HTTPManager& manager);
  // The same through a manager of the call's own.
  void DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x, unsigned int y,
                    std::stringstream& out);
  // Stores the tile in the file `path`: written under a temporary name beside it and renamed,
  // so the file is whole or untouched.
  void DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x, unsigned int y,
                    const std::wstring& path);

  // The three downloads with options, returning what the service said about the tile.
  TileAnswer DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                          unsigned int y, std::stringstream& out, norv::web::HTTPManager& manager,
                          const TileDownloadOptions& options);
  TileAnswer DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                          unsigned int y, std::stringstream& out,
                          const TileDownloadOptions& options);
  TileAnswer DownloadTile(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                          unsigned int y, const std::wstring& path,
                          const TileDownloadOptions& options);

  // The levels `style` serves: the zoomMin to zoomMax of its metadata, limited to kMinLevel to
  // kMaxLevel; kMinLevel to kMaxLevel when the answer gave no zoomMax. Throws
  // std::invalid_argument for a value outside the enumeration.
  LevelRange Levels(Bing_Imagery_Type style) const;

  // Empty when the style serves the tile; otherwise one line in UTF-8 that names what is wrong
  // and the valid range, e.g. "column 8 is outside level 3 (columns 0 to 7)" or "level 22 is
  // outside the levels Aerial serves (1 to 21)". Columns and rows run from 0 to 2^level - 1.
  std::string TileAddressProblem(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                                 unsigned int y) const;
  // Throws TileError OutOfRange, with that line as Answer().reason, unless the style serves the
  // tile. DownloadTile runs this before any request.
  void CheckTileAddress(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                        unsigned int y) const;

  // The metadata of `style` as Create() received it, with its imageUrl resolved by
  // ResolveTileTemplate. Throws std::invalid_argument for a value outside the enumeration.
  const ImageryMetadataResponse& Metadata(Bing_Imagery_Type style) const;

  // The attributions of the providers of `style` with a coverage area that meets `box` at
  // `level` (the area's zoomMin <= level <= zoomMax, and the boxes overlap or touch), each text
  // once, in the service's order. The service's terms ask that these be shown with the
  // imagery. A box whose west is east of its east crosses the antimeridian. Throws
  // std::invalid_argument for a style outside the enumeration, a coordinate that is not a
  // number, or a south north of the north.
  std::vector<std::wstring> Attributions(Bing_Imagery_Type style, const GeoBox& box,
                                         unsigned int level) const;

  // Makes every download of this client go through `cache` (see aerotile/TileCache.h); an
  // empty pointer turns the cache off again. May be called at any time, from any thread;
  // downloads already running finish with the cache they started with. Downloads with
  // TileDownloadOptions::keepNoImagery bypass the cache. Off by default.
  void SetCache(boost::shared_ptr<TileCache> cache);
  boost::shared_ptr<TileCache> Cache() const;

  virtual ~TileClient();

 private:
  TileClient();
  std::wstring BuildTileURL(Bing_Imagery_Type style, unsigned int level, unsigned int x,
                            unsigned int y);

  friend class TileClientInspector;
  boost::shared_ptr<TileClientImpl> impl;
};

// Empty when column x and row y lie on level `level` (both below 2^level; any value at 32 and
// above); otherwise one line in UTF-8 naming the first that does not and the valid range, e.g.
// "row 8 is outside level 3 (rows 0 to 7)". Needs no client, so a caller can check an address
// before any request.
AEROTILE_API std::string TilePositionProblem(unsigned int level, unsigned int x, unsigned int y);

// The quadkey of a tile: `level` digits "0" to "3", coarsest first; x contributes 1 and y 2.
// Levels above 32 get leading "0" digits, since a 32-bit column or row has no bits there.
AEROTILE_API std::string TileQuadKey(unsigned int level, unsigned int x, unsigned int y);

}  // namespace kelvane::aerotile
