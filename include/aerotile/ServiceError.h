// What the service said when a request or a tile download failed.
//
// Every failure of a REST request is thrown as a RestError and every failure of a tile download
// as a TileError. Both are std::runtime_error whose what() is the operation's name
// ("SendRestRequest", "kelvane::aerotile::TileClient::DownloadTile"), so a handler of
// std::runtime_error that compares what() with those names catches them; a host that wants the
// cause catches the derived type and reads Kind() and Answer().
//
// Nothing in an error carries the application key or a URL that holds it.
#pragma once

#include <aerotile/Export.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane::aerotile {

// Why a request or a download failed.
enum class ServiceErrorKind {
  CannotConnect,     // no answer: name lookup, refused connection, TLS, time-out, cut transfer
  KeyRefused,        // 401 / 403: the application key was refused
  Throttled,         // 429, 503, or a throttled 200 ("X-MS-BM-WS-INFO: 1"), after the retries
  BadRequest,        // 400
  NotFound,          // 404
  ServiceFailure,    // 500 and other error statuses
  UnreadableAnswer,  // an answer arrived but cannot be read (not JSON, too large, too deep)
  NoImagery,         // a tile download: the service has no imagery for that tile
  OutOfRange,        // a tile download: level, column or row outside what the style serves
  CannotStore,       // a tile download: the host's stream or file cannot take the tile
  NotOffered,  // the chosen service has no such call (Azure Maps: static maps, point metadata)
};

// Text from the service made safe for a terminal, in UTF-8: control characters (C0, DEL, C1)
// are written as \xNN or \u{NNNN} instead of reaching the screen raw.
AEROTILE_API std::string EscapeControlCharacters(const std::wstring& text);

// A short English name of `kind`, e.g. "key refused".
AEROTILE_API const char* ToString(ServiceErrorKind kind);

// The service's own account of a failed exchange, as far as it gave one.
struct AEROTILE_API ServiceAnswer {
  // The HTTP status of the answer; 0 when none arrived.
  long status = 0;
  // The members of Bing Maps' error document ("authenticationResultCode",
  // "statusDescription", "errorDetails"); empty when the answer had none.
  std::wstring authenticationResultCode;
  std::wstring statusDescription;
  std::vector<std::wstring> errorDetails;
  // Azure Maps' "error"."code" (e.g. "Unauthorized"); its "message" is the one entry of
  // errorDetails. Empty for Bing Maps answers.
  std::wstring errorCode;
  // The delay the answer asked for in Retry-After, in seconds; negative when it gave none.
  double retryAfterSeconds = -1.0;
  // The library's own words for what went wrong beside what the service said, in UTF-8 (e.g.
  // "the server did not answer in time", "the answer is not JSON", "gave up after 3
  // retries"); empty when there is nothing to add. Never a URL.
  std::string reason;
};

class AEROTILE_API ServiceError : public std::runtime_error {
 public:
  ServiceError(const char* what, ServiceErrorKind kind, ServiceAnswer answer);
  ~ServiceError() override;
  ServiceError(const ServiceError&) noexcept;
  ServiceError& operator=(const ServiceError&) noexcept;

  ServiceErrorKind Kind() const noexcept;
  const ServiceAnswer& Answer() const noexcept;
  long Status() const noexcept;

  // One line for a person, in UTF-8, naming the cause and quoting the service's own words,
  // with control characters escaped, e.g.
  //   "the service refused the application key (401 InvalidCredentials: Access was denied. ...)"
  // Never holds the key or a URL.
  std::string Describe() const;

 private:
  ServiceErrorKind kind_;
  std::shared_ptr<const ServiceAnswer> answer_;  // shared, so copies never throw
};

// A failed REST request; what() is "SendRestRequest".
class AEROTILE_API RestError : public ServiceError {
 public:
  RestError(ServiceErrorKind kind, ServiceAnswer answer);
  ~RestError() override;
  RestError(const RestError&) noexcept;
  RestError& operator=(const RestError&) noexcept;
};

// A failed tile download; what() is "kelvane::aerotile::TileClient::DownloadTile".
class AEROTILE_API TileError : public ServiceError {
 public:
  TileError(ServiceErrorKind kind, ServiceAnswer answer);
  ~TileError() override;
  TileError(const TileError&) noexcept;
  TileError& operator=(const TileError&) noexcept;
};

}  // namespace kelvane::aerotile
