/*
 * Turns a failed service call into an exception, and the exception into one line of text a person
 * can read. A ServiceError pairs its kind with a shared, unchanging ServiceAnswer, while RestError
 * and TileError add only the name that what() returns. Describe() builds the line from the kind's
 * clause and the answer's fields. Text from the answer first loses the application key and then
 * has its control characters escaped.
 */
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <ktxt/Text.h>

#include <cstdio>
#include <utility>

namespace kelvane::aerotile {
namespace {

constexpr const char* kRestWhat = "SendRestRequest";
constexpr const char* kTileWhat = "kelvane::aerotile::TileClient::DownloadTile";

// These clauses open the line of Describe(), which appends details in brackets and a waiting time,
// so none ends in a full stop.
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
  // Reached only by a value that matches no enumerator, such as an integer cast to the enum.
  return "the request failed";
}

// Touches A to Z alone, whatever the locale, and maps one character to one, so positions in the
// text and in the needle stay aligned.
wchar_t LowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; }

// A hyphen, '=' or '%' is not in the set and so counts as a boundary beside a short key.
bool KeyCharacter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
         c == L'_';
}

// Keys this long are dropped wherever they stand; a shorter one only where it stands on its
// own (not inside a longer run of letters, digits and '_'), so that a key of one or two
// letters does not eat those letters out of every word.
constexpr std::size_t kKeyDroppedAnywhere = 8;

// Replaces every occurrence of `needle` in `text`, compared without regard to ASCII case.
void ReplaceNoCase(std::wstring& text, const std::wstring& needle, const wchar_t* by) {
  // An empty needle has no front() to test and would match without ever moving i forward.
  if (needle.empty() || needle.size() > text.size()) {
    return;
  }
  const bool anywhere = needle.size() >= kKeyDroppedAnywhere;
  std::wstring out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool match = i + needle.size() <= text.size();
    for (std::size_t j = 0; match && j < needle.size(); ++j) {
      match = LowerAscii(text[i + j]) == LowerAscii(needle[j]);
    }
    // With the key "ab", "cable" stays whole because 'c' touches the match, while "key=ab&"
    // becomes "key=(key)&". The needle's own edge is tested too: an encoded key that begins with
    // '%' cannot be part of a longer word, so a letter before it does not prevent the match.
    if (match && !anywhere) {
      const std::size_t end = i + needle.size();
      match = !(i > 0 && KeyCharacter(text[i - 1]) && KeyCharacter(needle.front())) &&
              !(end < text.size() && KeyCharacter(text[end]) && KeyCharacter(needle.back()));
    }
    if (match) {
      out += by;
      // The scan goes on behind the match in the source text, so the inserted replacement is not
      // searched again in this pass.
      i += needle.size();
    } else {
      out += text[i++];
    }
  }
  text = std::move(out);
}

// Gives the form a key takes inside a URL: '+' is 0x2B, its halves pick '2' and 'B', and the
// result is "%2B". The octet must be unsigned, or values above 0x7F would give negative indexes
// into kHex.
std::wstring PercentEncoded(const std::wstring& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::wstring encoded;
  for (const unsigned char octet : ktxt::narrow(text)) {
    const bool unreserved = (octet >= 'A' && octet <= 'Z') || (octet >= 'a' && octet <= 'z') ||
                            (octet >= '0' && octet <= '9') || octet == '-' || octet == '.' ||
                            octet == '_' || octet == '~';
    if (unreserved) {
      encoded += static_cast<wchar_t>(octet);
    } else {
      encoded += L'%';
      encoded += static_cast<wchar_t>(kHex[octet >> 4]);
      encoded += static_cast<wchar_t>(kHex[octet & 0x0F]);
    }
  }
  return encoded;
}

}  // namespace

// Works on a copy and covers both the plain key and its URL form, since a service may quote
// either. Case is ignored, so "%2b" is found as well as "%2B". An empty key leaves the text as it
// is.
std::wstring RedactKey(const std::wstring& text, const std::wstring& key) {
  std::wstring out = text;
  if (key.empty()) {
    return out;
  }
  // The encoded form first: it is the longer one where they differ.
  const std::wstring encoded = PercentEncoded(key);
  // A key made only of unreserved characters encodes to itself, and the single pass below is
  // enough.
  if (encoded != key) {
    ReplaceNoCase(out, encoded, L"(key)");
  }
  ReplaceNoCase(out, key, L"(key)");
  return out;
}

std::string EscapeControlCharacters(const std::wstring& text) {
  std::string out;
  // Runs of plain text are converted whole, so UTF-16 surrogate pairs stay together.
  std::size_t plain = 0;
  // Runs one step past the end on purpose: that step flushes the last plain run. Without it, text
  // with no control characters would come back empty.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const auto code = i < text.size() ? static_cast<unsigned long>(text[i]) : 0;
    if (i < text.size() && !(code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0))) {
      continue;
    }
    out += ktxt::narrow(std::wstring_view(text).substr(plain, i - plain));
    plain = i + 1;
    if (i < text.size()) {
      // Only codes below 0xa0 get here, so the longest result is eight characters and the
      // terminator.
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

// The answer is moved into shared storage once, and copies of the error then share it.
ServiceError::ServiceError(const char* what, ServiceErrorKind kind, ServiceAnswer answer)
    : std::runtime_error(what),
      kind_(kind),
      answer_(std::make_shared<const ServiceAnswer>(std::move(answer))) {}
ServiceError::~ServiceError() = default;
// Copying an exception must not throw. Sharing the answer only raises a reference count, where
// copying its strings could run out of memory.
ServiceError::ServiceError(const ServiceError&) noexcept = default;
ServiceError& ServiceError::operator=(const ServiceError&) noexcept = default;

ServiceErrorKind ServiceError::Kind() const noexcept { return kind_; }
// The reference stays valid only while this error or a copy of it holds the answer.
const ServiceAnswer& ServiceError::Answer() const noexcept { return *answer_; }
long ServiceError::Status() const noexcept { return answer_->status; }

// For a KeyRefused answer with status 401, code "InvalidCredentials", the detail "Access was
// denied." and no waiting time, the line is: the service refused the application key (401
// InvalidCredentials: Access was denied.)
std::string ServiceError::Describe() const {
  const ServiceAnswer& a = *answer_;
  // Read once, because each call takes the settings lock, and so that all fields are treated with
  // the same key.
  const std::wstring key = ApplicationKey();
  // Redaction comes before escaping: a key holding a control character would no longer match once
  // that character was written as an escape.
  const auto shown = [&key](const std::wstring& text) {
    return EscapeControlCharacters(RedactKey(text, key));
  };
  std::string words;
  // The separator goes in front of a part, and only when something precedes it, so empty fields
  // leave no stray punctuation.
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
  // The authentication code tells something only when it is about the key: a refused key, or
  // any code but the "ValidCredentials" that every answer to a good key carries.
  if (kind_ == ServiceErrorKind::KeyRefused || a.authenticationResultCode != L"ValidCredentials") {
    add(shown(a.authenticationResultCode), " ");
  }
  add(shown(a.errorCode), " ");
  std::string details;
  for (const std::wstring& detail : a.errorDetails) {
    if (!details.empty()) {
      details += " ";
    }
    details += shown(detail);
  }
  // The description usually repeats the status ("Unauthorized"); the details say why.
  add(details.empty() ? shown(a.statusDescription) : details, ": ");
  // Widened only so that it passes through the same redaction and escaping as the other fields.
  add(shown(ktxt::twiden(a.reason)), "; ");
  // A 503 says the service is unavailable, which is not the same as throttling this key.
  std::string line = kind_ == ServiceErrorKind::Throttled && a.status == 503
                         ? "the service is unavailable for the moment"
                         : Cause(kind_);
  if (!words.empty()) {
    line += " (" + words + ")";
  }
  // A negative value means that no wait was named, while 0 is a real value and is shown. snprintf
  // cuts an enormous number short instead of overrunning the buffer.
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
