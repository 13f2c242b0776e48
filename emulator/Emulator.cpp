#include "emulator/Emulator.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "emulator/ServiceAnswers.h"
#include "emulator/TileRenderer.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#endif

namespace aerotile::emulator {

namespace {

constexpr int kMaxWaitMs = 60000;
constexpr std::size_t kLogLimit = 100000;
constexpr const char* kJsonType = "application/json; charset=utf-8";

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The raw query as (lower-cased name, decoded value) pairs, in their order.
struct Query {
  std::vector<std::pair<std::string, std::string>> params;
  std::string redacted;

  explicit Query(std::string_view raw) {
    std::size_t start = 0;
    while (start <= raw.size()) {
      std::size_t end = raw.find('&', start);
      if (end == std::string_view::npos) end = raw.size();
      const std::string_view part = raw.substr(start, end - start);
      if (!redacted.empty() || start > 0) redacted += '&';
      if (!part.empty()) {
        const std::size_t eq = part.find('=');
        std::string name = Lower(PercentDecode(part.substr(0, eq)));
        std::string value = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
        if (name == "key") {
          redacted += std::string(part.substr(0, eq)) + "=***";
        } else {
          redacted += std::string(part);
        }
        params.emplace_back(std::move(name), std::move(value));
      }
      start = end + 1;
    }
  }

  const std::string* Get(std::initializer_list<const char*> names) const {
    for (const auto& [name, value] : params) {
      for (const char* wanted : names) {
        if (name == wanted) return &value;
      }
    }
    return nullptr;
  }
};

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool ParseDouble(std::string text, double& out) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// "lat,lon" with both in range.
bool ParsePoint(const std::string& text, double& latitude, double& longitude) {
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  if (!ParseDouble(text.substr(0, comma), latitude)) return false;
  if (!ParseDouble(text.substr(comma + 1), longitude)) return false;
  return latitude >= -90.0 && latitude <= 90.0 && longitude >= -180.0 && longitude <= 180.0;
}

bool ParseInt(const std::string& text, int low, int high, int& out) {
  double value = 0;
  if (!ParseDouble(text, value) || value != std::floor(value) || value < low || value > high) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
  });
}

bool Matches(Faults::Scope scope, bool tilePath) {
  switch (scope) {
    case Faults::Scope::All:
      return true;
    case Faults::Scope::Rest:
      return !tilePath;
    case Faults::Scope::Tiles:
      return tilePath;
  }
  return true;
}

// Closes the connection a request came on without writing to it. httplib does not hand the
// socket to handlers, so it is found among the process's sockets by its two endpoints.
bool ShutDownConnection(const httplib::Request& req) {
#ifdef _WIN32
  (void)req;
  return false;
#else
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool done = false;
  for (int guard = 0; guard < 100000 && !done; ++guard) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    const int sock = static_cast<int>(fd);
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    auto port = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    if (port(local) != req.local_port || port(peer) != req.remote_port) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address =
        peer.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
    if (inet_ntop(peer.ss_family, address, text, sizeof(text)) == nullptr) continue;
    if (req.remote_addr != text) continue;
    linger hard{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    shutdown(sock, SHUT_RDWR);
    done = true;
  }
  closedir(dir);
  return done;
#endif
}

}  // namespace

class Emulator::Impl {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)),
        faults_(options_.faults),
        rng_(options_.seed),
        tiles_(options_.imagery) {}

  ~Impl() { Stop(); }

  void Start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (started_ || stopping_) {
      throw std::logic_error("aerotile::emulator::Emulator::Start: started or stopped before");
    }
    started_ = true;
#ifndef _WIN32
    signal(SIGPIPE, SIG_IGN);
#endif
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // httplib's default also sets SO_REUSEPORT, which would let a second server share the port
    // instead of failing to bind.
    // The listening socket is remembered so that its backlog can be raised after the bind.
    server_.set_socket_options([this](socket_t sock) {
      listenSocket_ = sock;
      int yes = 1;
#ifdef _WIN32
      setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof(yes));
#else
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
    });
    // Headers and body go out in separate writes; without this Nagle's algorithm meets the
    // client's delayed ACK and every answer on a kept-alive connection waits ~40 ms.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(100000);
    server_.set_keep_alive_timeout(5);
    server_.set_read_timeout(10, 0);
    server_.set_write_timeout(10, 0);
    server_.set_payload_max_length(1 << 20);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    server_.Patch(".*", handler);
    server_.Options(".*", handler);
    if (options_.port == 0) {
      port_ = server_.bind_to_any_port(options_.host);
    } else if (server_.bind_to_port(options_.host, options_.port)) {
      port_ = options_.port;
    } else {
      port_ = -1;
    }
    if (port_ <= 0) {
      port_ = 0;
      throw std::runtime_error("aerotile::emulator::Emulator::Start: cannot listen on " +
                               options_.host + ":" + std::to_string(options_.port));
    }
    // httplib listens with a backlog of 5: eight clients connecting at once overflow it and
    // wait a second for their SYN to be sent again. Listening again only resizes the queue.
    ::listen(listenSocket_, kListenBacklog);
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      listenEnded_ = true;
    });
  }

  void Stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      // stop() is lost when it comes before the accept loop runs: wait for the loop (bounded).
      for (int i = 0; i < 10000 && !listenEnded_ && !server_.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      server_.stop();
      thread_.join();
    }
  }

  int Port() const { return port_; }

  std::string Root() const {
    std::string host = options_.host;
    if (host == "0.0.0.0" || host == "::" || host.empty()) host = "127.0.0.1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port_) + "/REST/";
  }

  void SetFaults(const Faults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
  }

  Faults GetFaults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

  std::vector<RequestRecord> Requests() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
  }

  void ClearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

  TileRenderer& Tiles() { return tiles_; }

 private:
  // Waits up to ms milliseconds; false when Stop came first.
  bool Wait(int ms) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(std::clamp(ms, 0, kMaxWaitMs)),
                           [this] { return stopping_; });
  }

  void Record(const httplib::Request& req, const std::string& query, int status) {
    RequestRecord record{req.method, req.path, query, status};
    {
      std::lock_guard lock(mutex_);
      if (log_.size() >= kLogLimit) log_.pop_front();
      log_.push_back(record);
    }
    if (options_.onRequest) options_.onRequest(record);
  }

  AnswerContext Context(const httplib::Request& req) {
    AnswerContext context;
    std::string host = req.get_header_value("Host");
    if (!ValidHost(host)) {
      host = Root();
      host = host.substr(7, host.size() - 7 - 6);  // between "http://" and "/REST/"
    }
    context.tileBase = "http://" + host + "/tiles/";
    std::uint64_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++traceCounter_ ^ (static_cast<std::uint64_t>(options_.seed) << 32);
    }
    char hex[33];
    std::snprintf(hex, sizeof(hex), "%016llx%016llx",
                  static_cast<unsigned long long>(n * 0x9E3779B97F4A7C15ull),
                  static_cast<unsigned long long>(n));
    context.traceId = std::string(hex) + "|LOCAL00001|02.00.185.700|";
    return context;
  }

  static void SendJson(httplib::Response& res, const ServiceBody& body,
                       const AnswerContext& context, const char* throttled = "0") {
    res.status = body.status;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-BM-TraceID", context.traceId.substr(0, context.traceId.find('|')));
    res.set_header("X-MS-BM-WS-INFO", throttled);
    res.set_content(body.json, kJsonType);
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    const std::size_t mark = req.target.find('?');
    const Query query(mark == std::string::npos ? std::string_view()
                                                : std::string_view(req.target).substr(mark + 1));
    const bool tilePath = Lower(req.path).rfind("/tiles/", 0) == 0;

    Faults faults;
    bool failNow = false;
    {
      std::lock_guard lock(mutex_);
      if (Matches(faults_.scope, tilePath)) faults = faults_;
      if (faults.failShare > 0.0) {
        // Drawn from the raw 32-bit output so the sequence is the same with every library.
        failNow = static_cast<double>(rng_()) / 4294967296.0 < faults.failShare;
      }
    }

    if (faults.delayMs > 0 && !Wait(faults.delayMs)) {
      Drop(req, res, query.redacted);
      return;
    }
    if (faults.hang) {
      Wait(kMaxWaitMs);
      Drop(req, res, query.redacted);
      return;
    }
    if (faults.drop) {
      Drop(req, res, query.redacted);
      return;
    }

    const AnswerContext context = Context(req);
    if (faults.status != 0 || failNow) {
      const int status = faults.status != 0 ? faults.status : faults.failStatus;
      if (tilePath) {
        res.status = status;
        res.set_content("", "text/plain");
      } else {
        SendJson(res, ErrorBody(context, status), context);
      }
    } else if (faults.throttle && !tilePath) {
      SendJson(res, ThrottledBody(context), context, "1");
    } else if (tilePath) {
      ServeTile(req, res);
    } else {
      ServeRest(req, query, res, context);
    }

    if (faults.truncate) Truncate(res);
    Record(req, query.redacted, res.status);
  }

  void Drop(const httplib::Request& req, httplib::Response& res, const std::string& query) {
    if (!ShutDownConnection(req)) {
      // No socket to close: send the headers of an answer whose body never comes.
      res.status = 200;
      res.set_content_provider(1, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    }
    Record(req, query, 0);
  }

  static void Truncate(httplib::Response& res) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::string type = res.get_header_value("Content-Type");
    const std::size_t full = body->size();
    res.set_content_provider(full, type,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t half = body->size() / 2;
                               if (offset < half) sink.write(body->data() + offset, half - offset);
                               return false;
                             });
  }

  void ServeTile(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      return;
    }
    const std::vector<std::string> parts = Segments(req.path);
    // tiles / subdomain / name
    if (parts.size() != 3) {
      res.status = 404;
      return;
    }
    const std::string& name = parts[2];
    const std::size_t dot = name.find('.');
    if (name.size() < 2 || dot == std::string::npos) {
      res.status = 404;
      return;
    }
    const std::string extension = Lower(name.substr(dot));
    TileStyle style;
    const char* type = "image/jpeg";
    switch (name[0]) {
      case 'a':
        style = TileStyle::Aerial;
        break;
      case 'h':
        style = TileStyle::AerialWithLabels;
        break;
      case 'r':
        style = TileStyle::Road;
        type = "image/png";
        break;
      default:
        res.status = 404;
        return;
    }
    const bool extensionOk = style == TileStyle::Road
                                 ? extension == ".png"
                                 : (extension == ".jpeg" || extension == ".jpg");
    TileAddress address;
    const std::string quadkey = name.substr(1, dot - 1);
    if (!extensionOk || !ParseQuadkey(quadkey, address)) {
      res.status = 404;
      return;
    }
    std::shared_ptr<const std::string> bytes;
    try {
      bytes = tiles_.Tile(style, quadkey);
    } catch (const std::exception&) {
      res.status = 500;
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "public, max-age=86400");
    res.set_header("ETag", "\"" + std::to_string(std::hash<std::string>{}(*bytes)) + "\"");
    if (style != TileStyle::Road) {
      res.set_header("X-VE-TILEMETA-CaptureDatesRange", "8/1/2004-8/31/2004");
      res.set_header("X-VE-TILEMETA-Product-IDs", "209");
    }
    res.set_content(*bytes, type);
  }

  void ServeRest(const httplib::Request& req, const Query& query, httplib::Response& res,
                 const AnswerContext& context) {
    const std::vector<std::string> parts = Segments(req.path);
    std::vector<std::string> lower;
    for (const auto& p : parts) lower.push_back(Lower(p));
    const bool rest = lower.size() >= 3 && lower[0] == "rest" && lower[1] == "v1" &&
                      (req.method == "GET" || req.method == "HEAD");
    const bool imagery = rest && (lower.size() == 5 || lower.size() == 6) &&
                         lower[2] == "imagery" && lower[3] == "metadata";
    const bool locations = rest && lower.size() <= 4 && lower[2] == "locations";
    if (!imagery && !locations) {
      SendJson(res, ErrorBody(context, 404), context);
      return;
    }
    const std::string* key = query.Get({"key"});
    if (key == nullptr || key->empty() || (!options_.key.empty() && *key != options_.key)) {
      SendJson(res, ErrorBody(context, 401), context);
      return;
    }
    SendJson(res, imagery ? Metadata(parts, query, context) : Locations(parts, query, context),
             context);
  }

  static ServiceBody Metadata(const std::vector<std::string>& parts, const Query& query,
                              const AnswerContext& context) {
    const auto set = ParseImagerySet(parts[4]);
    if (!set) {
      return ErrorBody(context, 400, "imagerySet: This parameter value is out of range.");
    }
    std::optional<MetadataPoint> point;
    const std::string* center = parts.size() == 6 ? &parts[5] : query.Get({"centerpoint"});
    if (center != nullptr) {
      MetadataPoint p{};
      if (!ParsePoint(*center, p.latitude, p.longitude)) {
        return ErrorBody(context, 400, "centerPoint: This parameter value is out of range.");
      }
      const std::string* zoom = query.Get({"zoomlevel", "zl"});
      if (zoom == nullptr) {
        return ErrorBody(context, 400,
                         "zoomLevel: This parameter is required when a point is given.");
      }
      if (!ParseInt(*zoom, 1, kMaxTileLevel, p.zoom)) {
        return ErrorBody(context, 400, "zoomLevel: This parameter value is out of range.");
      }
      point = p;
    }
    bool providers = false;
    if (const std::string* include = query.Get({"include", "incl"})) {
      providers = Lower(*include).find("imageryproviders") != std::string::npos;
    }
    return ImageryMetadataBody(context, *set, point, providers);
  }

  static ServiceBody Locations(const std::vector<std::string>& parts, const Query& query,
                               const AnswerContext& context) {
    std::size_t maxResults = 5;
    if (const std::string* text = query.Get({"maxresults", "maxres"})) {
      int n = 0;
      if (!ParseInt(*text, 1, 20, n)) {
        return ErrorBody(context, 400, "maxResults: This parameter value is out of range.");
      }
      maxResults = static_cast<std::size_t>(n);
    }
    if (parts.size() == 4) {
      double latitude = 0;
      double longitude = 0;
      if (ParsePoint(parts[3], latitude, longitude)) {
        return LocationsByPointBody(context, latitude, longitude, maxResults);
      }
      const std::size_t comma = parts[3].find(',');
      if (comma != std::string::npos && ParseDouble(parts[3].substr(0, comma), latitude) &&
          ParseDouble(parts[3].substr(comma + 1), longitude)) {
        return ErrorBody(context, 400, "point: This parameter value is out of range.");
      }
      return LocationsByQueryBody(context, parts[3], maxResults);
    }
    const std::string* text = query.Get({"q", "query"});
    if (text == nullptr || text->find_first_not_of(" \t") == std::string::npos) {
      return ErrorBody(context, 400, "query: This parameter is missing or invalid.");
    }
    return LocationsByQueryBody(context, *text, maxResults);
  }

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Faults faults_;
  std::mt19937 rng_;
  std::deque<RequestRecord> log_;
  std::uint64_t traceCounter_ = 0;
  TileRenderer tiles_;

  std::mutex lifecycleMutex_;
  bool started_ = false;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};
  int port_ = 0;
  static constexpr int kListenBacklog = 256;
  socket_t listenSocket_ = INVALID_SOCKET;
};

Emulator::Emulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Emulator::~Emulator() { impl_->Stop(); }

void Emulator::Start() { impl_->Start(); }

void Emulator::Stop() { impl_->Stop(); }

int Emulator::Port() const { return impl_->Port(); }

std::string Emulator::Root() const { return impl_->Root(); }

void Emulator::SetFaults(const Faults& faults) { impl_->SetFaults(faults); }

Faults Emulator::GetFaults() const { return impl_->GetFaults(); }

std::vector<RequestRecord> Emulator::Requests() const { return impl_->Requests(); }

void Emulator::ClearRequests() { impl_->ClearRequests(); }

std::string Emulator::TileBytes(int style, const std::string& quadkey) {
  if (style < 0 || style > 2) throw std::invalid_argument("aerotile::emulator: no such tile style");
  return *impl_->Tiles().Tile(static_cast<TileStyle>(style), quadkey);
}

bool Emulator::UsesImagery() { return impl_->Tiles().UsesImagery(); }

}  // namespace aerotile::emulator
