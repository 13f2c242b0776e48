// Any header lines ("Name: value", one a line) as a tile's answer: the freshness read from them
// is never negative, and every HTTP date read from a value writes back to a date read the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "tile_access/cache/Freshness.h"

namespace {

// The IMF-fixdate form of `seconds` since 1970 ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string ImfDate(std::int64_t seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
#ifdef _WIN32
  gmtime_s(&parts, &time);
#else
  gmtime_r(&time, &parts);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  kelvane::aerotile::HeaderList headers;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest = rest.substr(std::min(end + 1, rest.size()));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (const auto date = kelvane::aerotile::ParseHttpDate(value);
        date && *date >= 0 && *date <= 253402300799) {  // years 1970 to 9999
      if (kelvane::aerotile::ParseHttpDate(ImfDate(*date)) != date) {
        std::abort();
      }
    }
  }
  constexpr std::int64_t kNow = 1797930000;
  const kelvane::aerotile::Freshness freshness =
      kelvane::aerotile::FreshnessOf(headers, kNow, 86400);
  if (freshness.lifetime < 0 || freshness.age < 0) {
    std::abort();
  }
  return 0;
}
