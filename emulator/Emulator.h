// A local stand-in for the Bing Maps REST and tile services, on loopback, for tests and for
// hosts that want to work with no network and no key.
//
// What it serves (PORT is the bound port; HOST is what the client put in its Host header):
//
//   GET /REST/v1/Imagery/Metadata/{set}                 set: Aerial, AerialWithLabels, Road
//   GET /REST/v1/Imagery/Metadata/{set}?centerPoint=LAT,LON&zoomLevel=Z   (alias zl)
//   GET /REST/v1/Imagery/Metadata/{set}/LAT,LON?zl=Z
//   GET /REST/v1/Locations?q=TEXT[&maxResults=N]        (alias query, maxRes)
//   GET /REST/v1/Locations/LAT,LON[?maxResults=N]
//   GET /REST/v1/Locations/TEXT                         (the older path form of a query)
//   GET /tiles/{subdomain}/a{quadkey}.jpeg              aerial, baseline JPEG 256 x 256
//   GET /tiles/{subdomain}/h{quadkey}.jpeg              aerial with labels, baseline JPEG
//   GET /tiles/{subdomain}/r{quadkey}.png               road, one-band PNG with a colour table
//
// REST answers are the service's JSON envelope (members in the service's order, slashes
// escaped as "\/", Content-Type "application/json; charset=utf-8"). Set names and parameter
// names are matched case-insensitively, as the service does. The key is checked on REST paths
// only (tiles need none): a missing or empty key, or one that differs from Options::key when
// that is set, gets the service's 401 answer. Unknown REST paths get a 404 in the same JSON
// shape; an unknown imagery set or a malformed point or zoom level gets 400.
//
// The metadata templates are "http://HOST/tiles/{subdomain}/a{quadkey}.jpeg?g=14226",
// ".../h{quadkey}.jpeg?g=14226&mkt={culture}" and ".../r{quadkey}.png?g=14226&mkt={culture}
// &shading=hill", with subdomains t0 to t3 and zoom levels 1 to 21. The subdomain is part of
// the tile path, so the request log shows which one a client used; any subdomain is served.
// A point answer carries the concrete URL of that point's tile at that level (subdomain
// t{last quadkey digit}, as the service picks it), "imageUrlSubdomains" null and
// zoomMin = zoomMax = the level. "include=ImageryProviders" fills "imageryProviders";
// without it the member is null. "uriScheme=https" is ignored: there is no TLS here.
//
// Locations come from a built-in gazetteer of 57 real places (cities, landmarks, a
// few countries, seas and a desert). A query matches when every word of it is the start of a
// word of the place's name or address; exact and name matches rank first, then the more
// important places. A point gives the places whose box contains it, the smallest box first,
// then the nearest others; both give at most maxResults answers (default 5, at most 20).
// A query that matches nothing gets the service's empty 200 answer.
//
// Tiles are drawn from an equirectangular picture of the Earth (Options::imagery) reprojected
// to Web Mercator, or from a procedural picture when that file cannot be read. The labelled
// style adds a graticule and the gazetteer's places (dots and names); the road style is a
// paletted land/water map with the same graticule and places. Rendered tiles are kept in a
// bounded in-memory cache, so a tile's bytes never change during the emulator's life.
// A quadkey with a character other than 0 to 3, empty or longer than 21 digits gets 404.
//
// Faults apply to requests whose path class matches Faults::scope (Tiles: paths under
// "/tiles/"; Rest: everything else), in this order: the delay, then hang, drop, status, the
// failing share, throttle, and last truncate, which cuts whatever answer was chosen.
// Every wait is bounded (60 s at most) and ends at Stop. On POSIX systems Start sets SIGPIPE to
// be ignored for the process, because a dropped or truncated connection makes the next write
// on that socket fail.
#pragma once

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
};

// One request as it arrived. `query` is the raw query text with the value of every "key"
// parameter replaced by "***". `status` is the status sent, 0 when nothing was sent (drop,
// hang).
struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;
  int status = 0;
};

struct Options {
  std::string host = "127.0.0.1";  // loopback by default; anything else must be asked for
  int port = 0;                    // 0: a free port
  std::string key;                 // empty: any non-empty key is accepted
  std::string imagery = "/usr/share/xplanet/images/earth.jpg";  // procedural picture if missing
  std::uint32_t seed = 1;
  Faults faults;
  // Called on a server thread after each request is answered (or dropped); must be
  // thread-safe and quick.
  std::function<void(const RequestRecord&)> onRequest;
};

class Emulator {
 public:
  explicit Emulator(Options options = {});
  ~Emulator();  // stops
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Binds and starts serving on a pool of 16 threads (so more than 16 requests held at once by
  // a delay or a hang make later ones queue); returns once the socket listens. Throws
  // std::runtime_error when it cannot bind, std::logic_error when called twice or after Stop.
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

  // The log keeps the last 100 000 requests.
  std::vector<RequestRecord> Requests() const;
  void ClearRequests();

  // The exact bytes served for a tile (style 0 Aerial, 1 AerialWithLabels, 2 Road), rendered
  // and cached as a request would. Throws std::invalid_argument for a bad style or quadkey.
  std::string TileBytes(int style, const std::string& quadkey);

  // Whether tiles come from the imagery file (false: the procedural picture).
  bool UsesImagery();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace aerotile::emulator
