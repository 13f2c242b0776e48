#include <curl/curl.h>
#include <ktxt/Text.h>
#include <norv/web/HTTPManager.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace norv::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRedirectLimit = 5;
constexpr const char* kSchemes = "http,https";

void InitCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw std::runtime_error("norv::web::HTTPManager: libcurl unavailable");
}

HTTPSettings Sanitised(HTTPSettings s) {
  const HTTPSettings defaults;
  if (s.connectTimeoutMs <= 0) s.connectTimeoutMs = defaults.connectTimeoutMs;
  if (s.stallTimeoutMs <= 0) s.stallTimeoutMs = defaults.stallTimeoutMs;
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

HTTPError FromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HTTPError::None;
    // The first URL's scheme is checked before curl sees it, so this comes from a redirect.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HTTPError::BadScheme;
    case CURLE_URL_MALFORMAT:
      return HTTPError::BadURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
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
    default:
      return HTTPError::Transfer;
  }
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
  std::stringstream* stream = nullptr;
  std::FILE* file = nullptr;

  bool Write(const char* data, std::size_t size) {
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

std::FILE* OpenExclusive(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"wbx");
#else
  return std::fopen(path.c_str(), "wbx");
#endif
}

long ProcessId() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

// Creates a new file beside `target` whose name no other download uses.
std::FILE* OpenTemporaryBeside(const std::filesystem::path& target, std::filesystem::path& temp) {
  static std::atomic<unsigned long> counter{0};
  const auto folder = target.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto tick = static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
    std::filesystem::path name(".");
    name += target.filename();
    name += "." + std::to_string(ProcessId()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
            std::to_string(tick % 1000000) + ".part";
    temp = folder / name;
    if (std::FILE* f = OpenExclusive(temp)) return f;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

}  // namespace

URL::URL(const std::wstring& text) : text_(text) {}
URL::~URL() = default;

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
  }
  return "unknown error";
}

struct HTTPManager::Impl {
  explicit Impl(const HTTPSettings& s) : settings(Sanitised(s)) {
    InitCurlOnce();
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
      Release();
      throw std::runtime_error("norv::web::HTTPManager: libcurl unavailable");
    }
    // Everything but the URL is set once, so that consecutive downloads only swap the URL and
    // the connection kept in `multi` is reused.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kSchemes);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kSchemes);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(settings.maxRedirects));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &Impl::OnLookup);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, this);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Impl::OnNewSocket);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::OnConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  }

  ~Impl() { Release(); }

  void Release() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    multi = nullptr;
    easy = nullptr;
  }

  bool Download(Sink target) {
    lastError = HTTPError::None;
    lastStatus = 0;
    if (url.empty() || url.find('\0') != std::string::npos || !IsHttpScheme(url)) {
      lastError = HTTPError::BadURL;
      return false;
    }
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
    connecting = true;
    bodyBytes = 0;
    lastActivity = Clock::now();
    curl_off_t seen = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());

    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      lastError = HTTPError::Transfer;
      return false;
    }
    const auto stall = std::chrono::milliseconds(settings.stallTimeoutMs);
    bool finished = false;
    while (!finished) {
      int running = 0;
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
      int wait_ms = 1000;
      if (!connecting) {
        const auto idle = Clock::now() - lastActivity;
        if (idle >= stall) {
          stop = HTTPError::Timeout;
          break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall - idle).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
      }
      if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        stop = HTTPError::Transfer;
        break;
      }
    }
    // Removing an unfinished transfer closes its connection, so a half-read answer is never
    // mistaken for the start of the next one.
    curl_multi_remove_handle(multi, easy);
    sink = Sink{};

    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) lastStatus = status;
    if (stop != HTTPError::None) {
      lastError = stop;
    } else if (result != CURLE_OK) {
      lastError = FromCurl(result);
    } else if (lastStatus < 200 || lastStatus > 299) {
      lastError = HTTPError::Status;
    }
    return lastError == HTTPError::None;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const std::uint64_t n = static_cast<std::uint64_t>(size) * count;
    impl->lastActivity = Clock::now();
    if (n > impl->settings.maxBodyBytes - std::min(impl->bodyBytes, impl->settings.maxBodyBytes)) {
      impl->stop = HTTPError::TooLarge;
      return 0;
    }
    impl->bodyBytes += n;
    // The body of an error answer is read to keep the connection usable, and dropped.
    if (!impl->wantBody) return size * count;
    try {
      if (impl->sink.Write(data, size * count)) return size * count;
    } catch (...) {
    }
    impl->stop = HTTPError::Write;
    return 0;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t n = size * count;
    impl->lastActivity = Clock::now();
    const bool blank =
        (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (!blank) return n;
    long status = 0;
    curl_easy_getinfo(impl->easy, CURLINFO_RESPONSE_CODE, &status);
    impl->wantBody = status >= 200 && status <= 299;
    impl->bodyBytes = 0;
    curl_off_t length = -1;
    if (impl->wantBody &&
        curl_easy_getinfo(impl->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<std::uint64_t>(length) > impl->settings.maxBodyBytes) {
      impl->stop = HTTPError::TooLarge;
      return 0;
    }
    return n;
  }

  static int OnLookup(void*, void*, void* self) {
    static_cast<Impl*>(self)->connecting = true;
    return 0;
  }

  static int OnNewSocket(void* self, curl_socket_t, curlsocktype) {
    static_cast<Impl*>(self)->connecting = true;
    return CURL_SOCKOPT_OK;
  }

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
  HTTPError lastError = HTTPError::None;
  long lastStatus = 0;

  // State of the download in progress.
  Sink sink;
  HTTPError stop = HTTPError::None;
  bool wantBody = false;
  // While a connection is being made the connect time-out applies, not the stall time-out.
  bool connecting = true;
  std::uint64_t bodyBytes = 0;
  Clock::time_point lastActivity;
};

HTTPManager::HTTPManager() : HTTPManager(DefaultSettings()) {}

HTTPManager::HTTPManager(const HTTPSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}

HTTPManager::~HTTPManager() = default;

void HTTPManager::SetURL(const URL& url) { impl_->url = ktxt::narrow(url.Text()); }

bool HTTPManager::DownloadToStream(std::stringstream& out) {
  try {
    if (!out.fail()) out.seekp(0, std::ios::end);
  } catch (...) {
  }
  if (out.fail()) {
    impl_->lastError = HTTPError::Write;
    impl_->lastStatus = 0;
    return false;
  }
  Sink sink;
  sink.stream = &out;
  return impl_->Download(sink);
}

bool HTTPManager::DownloadToFile(const std::wstring& path) {
  impl_->lastStatus = 0;
  std::filesystem::path target;
  std::filesystem::path temp;
  std::FILE* file = nullptr;
  if (!path.empty()) {
    target = ToPath(path);
    file = OpenTemporaryBeside(target, temp);
  }
  if (file == nullptr) {
    impl_->lastError = HTTPError::Write;
    return false;
  }
  Sink sink;
  sink.file = file;
  bool ok = impl_->Download(sink);
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    impl_->lastError = HTTPError::Write;
  }
  std::error_code ec;
  if (ok) {
    std::filesystem::rename(temp, target, ec);
    if (ec) {
      ok = false;
      impl_->lastError = HTTPError::Write;
    }
  }
  if (!ok) std::filesystem::remove(temp, ec);
  return ok;
}

HTTPError HTTPManager::LastError() const { return impl_->lastError; }

long HTTPManager::LastStatus() const { return impl_->lastStatus; }

const HTTPSettings& HTTPManager::Settings() const { return impl_->settings; }

HTTPSettings HTTPManager::DefaultSettings() {
  std::lock_guard<std::mutex> lock(DefaultsMutex());
  return DefaultsStorage();
}

void HTTPManager::SetDefaultSettings(const HTTPSettings& settings) {
  std::lock_guard<std::mutex> lock(DefaultsMutex());
  DefaultsStorage() = Sanitised(settings);
}

}  // namespace norv::web
