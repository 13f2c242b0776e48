/*
 * Fetches one http or https URL at a time with libcurl into a stream or a file, and keeps the
 * outcome for the Last... queries. Impl holds one easy handle, driven by a multi handle in
 * Download(), whose loop enforces the deadline and the stall time-out. The static callbacks run
 * inside that loop and share Impl's fields with it: to abort, they set `stop` and return 0, and
 * Download() then prefers `stop` to libcurl's own code. Impl has no lock, so a manager serves one
 * thread at a time; only the default settings are guarded by a mutex.
 */
#include <curl/curl.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "DownloadFile.h"

namespace norv::web {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bound for the setting; Sanitised() clamps to it.
constexpr int kRedirectLimit = 5;
constexpr const char* kSchemes = "http,https";
// Header bytes kept of one answer; a server that sends more is refused (TooLarge).
constexpr std::size_t kMaxHeaderBytes = std::size_t{256} << 10;

// The result is kept because call_once runs the initialisation a single time: after a failure,
// later calls throw as well instead of going on without libcurl.
void InitCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw std::runtime_error("norv::web::HTTPManager: libcurl unavailable");
}

// Time-outs of zero or less become the defaults, and redirects are clamped: -1 gives 0, 9 gives 5.
// The other fields pass unchanged.
HTTPSettings Sanitised(HTTPSettings s) {
  const HTTPSettings defaults;
  if (s.connectTimeoutMs <= 0) s.connectTimeoutMs = defaults.connectTimeoutMs;
  if (s.stallTimeoutMs <= 0) s.stallTimeoutMs = defaults.stallTimeoutMs;
  if (s.deadlineMs <= 0) s.deadlineMs = defaults.deadlineMs;
  s.maxRedirects = std::clamp(s.maxRedirects, 0, kRedirectLimit);
  return s;
}

std::mutex& DefaultsMutex() {
  static std::mutex m;
  return m;
}

HTTPSettings& DefaultsStorage() {
  static HTTPSettings s;
  return s;
}

// Groups libcurl's codes into the few kinds a caller can act on. A callback that aborts also
// yields CURLE_WRITE_ERROR, but Download() looks at `stop` first, so a TooLarge is not reported as
// Write.
HTTPError FromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HTTPError::None;
    // The first URL's scheme is checked before curl sees it, so after a redirect this is
    // the redirect's scheme; otherwise an answer without a status line (see Download).
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HTTPError::BadScheme;
    case CURLE_WEIRD_SERVER_REPLY:
      return HTTPError::NotHttp;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HTTPError::Certificate;
    case CURLE_URL_MALFORMAT:
      return HTTPError::BadURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_PROXY:
      return HTTPError::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HTTPError::Timeout;
    case CURLE_HTTP_RETURNED_ERROR:
      return HTTPError::Status;
    case CURLE_FILESIZE_EXCEEDED:
      return HTTPError::TooLarge;
    case CURLE_TOO_MANY_REDIRECTS:
      return HTTPError::TooManyRedirects;
    case CURLE_WRITE_ERROR:
      return HTTPError::Write;
    // Codes not listed, such as a connection lost in mid-body, count as a failed transfer.
    default:
      return HTTPError::Transfer;
  }
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What was wrong with a certificate, from libcurl's code, the verification result of the TLS
// library (OpenSSL's X509_V_ERR_* numbers; other TLS back ends give 0 or their own) and
// libcurl's error text (read, never shown: it may name the host).
std::string CertificateProblem(CURLcode code, long verifyResult, std::string_view text) {
  if (code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CRL_BADFILE) {
    return "the CA bundle file cannot be read as PEM certificates";
  }
  if (code == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    return "the server's public key is not the pinned one";
  }
  if (code == CURLE_SSL_INVALIDCERTSTATUS) {
    return "the server's certificate status is not valid";
  }
  constexpr long kNotYetValid = 9, kExpired = 10, kSelfSigned = 18, kSelfSignedInChain = 19,
                 kIssuerNotLocal = 20, kLeafUnverified = 21, kIssuerMissing = 2, kHostMismatch = 62,
                 kAddressMismatch = 64;
  // The verification number is more exact than the text, so it is tried first; 0 or an unlisted
  // number falls through to the wording below.
  switch (verifyResult) {
    case kExpired:
      return "the server's certificate has expired";
    case kNotYetValid:
      return "the server's certificate is not valid yet";
    case kSelfSigned:
    case kSelfSignedInChain:
    case kIssuerNotLocal:
    case kLeafUnverified:
    case kIssuerMissing:
      return "the server's certificate is not signed by a trusted issuer";
    case kHostMismatch:
    case kAddressMismatch:
      return "the server's certificate is made out to another name";
    default:
      break;
  }
  // libcurl checks the name itself, after the TLS library accepted the chain.
  if (Contains(text, "subject name") || Contains(text, "does not match") ||
      Contains(text, "alternative certificate")) {
    return "the server's certificate is made out to another name";
  }
  if (Contains(text, "expired")) {
    return "the server's certificate has expired";
  }
  if (Contains(text, "issuer") || Contains(text, "self-signed") || Contains(text, "self signed")) {
    return "the server's certificate is not signed by a trusted issuer";
  }
  return "the server's certificate was refused";
}

// Folds ASCII letters only, whatever the locale, which suits header names. The length check keeps
// b[i] within range.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's buffer and must not outlive it. Text of blanks alone gives
// an empty view.
std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsHttpScheme(std::string_view url) {
  auto starts = [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// Where the body goes: the caller's stream or an open temporary file.
struct Sink {
  // Neither pointer is owned. One of them must be set before Write(), which prefers `file` and
  // otherwise uses `stream` without a check.
  std::stringstream* stream = nullptr;
  std::FILE* file = nullptr;

  bool Write(const char* data, std::size_t size) {
    // A short write is a failure, even when part of the data went out.
    if (file != nullptr) return std::fwrite(data, 1, size, file) == size;
    stream->write(data, static_cast<std::streamsize>(size));
    return !stream->fail();
  }
};

std::filesystem::path ToPath(const std::wstring& path) {
#ifdef _WIN32
  return std::filesystem::path(path);
#else
  return std::filesystem::path(ktxt::narrow(path));
#endif
}

}  // namespace

URL::URL(const std::wstring& text) : text_(text) {}
URL::~URL() = default;

// The switch has no default, so that a compiler can warn of an enumerator without a text; a value
// outside the enumeration reaches the last return.
const char* ToString(HTTPError error) {
  switch (error) {
    case HTTPError::None:
      return "no error";
    case HTTPError::BadURL:
      return "not an http or https URL";
    case HTTPError::BadScheme:
      return "redirected to a scheme other than http or https";
    case HTTPError::Connect:
      return "could not connect to the server";
    case HTTPError::Timeout:
      return "the server did not answer in time";
    case HTTPError::Status:
      return "the server answered with an error status";
    case HTTPError::TooLarge:
      return "the answer exceeded the size limit";
    case HTTPError::TooManyRedirects:
      return "too many redirects";
    case HTTPError::Write:
      return "the answer could not be stored";
    case HTTPError::Transfer:
      return "the transfer failed";
    case HTTPError::Certificate:
      return "the server's certificate was refused";
    case HTTPError::NotHttp:
      return "the server's answer is not HTTP";
    case HTTPError::HeadersTooLarge:
      return "the answer's headers are larger than 256 KiB";
  }
  return "unknown error";
}

// The libcurl state behind a manager and the record of its last download. The easy handle stores
// `this` and the address of errorText, so an Impl must stay where it was built.
struct HTTPManager::Impl {
  explicit Impl(const HTTPSettings& s) : settings(Sanitised(s)) {
    // Must come before the handles are made. If it throws, there is nothing to release yet.
    InitCurlOnce();
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
      // A destructor does not run for an object whose constructor throws, so the handle that was
      // made is released here.
      Release();
      throw std::runtime_error("norv::web::HTTPManager: libcurl unavailable");
    }
    // Everything but the URL is set once, so that consecutive downloads only swap the URL and
    // the connection kept in `multi` is reused.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    // The first list governs the URL itself, the second wherever a redirect leads.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kSchemes);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kSchemes);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    // With a limit of 0 the first redirect fails as TooManyRedirects; it is not handed back as an
    // answer.
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(settings.maxRedirects));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caBundle.empty())
      curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caBundle.c_str());
    // This is the one time-out left to libcurl. The stall time-out and the deadline are kept by
    // the loop in Download().
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // libcurl takes plain C function pointers, so the callbacks are static and get `this` through
    // the matching data option.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &Impl::OnLookup);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Impl::OnNewSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    // Called for a reused connection too, just before the request is sent, so `connecting` is also
    // cleared when no lookup or new socket takes place.
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  }

  ~Impl() { Release(); }

  // The header list goes after the easy handle, which refers to it. The pointers are nulled so
  // that a second call does nothing.
  void Release() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (requestHeaders != nullptr) curl_slist_free_all(requestHeaders);
    multi = nullptr;
    easy = nullptr;
    requestHeaders = nullptr;
  }

  // Forgets everything about the previous answer.
  void ResetLast() {
    lastError = HTTPError::None;
    lastStatus = 0;
    lastHeaders.clear();
    lastErrorBody.clear();
    lastErrorDetail.clear();
  }

  // The body cap of this download.
  std::uint64_t BodyCap() const {
    // The limit can only lower the setting's cap: with maxBodyBytes 1000, a limit of 200 gives
    // 200, one of 5000 still gives 1000, and 0 means no limit of its own.
    return bodyLimit == 0 ? settings.maxBodyBytes : std::min(bodyLimit, settings.maxBodyBytes);
  }

  // Runs one transfer to its end and fills the last... fields; true only for a complete answer
  // with status 200 to 299. Checks come first, then the loop, then the choice of one error from
  // `stop`, libcurl's result and the status, in that order.
  bool Download(Sink target) {
    ResetLast();
    // A NUL would end the C string early, and libcurl would fetch a shorter URL than the one set.
    if (url.empty() || url.find('\0') != std::string::npos || !IsHttpScheme(url)) {
      lastError = HTTPError::BadURL;
      return false;
    }
    // A trial parse, so that a malformed URL is reported before any connection is tried.
    // curl_url_cleanup() accepts null, so a failed allocation ends here as well.
    CURLU* parsed = curl_url();
    const bool parses =
        parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    if (!parses) {
      lastError = HTTPError::BadURL;
      return false;
    }

    sink = target;
    stop = HTTPError::None;
    wantBody = false;
    // True until OnConnected() reports a connection; until then the stall check is skipped.
    connecting = true;
    bodyBytes = 0;
    headerBytes = 0;
    headersEnded = false;
    // libcurl may fail without writing a text, and CertificateProblem() would then read the
    // previous download's.
    errorText[0] = '\0';
    const auto start = Clock::now();
    lastActivity = start;
    curl_off_t seen = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());

    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      lastError = HTTPError::Transfer;
      return false;
    }
    const auto stall = std::chrono::milliseconds(settings.stallTimeoutMs);
    // Counted from the start of the whole download, so lookups, redirects and the body share it.
    const auto deadline = start + std::chrono::milliseconds(settings.deadlineMs);
    bool finished = false;
    while (!finished) {
      int running = 0;
      // The callbacks run in here; one that aborts makes the transfer finish with an error, which
      // the message loop below picks up.
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        stop = HTTPError::Transfer;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      // Nothing runs and no result came: without this the loop would idle until the deadline.
      if (running == 0) {
        stop = HTTPError::Transfer;
        break;
      }
      // Bytes of a redirect body reach no callback but still show the server is alive.
      curl_off_t now_seen = 0;
      if (curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &now_seen) == CURLE_OK &&
          now_seen != seen) {
        seen = now_seen;
        lastActivity = Clock::now();
      }
      // The deadline holds however steadily bytes arrive; the stall time-out only once connected.
      const auto now = Clock::now();
      if (now >= deadline) {
        stop = HTTPError::Timeout;
        break;
      }
      // Rounded up, since a rest of 0.4 ms cut to 0 would make the loop spin. The wait ends at the
      // nearer limit: with 5000 ms to the deadline and 100 ms of stall time left, it is 100.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      if (!connecting) {
        const auto idle = now - lastActivity;
        if (idle >= stall) {
          stop = HTTPError::Timeout;
          break;
        }
        left = std::min<long long>(
            left, std::chrono::ceil<std::chrono::milliseconds>(stall - idle).count());
      }
      // At least 1 ms, and at most a second even when the limits are far off; the clamp also makes
      // the cast to int fit.
      const int wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
      if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        stop = HTTPError::Transfer;
        break;
      }
    }
    // Removing an unfinished transfer closes its connection, so a half-read answer is never
    // mistaken for the start of the next one.
    curl_multi_remove_handle(multi, easy);
    // The caller's stream or file may be gone after this call, so no pointer to it is kept.
    sink = Sink{};

    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) lastStatus = status;
    // When the loop itself gave up, `result` is still CURLE_OK, so `stop` has to be looked at
    // first.
    if (stop != HTTPError::None) {
      lastError = stop;
    } else if (result != CURLE_OK) {
      lastError = FromCurl(result);
      // With status 302 the scheme was that of a redirect, and BadScheme stands; with status 0 no
      // redirect was read, and it becomes NotHttp.
      if (lastError == HTTPError::BadScheme && (lastStatus < 300 || lastStatus > 399)) {
        // No redirect led here: the server sent something without a status line.
        lastError = HTTPError::NotHttp;
      }
      if (lastError == HTTPError::Certificate) {
        long verify = 0;
        // On failure 0 is used, which leaves the decision to libcurl's error text.
        if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify) != CURLE_OK) verify = 0;
        lastErrorDetail = CertificateProblem(result, verify, errorText);
      }
    } else if (!headersEnded) {
      // libcurl takes a connection closed in the headers for the end of an answer.
      lastError = HTTPError::Transfer;
      lastErrorDetail = "the connection closed before the answer's headers ended";
    } else if (lastStatus < 200 || lastStatus > 299) {
      // Also reached by a 3xx that libcurl did not follow, for instance one without a Location.
      lastError = HTTPError::Status;
    }
    // Once the headers have ended they are kept despite the error: a 200 whose body stalls reports
    // Timeout together with status 200.
    if (lastError != HTTPError::None && lastError != HTTPError::Status && !headersEnded) {
      // No whole answer arrived, so there is no status to speak of.
      lastStatus = 0;
      lastHeaders.clear();
    }
    return lastError == HTTPError::None;
  }

  // `data` is the decoded body, after any Content-Encoding, so the cap counts what the caller
  // would get, and a small compressed answer that inflates past it stops as soon as it does.
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    // Widened before multiplying, so the product is formed in 64 bits.
    const std::uint64_t n = static_cast<std::uint64_t>(size) * count;
    impl->lastActivity = Clock::now();
    const std::uint64_t cap = impl->BodyCap();
    // Compares with the room left, because bodyBytes + n could wrap around; min() keeps the
    // difference from going below zero. With a cap of 100 and 90 bytes counted, 10 more pass and
    // 11 are refused.
    if (n > cap - std::min(impl->bodyBytes, cap)) {
      // An oversized error document is still an error answer; its status says more.
      impl->stop = impl->wantBody ? HTTPError::TooLarge : HTTPError::Status;
      // Any count other than the one offered makes libcurl abort the transfer.
      return 0;
    }
    impl->bodyBytes += n;
    // The body of an error answer is read to keep the connection usable; its start is kept.
    if (!impl->wantBody) {
      // With a maximum of 1000 and 900 bytes stored, 100 more are kept. The rest is dropped, yet
      // the full size is returned so that libcurl reads on.
      const std::size_t room =
          impl->settings.maxErrorBodyBytes -
          std::min(impl->lastErrorBody.size(), impl->settings.maxErrorBodyBytes);
      impl->lastErrorBody.append(data, std::min<std::size_t>(room, size * count));
      return size * count;
    }
    // A stream may be set to throw, and an exception must not pass through libcurl's C code; it
    // counts as a failed write.
    try {
      if (impl->sink.Write(data, size * count)) return size * count;
    } catch (...) {
    }
    impl->stop = HTTPError::Write;
    return 0;
  }

  // libcurl calls this once per header line, line end included. Lines are stored until the blank
  // one, which settles whether the body that follows is wanted.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t n = size * count;
    impl->lastActivity = Clock::now();
    const bool blank =
        (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (!blank) {
      impl->headerBytes += n;
      // Checked before the line is stored. Exactly 262144 bytes still pass; KeepHeaderLine()
      // restarts the count with each answer.
      if (impl->headerBytes > kMaxHeaderBytes) {
        impl->stop = HTTPError::HeadersTooLarge;
        return 0;
      }
      impl->KeepHeaderLine(std::string_view(data, n));
      return n;
    }
    long status = 0;
    curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &status);
    impl->headersEnded = true;
    // Decided anew for each answer, so the body of an error never reaches the caller's sink.
    impl->wantBody = status >= 200 && status <= 299;
    impl->bodyBytes = 0;
    // Refuses by the announced length before any body is read. Without a Content-Length it stays
    // -1, and OnBody() alone enforces the cap.
    curl_off_t length = -1;
    if (impl->wantBody &&
        curl_easy_getinfo(impl->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<std::uint64_t>(length) > impl->BodyCap()) {
      impl->stop = HTTPError::TooLarge;
      return 0;
    }
    return n;
  }

  // Every answer (a redirect, an interim 1xx, the final one) starts with its status line, which
  // drops what the one before it said.
  void KeepHeaderLine(std::string_view line) {
    // The count restarts at this line's size, not at 0, because the status line is a header byte
    // count of its own answer too.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      headersEnded = false;
      lastHeaders.clear();
      lastErrorBody.clear();
      headerBytes = line.size();
      return;
    }
    // A line starting with a blank continues the header before it: "X-A: one" followed by "  two"
    // is stored as "one two".
    if ((line.front() == ' ' || line.front() == '\t') && !lastHeaders.empty()) {
      auto& value = lastHeaders.back().second;
      const auto more = Trimmed(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value.append(more);
      }
      return;
    }
    // Splits at the first colon only, so "X-A: b:80" keeps the value "b:80". Lines without a colon
    // or a name are ignored.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto name = Trimmed(line.substr(0, colon));
    if (name.empty()) return;
    lastHeaders.emplace_back(std::string(name), std::string(Trimmed(line.substr(colon + 1))));
  }

  // A redirect to another host starts a new lookup in mid-download, so the stall time-out is
  // suspended again. Returning 0 lets the lookup go on.
  static int OnLookup(void*, void*, void* self) {
    static_cast<Impl*>(self)->connecting = true;
    return 0;
  }

  // Covers connections that need no lookup, such as one to a numeric address.
  static int OnNewSocket(void* self, curl_socket_t, curlsocktype) {
    static_cast<Impl*>(self)->connecting = true;
    return CURL_SOCKOPT_OK;
  }

  // The stall clock starts afresh here, so time spent connecting is not held against the server.
  static int OnConnected(void* self, char*, char*, int, int) {
    auto* impl = static_cast<Impl*>(self);
    impl->connecting = false;
    impl->lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  HTTPSettings settings;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string url;
  // Owned here: libcurl keeps the pointer without copying the list.
  curl_slist* requestHeaders = nullptr;
  HTTPError lastError = HTTPError::None;
  long lastStatus = 0;
  std::vector<std::pair<std::string, std::string>> lastHeaders;
  std::string lastErrorBody;
  std::string lastErrorDetail;
  // 0 means that settings.maxBodyBytes alone applies.
  std::uint64_t bodyLimit = 0;

  // State of the download in progress.
  Sink sink;
  // Why the loop or a callback ended the transfer; None leaves the verdict to libcurl's result and
  // the status.
  HTTPError stop = HTTPError::None;
  bool wantBody = false;
  // While a connection is being made the connect time-out applies, not the stall time-out.
  bool connecting = true;
  // Decoded bytes of the current answer; set back to 0 when its headers end.
  std::uint64_t bodyBytes = 0;
  std::size_t headerBytes = 0;
  // The blank line that ends the headers of the answer in progress has arrived.
  bool headersEnded = false;
  // Moved on by the callbacks and by the byte counter in Download(); the stall time-out is
  // measured from it.
  Clock::time_point lastActivity;
  char errorText[CURL_ERROR_SIZE] = {};
};

HTTPManager::HTTPManager() : HTTPManager(DefaultSettings()) {}

HTTPManager::HTTPManager(const HTTPSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}

HTTPManager::~HTTPManager() = default;

// Nothing is checked here; an unusable URL shows as BadURL at the next download.
void HTTPManager::SetURL(const URL& url) { impl_->url = ktxt::narrow(url.Text()); }

void HTTPManager::SetRequestHeaders(const std::vector<std::string>& lines) {
  // A line break or NUL would let one header line smuggle in others.
  for (const auto& line : lines) {
    // The length 3 is needed because the NUL would otherwise end the literal. An empty line has no
    // colon, so front() is not reached for it. "Accept:" passes, and libcurl then leaves out its
    // own header of that name.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        line.find(':') == std::string::npos || line.front() == ':')
      throw std::invalid_argument("norv::web::HTTPManager::SetRequestHeaders: not a header line");
  }
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    // On failure the list built so far is untouched and still ours to free. The headers set
    // earlier stay in force, as they do when a line is refused above.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      throw std::bad_alloc();
    }
    list = grown;
  }
  // The new list is installed before the old one is freed, so the handle never points to freed
  // memory. No lines give a null list, which drops the earlier headers.
  curl_easy_setopt(impl_->easy, CURLOPT_HTTPHEADER, list);
  if (impl_->requestHeaders != nullptr) curl_slist_free_all(impl_->requestHeaders);
  impl_->requestHeaders = list;
}

// Appends to what the stream holds. The body is written as it arrives, so a failed download can
// leave part of it there.
bool HTTPManager::DownloadToStream(std::stringstream& out) {
  try {
    // The seek may throw if the stream is set to; the fail state tested below covers that case
    // too.
    if (!out.fail()) out.seekp(0, std::ios::end);
  } catch (...) {
  }
  if (out.fail()) {
    impl_->ResetLast();
    impl_->lastError = HTTPError::Write;
    return false;
  }
  Sink sink;
  sink.stream = &out;
  return impl_->Download(sink);
}

// The target is opened before any request, so one that cannot be written costs no transfer. It is
// replaced only after Download() succeeds; on an early return the destructor of `file` removes the
// temporary.
bool HTTPManager::DownloadToFile(const std::wstring& path) {
  impl_->ResetLast();
  detail::DownloadFile file;
  if (path.empty() || !file.Open(ToPath(path))) {
    impl_->lastError = HTTPError::Write;
    impl_->lastErrorDetail = path.empty() ? "no file name" : file.Problem();
    return false;
  }
  Sink sink;
  sink.file = file.File();
  if (!impl_->Download(sink)) return false;
  if (!file.Commit()) {
    // Only the error changes: the status and headers of the answer that did arrive remain
    // readable.
    impl_->lastError = HTTPError::Write;
    impl_->lastErrorDetail = file.Problem();
    return false;
  }
  return true;
}

HTTPError HTTPManager::LastError() const { return impl_->lastError; }

const std::string& HTTPManager::LastErrorDetail() const { return impl_->lastErrorDetail; }

void HTTPManager::SetBodyLimit(std::uint64_t maxBodyBytes) { impl_->bodyLimit = maxBodyBytes; }

std::uint64_t HTTPManager::BodyLimit() const { return impl_->bodyLimit; }

long HTTPManager::LastStatus() const { return impl_->lastStatus; }

// The reference shows the next download's headers once that runs; copy what must last.
const std::vector<std::pair<std::string, std::string>>& HTTPManager::LastHeaders() const {
  return impl_->lastHeaders;
}

// Searches from the back, so of repeated headers the last wins. A missing header and an empty one
// both give an empty string; HasLastHeader() tells them apart.
std::string HTTPManager::LastHeader(std::string_view name) const {
  const auto& headers = impl_->lastHeaders;
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (EqualsIgnoringCase(it->first, name)) return it->second;
  }
  return {};
}

bool HTTPManager::HasLastHeader(std::string_view name) const {
  for (const auto& header : impl_->lastHeaders) {
    if (EqualsIgnoringCase(header.first, name)) return true;
  }
  return false;
}

// The start of a non-2xx answer's body, at most maxErrorBodyBytes of it.
const std::string& HTTPManager::LastErrorBody() const { return impl_->lastErrorBody; }

// The values in force, after Sanitised(), which may differ from those passed in.
const HTTPSettings& HTTPManager::Settings() const { return impl_->settings; }

// Returns a copy made under the lock, so a later change does not reach it.
HTTPSettings HTTPManager::DefaultSettings() {
  std::lock_guard<std::mutex> lock(DefaultsMutex());
  return DefaultsStorage();
}

// Affects managers built without settings from now on; existing ones hold their own copy.
void HTTPManager::SetDefaultSettings(const HTTPSettings& settings) {
  std::lock_guard<std::mutex> lock(DefaultsMutex());
  DefaultsStorage() = Sanitised(settings);
}

}  // namespace norv::web
