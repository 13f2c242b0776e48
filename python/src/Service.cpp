// Settings, the REST requests (imagery metadata, locations) and the tile client. Every exchange
// with the service runs with the GIL released, so other Python threads go on meanwhile.
#include <aerotile/ImageryMetadataResponse.h>
#include <aerotile/LocationResponse.h>
#include <aerotile/RestRequest.h>
#include <aerotile/Settings.h>
#include <aerotile/TileCache.h>
#include <aerotile/TileClient.h>
#include <ktxt/Text.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "Bindings.h"

namespace aerotile::python {

namespace at = kelvane::aerotile;

// Every step here creates Python objects, so the caller must hold the GIL. Client::Metadata and
// the imagery_metadata function both end here, so a style gives the same record whether a client
// held the metadata or a request has just fetched it.
py::object MetadataRecord(const at::ImageryMetadataResponse& metadata) {
  py::list providers;
  for (const at::ImageryProvider& provider : metadata.imageryProviders) {
    py::list areas;
    for (const at::CoverageArea& area : provider.coverageAreas) {
      // Passed by position, with south before west. That differs from the west, south, east, north
      // order of the boxes elsewhere in this module, so the two must not be mixed up.
      areas.append(Record("CoverageArea", area.south, area.west, area.north, area.east,
                          area.zoomMin, area.zoomMax));
    }
    // A provider without coverage areas still gets a record, with an empty list.
    providers.append(Record("ImageryProvider", provider.attribution, areas));
  }
  return Record(
      "ImageryMetadata", py::arg("image_url") = metadata.imageUrl,
      py::arg("image_url_subdomains") = py::cast(metadata.imageUrlSubdomains),
      py::arg("image_width") = metadata.imageWidth, py::arg("image_height") = metadata.imageHeight,
      py::arg("zoom_min") = metadata.zoomMin, py::arg("zoom_max") = metadata.zoomMax,
      py::arg("imagery_providers") = providers, py::arg("copyright") = metadata.copyright);
}

namespace {

// Turns a whole answer into Python objects and needs the GIL, so locate calls it only after its
// request block has ended.
py::object LocationsRecord(const at::LocationResponse& response) {
  py::list resources;
  for (const auto& location : response.resources) {
    // An entry may be a null pointer. It is skipped rather than turned into None, so the list can
    // be shorter than response.resources, while the estimated total is passed on unchanged.
    if (!location) {
      continue;
    }
    // A reference into the response, which outlives the loop; the text is copied only when the
    // record is built.
    const at::LocationAddress& a = location->address;
    const py::object address = Record(
        "Address", py::arg("address_line") = a.addressLine,
        py::arg("admin_district") = a.adminDistrict, py::arg("admin_district2") = a.adminDistrict2,
        py::arg("country_region") = a.countryRegion,
        py::arg("formatted_address") = a.formattedAddress, py::arg("locality") = a.locality,
        py::arg("postal_code") = a.postalCode);
    resources.append(
        Record("Location", py::arg("name") = location->name,
               py::arg("latitude") = location->latitude, py::arg("longitude") = location->longitude,
               py::arg("west") = location->west, py::arg("south") = location->south,
               py::arg("east") = location->east, py::arg("north") = location->north,
               py::arg("address") = address, py::arg("confidence") = location->confidence,
               py::arg("entity_type") = location->entityType));
  }
  return Record("Locations", response.estimatedTotal, resources);
}

// The field order is the order in which Configure unpacks its throttle_retries tuple. Keep the two
// alike, so that the value settings() shows can be handed back to configure().
py::object ThrottleRecord(const at::ThrottleRetry& retry) {
  return Record("ThrottleRetry", retry.maxRetries, retry.firstWaitSeconds, retry.maxWaitSeconds,
                retry.maxTotalWaitSeconds);
}

// Works in two passes: the first checks the arguments, the second calls a setter for each one that
// was given. An absent argument arrives as an empty optional and its setter is not called. A new
// check belongs in the first pass, above the first setter.
void Configure(const std::optional<std::string>& service, const std::optional<std::wstring>& root,
               const std::optional<std::wstring>& key, const std::optional<std::wstring>& culture,
               const std::optional<std::filesystem::path>& caBundle,
               std::optional<bool> tilesOverHttps,
               const std::optional<std::tuple<int, double, double, double>>& throttleRetries) {
  // Checked before anything is set, so a refused call changes nothing.
  std::optional<at::MapService> chosen;
  if (service) {
    chosen = at::ParseMapService(*service);
    if (!chosen) {
      throw std::invalid_argument("the service is \"bing\" or \"azure\", not \"" + *service + "\"");
    }
  }
  // The root is judged and stored by the service that will be in force after this call. With only
  // a root given, that is the current service: if Azure is set, configure(root=...) changes the
  // Azure URL and leaves the Bing one alone.
  const at::MapService target = chosen.value_or(at::Service());
  // The emptiness test must come first, since back() on an empty string is undefined. An empty
  // root is therefore refused as well, not taken as a return to the default.
  if (root && target == at::MapService::Azure && (root->empty() || root->back() != L'/')) {
    throw std::invalid_argument(
        "the Azure Maps base URL must end in '/', like the public one, "
        "https://atlas.microsoft.com/");
  }
  if (root && target == at::MapService::Bing && (root->empty() || root->back() != L'/')) {
    throw std::invalid_argument(
        "the REST root must end in '/', like the public one, https://dev.virtualearth.net/REST/");
  }
  if (culture && culture->empty()) {
    throw std::invalid_argument("the culture must not be empty; the default is en-US");
  }
  // An empty path skips the file test because it has a meaning of its own, the system's store. A
  // folder or a missing file is refused here, not at the first connection.
  if (caBundle && !caBundle->empty() && !std::filesystem::is_regular_file(*caBundle)) {
    throw std::invalid_argument("the CA bundle " + caBundle->string() + " is not a file");
  }
  at::ThrottleRetry retry;
  if (throttleRetries) {
    // The tuple is unpacked by position: the count first, then the first wait, the longest single
    // wait and the longest total wait, in seconds.
    std::tie(retry.maxRetries, retry.firstWaitSeconds, retry.maxWaitSeconds,
             retry.maxTotalWaitSeconds) = *throttleRetries;
    // The waits are tested as !(x >= 0.0) and not as x < 0.0, because each comparison with NaN is
    // false: the negated form refuses NaN, the plain one would let it pass.
    if (retry.maxRetries < 0 || !(retry.firstWaitSeconds >= 0.0) ||
        !(retry.maxWaitSeconds >= 0.0) || !(retry.maxTotalWaitSeconds >= 0.0)) {
      throw std::invalid_argument("throttle_retries takes counts and waits of 0 or more");
    }
  }
  if (throttleRetries) {
    at::SetThrottleRetries(retry);
  }
  // Tests chosen and not target: without a service argument the current service is not set again.
  if (chosen) {
    at::SetService(*chosen);
  }
  // The two setters differ in text type. The Azure URL is kept as narrow text and must be
  // converted, while the Bing root goes in as the wide string it arrived as.
  if (root && target == at::MapService::Azure) {
    at::SetAzureMapsUrl(ktxt::narrow(*root));
  } else if (root) {
    at::SetRestRootUrl(*root);
  }
  // An empty key is not refused here. The calls that need one go through RequireKey before they
  // contact the service.
  if (key) {
    at::SetApplicationKey(*key);
  }
  if (culture) {
    at::SetCulture(*culture);
  }
  if (caBundle) {
    // Read at every connection: a relative name would follow the working folder.
    at::SetCaBundle(caBundle->empty() ? std::wstring()
                                      : std::filesystem::absolute(*caBundle).wstring());
  }
  if (tilesOverHttps) {
    at::SetTilesOverHttps(*tilesOverHttps);
  }
}

// A tile address from Python's unbounded integers.
struct Address {
  at::Bing_Imagery_Type style;
  unsigned int level;
  unsigned int x;
  unsigned int y;
};

// A braced list is evaluated from left to right, so with several bad arguments the style is
// reported first, then the level, the column and the row. The names passed along are for the
// messages, where x is called column and y row.
Address AddressOf(const std::string& style, long long level, long long x, long long y) {
  return {ParseStyle(style), Unsigned32(level, "level"), Unsigned32(x, "column"),
          Unsigned32(y, "row")};
}

// Shared by DownloadWithAnswer and DownloadFile, so both describe a download with the same fields.
// It creates Python objects and must run after the GIL is back.
py::object AnswerRecord(const at::TileAnswer& answer) {
  return Record("TileAnswer", answer.status, answer.noImagery, answer.bytes, answer.fromCache,
                answer.captureDates);
}

// Rounds to whole seconds, halves away from zero: 1.5 becomes 2 and 0.4 becomes 0. The argument
// what names the parameter in the message.
std::chrono::seconds Seconds(double seconds, const char* what) {
  // The negated comparison also catches NaN. The upper bound stops infinity and keeps the value
  // well within what llround can return, since a result outside long long would be unspecified.
  if (!(seconds >= 0.0) || seconds > 1e12) {
    throw std::invalid_argument(std::string(what) + " must be 0 or more seconds");
  }
  return std::chrono::seconds(static_cast<long long>(std::llround(seconds)));
}

// A disk tile cache for Python: the library's cache, opened on a folder.
class Cache {
 public:
  // Copies only the arguments that were given into the options, so the others keep the defaults of
  // TileCacheOptions. All checks come before Open, so a refused argument opens no cache.
  Cache(const std::optional<std::filesystem::path>& folder, std::optional<long long> maxBytes,
        std::optional<double> defaultLifetime, std::optional<double> noImageryLifetime) {
    at::TileCacheOptions options;
    if (folder) {
      options.folder = folder->wstring();
    }
    if (maxBytes) {
      // Must come before the cast below: as an unsigned 64-bit number, -1 would turn into
      // 18446744073709551615, a limit that is never reached.
      if (*maxBytes <= 0) {
        throw std::invalid_argument("max_bytes must be at least 1");
      }
      options.maxBytes = static_cast<std::uint64_t>(*maxBytes);
    }
    if (defaultLifetime) {
      options.defaultLifetime = Seconds(*defaultLifetime, "default_lifetime");
    }
    if (noImageryLifetime) {
      options.noImageryLifetime = Seconds(*noImageryLifetime, "no_imagery_lifetime");
    }
    // Opening works on a folder and may take a while. From here on only C++ values are used. If
    // Open throws, the destructor takes the GIL back before pybind11 turns the exception into a
    // Python one.
    py::gil_scoped_release release;
    cache_ = at::TileCache::Open(options);
  }

  // Wraps a cache that is already open, for Client::GetCache. The pointer must not be null,
  // because the other methods use it without a check.
  explicit Cache(boost::shared_ptr<at::TileCache> cache) : cache_(std::move(cache)) {}

  std::wstring Folder() const { return cache_->Folder(); }
  // Read from the cache's own options, not from the constructor's argument, so it also answers for
  // a cache that was wrapped rather than opened here.
  std::uint64_t MaxBytes() const { return cache_->Options().maxBytes; }

  py::object Stats() const {
    // One copy is taken and the record is filled from it, so all its numbers come from a single
    // call.
    const at::TileCacheStats s = cache_->Stats();
    return Record("TileCacheStats", s.hits, s.noImageryHits, s.misses, s.revalidated, s.replaced,
                  s.stored, s.notStored, s.ignoredFiles, s.evicted);
  }

  // Runs without the GIL because it has to look at the cache's files. The number is turned into a
  // Python integer after the return, when the GIL is held again.
  std::uint64_t SizeBytes() const {
    py::gil_scoped_release release;
    return cache_->SizeBytes();
  }

  void Clear() {
    py::gil_scoped_release release;
    cache_->Clear();
  }

  // A reference to the member, valid while this object lives. A caller that keeps the cache longer
  // must copy the pointer, which shares ownership.
  const boost::shared_ptr<at::TileCache>& Get() const { return cache_; }

 private:
  // Copying a Cache copies only this pointer, so the copies, including those made for optional
  // arguments, work on one and the same library cache with one set of counters.
  boost::shared_ptr<at::TileCache> cache_;
};

// A tile client for Python: the library's client, created with the settings of the moment.
class Client {
 public:
  // The key is checked first, so a missing one is noticed before any exchange starts. Create then
  // fetches the metadata with the settings that configure() has made so far.
  explicit Client(const std::optional<Cache>& cache) {
    RequireKey();
    {
      // The inner block ends the release before the cache is attached, so only the slow exchange
      // runs without the GIL.
      py::gil_scoped_release release;
      client_ = at::TileClient::Create();
    }
    if (cache) {
      client_->SetCache(cache->Get());
    }
  }

  // Builds a new wrapper at each call. In Python, client.cache is therefore not the same object as
  // the TileCache that was assigned, but both work on the same library cache.
  std::optional<Cache> GetCache() const {
    boost::shared_ptr<at::TileCache> cache = client_->Cache();
    if (!cache) {
      return std::nullopt;
    }
    return Cache(std::move(cache));
  }

  void SetCache(const std::optional<Cache>& cache) {
    // None becomes an empty pointer, which detaches the cache. The pointer type is spelled out
    // because both branches of the conditional need a common type.
    client_->SetCache(cache ? cache->Get() : boost::shared_ptr<at::TileCache>());
  }

  // The address is parsed while the GIL is held; the download itself then uses only C++ values.
  // The results are declared outside the released block so that they outlive it, and become Python
  // objects at the end.
  py::tuple DownloadWithAnswer(const std::string& style, long long level, long long x, long long y,
                               bool keepNoImagery) {
    const Address a = AddressOf(style, level, x, y);
    at::TileDownloadOptions options;
    options.keepNoImagery = keepNoImagery;
    std::string bytes;
    at::TileAnswer answer;
    {
      py::gil_scoped_release release;
      std::stringstream out;
      answer = client_->DownloadTile(a.style, a.level, a.x, a.y, out, options);
      bytes = std::move(out).str();
    }
    // The explicit py::bytes matters: pybind11 turns a plain std::string into a Python str by
    // decoding it as UTF-8, which fails on image data.
    return py::make_tuple(py::bytes(bytes), AnswerRecord(answer));
  }

  py::object Download(const std::string& style, long long level, long long x, long long y,
                      bool keepNoImagery) {
    // Takes the tile out of the pair and drops the answer. The item becomes an owning reference
    // before the temporary tuple is destroyed.
    return DownloadWithAnswer(style, level, x, y, keepNoImagery)[0];
  }

  // The tile goes from the library straight to the file, so its bytes never become a Python
  // object. Passing a path as a wide string instead of a stream selects the library's file
  // overload.
  py::object DownloadFile(const std::string& style, long long level, long long x, long long y,
                          const std::filesystem::path& path, bool keepNoImagery) {
    const Address a = AddressOf(style, level, x, y);
    at::TileDownloadOptions options;
    options.keepNoImagery = keepNoImagery;
    at::TileAnswer answer;
    {
      py::gil_scoped_release release;
      answer = client_->DownloadTile(a.style, a.level, a.x, a.y, path.wstring(), options);
    }
    return AnswerRecord(answer);
  }

  // Keeps the GIL, as Levels, Attributions and AddressProblem do: they answer from what the client
  // received when it was created, with no new exchange.
  py::object Metadata(const std::string& style) const {
    return MetadataRecord(client_->Metadata(ParseStyle(style)));
  }

  py::object Levels(const std::string& style) const {
    const at::LevelRange levels = client_->Levels(ParseStyle(style));
    return Record("LevelRange", levels.min, levels.max);
  }

  std::vector<std::wstring> Attributions(const std::string& style,
                                         const std::tuple<double, double, double, double>& bbox,
                                         long long level) const {
    // The names follow the tuple's order, west, south, east, north, which is also the order GeoBox
    // is filled in. Swapping two of them would still compile, as all four are doubles.
    const auto& [west, south, east, north] = bbox;
    return client_->Attributions(ParseStyle(style), at::GeoBox{west, south, east, north},
                                 Unsigned32(level, "level"));
  }

  std::optional<std::string> AddressProblem(const std::string& style, long long level, long long x,
                                            long long y) const {
    const Address a = AddressOf(style, level, x, y);
    std::string problem = client_->TileAddressProblem(a.style, a.level, a.x, a.y);
    // The library reports a usable address as an empty string. It becomes None, so a script can
    // test the result for None instead of comparing text.
    if (problem.empty()) {
      return std::nullopt;
    }
    return problem;
  }

  const boost::shared_ptr<at::TileClient>& Get() const { return client_; }

 private:
  boost::shared_ptr<at::TileClient> client_;
};

}  // namespace

// Client is visible only in this file, so code elsewhere passes the Python object and gets the
// library's client. None gives an empty pointer, which the caller must handle; an object of
// another type makes the cast throw. The returned pointer shares ownership, so the client stays
// alive even if Python drops its object.
boost::shared_ptr<at::TileClient> ClientOf(const py::object& client) {
  if (client.is_none()) {
    return {};
  }
  return client.cast<const Client&>().Get();
}

void BindService(py::module_& module) {
  // Keyword-only, since several arguments are plain strings that could be swapped unnoticed. The
  // default None means unchanged, which is why an empty ca_bundle needs its own meaning.
  module.def("configure", &Configure, py::kw_only(), py::arg("service") = py::none(),
             py::arg("root") = py::none(), py::arg("key") = py::none(),
             py::arg("culture") = py::none(), py::arg("ca_bundle") = py::none(),
             py::arg("tiles_over_https") = py::none(), py::arg("throttle_retries") = py::none(),
             R"(Sets the library's settings; those not given keep their values.

service: "bing" (the default) or "azure": the map service every later call and TileClient
    uses; root and key are then that service's.
root: the chosen service's root URL: Bing Maps' REST root, ending in "/REST/" (default
    https://dev.virtualearth.net/REST/), or Azure Maps' base URL, ending in "/" (default
    https://atlas.microsoft.com/).
key: the application key: Bing Maps' key or Azure Maps' subscription key (empty until set;
    never printed).
culture: fills "{culture}" in tile URLs, e.g. "en-US" (the default) or "fr-FR"; read when a
    TileClient is created.
ca_bundle: a PEM file that every later connection trusts instead of the system's store;
    "" for the system's store.
tiles_over_https: whether a TileClient asks for https tile URLs (default True).
throttle_retries: a ThrottleRetry (max_retries, first_wait, max_wait, max_total_wait) for
    throttled REST requests (default 3 retries from 1 s, each wait at most 10 s, 20 s in all).)");
  module.def(
      "settings",
      [] {
        // Only the root of the service in force is shown. Its Azure form is narrow text and is
        // widened so that both branches have the same type.
        const bool azure = at::Service() == at::MapService::Azure;
        return Record(
            "Settings",
            py::arg("root") = azure ? ktxt::twiden(at::AzureMapsUrl()) : at::RestRootUrl(),
            py::arg("key") = at::ApplicationKey(), py::arg("culture") = at::Culture(),
            py::arg("ca_bundle") = at::CaBundle(),
            py::arg("tiles_over_https") = at::TilesOverHttps(),
            py::arg("throttle_retries") = ThrottleRecord(at::ThrottleRetries()),
            py::arg("service") = at::ToString(at::Service()));
      },
      "The library's settings of the moment.");

  module.def(
      "imagery_metadata",
      [](const std::string& style, std::optional<double> lat, std::optional<double> lon,
         std::optional<int> zoom, bool includeProviders) {
        const at::Bing_Imagery_Type type = ParseStyle(style);
        // Refuses lat without lon, lon without lat, and zoom without a point. A point without zoom
        // passes this test and gets its own message below.
        if (lat.has_value() != lon.has_value() || (zoom && !lat)) {
          throw std::invalid_argument("give lat, lon and zoom together, or none of them");
        }
        if (lat && !zoom) {
          throw std::invalid_argument("metadata at a point needs the zoom level too");
        }
        // From here on lat stands for all three: the tests above have made sure that lon and zoom
        // are present too, so they can be dereferenced.
        if (lat) {
          CheckLatitude(*lat, "lat");
          CheckLongitude(*lon, "lon");
          if (*zoom < 1 || *zoom > 21) {
            throw std::invalid_argument("zoom " + std::to_string(*zoom) +
                                        " is outside the levels of point metadata (1 to 21)");
          }
        }
        // Comes after the argument checks, so a wrong argument is reported even when no key is
        // set.
        RequireKey();
        at::ImageryMetadataResponse response;
        {
          py::gil_scoped_release release;
          const std::wstring include = L"include=ImageryProviders";
          // The two requests are separate types, each built and sent within its own branch. The
          // response is declared outside so that the record can be made once the GIL is back.
          if (lat) {
            at::ImageryMetadataRequestForPoint request(type, *lat, *lon, *zoom);
            if (includeProviders) {
              request.queryParameters.push_back(include);
            }
            response = request.SendRequestToServer();
          } else {
            at::ImageryMetadataRequest request(type);
            if (includeProviders) {
              request.queryParameters.push_back(include);
            }
            response = request.SendRequestToServer();
          }
        }
        return MetadataRecord(response);
      },
      py::arg("style"), py::kw_only(), py::arg("lat") = py::none(), py::arg("lon") = py::none(),
      py::arg("zoom") = py::none(), py::arg("include_providers") = false,
      R"(The imagery metadata of a style ("aerial", "aerial-labels", "road" or the service's
names), or with lat, lon and zoom the metadata at that point; include_providers asks for the
imagery providers and their coverage too. Returns an ImageryMetadata.)");

  module.def(
      "locate",
      [](std::optional<std::wstring> query, std::optional<double> lat, std::optional<double> lon,
         std::optional<int> maxResults) {
        // Exactly one kind of question is allowed. A query with lat gives true == true and is
        // refused; nothing at all gives false == false and is refused too. Lat without lon passes
        // the first test and is caught by the second.
        if (query.has_value() == (lat.has_value() || lon.has_value()) ||
            lat.has_value() != lon.has_value()) {
          throw std::invalid_argument("give a query, or lat and lon");
        }
        if (maxResults && (*maxResults < 1 || *maxResults > 20)) {
          throw std::invalid_argument("max_results must be 1 to 20, as the service takes it");
        }
        if (lat) {
          CheckLatitude(*lat, "lat");
          CheckLongitude(*lon, "lon");
        }
        RequireKey();
        boost::shared_ptr<at::LocationResponse> response;
        {
          py::gil_scoped_release release;
          // Held through the base class, so that the result limit and the sending are written once
          // for both kinds of request.
          std::unique_ptr<at::LocationRequest> request;
          if (query) {
            request = std::make_unique<at::LocationQueryRequest>(*query);
          } else {
            // Longitude comes first here, unlike in ImageryMetadataRequestForPoint, which takes
            // latitude first. Both are doubles, so a swap would compile.
            request = std::make_unique<at::LocationPointRequest>(*lon, *lat);
          }
          if (maxResults) {
            request->queryParameters.push_back(L"maxResults=" + std::to_wstring(*maxResults));
          }
          response = request->SendRequestToServer();
        }
        // A null response becomes an empty Locations with a total of 0, so a script can loop over
        // resources without testing for None.
        return response ? LocationsRecord(*response) : Record("Locations", 0, py::list());
      },
      py::arg("query") = py::none(), py::kw_only(), py::arg("lat") = py::none(),
      py::arg("lon") = py::none(), py::arg("max_results") = py::none(),
      R"(The places the service finds for a free text, or at a point (lat=..., lon=...), at
most max_results of them (1 to 20; the service's default is 5).
Returns Locations: estimated_total and the list resources of Location records.)");

  // Registered before TileClient, whose signatures mention it: pybind11 writes a type's Python
  // name into the generated help only if the type is already known.
  py::class_<Cache>(module, "TileCache",
                    R"(A disk cache of tiles, which a TileClient consults first.

folder: created when missing; None for default_cache_folder(). Any number of caches, in any
    processes, may share a folder. max_bytes: the folder's size limit (512 MiB by default);
    the least recently used tiles go first. default_lifetime: seconds a tile stays fresh when
    its answer says nothing (one day); no_imagery_lifetime: seconds a "no imagery" answer is
    remembered (one hour). A tile keeps the freshness its answer gives (Cache-Control, Expires)
    and is revalidated (ETag, Last-Modified) when stale; failures are never stored.)")
      .def(py::init<const std::optional<std::filesystem::path>&, std::optional<long long>,
                    std::optional<double>, std::optional<double>>(),
           py::arg("folder") = py::none(), py::kw_only(), py::arg("max_bytes") = py::none(),
           py::arg("default_lifetime") = py::none(), py::arg("no_imagery_lifetime") = py::none())
      .def_property_readonly("folder", &Cache::Folder, "The folder in use, absolute.")
      .def_property_readonly("max_bytes", &Cache::MaxBytes)
      .def("stats", &Cache::Stats,
           "TileCacheStats: what this cache object did since it was opened (hits, misses, "
           "revalidated, stored, ...).")
      .def("size_bytes", &Cache::SizeBytes, "The bytes the cache's files take now.")
      .def("clear", &Cache::Clear, "Removes every tile of the cache from its folder.")
      .def("__repr__", [](const Cache& cache) {
        return "<aerotile.TileCache " + ktxt::narrow(cache.Folder()) + ">";
      });
  module.def("default_cache_folder", &at::DefaultTileCacheFolder,
             "The folder a TileCache uses when given none: $XDG_CACHE_HOME/aerotile/tiles, else "
             "~/.cache/aerotile/tiles (%LOCALAPPDATA%\\aerotile\\tiles on Windows).");

  py::class_<Client>(module, "TileClient", R"(Downloads tiles by style, level, column and row.

Creating one asks the service for the metadata of the three styles, with the settings of the
moment; afterwards a tile costs one download. One client may serve many threads at once.
cache: a TileCache that every download goes through (also those of a mosaic through this
client); None for none. The property of that name changes it at any time.)")
      .def(py::init<const std::optional<Cache>&>(), py::arg("cache") = py::none())
      .def_property("cache", &Client::GetCache, &Client::SetCache)
      .def("download", &Client::Download, py::arg("style"), py::arg("level"), py::arg("x"),
           py::arg("y"), py::kw_only(), py::arg("keep_no_imagery") = false,
           R"(The bytes of a tile, as the service sends them (JPEG or PNG).

Where the service has no imagery it raises NoImagery, unless keep_no_imagery is set: then
the service's placeholder is returned like a tile.)")
      .def("download_with_answer", &Client::DownloadWithAnswer, py::arg("style"), py::arg("level"),
           py::arg("x"), py::arg("y"), py::kw_only(), py::arg("keep_no_imagery") = false,
           "(bytes, TileAnswer): the tile and what the service said about it (status, "
           "no_imagery, bytes, capture_dates).")
      .def("download_file", &Client::DownloadFile, py::arg("style"), py::arg("level"), py::arg("x"),
           py::arg("y"), py::arg("path"), py::kw_only(), py::arg("keep_no_imagery") = false,
           "Stores a tile in a file, whole or not at all; returns the TileAnswer.")
      .def("metadata", &Client::Metadata, py::arg("style"),
           "The ImageryMetadata of a style as the client received it, its image_url resolved.")
      .def("levels", &Client::Levels, py::arg("style"),
           "The LevelRange (min, max) of the levels a style serves.")
      .def("attributions", &Client::Attributions, py::arg("style"), py::arg("bbox"),
           py::arg("level"),
           "The attributions of the providers whose imagery meets a box (west, south, east, "
           "north) at a level; the service's terms ask that they be shown with the imagery.")
      .def("address_problem", &Client::AddressProblem, py::arg("style"), py::arg("level"),
           py::arg("x"), py::arg("y"),
           "None when the style serves the tile, else one line naming what is wrong.");
}

}  // namespace aerotile::python
