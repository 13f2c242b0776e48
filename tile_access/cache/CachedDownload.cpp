#include "tile_access/cache/CachedDownload.h"

#include <aerotile/ImageryType.h>
#include <aerotile/ServiceError.h>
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

bool ContainsNoCase(std::string_view text, std::string_view word) {
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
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

bool LooksLikeTileImage(std::string_view body) {
  const auto startsWith = [&](std::string_view magic) {
    return body.substr(0, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  return startsWith("\xFF\xD8\xFF"sv) || startsWith("\x89PNG\r\n\x1A\n"sv) ||
         startsWith("GIF87a"sv) || startsWith("GIF89a"sv) ||
         (startsWith("RIFF"sv) && body.substr(8, 4) == "WEBP"sv);
}

bool IsNoImagery(const TileExchange& exchange) {
  if (exchange.noImagery || exchange.body.empty()) {
    return true;
  }
  const auto info = FindHeader(exchange.headers, "X-VE-Tile-Info");
  return info && ContainsNoCase(*info, "no-tile");
}

TileExchange DownloadThroughCache(TileCacheStore& store, const std::string& key,
                                  const TileFetch& fetch) {
  TileCacheStore::Found found;
  if (!key.empty()) {
    try {
      found = store.Lookup(key);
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
    std::string body = found.record.body;
    // The kept headers, with what the 304 repeats in place of the old values.
    HeaderList headers = answer.headers;
    for (const auto& kept : found.record.headers) {
      if (!FindHeader(headers, kept.first)) {
        headers.push_back(kept);
      }
    }
    Keep([&] { store.Renew(std::move(found.record), answer.headers); });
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
    if (LooksLikeTileImage(answer.body)) {
      Keep([&] { store.StoreTile(key, answer.headers, answer.body); });
    } else {
      store.CountNotStored();
    }
  }
  return answer;
}

TileAnswer FetchThroughCache(TileCache& cache, Bing_Imagery_Type style,
                             const ImageryMetadataResponse& record, const std::wstring& url,
                             norv::web::HTTPManager& manager,
                             const std::function<void(const norv::web::HTTPManager&)>& fail,
                             std::string& body) {
  const ImageryStyle* entry = FindImageryStyle(style);
  const std::string key = TileCacheKeyOf(
      entry != nullptr ? std::string(entry->setName) : std::to_string(static_cast<int>(style)),
      ktxt::narrow(url),
      record.imageUrlSubdomains.empty() ? std::string()
                                        : ktxt::narrow(record.imageUrlSubdomains.front()));
  TileExchange exchange = DownloadThroughCache(
      TileCacheAccess::Store(cache), key, [&](const std::vector<std::string>& requestHeaders) {
        return ExchangeThrough(manager, url, requestHeaders, fail);
      });
  TileAnswer answer;
  answer.status = exchange.status;
  answer.fromCache = exchange.fromCache;
  // Bing Maps' header, or Azure Maps' for the same dates.
  answer.captureDates =
      FindHeader(exchange.headers, "X-VE-TILEMETA-CaptureDatesRange")
          .value_or(
              FindHeader(exchange.headers, "Data-Capture-Date-Range").value_or(std::string()));
  answer.bytes = exchange.body.size();
  body = std::move(exchange.body);
  return answer;
}

}  // namespace kelvane::aerotile
