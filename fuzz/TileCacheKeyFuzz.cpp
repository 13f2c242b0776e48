// Any text as a tile URL: the cache key is empty or within the record's limit, and holds
// neither the application key nor any "key" parameter of the URL, in any case.
//
// Input: the style, the URL, the subdomain and an application key, separated by newlines.
#include <aerotile/Settings.h>
#include <ktxt/Text.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tile_access/cache/CachedDownload.h"
#include "tile_access/cache/TileCacheRecord.h"
#include "tile_access/cache/TileCacheStore.h"

namespace {

std::string_view Next(std::string_view& rest) {
  const std::size_t end = std::min(rest.find('\n'), rest.size());
  const std::string_view piece = rest.substr(0, end);
  rest = rest.substr(std::min(end + 1, rest.size()));
  return piece;
}

// What a key can be made of: a replacement "{key}" can neither hide nor create such a text
// unless the text is part of "{key}" itself.
bool Checkable(const std::string& secret) {
  return !secret.empty() && std::all_of(secret.begin(), secret.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '~';
  }) && !kelvane::aerotile::HoldsSecret("{key}", {secret});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view style = Next(rest);
  const std::string_view url = Next(rest);
  const std::string_view subdomain = Next(rest);
  const std::string applicationKey(Next(rest));
  kelvane::aerotile::SetApplicationKey(ktxt::twiden(applicationKey));
  const std::vector<std::string> secrets = kelvane::aerotile::SecretsOf(url);
  const std::string key = kelvane::aerotile::TileCacheKeyOf(style, url, subdomain, secrets);
  if (key.size() > kelvane::aerotile::kMaxRecordKeyBytes) {
    std::abort();
  }
  for (const std::string& secret : secrets) {
    if (Checkable(secret) && kelvane::aerotile::HoldsSecret(key, {secret})) {
      std::abort();
    }
  }
  // The same URL gives the same key.
  if (kelvane::aerotile::TileCacheKeyOf(style, url, subdomain, secrets) != key) {
    std::abort();
  }
  return 0;
}
