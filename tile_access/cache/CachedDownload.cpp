/*
 * Downloads a tile by way of the cache. FetchThroughCache works out the cache key and the secrets,
 * then hands DownloadThroughCache a callback that runs ExchangeThrough when a request is needed.
 * DownloadThroughCache decides from the state of the held record whether to serve it, revalidate
 * it or fetch anew, and then updates the store. Standard exceptions from looking up or writing a
 * record do not fail the download, whereas errors of the request itself reach the caller. The
 * manager's request headers last for one exchange only.
 */
#include "tile_access/cache/CachedDownload.h"

#include <aerotile/ImageryType.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <algorithm>
#include <sstream>

namespace kelvane::aerotile {

namespace {

[[noreturn]] void ThrowNoImagery(long status) {
  ServiceAnswer answer;
  answer.status = status;
  throw TileError(ServiceErrorKind::NoImagery, answer);
}

// Folds ASCII letters only, so the result does not depend on the locale. This finds a substring; a
// caller that needs equality must compare the lengths as well.
bool ContainsNoCase(std::string_view text, std::string_view word) {
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape counts only when both hex digits are present, so "%4" at the end or "%zz" is
    // copied as written. "%2B" gives 2 * 16 + 11 = 43, a plus sign, which is not turned into a
    // space.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i] == '+' ? ' ' : text[i];
    }
  }
  return decoded;
}

// Runs a write to the cache; a failure of it leaves the tile uncached but the download good.
template <typename Write>
void Keep(Write&& write) {
  try {
    write();
  } catch (const std::exception&) {
  }
}

}  // namespace

TileExchange ExchangeThrough(norv::web::HTTPManager& manager, const std::wstring& url,
                             const std::vector<std::string>& requestHeaders,
                             const std::function<void(const norv::web::HTTPManager&)>& fail) {
  // The destructor clears the headers on every way out, including a throw from `fail`, so the
  // validators of one tile cannot go out with the next request. It is set up before the headers
  // are, which covers a throw while setting them too.
  struct HeaderScope {
    norv::web::HTTPManager& manager;
    bool set;
    ~HeaderScope() {
      if (set) {
        manager.SetRequestHeaders({});
      }
    }
  } scope{manager, !requestHeaders.empty()};
  if (scope.set) {
    manager.SetRequestHeaders(requestHeaders);
  }
  {
    const norv::web::URL target(url);
    manager.SetURL(target);
  }
  std::stringstream received;
  TileExchange exchange;
  if (!manager.DownloadToStream(received)) {
    // The manager reports a 304 as a failed download. It is accepted only if this call sent
    // headers of its own; it then comes back with an empty body.
    if (!(scope.set && manager.LastError() == norv::web::HTTPError::Status &&
          manager.LastStatus() == 304)) {
      fail(manager);
      // `fail` must throw; this keeps a broken one from passing a failure off as a tile.
      throw TileError(ServiceErrorKind::CannotConnect, ServiceAnswer{});
    }
  } else {
    exchange.body = received.str();
  }
  exchange.status = manager.LastStatus();
  exchange.headers = manager.LastHeaders();
  return exchange;
}

// A 304 has an empty body too and would count as "no imagery" here, so DownloadThroughCache must
// deal with that status before asking.
bool IsNoImagery(const TileExchange& exchange) {
  if (exchange.noImagery || exchange.body.empty()) {
    return true;
  }
  const auto info = FindHeader(exchange.headers, "X-VE-Tile-Info");
  return info && ContainsNoCase(*info, "no-tile");
}

TileExchange DownloadThroughCache(TileCacheStore& store, const std::string& key,
                                  const TileFetch& fetch, const std::vector<std::string>& secrets,
                                  bool refresh) {
  TileCacheStore::Found found;
  // When the lookup is skipped, `found` stays as constructed, and the code relies on that state
  // leading to an unconditional fetch.
  if (!key.empty() && !refresh) {
    try {
      found = store.Lookup(key, &IsWholeTileImage);
    } catch (const std::exception&) {
      found = {};  // the disk's trouble is no reason to fail the download
    }
  }
  const auto fromCache = [](std::string body, HeaderList headers) {
    TileExchange served;
    served.status = 200;
    served.fromCache = true;
    served.body = std::move(body);
    served.headers = std::move(headers);
    return served;
  };
  switch (found.state) {
    case TileCacheStore::State::Fresh:
      // The kept headers go along with the body, so FetchThroughCache can read the capture dates
      // without a request.
      return fromCache(std::move(found.record.body), std::move(found.record.headers));
    case TileCacheStore::State::NoImagery:
      ThrowNoImagery(200);
    case TileCacheStore::State::Stale:
    case TileCacheStore::State::Absent:
      break;
  }
  const bool stale = found.state == TileCacheStore::State::Stale;
  TileExchange answer;
  try {
    answer = fetch(stale ? TileCacheStore::ConditionalHeaders(found.record)
                         : std::vector<std::string>());
  } catch (const TileError& error) {
    // Only this kind of error is remembered. Others, such as a lost connection, say nothing about
    // the tile and leave the store alone.
    if (error.Kind() == ServiceErrorKind::NoImagery) {
      Keep([&] { store.StoreNoImagery(key); });
    }
    throw;
  }
  if (answer.status == 304) {
    if (!stale) {
      // Nothing to keep: a 304 to an unconditional request is a broken answer.
      ServiceAnswer details;
      details.status = 304;
      throw TileError(ServiceErrorKind::ServiceFailure, details);
    }
    // Copied, not moved, because the whole record is moved into Renew below while the body is
    // still needed for the caller. The headers are merged before that for the same reason.
    std::string body = found.record.body;
    // The kept headers, with what the 304 repeats in place of the old values.
    HeaderList headers = answer.headers;
    for (const auto& kept : found.record.headers) {
      if (!FindHeader(headers, kept.first)) {
        headers.push_back(kept);
      }
    }
    Keep([&] { store.Renew(std::move(found.record), answer.headers, secrets); });
    return fromCache(std::move(body), std::move(headers));
  }
  if (IsNoImagery(answer)) {
    Keep([&] { store.StoreNoImagery(key); });
    ThrowNoImagery(answer.status);
  }
  if (stale) {
    store.CountReplaced();
  }
  if (!key.empty()) {
    if (IsWholeTileImage(answer.body)) {
      // The answer is not moved into the store, since it is still returned to the caller
      // afterwards.
      Keep([&] { store.StoreTile(key, answer.headers, answer.body, secrets); });
    } else {
      store.CountNotStored();
    }
  }
  return answer;
}

std::vector<std::string> SecretsOf(std::string_view url) {
  std::vector<std::string> secrets;
  const auto add = [&](std::string text) {
    // An empty text must stay out, because it occurs in every string and would make any content
    // look secret. A value without escapes decodes to itself and is listed once.
    if (!text.empty() && std::find(secrets.begin(), secrets.end(), text) == secrets.end()) {
      secrets.push_back(std::move(text));
    }
  };
  add(ktxt::narrow(ApplicationKey()));
  const std::size_t query = url.find('?');
  std::size_t at = query == std::string_view::npos ? url.size() : query + 1;
  while (at < url.size()) {
    const std::size_t end = std::min(url.find_first_of("&#", at), url.size());
    const std::string_view parameter = url.substr(at, end - at);
    const std::size_t equals = parameter.find('=');
    const std::string_view name = parameter.substr(0, equals);
    // The length tests turn the substring search into a whole-name match: "KEY" is taken, "monkey"
    // is not. From "?a=1&Key=x%2By#z" both "x%2By" and "x+y" are added.
    if (equals != std::string_view::npos &&
        ((name.size() == 3 && ContainsNoCase(name, "key")) ||
         (name.size() == 16 && ContainsNoCase(name, "subscription-key")))) {
      const std::string_view value = parameter.substr(equals + 1);
      add(std::string(value));
      add(PercentDecoded(value));
    }
    // A fragment follows the query, so whatever comes after '#' is not a parameter.
    if (end < url.size() && url[end] == '#') {
      break;
    }
    at = end + 1;
  }
  return secrets;
}

TileAnswer FetchThroughCache(TileCache& cache, Bing_Imagery_Type style,
                             const ImageryMetadataResponse& record, const std::wstring& url,
                             norv::web::HTTPManager& manager,
                             const std::function<void(const norv::web::HTTPManager&)>& fail,
                             std::string& body, bool refresh) {
  const ImageryStyle* entry = FindImageryStyle(style);
  const std::string narrowUrl = ktxt::narrow(url);
  const std::vector<std::string> secrets = SecretsOf(narrowUrl);
  // A style without an entry in the table is identified by its number, so it still gets a name of
  // its own in the key.
  const std::string key = TileCacheKeyOf(
      entry != nullptr ? std::string(entry->setName) : std::to_string(static_cast<int>(style)),
      narrowUrl,
      record.imageUrlSubdomains.empty() ? std::string()
                                        : ktxt::narrow(record.imageUrlSubdomains.front()),
      secrets);
  TileExchange exchange = DownloadThroughCache(
      TileCacheAccess::Store(cache), key,
      [&](const std::vector<std::string>& requestHeaders) {
        return ExchangeThrough(manager, url, requestHeaders, fail);
      },
      secrets, refresh);
  TileAnswer answer;
  answer.status = exchange.status;
  answer.fromCache = exchange.fromCache;
  // Bing Maps' header, or Azure Maps' for the same dates.
  answer.captureDates =
      FindHeader(exchange.headers, "X-VE-TILEMETA-CaptureDatesRange")
          .value_or(
              FindHeader(exchange.headers, "Data-Capture-Date-Range").value_or(std::string()));
  // The size has to be read before the body is moved away. `body` is assigned only at this point,
  // so a download that throws leaves the caller's string untouched.
  answer.bytes = exchange.body.size();
  body = std::move(exchange.body);
  return answer;
}

}  // namespace kelvane::aerotile
