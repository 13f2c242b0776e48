#include "tile_access/cache/Freshness.h"

#include <algorithm>

namespace kelvane::aerotile {

namespace {

// HTTP's largest delta-seconds; longer values are cut to it.
constexpr std::int64_t kMaxDeltaSeconds = 2147483648;

// Maps ASCII letters only, since header names and month names must compare the same in every
// locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes have to match first: this form of std::equal reads as many characters from `b` as
  // `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// A run of decimal digits; nothing when empty or not all digits. Saturates at
// kMaxDeltaSeconds.
std::optional<std::int64_t> ParseDelta(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Cutting at each digit keeps the product near 2.1e10 at most, so 64 bits cannot overflow
    // however long the text is. Once the limit is reached, further digits leave it there:
    // "99999999999" gives 2147483648.
    value = std::min(kMaxDeltaSeconds, value * 10 + (c - '0'));
  }
  return value;
}

}  // namespace

// When a name occurs more than once, the last value wins. The result is a copy and stays valid
// after the list is gone.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [headerName, headerValue] : headers) {
    if (EqualsNoCase(headerName, name)) {
      value = headerValue;
    }
  }
  return value;
}

// All Cache-Control fields are read before the lifetime is chosen, so the order of headers and
// directives does not matter.
Freshness FreshnessOf(const HeaderList& headers, std::int64_t now, std::int64_t defaultLifetime) {
  Freshness result;
  std::optional<std::int64_t> maxAge;
  bool noCache = false;
  bool sawCacheControl = false;
  for (const auto& [name, value] : headers) {
    if (!EqualsNoCase(name, "Cache-Control")) {
      continue;
    }
    sawCacheControl = true;
    // Directives are separated by commas outside quoted strings.
    std::size_t start = 0;
    bool quoted = false;
    // The step past the end closes the last directive, also when a quote was left open. In
    // `private="a,b", max-age=60` the quoted comma does not split, which leaves two directives.
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size() && value[i] == '"') {
        quoted = !quoted;
      }
      if (i < value.size() && (quoted || value[i] != ',')) {
        continue;
      }
      const std::string_view directive = Trim(std::string_view(value).substr(start, i - start));
      start = i + 1;
      const std::size_t equals = directive.find('=');
      // Without an equals sign `equals` is npos, and substr then takes the whole directive as the
      // name.
      const std::string_view directiveName = Trim(directive.substr(0, equals));
      std::string_view argument = equals == std::string_view::npos
                                      ? std::string_view()
                                      : Trim(directive.substr(equals + 1));
      // max-age="60" is read like max-age=60.
      if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"') {
        argument = argument.substr(1, argument.size() - 2);
      }
      if (EqualsNoCase(directiveName, "no-store")) {
        // This only clears the flag; a lifetime is still computed below.
        result.storable = false;
      } else if (EqualsNoCase(directiveName, "no-cache")) {
        noCache = true;
      } else if (EqualsNoCase(directiveName, "max-age")) {
        // A malformed value makes the answer stale; of several, the shortest counts.
        const std::int64_t seconds = ParseDelta(argument).value_or(0);
        // max-age=60 together with an unreadable max-age gives min(60, 0) = 0.
        maxAge = maxAge ? std::min(*maxAge, seconds) : seconds;
      }
    }
  }
  if (!sawCacheControl) {
    if (const auto pragma = FindHeader(headers, "Pragma");
        pragma && Trim(*pragma).substr(0, 8) == "no-cache") {
      noCache = true;
    }
  }

  std::optional<std::int64_t> date;
  if (const auto dateHeader = FindHeader(headers, "Date")) {
    date = ParseHttpDate(*dateHeader);
  }
  // The order of the branches is the precedence: no-cache beats max-age, max-age beats Expires,
  // and the caller's default applies only when none of them is present.
  if (noCache) {
    result.explicitLifetime = true;
    result.lifetime = 0;
  } else if (maxAge) {
    result.explicitLifetime = true;
    result.lifetime = *maxAge;
  } else if (const auto expires = FindHeader(headers, "Expires")) {
    result.explicitLifetime = true;
    const auto when = ParseHttpDate(*expires);
    // Measured from the server's own Date, a wrong clock on either side cancels out: Date 08:00
    // and Expires 09:00 give 3600. `now` stands in for a missing or unreadable Date. An Expires
    // that has passed or cannot be parsed, such as "0", gives zero.
    result.lifetime = when ? std::max<std::int64_t>(0, *when - date.value_or(now)) : 0;
  } else {
    // A negative default counts as zero.
    result.lifetime = std::max<std::int64_t>(0, defaultLifetime);
  }

  // The age is what Age says. Date is not compared with the local clock: a clock that is
  // wrong by hours would otherwise shorten or stretch every lifetime; it only anchors Expires.
  if (const auto ageHeader = FindHeader(headers, "Age")) {
    // An Age that is not a plain number counts as zero.
    result.age = ParseDelta(Trim(*ageHeader)).value_or(0);
  }
  return result;
}

}  // namespace kelvane::aerotile
