// What every answer of either service means, read in one place (internal): the error kind of
// an HTTP status, HTTP dates, Retry-After and the services' error documents. REST requests,
// tile downloads and the tile cache all read answers through these.
#pragma once

#include <aerotile/ServiceError.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::aerotile {

// The kind of a failed exchange whose answer had the error status `status`: 400 BadRequest,
// 401/403 KeyRefused, 404 NotFound, 429/503 Throttled, anything else ServiceFailure.
ServiceErrorKind KindOfHttpStatus(long status);

// An HTTP date in any of the three forms HTTP allows ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"), as seconds since 1970 UTC;
// nothing for any other text.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// A Retry-After value (delay-seconds, or an HTTP date in any of its three forms) as seconds
// from `nowUnixSeconds`, at most a day; a date in the past is 0; negative when it is neither.
double ParseRetryAfter(std::string_view value, double nowUnixSeconds);

// The members of a service's error document in `body`, as far as it is one, into `answer`:
// Bing's "authenticationResultCode", "statusDescription" and "errorDetails", or Azure Maps'
// {"error":{"code","message"}} (the code into errorCode, the message into errorDetails).
// Anything else (not JSON, too large, other members) leaves `answer` as it was.
void ReadErrorDocument(const std::string& body, ServiceAnswer& answer);

}  // namespace kelvane::aerotile
