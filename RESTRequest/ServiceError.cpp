#include <aerotile/ServiceError.h>
#include <ktxt/Text.h>

#include <cstdio>
#include <utility>

namespace kelvane::aerotile {
namespace {

constexpr const char* kRestWhat = "SendRestRequest";
constexpr const char* kTileWhat = "kelvane::aerotile::TileClient::DownloadTile";

const char* Cause(ServiceErrorKind kind) {
  switch (kind) {
    case ServiceErrorKind::CannotConnect:
      return "cannot reach the service";
    case ServiceErrorKind::KeyRefused:
      return "the service refused the application key";
    case ServiceErrorKind::Throttled:
      return "the service is throttling requests with this key";
    case ServiceErrorKind::BadRequest:
      return "the service rejected the request as invalid";
    case ServiceErrorKind::NotFound:
      return "the service does not know what was asked for";
    case ServiceErrorKind::ServiceFailure:
      return "the service failed to answer";
    case ServiceErrorKind::UnreadableAnswer:
      return "the service's answer cannot be read";
    case ServiceErrorKind::NoImagery:
      return "there is no imagery for this tile";
    case ServiceErrorKind::OutOfRange:
      return "the tile is outside what the style serves";
    case ServiceErrorKind::CannotStore:
      return "the tile cannot be stored";
    case ServiceErrorKind::NotOffered:
      return "the map service offers no such call";
  }
  return "the request failed";
}

}  // namespace

std::string EscapeControlCharacters(const std::wstring& text) {
  std::string out;
  // Runs of plain text are converted whole, so UTF-16 surrogate pairs stay together.
  std::size_t plain = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const auto code = i < text.size() ? static_cast<unsigned long>(text[i]) : 0;
    if (i < text.size() && !(code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0))) {
      continue;
    }
    out += ktxt::narrow(std::wstring_view(text).substr(plain, i - plain));
    plain = i + 1;
    if (i < text.size()) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, code < 0x80 ? "\\x%02lx" : "\\u{%04lx}", code);
      out += escaped;
    }
  }
  return out;
}

const char* ToString(ServiceErrorKind kind) {
  switch (kind) {
    case ServiceErrorKind::CannotConnect:
      return "cannot connect";
    case ServiceErrorKind::KeyRefused:
      return "key refused";
    case ServiceErrorKind::Throttled:
      return "throttled";
    case ServiceErrorKind::BadRequest:
      return "bad request";
    case ServiceErrorKind::NotFound:
      return "not found";
    case ServiceErrorKind::ServiceFailure:
      return "service failure";
    case ServiceErrorKind::UnreadableAnswer:
      return "unreadable answer";
    case ServiceErrorKind::NoImagery:
      return "no imagery";
    case ServiceErrorKind::OutOfRange:
      return "out of range";
    case ServiceErrorKind::CannotStore:
      return "cannot store";
    case ServiceErrorKind::NotOffered:
      return "not offered";
  }
  return "unknown";
}

ServiceError::ServiceError(const char* what, ServiceErrorKind kind, ServiceAnswer answer)
    : std::runtime_error(what),
      kind_(kind),
      answer_(std::make_shared<const ServiceAnswer>(std::move(answer))) {}
ServiceError::~ServiceError() = default;
ServiceError::ServiceError(const ServiceError&) noexcept = default;
ServiceError& ServiceError::operator=(const ServiceError&) noexcept = default;

ServiceErrorKind ServiceError::Kind() const noexcept { return kind_; }
const ServiceAnswer& ServiceError::Answer() const noexcept { return *answer_; }
long ServiceError::Status() const noexcept { return answer_->status; }

std::string ServiceError::Describe() const {
  const ServiceAnswer& a = *answer_;
  std::string words;
  const auto add = [&words](const std::string& part, const char* separator) {
    if (part.empty()) {
      return;
    }
    if (!words.empty()) {
      words += separator;
    }
    words += part;
  };
  if (a.status != 0) {
    words = std::to_string(a.status);
  }
  add(EscapeControlCharacters(a.authenticationResultCode), " ");
  add(EscapeControlCharacters(a.errorCode), " ");
  std::string details;
  for (const std::wstring& detail : a.errorDetails) {
    if (!details.empty()) {
      details += " ";
    }
    details += EscapeControlCharacters(detail);
  }
  // The description usually repeats the status ("Unauthorized"); the details say why.
  add(details.empty() ? EscapeControlCharacters(a.statusDescription) : details, ": ");
  add(EscapeControlCharacters(ktxt::twiden(a.reason)), "; ");
  std::string line = Cause(kind_);
  if (!words.empty()) {
    line += " (" + words + ")";
  }
  if (a.retryAfterSeconds >= 0) {
    char wait[64];
    std::snprintf(wait, sizeof wait, "; it asked to retry after %.0f s", a.retryAfterSeconds);
    line += wait;
  }
  return line;
}

RestError::RestError(ServiceErrorKind kind, ServiceAnswer answer)
    : ServiceError(kRestWhat, kind, std::move(answer)) {}
RestError::~RestError() = default;
RestError::RestError(const RestError&) noexcept = default;
RestError& RestError::operator=(const RestError&) noexcept = default;

TileError::TileError(ServiceErrorKind kind, ServiceAnswer answer)
    : ServiceError(kTileWhat, kind, std::move(answer)) {}
TileError::~TileError() = default;
TileError::TileError(const TileError&) noexcept = default;
TileError& TileError::operator=(const TileError&) noexcept = default;

}  // namespace kelvane::aerotile
