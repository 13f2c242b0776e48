// Any bytes as a Retry-After header value, read against a clock taken from the first eight
// bytes, by the one parser of both services' answers: the delay is either "none" (-1) or a
// number of seconds from 0 to a day, a plain number of seconds reads as itself (at most a day),
// the same value read twice gives the same delay, and any text the HTTP date parser takes
// gives a delay.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RESTRequest/HttpAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  double now = 1.7e9;
  if (size >= sizeof(std::uint64_t)) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, data, sizeof bits);
    // Any clock from 1970 to about 2106, in whole and fractional seconds.
    now = static_cast<double>(bits % (std::uint64_t{1} << 42)) / 1024.0;
    data += sizeof bits;
    size -= sizeof bits;
  }
  const std::string value(reinterpret_cast<const char*>(data), size);
  const double delay = kelvane::aerotile::ParseRetryAfter(value, now);
  if (std::isnan(delay) || std::isinf(delay)) std::abort();
  if (delay < 0.0 && delay != -1.0) std::abort();
  if (delay > 86400.0) std::abort();
  if (kelvane::aerotile::ParseHttpDate(value).has_value() && delay < 0.0) std::abort();
  if (kelvane::aerotile::ParseRetryAfter(value, now) != delay) std::abort();
  // Plain delay-seconds, without blanks around them.
  bool digits = !value.empty() && value.size() <= 6;
  for (const char c : value) digits = digits && c >= '0' && c <= '9';
  if (digits && delay != std::min(86400.0, static_cast<double>(std::atol(value.c_str()))))
    std::abort();
  return 0;
}
