// How long an HTTP answer may be served from the cache, from its headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "RESTRequest/HttpAnswer.h"  // ParseHttpDate, the one parser of HTTP dates

namespace kelvane::aerotile {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Freshness {
  // False for "Cache-Control: no-store".
  bool storable = true;
  // Whether the answer gave its own lifetime (max-age, Expires, no-cache).
  bool explicitLifetime = false;
  // Seconds the answer may be served from the time it was made; 0: revalidate on every use.
  std::int64_t lifetime = 0;
  // How old the answer already was on arrival (its Age header), in seconds.
  std::int64_t age = 0;
};

// The freshness of an answer that arrived at `now` (seconds since 1970), with
// `defaultLifetime` for an answer that gives none. Cache-Control headers are read together
// (every one of them, names and directives without regard to case); a malformed max-age or
// Expires counts as already expired, as HTTP asks.
Freshness FreshnessOf(const HeaderList& headers, std::int64_t now, std::int64_t defaultLifetime);

// The value of the last header `name` (ASCII case ignored), or nothing.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

}  // namespace kelvane::aerotile
