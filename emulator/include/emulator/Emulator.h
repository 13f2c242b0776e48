// A local stand-in for the Bing Maps REST and tile services, on loopback, for tests and for
// hosts that want to work with no network and no key.
//
// What it serves (PORT is the bound port, TLSPORT the https one when TLS is on):
//
//   GET /REST/v1/Imagery/Metadata/{set}                 set: Aerial, AerialWithLabels, Road
//   GET /REST/v1/Imagery/Metadata/{set}?centerPoint=LAT,LON&zoomLevel=Z   (alias zl)
//   GET /REST/v1/Imagery/Metadata/{set}/LAT,LON?zl=Z
//   GET /REST/v1/Locations?q=TEXT[&maxResults=N]        (alias query, maxRes)
//   GET /REST/v1/Locations/LAT,LON[?maxResults=N]
//   GET /REST/v1/Locations/TEXT                         (the older path form of a query)
//   GET /tiles/a{quadkey}.jpeg                          aerial, baseline JPEG 256 x 256
//   GET /tiles/h{quadkey}.jpeg                          aerial with labels, baseline JPEG
//   GET /tiles/r{quadkey}.jpeg                          road, a one-band PNG with a colour table
//                                                       (".png" is taken too)
//
// REST answers are the service's JSON envelope (members in the service's order, slashes
// escaped as "\/", Content-Type "application/json; charset=utf-8"). Set names and parameter
// names are matched case-insensitively, as the service does. Unknown REST paths get a 404 in
// the same JSON shape; an unknown imagery set or a malformed point or zoom level gets 400.
// Every error answer carries "errorDetails"; 429 and 503 also the header Retry-After
// (Faults::retryAfterSeconds).
//
// Keys are checked on REST paths only (tiles need none). A missing or empty key gets the
// service's 401 InvalidCredentials. With Options::key set, every other key gets that 401;
// without it any non-empty key is accepted, except two that stand for the service's refusals:
// "BAD" (401 InvalidCredentials, a key that does not exist) and "DENIED" (403
// DeniedCredentials, a suspended or expired key).
//
// The templates are shaped as the service's legacy ones, with the subdomain in the host name:
//   http://ecn.{subdomain}.tiles.localhost:PORT/tiles/a{quadkey}.jpeg?g=14226
//   http://ecn.{subdomain}.tiles.localhost:PORT/tiles/h{quadkey}.jpeg?g=14226&mkt={culture}&n=z
//   http://ecn.{subdomain}.tiles.localhost:PORT/tiles/r{quadkey}.jpeg?g=14226&mkt={culture}
//       &shading=hill
// with subdomains t0 to t3 and zoom levels 1 to 21. libcurl sends every "*.localhost" name
// to loopback, and a template whose {subdomain} was not filled in does not resolve, as on
// the service. The host part comes from Options::tileHost and the bound port, never from the
// request's Host header. With "uriScheme=https" in a metadata request and TLS on, templates
// are "https://...:TLSPORT/..."; without TLS they stay http. A point answer carries the
// concrete URL of that point's tile at that level (subdomain t{last quadkey digit}, as the
// service picks it) with "mkt={culture}}" (the stray brace of the documented answer),
// "imageUrlSubdomains" null and zoomMin = zoomMax = the level. "include=ImageryProviders"
// fills "imageryProviders" with the providers and coverage areas the service named in 2015;
// without it the member is null.
//
// Locations come from a built-in gazetteer of 59 real places (GazetteerPlaces(), `serve
// --list-places`: cities, landmarks, a
// few countries, seas and a desert). A query matches when every word of it is the start of a
// word of the place's name or address; exact and name matches rank first, then the more
// important places. A point gives the places whose box contains it, the smallest box first,
// then the nearest others; both give at most maxResults answers (default 5, at most 20).
// A query that matches nothing gets the service's empty 200 answer.
//
// Tiles are drawn from an equirectangular picture of the Earth (Options::imagery) reprojected
// to Web Mercator, or from a procedural picture when that file cannot be read. Finer than that
// picture (from level 4 on) the aerial styles carry deterministic detail, a function of the map
// position only, so tiles meet without seams: multi-octave texture, fields, towns with streets
// and blocks, ragged coasts, a swell on the sea; a JPEG tile over land is then about 10 to 15 KB
// at quality 85, as the service's are. Options::smooth leaves the picture alone. The labelled
// style adds a graticule, main roads between towns less than 1200 km apart (from level 5) and
// the gazetteer's places (dots and names); the road style is a flat paletted map of water,
// land, vegetation, ice and (unless smooth) built-up areas, with the same roads and places but
// no graticule, whose lines would read as seams in a mosaic. Rendered tiles are kept in a
// bounded in-memory cache, so a tile's bytes never change during the emulator's life.
// A quadkey with a character other than 0 to 3, empty or longer than 21 digits gets 404.
//
// Where it has no imagery (a tile of Aerial or AerialWithLabels over open water at level
// Options::oceanNoImageryFrom or deeper, or a tile of any style that lies wholly inside one of
// Options::noImagery) a tile is answered as the service does: 200 with a placeholder picture
// (a JPEG) and the header "X-VE-Tile-Info: no-tile", or, when the request carries "n=z", 200
// with an empty body (and no such header). Imagery tiles of the aerial styles carry
// "X-VE-TILEMETA-CaptureDatesRange". A point metadata answer whose tile has no imagery says so
// in "errorDetails" and has no vintage. Every answer carries Date; every tile answer carries
// "Cache-Control: public, max-age=N" (Options::tileMaxAgeSeconds, or noTileMaxAgeSeconds for
// no-imagery answers) with the matching Expires, a strong ETag of its bytes and Last-Modified
// (Options::tileLastModified); a request whose
// If-None-Match names that ETag, or (without If-None-Match) whose If-Modified-Since is not
// older than Last-Modified, gets 304 with no body.
//
// Faults apply to requests whose path class matches Faults::scope (Tiles: paths under
// "/tiles/" and Azure's "/map/tile"; Rest: everything else), in this order: the delay, then hang,
// drop, status, the failing share, tooManyRequests, throttle, and last truncate, which cuts
// whatever answer was chosen. With Faults::times set they apply to that many matching requests and
// are then cleared. Every wait is bounded (60 s at most) and ends at Stop. On POSIX systems Start
// sets SIGPIPE to be ignored for the process, because a dropped or truncated connection makes the
// next write on that socket fail.
//
// Azure Maps, on the same port under AzureRoot() ("http://HOST:PORT/"; over TLS
// "https://localhost:TLSPORT/"). Paths are matched case-insensitively, parameter names too:
//
//   GET /map/tile?api-version=2024-04-01&tilesetId=ID&zoom=Z&x=X&y=Y[&tileSize=256][&language=L]
//   GET /map/tileset?api-version=2024-04-01&tilesetId=ID
//   GET /map/attribution?api-version=2024-04-01&tilesetId=ID&zoom=Z&bounds=W,S,E,N
//   GET /geocode?api-version=V&query=TEXT[&top=N][&bbox=W,S,E,N]  (or addressLine=, locality=,
//       adminDistrict=, postalCode=, countryRegion=, joined into one text)
//   GET /reverseGeocode?api-version=V&coordinates=LON,LAT[&resultTypes=T1,T2]
//
// each with subscription-key=KEY. Render api-versions: 2022-08-01, 2024-04-01; search ones:
// 2023-06-01, 2025-01-01, 2026-01-01. Tilesets (kAzureTilesets): microsoft.imagery, zoom 1 to
// 19, JPEG, the Aerial tile of the same address byte for byte, with
// "Data-Capture-Date-Range: 8/1/2004-8/31/2004"; microsoft.base.road, 0 to 22, the Road PNG;
// microsoft.base.hybrid.road, 0 to 22, an RGBA PNG transparent but for the graticule, roads,
// places and labels of AerialWithLabels (drawn over the imagery it gives that picture).
// TileJSON answers carry the fixture's members plus name and description, bounds
// [-180,-90,180,90] and the template ".../map/tile?api-version=2024-04-01&tilesetId={tilesetId}
// &zoom={zoom}&x={x}&y={y}" with {tilesetId} left for the client, as the service's sample has
// it. Attribution is {"copyrights":[...]}: one anchor
// <a data-azure-maps-attribution-tileset="ID">TEXT</a> per provider whose coverage meets the
// box at the zoom (the providers of "imageryProviders"), "©" written "&copy;". Geocoding
// answers are GeoJSON FeatureCollections of the gazetteer's places ("application/geo+json"),
// the same places in the same order as the Bing answer to the same text: geometry and
// geocodePoints [lon, lat], bbox [W, S, E, N], properties.type the Bing entity type,
// confidence and matchCodes as on Bing, address with countryRegion {name, ISO},
// adminDistricts [{shortName}], formattedAddress, locality, postalCode, addressLine. top is 1
// to 20 (default 5); bbox keeps the places whose point lies in it. Reverse geocoding gives the
// one most specific place at the point (as Bing's first), of resultTypes when given.
//
// What the service leaves undocumented is chosen so (our assumptions): the key is checked as
// the Bing key (missing, empty or "BAD": 401; "DENIED": 403; Options::key the only one), before
// any parameter; every error is {"error":{"code":C,"message":M}} with "x-ms-error-code: C"
// (401 Unauthorized, 403 Forbidden, 400 BadRequest, 429 TooManyRequests, 503
// ServiceUnavailable, 500 InternalServerError), Content-Type "application/json;
// charset=utf-8". A missing or wrong parameter, a zoom outside the tileset, x or y outside the
// level, and tileSize other than 256 get 400. A tile where Bing has no imagery (Aerial's rules
// for microsoft.imagery; the --no-imagery boxes for all three) is 204 with no body. Tiles carry
// "Cache-Control: public, max-age=N", Expires, a strong ETag and Last-Modified as Bing's, and
// If-None-Match / If-Modified-Since get 304. Every answer carries x-ms-request-id. The fault
// modes apply as on Bing (/map/tile is a tile path for Faults::scope and the counts); a failing
// status is the Azure error body, 429 and 503 with Retry-After, and the throttle mode, which
// Azure does not have in its soft form, is 429 with Retry-After there.
//
// Slow clients cannot starve it: each connection has a worker of its own (up to
// Options::maxWorkers, 1024 by default), a request whose next bytes do not come within 5 s is
// dropped, and so is one that has not arrived whole within Options::requestDeadlineMs (10 s)
// however steadily its bytes trickle in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace aerotile::emulator {

struct Faults {
  enum class Scope { All, Rest, Tiles } scope = Scope::All;
  // Share (0 to 1) of matching requests answered with failStatus, drawn from a generator
  // seeded with Options::seed, so a run is repeatable.
  double failShare = 0.0;
  int failStatus = 503;
  // When non-zero, every matching request gets this status (REST: service-shaped error JSON;
  // tiles: an empty body).
  int status = 0;
  // Milliseconds to wait before answering (at most 60 000), cut short by Stop.
  int delayMs = 0;
  // Send the headers with the full Content-Length but only the first half of the body, then
  // close the connection.
  bool truncate = false;
  // Close the connection without sending anything.
  bool drop = false;
  // Send nothing until Stop or 60 s, whichever comes first, then close the connection.
  bool hang = false;
  // REST only: answer as a rate-limited key does, 200 with an empty result set and the header
  // "X-MS-BM-WS-INFO: 1".
  bool throttle = false;
  // Answer 429 Too Many Requests (REST: the service's error JSON) with Retry-After.
  bool tooManyRequests = false;
  // The Retry-After of 429 and 503 answers, in seconds.
  int retryAfterSeconds = 1;
  // When non-zero, the faults apply to this many matching requests and are then cleared.
  int times = 0;
};

// A box (degrees) without imagery from level `fromLevel` on.
struct NoImageryArea {
  double south = 0, west = 0, north = 0, east = 0;
  int fromLevel = 1;
};

// One request as it arrived. `query` is the raw query text with the value of every "key" and
// "subscription-key" parameter replaced by "***". `status` is the status sent, 0 when nothing was
// sent (drop, hang).
struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;
  int status = 0;
  // The Host header as sent, and the subdomain it names ("t0" in "ecn.t0.tiles.localhost:P";
  // empty when it names none).
  std::string host;
  std::string subdomain;
  bool tls = false;  // came on the https listener
  // A tile answered as having no imagery (placeholder or empty body).
  bool noImagery = false;
};

// Counters over the requests since the start or the last ClearRequests.
struct RequestCounts {
  std::size_t rest = 0;         // every request outside the tile paths
  std::size_t tiles = 0;        // every request under "/tiles/" or to "/map/tile"
  std::size_t notModified = 0;  // tile requests answered 304
  std::size_t noImagery = 0;    // tile requests answered as having no imagery
};

struct Options {
  std::string host = "127.0.0.1";  // loopback by default; anything else must be asked for
  int port = 0;                    // 0: a free port
  std::string key;                 // empty: any non-empty key but BAD and DENIED
  std::string imagery = "/usr/share/xplanet/images/earth.jpg";  // procedural picture if missing
  // The aerial tiles as the Earth picture alone, resampled, without the texture, fields,
  // towns and ragged coasts that make them look and compress like photographs.
  bool smooth = false;
  std::uint32_t seed = 1;
  Faults faults;
  // The host of the tile templates, followed by ":PORT". Without "{subdomain}" in it, it gets
  // "ecn.{subdomain}." in front, as on the service.
  std::string tileHost = "tiles.localhost";
  int generation = 14226;  // the "g=" of the templates
  // Freshness of tile answers; a negative value sends "no-store" instead.
  int tileMaxAgeSeconds = 86400;
  int noTileMaxAgeSeconds = 3600;
  std::int64_t tileLastModified = 1640995200;  // seconds since 1970: 2022-01-01 00:00:00 UTC
  // Aerial styles have no imagery over open water from this level on; 0: they have it
  // everywhere.
  int oceanNoImageryFrom = 13;
  std::vector<NoImageryArea> noImagery;
  // Workers that serve connections, each one connection at a time (per listener).
  int maxWorkers = 1024;
  // A request must arrive whole (headers and body) within this many milliseconds of its
  // connection, or of the answer before it on a kept-alive one, not counting time spent waiting
  // for a free worker; else the connection is closed.
  // 0: no deadline, only the 5 s read time-out, which counts from the last byte. (POSIX only.)
  int requestDeadlineMs = 10000;
  // TLS: an https listener beside the http one. Without a certificate file a self-signed one
  // is made at Start (for localhost, the four tile hosts, 127.0.0.1, ::1 and Options::host)
  // and written, with its key, into a folder of its own that only this user may enter
  // ("aerotile-emulator-<16 random hex digits>" in the system's temporary folder, the files
  // created exclusively), which Stop deletes; CertificatePath names the certificate's file.
  // A wildcard covers one label only, so every tile host is named on its own.
  bool tls = false;
  int tlsPort = 0;              // 0: a free port
  std::string certificateFile;  // PEM; with privateKeyFile
  std::string privateKeyFile;
  // Called on a server thread after each request is answered (or dropped); must be
  // thread-safe and quick.
  std::function<void(const RequestRecord&)> onRequest;
};

// The places of the built-in gazetteer, in its order: what Locations and /geocode can find.
struct PlaceEntry {
  std::string name;        // "Paris, France"
  std::string entityType;  // "PopulatedPlace", ...
  double latitude = 0;
  double longitude = 0;
};
std::vector<PlaceEntry> GazetteerPlaces();

class Emulator {
 public:
  explicit Emulator(Options options = {});
  ~Emulator();  // stops
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Binds and starts serving; returns once the sockets listen. Throws std::runtime_error when
  // it cannot bind or make or load the certificate, std::logic_error when called twice or
  // after Stop.
  void Start();
  // Idempotent; wakes delayed and hanging handlers and returns when every thread has ended.
  void Stop();

  int Port() const;
  // "http://HOST:PORT/REST/", with 127.0.0.1 for HOST when the emulator listens on every
  // address.
  std::string Root() const;

  // Thread-safe; applies to requests that arrive afterwards.
  void SetFaults(const Faults& faults);
  Faults GetFaults() const;

  // Where the http tile templates point: "http://ecn.{subdomain}.tiles.localhost:PORT/tiles/"
  // (from Options::tileHost).
  std::string TileRoot() const;

  // The https port and "https://localhost:TLSPORT/REST/" (REST is served there too); 0 and
  // empty without TLS.
  int TlsPort() const;
  std::string TlsRoot() const;
  // The PEM file of the certificate the https listener presents (a client's CA bundle);
  // empty without TLS.
  std::string CertificatePath() const;

  // The Azure Maps base URL, "http://HOST:PORT/" (HOST as in Root), and the https one,
  // "https://localhost:TLSPORT/" (empty without TLS).
  std::string AzureRoot() const;
  std::string AzureTlsRoot() const;

  // The log keeps the last 100 000 requests.
  std::vector<RequestRecord> Requests() const;
  RequestCounts Counts() const;
  void ClearRequests();  // the log and the counts

  // The exact bytes served for a tile (style 0 Aerial, 1 AerialWithLabels, 2 Road) without
  // "n=z": the placeholder where HasImagery is false. Rendered and cached as a request would.
  // Throws std::invalid_argument for a bad style or quadkey.
  std::string TileBytes(int style, const std::string& quadkey);
  bool HasImagery(int style, const std::string& quadkey);
  // The "no photo" picture of tiles without imagery.
  std::string PlaceholderBytes();

  // Whether tiles come from the imagery file (false: the procedural picture).
  bool UsesImagery();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace aerotile::emulator
