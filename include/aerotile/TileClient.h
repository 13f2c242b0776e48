#pragma once

#include <aerotile/Export.h>
#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/ImageryType.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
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
  // Downloads the tile anew even when the client's TileCache holds it fresh, and keeps the
  // answer there in place of the held bytes: for a host that found the cached bytes do not
  // decode (a mosaic does this once for such a tile).
  bool refresh = false;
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
  // When the pictures were taken, e.g. "10/21/2022-10/21/2022", as sent: Bing Maps' header
  // "X-VE-TILEMETA-CaptureDatesRange" or Azure Maps' "Data-Capture-Date-Range" (of the imagery,
  // for a composed tile); empty when the answer had none.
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

// What a tile client is made for: the service, where it is and the key. A default-made record
// holds the process's settings (Settings.h) at that moment, so a host changes only what differs;
// clients with different records live side by side in one process.
struct AEROTILE_API TileClientOptions {
  TileClientOptions();

  MapService service;
  // Bing Maps: the REST root (RestRootUrl()); Azure Maps: the base URL (AzureMapsUrl(), a final
  // "/" is added when missing). UTF-8.
  std::string root;
  // The application key (Azure Maps: the subscription key), UTF-8.
  std::string key;
  // Culture(): Bing's "{culture}"; Azure Maps' "language=" of tiles.
  std::string culture;
  // TilesOverHttps(): whether Bing is asked for https tile templates.
  bool https;
  // Bing Maps: Create() sends no request, and a style's metadata is asked for by the client's
  // first use of that style (a download, its address check, Levels, Metadata, Attributions):
  // once per style, also when threads start at the same time. That first use throws what
  // Create() would have thrown for the style (RestError); the next use asks again. Off by
  // default: Create() asks for every style and fails as a whole. For a host, such as a one-tile
  // command, that uses one style and should not wait for the others.
  bool metadataOnFirstUse = false;
};

// Downloads map tiles by imagery style, level of detail, tile column and tile row.
//
// On Azure Maps (TileClientOptions::service) the client needs no request to be made: every
// style's tiles are Get Map Tile answers of the tilesets of kImageryStyles, 256 pixels, at the
// levels of that table, and Metadata() gives what applies of a metadata record (256 x 256, the
// levels, the URL template without the key, no providers). Aerial is "microsoft.imagery", Road
// "microsoft.base.road". No tileset serves AerialWithLabels: its tile is the imagery with the
// "microsoft.base.hybrid.road" overlay alpha-composited over it, delivered by DownloadTile as a
// PNG (256 x 256, RGB); the layers themselves are DownloadTileLayer's. The key is sent as the
// "subscription-key" parameter and is never part of an error, the cache or Metadata(). Capture
// dates come from "Data-Capture-Date-Range"; an answer with an empty body is NoImagery.
//
// Create() asks the service for the metadata of the styles of kImageryStyles (Aerial,
// AerialWithLabels, Road, in this order) and resolves each style's URL template once with
// ResolveTileTemplate and the Culture() setting (with TileClientOptions::metadataOnFirstUse, at
// each style's first use instead). Afterwards a tile costs one HTTP download. A client changes
// nothing after that, so any number of threads may download through it at once.
//
// One rule per kind of failure, by what was asked for: a tile (DownloadTile, DownloadTileLayer,
// CheckTileAddress) fails only with TileError, so a style outside the table, a level outside the
// style's Levels and a column or row outside the level are all TileError OutOfRange; a property
// of a style (Levels, Metadata, Attributions, LayerCount) given a style outside the table or a
// box that is no box throws std::invalid_argument; within a mosaic (Mosaic.h) the same mistakes
// are MosaicError BadRequest, the one error type of a mosaic. A failed REST exchange is always
// RestError, a failed tile exchange TileError, both of the one mapping of HTTP statuses.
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
  // Runs the metadata exchanges, then sets GDAL's block cache limit to 0; GDAL's drivers are
  // registered by DecodeTile, not here. Each request asks for the style's imagery providers
  // ("include=ImageryProviders") and,
  // while TilesOverHttps() is set (the default), for https templates ("uriScheme=https"); an
  // http template the service sends anyway is used as sent. All or nothing: an exception of a
  // metadata request (a RestError, "SendRestRequest") ends creation and passes out unchanged. A
  // style whose answer listed no subdomain keeps "{subdomain}" in its template unresolved, so that
  // its tile downloads fail cleanly instead of going to a wrong host.
  //
  // The three metadata requests run at the same time, so creation takes as long as the slowest
  // of them (with its throttle retries, ThrottleRetries()), not their sum. When several fail,
  // the exception of the first style in table order passes out.
  static boost::shared_ptr<TileClient> Create();
  // A client of the service, root and key of `options` (Create() is Create with a default-made
  // record). On Azure Maps nothing is sent.
  static boost::shared_ptr<TileClient> Create(const TileClientOptions& options);

  // The service this client downloads from.
  MapService Service() const;

  // How many tiles a tile of `style` is made of, bottom first: 1, except for AerialWithLabels on
  // Azure Maps, which is 2 (the imagery, then the overlay with alpha to draw over it). Throws
  // std::invalid_argument for a style outside the enumeration.
  std::size_t LayerCount(Bing_Imagery_Type style) const;
  // Appends the bytes of layer `layer` (below LayerCount) of the tile to `out`, as DownloadTile
  // does (address checks, cache, errors). With one layer it is DownloadTile itself. An overlay
  // layer without imagery is NoImagery. Throws std::invalid_argument for a layer past the count.
  TileAnswer DownloadTileLayer(Bing_Imagery_Type style, std::size_t layer, unsigned int level,
                               unsigned int x, unsigned int y, std::stringstream& out,
                               norv::web::HTTPManager& manager,
                               const TileDownloadOptions& options = {});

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

  // On Azure Maps: the "copyrights" of Get Map Attribution for the style's tilesets (both for
  // AerialWithLabels), `level` and `box`, as plain text (tags removed, character references
  // decoded), each text once; a request per call (two for a box across the antimeridian), whose
  // failure throws its RestError. On Bing Maps:
  // the attributions of the providers of `style` with a coverage area that meets `box` at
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
  explicit TileClient(const TileClientOptions& options);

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
