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

// `text` with every occurrence of the application key `key` replaced by "(key)": compared
// without regard to ASCII case, in its percent-encoded form as well (as it stands in a URL).
// A key of 8 characters or more goes wherever it stands; a shorter one wherever it stands on
// its own, not inside a longer run of letters, digits and '_' ("key=ab1&", "Key AB1."), so a
// short key does not eat its letters out of every word. Any text that came from a server may
// repeat the request, key and all, so every such text passes through this before a person
// sees it. An empty key changes nothing.
AEROTILE_API std::wstring RedactKey(const std::wstring& text, const std::wstring& key);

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
  // CannotConnect because of TLS trust: the server's certificate was refused (untrusted issuer,
  // another name, expired), or the CA bundle setting names a file that cannot be read; the
  // reason says which. A person can mend it with the CA bundle setting (SetCaBundle).
  bool certificateProblem = false;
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
  // Never holds the key or a URL: the service's words pass through RedactKey with the
  // ApplicationKey() setting once more here, whatever key the request carried.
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
