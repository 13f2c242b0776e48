// The library settings: which map service is used (Bing Maps or Azure Maps), its root URL, the
// application key, and how requests are made.
//
// All may be read and set from any thread at any time. A request copies the key when it is
// constructed and reads the service and root when its URL is built; a TileClient takes them
// when it is created (TileClientOptions, TileClient.h).
#pragma once

#include <aerotile/Export.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::aerotile {

// The map services the library speaks. Every call keeps its meaning on both; what one of them
// does not offer fails with a ServiceError of kind NotOffered (ServiceError.h).
enum class MapService {
  Bing,   // Bing Maps: REST root RestRootUrl(), the key as "key="
  Azure,  // Azure Maps: base URL AzureMapsUrl(), the key as "subscription-key="
};

// "bing" or "azure".
AEROTILE_API const char* ToString(MapService service);
// The service named "bing" or "azure" (any ASCII case); nothing for any other text.
AEROTILE_API std::optional<MapService> ParseMapService(std::string_view name);

// The service requests go to; Bing by default.
AEROTILE_API MapService Service();
AEROTILE_API void SetService(MapService service);

// The public base URL of Azure Maps, the default of AzureMapsUrl.
inline constexpr const char* kDefaultAzureMapsUrl = "https://atlas.microsoft.com/";
// The base URL of Azure Maps in UTF-8, ending in "/": "map/tile", "geocode" and the other paths
// are written straight after it.
AEROTILE_API std::string AzureMapsUrl();
// Sets the base URL; a missing final "/" is added.
AEROTILE_API void SetAzureMapsUrl(const std::string& base);

// The public REST root of the service, the default of RestRootUrl.
inline constexpr const wchar_t* kDefaultRestRootUrl = L"https://dev.virtualearth.net/REST/";

// The REST root URL, ending in "/REST/"; nothing is written between it and "v1".
AEROTILE_API std::wstring RestRootUrl();
AEROTILE_API void SetRestRootUrl(const std::wstring& root);

// The application key; empty until the host sets one (there is no built-in key). With
// Service() Azure it is the Azure Maps subscription key.
AEROTILE_API std::wstring ApplicationKey();
AEROTILE_API void SetApplicationKey(const std::wstring& key);

// The culture that fills "{culture}" in tile URL templates, e.g. "en-US" (the default),
// "fr-FR", "ja-JP". Read when a TileClient is created.
inline constexpr const wchar_t* kDefaultCulture = L"en-US";
AEROTILE_API std::wstring Culture();
AEROTILE_API void SetCulture(const std::wstring& culture);

// Whether TileClient::Create asks the service for https tile templates ("uriScheme=https");
// on by default. The library never rewrites an http template to https itself.
AEROTILE_API bool TilesOverHttps();
AEROTILE_API void SetTilesOverHttps(bool https);

// A file of PEM certificates that every connection made from now on trusts instead of the
// system's store (for a company's own CA, or a local emulator); empty for the system's store.
// This sets the process-wide default of the HTTP layer.
AEROTILE_API std::wstring CaBundle();
AEROTILE_API void SetCaBundle(const std::wstring& path);

// How a REST request that the service throttles is retried: a 429, a 503, or a 200 whose
// header "X-MS-BM-WS-INFO: 1" marks its empty result as throttled. The waits double from
// `firstWaitSeconds`; a Retry-After the service sends replaces the wait. Every wait is cut to
// `maxWaitSeconds`, and no retry is made whose wait would take the waiting of the request past
// `maxTotalWaitSeconds`. Then the request fails as throttled (RestError, ServiceError.h).
//
// The waits sleep on the caller's thread. Worst case with the defaults: a request blocks
// 20 s in waits beside its own HTTP time, and TileClient::Create, which makes three requests
// one after the other, 60 s. Each wait is announced in the message log at level 1 ("throttled
// by the service, waiting 4 s", or "the service is unavailable (503), waiting 4 s"), and ends
// early when the calling thread's cancel flag is raised (SetCancelFlag), failing the request
// at once; a host with a UI can also fail at once with SetThrottleRetries({0, ...}).
struct AEROTILE_API ThrottleRetry {
  // Retries after the first attempt; 0 fails at once.
  int maxRetries = 3;
  double firstWaitSeconds = 1.0;
  double maxWaitSeconds = 10.0;
  double maxTotalWaitSeconds = 20.0;

  // The same times as durations (the units of new API; the fields stay in seconds).
  std::chrono::milliseconds FirstWait() const;
  std::chrono::milliseconds MaxWait() const;
  std::chrono::milliseconds MaxTotalWait() const;
  // A policy from durations; negative ones read as 0.
  static ThrottleRetry Of(int maxRetries, std::chrono::milliseconds firstWait,
                          std::chrono::milliseconds maxWait,
                          std::chrono::milliseconds maxTotalWait);
};
// Negative numbers read as 0.
AEROTILE_API ThrottleRetry ThrottleRetries();
AEROTILE_API void SetThrottleRetries(const ThrottleRetry& retries);

// The calling thread's cancel flag: while it is set, every wait of the library on this thread
// (the throttle retries of REST requests, also those of TileClient::Create) looks at it at
// least every 50 ms and, once it is raised, ends at once: the request fails with RestError
// Throttled, whose reason says the wait was cancelled. The flag belongs to the host, which may
// raise it from any thread or a signal handler; nullptr (the default) sets none. Returns the
// previous flag of the thread. The mosaic's own cancel flag (MosaicOptions::cancel) serves
// the same way for the client a mosaic creates.
AEROTILE_API const std::atomic<bool>* SetCancelFlag(const std::atomic<bool>* flag);
AEROTILE_API const std::atomic<bool>* CancelFlag();

}  // namespace kelvane::aerotile
