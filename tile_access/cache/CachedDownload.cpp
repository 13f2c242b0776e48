#include "tile_access/cache/CachedDownload.h"

#include <aerotile/ServiceError.h>

#include <algorithm>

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

}  // namespace

bool IsNoImagery(const TileExchange& exchange) {
  if (exchange.noImagery || exchange.body.empty()) {
    return true;
  }
  const auto info = FindHeader(exchange.headers, "X-VE-Tile-Info");
  return info && ContainsNoCase(*info, "no-tile");
}

std::string DownloadThroughCache(TileCacheStore& store, const std::string& key,
                                 const TileFetch& fetch) {
  TileCacheStore::Found found;
  if (!key.empty()) {
    found = store.Lookup(key);
  }
  switch (found.state) {
    case TileCacheStore::State::Fresh:
      return std::move(found.record.body);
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
      store.StoreNoImagery(key);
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
    store.Renew(std::move(found.record), answer.headers);
    return body;
  }
  if (IsNoImagery(answer)) {
    store.StoreNoImagery(key);
    ThrowNoImagery(answer.status);
  }
  if (stale) {
    store.CountReplaced();
  }
  if (!key.empty()) {
    store.StoreTile(key, answer.headers, answer.body);
  }
  return std::move(answer.body);
}

}  // namespace kelvane::aerotile
