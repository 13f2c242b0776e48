/*
 * Runs an HTTP server, and with Options::tls an HTTPS one beside it, that imitates the Bing Maps
 * REST and tile paths and the Azure Maps paths. Requests reach Impl::Handle, which takes the
 * faults in force, applies delays and dropped connections, and passes the rest to ServeTile,
 * ServeRest or ServeAzure before logging the outcome. Handlers run on several workers at once, so
 * faults, log, counters and random numbers are shared under one mutex, and the watchdog's
 * connection table under another. An emulator is started once and stopped once; it cannot be
 * started again.
 */
#include "emulator/Emulator.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "emulator/AzureAnswers.h"
#include "emulator/Certificate.h"
#include "emulator/EmulatedStyles.h"
#include "emulator/Gazetteer.h"
#include "emulator/ServiceAnswers.h"
#include "emulator/TileRenderer.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace aerotile::emulator {

namespace {

// The longest a handler sleeps in one Wait: it caps a configured delay and sets how long a hang
// lasts.
constexpr int kMaxWaitMs = 60000;
// Past this many records the oldest is discarded; the counters go on counting.
constexpr std::size_t kLogLimit = 100000;
constexpr const char* kJsonType = "application/json; charset=utf-8";

// The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives 0 to 15, or -1 for a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query part: "%2C" becomes a comma (2 * 16 + 12 = 44) and "+" a space. An incomplete or
// malformed escape such as "%2" or "%zz" is kept as it stands.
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
  // The query as it came, with the values of the key parameters replaced by "***". This is the
  // form that goes into the request log.
  std::string redacted;

  // Splits at "&" and fills both members in one pass: "a=1&key=abc" gives two pairs and the
  // redacted text "a=1&key=***". A part without "=" becomes a name with an empty value.
  explicit Query(std::string_view raw) {
    std::size_t start = 0;
    while (start <= raw.size()) {
      std::size_t end = raw.find('&', start);
      if (end == std::string_view::npos) end = raw.size();
      const std::string_view part = raw.substr(start, end - start);
      // Separators survive around empty parts too; start > 0 covers a query that begins with "&",
      // where the redacted text is still empty on the second pass.
      if (!redacted.empty() || start > 0) redacted += '&';
      if (!part.empty()) {
        const std::size_t eq = part.find('=');
        std::string name = Lower(PercentDecode(part.substr(0, eq)));
        std::string value = eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
        // Compared after decoding and lower-casing, so "%6Bey=abc" is masked as well. The name is
        // written back as the client spelled it.
        if (name == "key" || name == "subscription-key") {
          redacted += std::string(part.substr(0, eq)) + "=***";
        } else {
          redacted += std::string(part);
        }
        params.emplace_back(std::move(name), std::move(value));
      }
      start = end + 1;
    }
  }

  // Returns the first parameter, in query order, that has one of the names; the names must be
  // given in lower case. Null means absent, while a parameter without a value gives an empty
  // string. The pointer lives as long as the Query.
  const std::string* Get(std::initializer_list<const char*> names) const {
    for (const auto& [name, value] : params) {
      for (const char* wanted : names) {
        if (name == wanted) return &value;
      }
    }
    return nullptr;
  }
};

// Splits a path at slashes and drops empty segments, so "/REST//v1/" gives "REST" and "v1".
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

// Accepts a finite number that fills the whole text apart from surrounding blanks: " 1e3 " passes,
// "5px", "nan" and an empty text do not. The output is left alone on failure.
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
  // Split at the first comma; a second one stays in the longitude text and makes it fail to parse.
  // The outputs may already be changed when the answer is false.
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  if (!ParseDouble(text.substr(0, comma), latitude)) return false;
  if (!ParseDouble(text.substr(comma + 1), longitude)) return false;
  return latitude >= -90.0 && latitude <= 90.0 && longitude >= -180.0 && longitude <= 180.0;
}

// Goes through double, so "5.0" and "1e1" count as integers while "5.5" does not. The range is
// checked before the cast, which keeps the conversion defined.
bool ParseInt(const std::string& text, int low, int high, int& out) {
  double value = 0;
  if (!ParseDouble(text, value) || value != std::floor(value) || value < low || value > high) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

// Decides whether the faults in force concern a request. Rest means everything that is not a tile,
// the Azure Maps search and metadata paths included.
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

#ifndef _WIN32
// The port of a socket address; -1 for a family without one.
int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// Calls `visit(socket, local, peer)` for each connected socket of the process, found among its
// file descriptors, until it returns true; returns whether one did.
template <typename Visit>
bool ForEachConnectedSocket(Visit visit) {
  // Lists the process's descriptors, one directory entry each. Where that directory cannot be
  // opened no socket is visited and the answer is false.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool done = false;
  for (int guard = 0; guard < 100000 && !done; ++guard) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers.
    if (end == entry->d_name || *end != '\0' || fd < 0) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    const int sock = static_cast<int>(fd);
    // Fails for descriptors that are not sockets; getpeername below fails for those without a
    // peer, so a listening socket is not passed to the visitor.
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    done = visit(sock, local, peer);
  }
  closedir(dir);
  return done;
}
#endif

// Closes the connection a request came on without writing to it. httplib does not hand the
// socket to handlers, so it is found among the process's sockets by its two endpoints.
bool ShutDownConnection(const httplib::Request& req) {
#ifdef _WIN32
  (void)req;
  return false;
#else
  return ForEachConnectedSocket(
      [&req](int sock, const sockaddr_storage& local, const sockaddr_storage& peer) {
        // Both ports are compared before the peer address is turned into text, which spares that
        // work for unrelated sockets.
        if (PortOf(local) != req.local_port || PortOf(peer) != req.remote_port) return false;
        char text[INET6_ADDRSTRLEN] = {};
        const void* address =
            peer.ss_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
        if (inet_ntop(peer.ss_family, address, text, sizeof(text)) == nullptr) return false;
        if (req.remote_addr != text) return false;
        // With a linger time of zero, the later close discards unsent data and resets the
        // connection, so the client sees it break off.
        linger hard{1, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        // Shut down and not closed: the descriptor still belongs to httplib, which closes it
        // itself. Closing it here could let another connection take the same number in between.
        shutdown(sock, SHUT_RDWR);
        return true;
      });
#endif
}

// Ends every connection accepted on `port`, so that a client that is still sending its request
// cannot hold Stop up. The connections are found among the process's sockets by their local
// port (accepted sockets share the listener's).
void ShutDownConnectionsOn(int port) {
#ifdef _WIN32
  (void)port;
#else
  ForEachConnectedSocket([port](int sock, const sockaddr_storage& local, const sockaddr_storage&) {
    // Shutting down wakes a worker blocked in a read on this socket. Returning false below keeps
    // the walk going over the other connections.
    if (PortOf(local) == port) shutdown(sock, SHUT_RDWR);
    return false;
  });
#endif
}

// A worker per connection, made when every worker is busy, up to a limit; past it
// connections wait for a free one. Connections that stay open long (keep-alive, slow
// senders) then cost a thread each instead of holding up everyone else.
class ElasticPool final : public httplib::TaskQueue {
 public:
  // A limit of zero becomes one, so that queued jobs have a worker to run them.
  explicit ElasticPool(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
  ~ElasticPool() override { shutdown(); }

  // Starts a worker when queued jobs outnumber waiting workers. A worker already notified but not
  // yet awake still counts as idle, and its job still counts as queued: with two idle workers and
  // three jobs queued, 3 > 2 adds a third worker.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < limit_) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // When the system refuses another thread, the job stays queued for the workers there are.
        if (threads_.empty()) throw;  // with no worker at all nothing would run
      }
    }
    wake_.notify_one();
  }

  // Runs the jobs still queued, then ends every worker.
  void shutdown() override {
    {
      // The lock is held only to set the flag. Workers need it to take their last jobs, so joining
      // with it held would never finish.
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  // A worker's loop: wait for a job, take the oldest, run it. It counts as idle only while it
  // waits.
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        // Awake with an empty queue means the pool is stopping. While jobs remain the worker keeps
        // taking them, which is how shutdown drains the queue.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run without the lock, so that other workers can take jobs meanwhile.
      job();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;  // a list: workers are added while others run
  // Workers inside the wait, guarded by mutex_ like jobs_ and stopping_.
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// HttpDate indexes this by month minus one, and ParseHttpDate searches it for the reverse.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first, matching weekday::c_encoding.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// "Sat, 01 Jan 2022 00:00:00 GMT"
std::string HttpDate(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds(seconds)};
  // Rounded down and not towards zero, so times before 1970 work too: -1 gives 31 Dec 1969 with
  // 23:59:59 on the clock.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  // Written by hand: it is on every answer, and printf's formatting showed in profiles.
  std::string text = kWeekdays[weekday(day).c_encoding()];
  // Appends two decimal digits. The year takes two calls: 2022 / 100 gives "20" and 2022 % 100
  // gives "22".
  auto two = [&text](long value) {
    text += static_cast<char>('0' + value / 10 % 10);
    text += static_cast<char>('0' + value % 10);
  };
  text += ", ";
  two(static_cast<long>(static_cast<unsigned>(date.day())));
  text += ' ';
  text += kMonths[static_cast<unsigned>(date.month()) - 1];
  text += ' ';
  // Held to what four digits can show.
  const long year = std::clamp(static_cast<int>(date.year()), 0, 9999);
  two(year / 100);
  two(year % 100);
  text += ' ';
  two(static_cast<long>(clock.hours().count()));
  text += ':';
  two(static_cast<long>(clock.minutes().count()));
  text += ':';
  two(static_cast<long>(clock.seconds().count()));
  text += " GMT";
  return text;
}

// The IMF-fixdate form only (what every current client sends); nullopt for anything else.
std::optional<std::int64_t> ParseHttpDate(const std::string& text) {
  // Each text buffer has room for the three characters its conversion may store and the final
  // null. The weekday must be present but is not compared with the date.
  char weekday[4] = {};
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char zone[4] = {};
  if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s", weekday, &day, month, &year,
                  &hour, &minute, &second, zone) != 8 ||
      std::string(zone) != "GMT") {
    return std::nullopt;
  }
  int monthIndex = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string(kMonths[i]) == month) monthIndex = i;
  }
  // Second 60 is let through because HTTP dates may name a leap second.
  if (monthIndex < 0 || day < 1 || day > 31 || year < 1900 || year > 9999 || hour > 23 ||
      minute > 59 || second > 60 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(monthIndex + 1)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as 30 Feb, which the plain range check lets pass.
  if (!date.ok()) return std::nullopt;
  // Days since 1970 turned into seconds: 01 Jan 2022 is day 18993, and 18993 * 86400 = 1640995200.
  return sys_days(date).time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL +
         second;
}

// Whether an If-None-Match value names `etag` (weak comparison, as for GET).
bool NamesEtag(const std::string& header, const std::string& etag) {
  // Walks the comma-separated list, trims each item and drops a weak "W/" prefix before comparing.
  // The tag is compared with its quotes, and "*" matches whatever the tag is.
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
    const std::size_t first = item.find_first_not_of(" \t");
    const std::size_t last = item.find_last_not_of(" \t");
    item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
    if (item.rfind("W/", 0) == 0) item.erase(0, 2);
    if (item == "*" || item == etag) return true;
    start = end + 1;
  }
  return false;
}

// The Azure Maps paths, lower-cased.
constexpr std::string_view kAzureTilePath = "/map/tile";
constexpr std::string_view kAzurePaths[] = {kAzureTilePath, "/map/tileset", "/map/attribution",
                                            "/geocode", "/reversegeocode"};

// The whole path has to match, in any case of letters; a trailing slash or a further segment makes
// it a path of another kind.
bool IsAzurePath(const std::string& path) {
  const std::string lower = Lower(path);
  return std::find(std::begin(kAzurePaths), std::end(kAzurePaths), lower) != std::end(kAzurePaths);
}

// Tile paths: Bing's "/tiles/..." and Azure's "/map/tile".
bool IsTilePath(const std::string& path) {
  // Bing tile paths need only the prefix, in any case of letters, and the length is checked before
  // comparing. Handle and Record both ask here, so fault scopes and counters agree on what a tile
  // is.
  constexpr std::string_view kPrefix = "/tiles/";
  return (path.size() >= kPrefix.size() &&
          std::equal(
              kPrefix.begin(), kPrefix.end(), path.begin(),
              [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) ||
         Lower(path) == kAzureTilePath;
}

// Wall-clock seconds since 1970, the unit HttpDate takes; the watchdog measures its deadlines on
// the steady clock instead.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Why listening on host:port fails, in the system's words: httplib only says that it did. The
// bind is tried again the way httplib makes its socket.
std::string BindFailureReason(const std::string& host, int port) {
#ifdef _WIN32
  (void)host;
  (void)port;
  return "the address cannot be bound";
#else
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // The host name itself did not resolve, so the resolver's message is the reason.
  if (resolved != 0) return gai_strerror(resolved);
  std::string reason = "the address cannot be bound";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int sock = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (sock < 0) {
      // A socket of this address family cannot be made; the next address found may still tell
      // more.
      reason = std::strerror(errno);
      continue;
    }
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Listening is tried as well as binding, because with SO_REUSEADDR a conflict over the port
    // may show only then.
    const bool bound = bind(sock, a->ai_addr, a->ai_addrlen) == 0 && ::listen(sock, 1) == 0;
    if (!bound) reason = std::strerror(errno);
    close(sock);
    // Stops at the first address that fails and reports its error. When none fails on this second
    // try, the general text remains.
    if (!bound) break;
  }
  freeaddrinfo(found);
  return reason;
#endif
}

// "localhost:80" gives "localhost" and "[::1]:80" gives "[::1]"; the bracketed form is handled
// first because an IPv6 address has colons of its own.
std::string HostWithoutPort(const std::string& host) {
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

}  // namespace

class Emulator::Impl {
 public:
  // Only copies settings and prepares the renderer; no socket or thread exists before Start.
  explicit Impl(Options options)
      : options_(std::move(options)),
        faults_(options_.faults),
        rng_(options_.seed),
        tiles_(options_.imagery, options_.smooth),
        lastModified_(HttpDate(options_.tileLastModified)) {}

  ~Impl() { Stop(); }

  // Makes ready the certificate, then the listeners, then the watchdog. When a later step throws,
  // what already runs goes on until Stop or the destructor ends it.
  void Start() {
    std::lock_guard lifecycle(lifecycleMutex_);
    {
      std::lock_guard lock(mutex_);
      // Marked as started before anything can fail, so a failed Start cannot be repeated on the
      // same object.
      if (started_ || stopping_) {
        throw std::logic_error("aerotile::emulator::Emulator::Start: already started or stopped");
      }
      started_ = true;
    }
#ifndef _WIN32
    // Without this, writing to a connection the client has closed would end the whole process. The
    // setting applies process-wide.
    signal(SIGPIPE, SIG_IGN);
#endif
    // The https side is made ready first, so that a certificate that cannot be used fails
    // Start before anything listens.
    if (options_.tls) {
      std::string certificate = options_.certificateFile;
      std::string key = options_.privateKeyFile;
      // Exactly one of the two was given. With neither, a certificate is generated below.
      if (certificate.empty() != key.empty()) {
        throw std::runtime_error(
            "aerotile::emulator::Emulator::Start: a certificate file needs its private key file "
            "and the other way round");
      }
      if (certificate.empty()) {
        MakeCertificateFiles();
        certificate = made_.certificate;
        key = made_.privateKey;
      }
      auto server = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
      // SSLServer does not throw for an unreadable or mismatched pair; it reports it through
      // is_valid.
      if (!server->is_valid()) {
        throw std::runtime_error(
            "aerotile::emulator::Emulator::Start: cannot use the certificate " + certificate +
            " with its key " + key);
      }
      certificatePath_ = certificate;
      secure_.server = std::move(server);
    }
    plain_.server = std::make_unique<httplib::Server>();
    Listen(plain_, options_.port, false);
    if (secure_.server) Listen(secure_, options_.tlsPort, true);
#ifndef _WIN32
    // A deadline of zero or less leaves the watchdog out, and slow requests are then limited by
    // httplib's read time-out alone.
    if (options_.requestDeadlineMs > 0) watchdog_ = std::thread([this] { WatchRequests(); });
#endif
  }

  // Safe to call repeatedly: a second caller waits on lifecycleMutex_ until the first is done,
  // then returns. After it, Start refuses to run even if it was not called before.
  void Stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Set under mutex_, which the waiting threads hold while testing it, so that none can miss
      // the wake-up below.
      stopping_ = true;
    }
    // Ends injected delays and hangs early as well as the watchdog's pause; otherwise a hang could
    // hold Stop up for a minute.
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    for (Listener* listener : {&plain_, &secure_}) {
      // Without a thread this listener never came up: https is off, or Start failed before it.
      if (!listener->thread.joinable()) continue;
      // stop() is lost when it comes before the accept loop runs: wait for the loop (bounded).
      for (int i = 0; i < 10000 && !listener->ended && !listener->server->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      listener->server->stop();
      // After stop() no new connection is accepted. Ending the open ones before the join releases
      // workers that still wait for a client to send.
      ShutDownConnectionsOn(listener->port);
      listener->thread.join();
    }
    // Done once the listeners are gone. For a certificate supplied through the options made_ is
    // empty, so the user's own files are not touched.
    RemoveCertificateFiles(made_);
  }

  // Zero until the listener is bound; with port 0 in the options it is the port the system chose.
  int Port() const { return plain_.port; }
  int TlsPort() const { return secure_.port; }

  // The base address of the Bing REST paths, over plain http.
  std::string Root() const {
    return "http://" + LoopbackHost() + ":" + std::to_string(plain_.port) + "/REST/";
  }

  // Still contains "{subdomain}", which the client has to fill in.
  std::string TileRoot() const {
    return "http://" + TileHostTemplate() + ":" + std::to_string(plain_.port) + "/tiles/";
  }

  std::string TlsRoot() const {
    // Port 0 means there is no https listener. The host is "localhost" because the generated
    // certificate names it, whatever address is listened on.
    if (secure_.port == 0) return {};
    return "https://localhost:" + std::to_string(secure_.port) + "/REST/";
  }

  std::string CertificatePath() const {
    // The path is remembered before the https socket is bound, so the port decides whether it is
    // reported.
    return secure_.port == 0 ? std::string() : certificatePath_;
  }

  std::string AzureRoot() const {
    return "http://" + LoopbackHost() + ":" + std::to_string(plain_.port) + "/";
  }

  std::string AzureTlsRoot() const {
    if (secure_.port == 0) return {};
    return "https://localhost:" + std::to_string(secure_.port) + "/";
  }

  // Replaces the whole set, including what was left of a running times count. Requests that have
  // already taken their copy finish under the old faults.
  void SetFaults(const Faults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
  }

  // Returns a copy of the present state, so times shows the requests still to be affected.
  Faults GetFaults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

  // A copy, oldest first, which later requests do not change.
  std::vector<RequestRecord> Requests() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
  }

  RequestCounts Counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  // Empties log and counters under one lock, so they keep describing the same requests.
  void ClearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
    counts_ = {};
  }

  TileRenderer& Tiles() { return tiles_; }

  // A tile lacks imagery when it lies wholly inside a configured area from that area's level on,
  // or when its style is imagery only and it is open water deep enough.
  bool HasImagery(const EmulatedStyle& style, const TileAddress& address) {
    for (const NoImageryArea& area : options_.noImagery) {
      if (address.level < area.fromLevel) continue;
      // Tiles along each side of the map: 2 to the power of the level. At level 1, x = 0 spans
      // longitude -180 to 0.
      const double n = std::ldexp(1.0, address.level);
      const double west = address.x / n * 360.0 - 180.0;
      const double east = (address.x + 1.0) / n * 360.0 - 180.0;
      // The inverse Web Mercator formula for a tile edge. At level 1, y = 0 gives about 85.05
      // degrees and y = 1 gives the equator.
      auto latitude = [n](double y) {
        return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / n))) * 180.0 /
               std::numbers::pi;
      };
      const double north = latitude(address.y);
      const double south = latitude(address.y + 1.0);
      // All four edges must be inside, so a tile that only overlaps the area keeps its imagery.
      if (west >= area.west && east <= area.east && south >= area.south && north <= area.north) {
        return false;
      }
    }
    // Zero turns the ocean rule off. The water test comes last, so the renderer is asked only when
    // style and level already call for it.
    return !(style.imageryOnly && options_.oceanNoImageryFrom > 0 &&
             address.level >= options_.oceanNoImageryFrom && tiles_.AllWater(address));
  }

 private:
  struct Listener {
    // Null for the https side when TLS is off.
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Set when the accept loop returns, so that Stop does not wait for a loop that is already
    // over.
    std::atomic<bool> ended{false};
    // Filled in by the socket options callback during the bind and used afterwards to raise the
    // backlog.
    socket_t socket = INVALID_SOCKET;
    std::atomic<int> port{0};  // read by handlers while Start may still set up the https one
  };

  std::string LoopbackHost() const {
    std::string host = options_.host;
    if (host == "0.0.0.0" || host == "::" || host.empty()) host = "127.0.0.1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host;
  }

  // The tile host with "{subdomain}" in it.
  std::string TileHostTemplate() const {
    // A plain host is extended: "localhost" becomes "ecn.{subdomain}.localhost". The result
    // contains the placeholder either way, which SubdomainOf and MakeCertificateFiles rely on when
    // they search for it.
    if (options_.tileHost.find("{subdomain}") != std::string::npos) return options_.tileHost;
    return "ecn.{subdomain}." + options_.tileHost;
  }

  // Configures a server, binds it and starts its accept thread. It throws when the address cannot
  // be had, before that thread exists.
  void Listen(Listener& listener, int port, bool tls) {
    httplib::Server& server = *listener.server;
    // httplib's default also sets SO_REUSEPORT, which would let a second server share the port
    // instead of failing to bind. The listening socket is kept so that its backlog can be
    // raised after the bind.
    server.set_socket_options([&listener](socket_t sock) {
      listener.socket = sock;
      int yes = 1;
#ifdef _WIN32
      setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof(yes));
#else
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
    });
    const auto workers = static_cast<std::size_t>(std::max(options_.maxWorkers, 1));
    // httplib owns the pool made here. Each listener has its own, so the worker limit applies to
    // http and https separately.
    server.new_task_queue = [workers] { return new ElasticPool(workers); };
    // Headers and body go out in separate writes; without this Nagle's algorithm meets the
    // client's delayed ACK and every answer on a kept-alive connection waits ~40 ms.
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(5);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(10, 0);
    // Request bodies are limited to one mebibyte.
    server.set_payload_max_length(1 << 20);
    auto handler = [this, tls](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res, tls);
    };
    // One handler takes whatever path arrives and does its own routing, so unknown paths are
    // logged and subject to faults too. httplib sends HEAD requests to the Get handlers.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);
    int bound = 0;
    if (port == 0) {
      // Returns the port the system picked, or a negative number on failure.
      bound = server.bind_to_any_port(options_.host);
    } else if (server.bind_to_port(options_.host, port)) {
      bound = port;
    }
    if (bound <= 0) {
      throw std::runtime_error("aerotile::emulator::Emulator::Start: cannot listen on " +
                               options_.host + ":" + std::to_string(port) + ": " +
                               BindFailureReason(options_.host, port));
    }
    // Published before the thread starts, so a handler building addresses finds it set.
    listener.port = bound;
    // httplib listens with a backlog of 5: eight clients connecting at once overflow it and
    // wait a second for their SYN to be sent again. Listening again only resizes the queue.
    ::listen(listener.socket, kListenBacklog);
    // The thread refers to a member of Impl, which is sound because Stop, also run by the
    // destructor, joins it first.
    listener.thread = std::thread([&listener] {
      listener.server->listen_after_bind();
      listener.ended = true;
    });
  }

  void MakeCertificateFiles() {
    std::vector<std::string> names = {"localhost"};
    // Certificate names carry no port, so one in the tile host option is cut off.
    const std::string tileHost = HostWithoutPort(TileHostTemplate());
    for (const char* subdomain : {"t0", "t1", "t2", "t3"}) {
      std::string name = tileHost;
      // The placeholder is 11 characters long. For a tile host of "localhost" this yields
      // "ecn.t0.localhost" to "ecn.t3.localhost".
      name.replace(name.find("{subdomain}"), 11, subdomain);
      names.push_back(name);
    }
    std::vector<std::string> addresses = {"127.0.0.1", "::1"};
    const std::string host = options_.host;
    // Wildcards cannot be named in a certificate, and the loopback addresses are in the list
    // already.
    if (!host.empty() && host != "0.0.0.0" && host != "::" && host != "127.0.0.1" &&
        host != "::1") {
      const bool numeric =
          host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos &&
          (host.find('.') != std::string::npos || host.find(':') != std::string::npos);
      (numeric ? addresses : names).push_back(host);
    }
    const PemCertificate pem = MakeSelfSignedCertificate(names, addresses);
    made_ = WriteCertificateFiles(pem, std::filesystem::temp_directory_path());
  }

  // Waits up to ms milliseconds; false when Stop came first.
  bool Wait(int ms) {
    // The mutex is released while waiting, so other requests go on during a delay.
    std::unique_lock lock(mutex_);
    // wait_for returns the value of stopping_ at the end, hence the negation. The clamp bounds a
    // long delay and turns a negative one into zero.
    return !wake_.wait_for(lock, std::chrono::milliseconds(std::clamp(ms, 0, kMaxWaitMs)),
                           [this] { return stopping_; });
  }

  // Stores the finished record and counts it. Status 0 stands for a connection closed without an
  // answer.
  void Record(RequestRecord record, int status) {
    record.status = status;
    const bool tile = IsTilePath(record.path);
    {
      std::lock_guard lock(mutex_);
      if (log_.size() >= kLogLimit) log_.pop_front();
      // 304 and no-imagery answers are counted within the tiles, so one tile request can raise
      // three counters.
      if (tile) {
        ++counts_.tiles;
        if (status == 304) ++counts_.notModified;
        if (record.noImagery) ++counts_.noImagery;
      } else {
        ++counts_.rest;
      }
      log_.push_back(record);
    }
    // Called without the mutex, so the callback may read the log or change the faults. It runs on
    // the worker thread, possibly for several requests at once, and must not call Stop, which
    // waits for that worker.
    if (options_.onRequest) options_.onRequest(record);
  }

  // Finds what the client put in place of the placeholder: with "ecn.{subdomain}.localhost", the
  // Host "ecn.t2.localhost:8080" gives "t2". Empty when the host does not fit the template.
  std::string SubdomainOf(const std::string& hostHeader) const {
    const std::string pattern = Lower(HostWithoutPort(TileHostTemplate()));
    const std::string host = Lower(HostWithoutPort(hostHeader));
    const std::size_t at = pattern.find("{subdomain}");
    const std::string prefix = pattern.substr(0, at);
    const std::string suffix = pattern.substr(at + 11);
    // The length test demands at least one character between prefix and suffix, and keeps the two
    // from overlapping in a short host.
    if (host.size() <= prefix.size() + suffix.size() || host.rfind(prefix, 0) != 0 ||
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return {};
    }
    return host.substr(prefix.size(), host.size() - prefix.size() - suffix.size());
  }

  // Collects what an answer body needs besides its data: the tile address, the tile generation and
  // a trace id.
  AnswerContext Context(bool httpsTiles) {
    AnswerContext context;
    const int tlsPort = secure_.port;
    // https tiles are offered only when asked for and when that listener exists; otherwise the
    // templates stay on http.
    const bool https = httpsTiles && tlsPort != 0;
    context.tileBase = std::string(https ? "https://" : "http://") + TileHostTemplate() + ":" +
                       std::to_string(https ? tlsPort : plain_.port.load()) + "/tiles/";
    context.generation = options_.generation;
    std::uint64_t n = 0;
    {
      std::lock_guard lock(mutex_);
      // The seed occupies the upper half and the counter the lower, so runs with the same seed and
      // the same order of requests get the same ids.
      n = ++traceCounter_ ^ (static_cast<std::uint64_t>(options_.seed) << 32);
    }
    // Room for two numbers of 16 hex digits and the final null.
    char hex[33];
    std::snprintf(hex, sizeof(hex), "%016llx%016llx",
                  static_cast<unsigned long long>(n * 0x9E3779B97F4A7C15ull),
                  static_cast<unsigned long long>(n));
    // Further fields follow the id after "|"; SendJson cuts at the first one for its header.
    context.traceId = std::string(hex) + "|LOCAL00001|02.00.185.700|";
    return context;
  }

  static void SetRetryAfter(httplib::Response& res, int status, const Faults& faults) {
    // The other statuses carry no waiting time. A negative setting is sent as zero.
    if (status == 429 || status == 503) {
      res.set_header("Retry-After", std::to_string(std::max(faults.retryAfterSeconds, 0)));
    }
  }

  static void SendJson(httplib::Response& res, const ServiceBody& body,
                       const AnswerContext& context, const Faults& faults,
                       const char* throttled = "0") {
    res.status = body.status;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-BM-TraceID", context.traceId.substr(0, context.traceId.find('|')));
    // "1" is passed only along with ThrottledBody; it is how a client can tell soft throttling
    // from a normal answer.
    res.set_header("X-MS-BM-WS-INFO", throttled);
    SetRetryAfter(res, body.status, faults);
    res.set_content(body.json, kJsonType);
  }

  // The path of a request: record it, take the faults, apply delay, hang or drop, then choose
  // between a forced failure and the real answer, truncate if asked, and log. Dropped requests
  // leave early and are logged by Drop.
  void Handle(const httplib::Request& req, httplib::Response& res, bool tls) {
    // Must stay alive to the end of the function: while it exists the watchdog leaves this
    // connection alone, however long an injected delay takes.
    const ConnectionMark mark(*this, req);
    res.set_header("Date", HttpDate(Now()));
    // The query is cut from the raw target because Query decodes it itself and needs the original
    // text for the redacted copy.
    const std::size_t question = req.target.find('?');
    const Query query(question == std::string::npos
                          ? std::string_view()
                          : std::string_view(req.target).substr(question + 1));
    const bool tilePath = IsTilePath(req.path);
    RequestRecord record;
    record.method = req.method;
    record.path = req.path;
    record.query = query.redacted;
    record.host = req.get_header_value("Host");
    record.subdomain = SubdomainOf(record.host);
    record.tls = tls;

    // A template whose "{subdomain}" was not filled in names a host that cannot be resolved,
    // so for the service such a request never arrives; here it reaches loopback, and gets the
    // nearest thing, a connection closed without an answer.
    if (record.host.find_first_of("{}") != std::string::npos) {
      Drop(req, res, std::move(record));
      return;
    }

    // A private copy taken under the lock, so the request sees one consistent set even if
    // SetFaults runs meanwhile. It stays at the defaults when the scope does not match.
    Faults faults;
    bool failNow = false;
    {
      std::lock_guard lock(mutex_);
      if (Matches(faults_.scope, tilePath)) {
        faults = faults_;
        // Each matching request uses up one of times. With times = 2 the second request clears the
        // shared faults but still has them in its copy. Zero at the start means no limit.
        if (faults_.times > 0 && --faults_.times == 0) faults_ = Faults{};
      }
      if (faults.failShare > 0.0) {
        // Drawn from the raw 32-bit output so the sequence is the same with every library.
        failNow = static_cast<double>(rng_()) / 4294967296.0 < faults.failShare;
      }
    }

    // The delay comes first, so it combines with the faults below. When Stop cuts it short, the
    // connection is closed instead of answered.
    if (faults.delayMs > 0 && !Wait(faults.delayMs)) {
      Drop(req, res, std::move(record));
      return;
    }
    // Holds the worker until the cap or Stop, then closes without an answer.
    if (faults.hang) {
      Wait(kMaxWaitMs);
      Drop(req, res, std::move(record));
      return;
    }
    if (faults.drop) {
      Drop(req, res, std::move(record));
      return;
    }

    const std::string* scheme = query.Get({"urischeme"});
    const AnswerContext context = Context(scheme != nullptr && Lower(*scheme) == "https");
    // When several are set, a fixed status wins over the random share, and that over the 429
    // setting.
    const int failure = faults.status != 0       ? faults.status
                        : failNow                ? faults.failStatus
                        : faults.tooManyRequests ? 429
                                                 : 0;
    const bool azure = IsAzurePath(req.path);
    if (azure && (failure != 0 || faults.throttle)) {
      // Azure Maps has no soft throttling: a rate-limited key gets 429 there.
      const int status = failure != 0 ? failure : 429;
      SendAzure(res, AzureErrorBody(status, AzureFaultMessage(status, faults)), faults);
    } else if (azure) {
      record.noImagery = ServeAzure(req, query, res, faults, tls);
    } else if (failure != 0) {
      if (tilePath) {
        res.status = failure;
        SetRetryAfter(res, failure, faults);
        // A failed tile has an empty body, unlike the REST paths, which describe the error in
        // JSON.
        res.set_content("", "text/plain");
      } else {
        SendJson(res, ErrorBody(context, failure), context, faults);
      }
    } else if (faults.throttle && !tilePath) {
      SendJson(res, ThrottledBody(context), context, faults, "1");
    } else if (tilePath) {
      record.noImagery = ServeTile(req, query, res);
    } else {
      ServeRest(req, query, res, context, faults);
    }

    // Needs the finished body, so it follows all the branches above.
    if (faults.truncate) Truncate(res);
    // httplib sends the answer after the handler returns, so a client that has its answer finds
    // the request in the log already.
    Record(std::move(record), res.status);
  }

  void Drop(const httplib::Request& req, httplib::Response& res, RequestRecord record) {
    // Logged first: the client may look at the log as soon as its connection ends.
    Record(std::move(record), 0);
    if (!ShutDownConnection(req)) {
      // No socket to close: send the headers of an answer whose body never comes.
      res.status = 200;
      // One byte is announced and none written; returning false makes httplib give the connection
      // up.
      res.set_content_provider(1, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    }
  }

  // Announces the full length but sends the first half: of 1001 bytes, 500 go out before the
  // connection ends.
  static void Truncate(httplib::Response& res) {
    // Shared ownership, because the provider runs after this function and the handler have
    // returned.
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

  // Answers a tile request; true when it was answered as having no imagery.
  bool ServeTile(const httplib::Request& req, const Query& query, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      return false;
    }
    const std::vector<std::string> parts = Segments(req.path);
    // tiles / name
    if (parts.size() != 2 || parts[1].size() < 2) {
      res.status = 404;
      return false;
    }
    const std::string& name = parts[1];
    // In "a0231.jpeg" the letter is "a", the quadkey "0231" and the extension ".jpeg", dot
    // included.
    const std::size_t dot = name.find('.');
    const EmulatedStyle* style = FindStyleByLetter(name[0]);
    const std::string extension = dot == std::string::npos ? "" : Lower(name.substr(dot));
    // PNG is accepted as a name for Road alone, whose tiles are PNG; the JPEG endings work for
    // every style.
    const bool extensionOk =
        extension == ".jpeg" || extension == ".jpg" ||
        (extension == ".png" && style != nullptr && style->drawing == TileStyle::Road);
    TileAddress address;
    // The order of tests matters: without a dot the extension is empty and already refused, so the
    // quadkey is cut only where a dot was found.
    if (style == nullptr || !extensionOk || !ParseQuadkey(name.substr(1, dot - 1), address)) {
      res.status = 404;
      return false;
    }
    const bool imagery = HasImagery(*style, address);
    const std::string* n = query.Get({"n"});
    // The client asks for an empty body in place of the placeholder picture.
    const bool emptyWhenMissing = n != nullptr && Lower(*n) == "z";
    std::shared_ptr<const EncodedTile> tile;
    try {
      tile = imagery ? tiles_.Tile(style->drawing, name.substr(1, dot - 1)) : tiles_.Placeholder();
    } catch (const std::exception&) {
      res.status = 500;
      return false;
    }
    // Made once and shared by all requests, since the empty body and its tag do not change.
    static const std::string kEmpty;
    static const std::string kEmptyTag = EntityTag(kEmpty);
    const bool empty = !imagery && emptyWhenMissing;
    // References into the tile or the statics; the shared pointer above keeps the tile alive until
    // set_content has copied the bytes.
    const std::string& body = empty ? kEmpty : tile->bytes;
    const std::string& etag = empty ? kEmptyTag : tile->etag;
    // Answers without imagery have a lifetime of their own. A negative value means no-store and no
    // Expires header.
    const int maxAge = imagery ? options_.tileMaxAgeSeconds : options_.noTileMaxAgeSeconds;
    if (maxAge >= 0) res.set_header("Expires", HttpDate(Now() + maxAge));
    res.set_header("Cache-Control", maxAge < 0 ? std::string("no-store")
                                               : "public, max-age=" + std::to_string(maxAge));
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", lastModified_);
    // Road is a map and has no capture dates, so it goes without these headers.
    if (imagery && style->imageryOnly) {
      res.set_header("X-VE-TILEMETA-CaptureDatesRange", "8/1/2004-8/31/2004");
      res.set_header("X-VE-TILEMETA-Product-IDs", "209");
    }
    // Marks the placeholder picture as such; with n=z the empty body says it already.
    if (!imagery && !emptyWhenMissing) res.set_header("X-VE-Tile-Info", "no-tile");

    bool unchanged = false;
    // When both conditions are sent the tag decides and the date is ignored, as HTTP prescribes.
    if (req.has_header("If-None-Match")) {
      unchanged = NamesEtag(req.get_header_value("If-None-Match"), etag);
    } else if (req.has_header("If-Modified-Since")) {
      const auto since = ParseHttpDate(req.get_header_value("If-Modified-Since"));
      // A date that cannot be parsed counts as no condition, and the full tile is sent.
      unchanged = since && options_.tileLastModified <= *since;
    }
    if (unchanged) {
      res.status = 304;
      return !imagery;
    }
    res.status = 200;
    // The placeholder is JPEG even for Road, whose own tiles are PNG.
    const char* type = imagery ? style->contentType : "image/jpeg";
    res.set_content(body, type);
    return !imagery;
  }

  static std::string AzureFaultMessage(int status, const Faults& faults) {
    switch (status) {
      case 429:
        // The same clamped number as in the Retry-After header, so text and header agree.
        return "Rate limit is exceeded. Try again in " +
               std::to_string(std::max(faults.retryAfterSeconds, 0)) + " seconds.";
      case 503:
        return "The service is temporarily unavailable. Please try again later.";
      case 500:
        return "An internal server error occurred. Please try again later.";
      default:
        return "The request could not be completed (status " + std::to_string(status) + ").";
    }
  }

  // An id in the 8-4-4-4-12 form, drawn from the counter that also feeds the trace ids. Its 36
  // characters and the null fit the buffer; the first three groups come from the product, the last
  // two from n itself.
  std::string RequestId() {
    std::uint64_t n = 0;
    {
      std::lock_guard lock(mutex_);
      n = ++traceCounter_ ^ (static_cast<std::uint64_t>(options_.seed) << 32);
    }
    const std::uint64_t a = n * 0x9E3779B97F4A7C15ull;
    char text[40];
    std::snprintf(text, sizeof(text), "%08llx-%04llx-%04llx-%04llx-%012llx",
                  static_cast<unsigned long long>(a >> 32),
                  static_cast<unsigned long long>((a >> 16) & 0xffff),
                  static_cast<unsigned long long>(a & 0xffff),
                  static_cast<unsigned long long>((n >> 48) & 0xffff),
                  static_cast<unsigned long long>(n & 0xffffffffffffull));
    return text;
  }

  void SendAzure(httplib::Response& res, const AzureBody& body, const Faults& faults,
                 const char* type = kJsonType) {
    res.status = body.status;
    res.set_header("x-ms-request-id", RequestId());
    if (!body.errorCode.empty()) res.set_header("x-ms-error-code", body.errorCode);
    if (body.status != 200) res.set_header("Cache-Control", "no-cache");
    SetRetryAfter(res, body.status, faults);
    // Errors are plain JSON even where a good answer has another type, such as the search paths
    // with GeoJSON.
    res.set_content(body.json, body.errorCode.empty() ? type : kJsonType);
  }

  // The subscription key as the Bing key is checked: missing, empty, "BAD" or (with
  // Options::key) any other key than that one is 401, "DENIED" is 403. Empty when accepted.
  std::optional<AzureBody> RefuseAzureKey(const Query& query) const {
    const std::string* key = query.Get({"subscription-key"});
    // A key set in the options is compared first, so it is accepted even if it happens to be one
    // of the special words.
    const bool wanted = !options_.key.empty() && key != nullptr && *key == options_.key;
    if (wanted) return std::nullopt;
    // The special words count only while no key is configured; otherwise "DENIED" is just another
    // wrong key and gets 401.
    if (key != nullptr && options_.key.empty() && *key == "DENIED") {
      return AzureErrorBody(403,
                            "The subscription key was refused: the account is disabled or the "
                            "key has been revoked.");
    }
    if (key == nullptr || key->empty()) {
      return AzureErrorBody(401, "Access denied: the subscription-key parameter is missing.");
    }
    if (!options_.key.empty() || *key == "BAD") {
      return AzureErrorBody(401, "Access denied: the subscription key is not valid.");
    }
    return std::nullopt;
  }

  // A parameter that is an integer in [low, high]; an error body when it is missing or not.
  static std::optional<AzureBody> AzureInt(const Query& query, const char* name, int low, int high,
                                           int& out) {
    // The lookup needs the name in lower case, and the same text appears in the error message.
    const std::string* text = query.Get({name});
    if (text == nullptr) {
      return AzureErrorBody(400, std::string("The parameter ") + name + " is required.");
    }
    if (!ParseInt(*text, low, high, out)) {
      return AzureErrorBody(400, std::string("The parameter ") + name +
                                     " must be an integer from " + std::to_string(low) + " to " +
                                     std::to_string(high) + ", not '" + *text + "'.");
    }
    return std::nullopt;
  }

  // "a,b,c,d" of finite numbers.
  static bool ParseNumbers(const std::string& text, std::size_t count, std::vector<double>& out) {
    out.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // The last number takes the rest of the text, so a surplus value makes it fail: "1,2,3" with
      // a count of 2 leaves "2,3", which is no number.
      const std::size_t end = i + 1 < count ? text.find(',', start) : text.size();
      if (end == std::string::npos) return false;
      double value = 0;
      if (!ParseDouble(text.substr(start, end - start), value)) return false;
      out.push_back(value);
      start = end + 1;
    }
    return true;
  }

  // W,S,E,N with south <= north, in range.
  static bool ParseBox(const std::string& text, LonLatBox& box) {
    std::vector<double> v;
    if (!ParseNumbers(text, 4, v)) return false;
    box = {v[0], v[1], v[2], v[3]};
    auto lon = [](double x) { return x >= -180.0 && x <= 180.0; };
    auto lat = [](double y) { return y >= -90.0 && y <= 90.0; };
    // West may exceed east, which describes a box across the 180th meridian, for instance
    // 170,-20,-170,-10. South above north is refused.
    return lon(box.west) && lon(box.east) && lat(box.south) && lat(box.north) &&
           box.south <= box.north;
  }

  // Answers an Azure Maps request; true when it was a tile answered as having none.
  bool ServeAzure(const httplib::Request& req, const Query& query, httplib::Response& res,
                  const Faults& faults, bool tls) {
    // The checks run in a fixed order: method, key, api-version, then tileset, zoom and the path's
    // own parameters. The first that fails decides the error, so a bad key hides a bad zoom.
    const std::string path = Lower(req.path);
    if (req.method != "GET" && req.method != "HEAD") {
      SendAzure(res, AzureErrorBody(405, "Only GET is served here.", "MethodNotAllowed"), faults);
      return false;
    }
    if (auto refused = RefuseAzureKey(query)) {
      SendAzure(res, *refused, faults);
      return false;
    }
    const bool search = path == "/geocode" || path == "/reversegeocode";
    const std::string* version = query.Get({"api-version"});
    if (version == nullptr || version->empty()) {
      SendAzure(res, AzureErrorBody(400, "The parameter api-version is required."), faults);
      return false;
    }
    // Search and render accept different version lists, and the message names the one that
    // applies.
    if (search ? !IsSearchApiVersion(*version) : !IsRenderApiVersion(*version)) {
      SendAzure(res,
                AzureErrorBody(400, "The api-version '" + *version + "' is not served here (" +
                                        (search ? kSearchApiVersions : kRenderApiVersions) + ")."),
                faults);
      return false;
    }
    // The search paths need no tileset and end here.
    if (search) {
      SendAzure(res, path == "/geocode" ? Geocode(query) : ReverseGeocode(query), faults,
                "application/geo+json");
      return false;
    }
    const std::string* id = query.Get({"tilesetid"});
    if (id == nullptr || id->empty()) {
      SendAzure(res, AzureErrorBody(400, "The parameter tilesetId is required."), faults);
      return false;
    }
    const AzureTileset* tileset = FindAzureTileset(*id);
    if (tileset == nullptr) {
      SendAzure(res,
                AzureErrorBody(400, "The tilesetId '" + *id +
                                        "' is not served here (microsoft.imagery, "
                                        "microsoft.base.road, microsoft.base.hybrid.road)."),
                faults);
      return false;
    }
    if (path == "/map/tileset") {
      // The template uses the scheme the request came on, so a client on https stays there.
      SendAzure(res, TilesetBody(*tileset, tls ? AzureTlsRoot() : AzureRoot()), faults);
      return false;
    }
    int zoom = 0;
    // The range belongs to the tileset: microsoft.imagery begins at 1, so zoom 0 is refused there
    // but fine for the road maps.
    if (auto bad = AzureInt(query, "zoom", tileset->minZoom, tileset->maxZoom, zoom)) {
      SendAzure(res, *bad, faults);
      return false;
    }
    if (path == "/map/attribution") {
      const std::string* bounds = query.Get({"bounds"});
      LonLatBox box{};
      if (bounds == nullptr || !ParseBox(*bounds, box)) {
        SendAzure(res,
                  AzureErrorBody(400,
                                 "The parameter bounds must be SW longitude, SW latitude, NE "
                                 "longitude, NE latitude in degrees."),
                  faults);
        return false;
      }
      SendAzure(res, AttributionBody(*tileset, zoom, box), faults);
      return false;
    }
    // What is left is the tile path, since Handle sends only the known Azure paths here.
    return ServeAzureTile(req, query, res, faults, *tileset, zoom);
  }

  bool ServeAzureTile(const httplib::Request& req, const Query& query, httplib::Response& res,
                      const Faults& faults, const AzureTileset& tileset, int zoom) {
    // The highest tile number at this zoom: 7 at zoom 3, and 4194303 at zoom 22, well within an
    // int.
    const int last = static_cast<int>(std::ldexp(1.0, zoom)) - 1;
    int x = 0;
    int y = 0;
    for (auto [name, value] : {std::pair{"x", &x}, std::pair{"y", &y}}) {
      if (auto bad = AzureInt(query, name, 0, last, *value)) {
        SendAzure(res, *bad, faults);
        return false;
      }
    }
    // Absent means 256, the one size there is.
    if (const std::string* size = query.Get({"tilesize"}); size != nullptr && *size != "256") {
      SendAzure(res,
                AzureErrorBody(
                    400, "The tileSize '" + *size + "' is not served here: tiles are 256 pixels."),
                faults);
      return false;
    }
    const TileAddress address{zoom, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    // Not null for the tilesets in the table, whose style numbers are 0 and 2. The Bing style
    // supplies the imagery rules, while the picture comes from the tileset's own drawing.
    const EmulatedStyle* twin = FindStyleByIndex(tileset.bingStyle);
    const bool imagery = HasImagery(*twin, address);
    // Set here because a tile and a 204 do not pass through SendAzure, which sets it elsewhere.
    res.set_header("x-ms-request-id", RequestId());
    const int maxAge = imagery ? options_.tileMaxAgeSeconds : options_.noTileMaxAgeSeconds;
    if (maxAge >= 0) res.set_header("Expires", HttpDate(Now() + maxAge));
    res.set_header("Cache-Control", maxAge < 0 ? std::string("no-store")
                                               : "public, max-age=" + std::to_string(maxAge));
    if (!imagery) {
      // Where Bing answers "no tile", Azure answers 204 with no body.
      res.status = 204;
      return true;
    }
    std::shared_ptr<const EncodedTile> tile;
    try {
      tile = tiles_.Tile(tileset.drawing, address);
    } catch (const std::exception&) {
      SendAzure(res, AzureErrorBody(500, "The tile could not be drawn."), faults);
      return false;
    }
    res.set_header("ETag", tile->etag);
    res.set_header("Last-Modified", lastModified_);
    if (tileset.imagery) res.set_header("Data-Capture-Date-Range", kAzureCaptureDates);
    bool unchanged = false;
    if (req.has_header("If-None-Match")) {
      unchanged = NamesEtag(req.get_header_value("If-None-Match"), tile->etag);
    } else if (req.has_header("If-Modified-Since")) {
      const auto since = ParseHttpDate(req.get_header_value("If-Modified-Since"));
      unchanged = since && options_.tileLastModified <= *since;
    }
    // A 304 keeps the headers set above but has no body. The conditions are judged by the same
    // rules as in ServeTile.
    res.status = unchanged ? 304 : 200;
    if (!unchanged) res.set_content(tile->bytes, tileset.contentType);
    return false;
  }

  static AzureBody Geocode(const Query& query) {
    // The number of results when top is absent; a given value must lie between 1 and 20.
    std::size_t top = 5;
    if (const std::string* text = query.Get({"top"})) {
      int n = 0;
      if (!ParseInt(*text, 1, 20, n)) {
        return AzureErrorBody(400, "The parameter top must be an integer from 1 to 20.");
      }
      top = static_cast<std::size_t>(n);
    }
    std::optional<LonLatBox> within;
    if (const std::string* bbox = query.Get({"bbox"})) {
      LonLatBox box{};
      if (!ParseBox(*bbox, box)) {
        return AzureErrorBody(400,
                              "The parameter bbox must be west, south, east, north in degrees.");
      }
      within = box;
    }
    std::string text;
    if (const std::string* q = query.Get({"query"})) text = *q;
    // The structured parts count only when query is absent or blank.
    if (text.find_first_not_of(" \t") == std::string::npos) {
      // The structured form: its parts make one free text.
      text.clear();
      for (const char* part :
           {"addressline", "locality", "admindistrict", "postalcode", "countryregion"}) {
        const std::string* value = query.Get({part});
        // Joined by blanks in the order listed, whatever their order in the query: locality=Paris
        // with countryregion=France gives "Paris France".
        if (value != nullptr && !value->empty()) text += (text.empty() ? "" : " ") + *value;
      }
    }
    if (text.find_first_not_of(" \t") == std::string::npos) {
      return AzureErrorBody(400, "The parameter query (or addressLine) is required.");
    }
    return GeocodeBody(text, top, within);
  }

  static AzureBody ReverseGeocode(const Query& query) {
    // Longitude comes first here, the reverse of the "lat,lon" order ParsePoint reads for Bing.
    const std::string* coordinates = query.Get({"coordinates"});
    std::vector<double> v;
    if (coordinates == nullptr || !ParseNumbers(*coordinates, 2, v) || v[0] < -180.0 ||
        v[0] > 180.0 || v[1] < -90.0 || v[1] > 90.0) {
      return AzureErrorBody(400,
                            "The parameter coordinates must be longitude,latitude in degrees.");
    }
    std::vector<std::string> types;
    if (const std::string* list = query.Get({"resulttypes"})) {
      std::size_t start = 0;
      while (start <= list->size()) {
        std::size_t end = list->find(',', start);
        if (end == std::string::npos) end = list->size();
        std::string type = list->substr(start, end - start);
        while (!type.empty() && type.front() == ' ') type.erase(0, 1);
        while (!type.empty() && type.back() == ' ') type.pop_back();
        // One unknown type refuses the whole request. An empty item between commas is put to the
        // same test.
        if (!IsReverseResultType(type)) {
          return AzureErrorBody(400, "The result type '" + type + "' is not known.");
        }
        types.push_back(std::move(type));
        start = end + 1;
      }
    }
    // Without resultTypes the list is empty, which sets no restriction.
    return ReverseGeocodeBody(v[0], v[1], types);
  }

  void ServeRest(const httplib::Request& req, const Query& query, httplib::Response& res,
                 const AnswerContext& context, const Faults& faults) {
    const std::vector<std::string> parts = Segments(req.path);
    // Only the comparisons use lower case; the original spelling goes on to the answers, where it
    // may be a search text.
    std::vector<std::string> lower;
    for (const auto& p : parts) lower.push_back(Lower(p));
    const bool rest = lower.size() >= 3 && lower[0] == "rest" && lower[1] == "v1" &&
                      (req.method == "GET" || req.method == "HEAD");
    // Five segments name the imagery set alone, as in /REST/v1/Imagery/Metadata/Road; a sixth is
    // the centre point.
    const bool imagery = rest && (lower.size() == 5 || lower.size() == 6) &&
                         lower[2] == "imagery" && lower[3] == "metadata";
    const bool locations = rest && lower.size() <= 4 && lower[2] == "locations";
    // Settled before the key is looked at, so an unknown path gives 404 even without a key.
    if (!imagery && !locations) {
      SendJson(res, ErrorBody(context, 404), context, faults);
      return;
    }
    const std::string* key = query.Get({"key"});
    const bool wanted = !options_.key.empty() && key != nullptr && *key == options_.key;
    if (!wanted && key != nullptr && options_.key.empty() && *key == "DENIED") {
      SendJson(res, ErrorBody(context, 403), context, faults);
      return;
    }
    // With a key in the options nothing else is accepted. Without one, every key passes that is
    // not empty, "BAD" or, as handled above, "DENIED".
    if (!wanted && (key == nullptr || key->empty() || !options_.key.empty() || *key == "BAD")) {
      SendJson(res, ErrorBody(context, 401), context, faults);
      return;
    }
    SendJson(res, imagery ? Metadata(parts, query, context) : Locations(parts, query, context),
             context, faults);
  }

  ServiceBody Metadata(const std::vector<std::string>& parts, const Query& query,
                       const AnswerContext& context) {
    // The index is valid because ServeRest lets only paths of five or six segments through to
    // here.
    const EmulatedStyle* style = FindStyleBySetName(parts[4]);
    if (style == nullptr) {
      return ErrorBody(context, 400, "imagerySet: This parameter value is out of range.");
    }
    std::optional<MetadataPoint> point;
    // A point in the path takes precedence over the centerPoint parameter.
    const std::string* center = parts.size() == 6 ? &parts[5] : query.Get({"centerpoint"});
    if (center != nullptr) {
      MetadataPoint p{};
      if (!ParsePoint(*center, p.latitude, p.longitude)) {
        return ErrorBody(context, 400, "centerPoint: This parameter value is out of range.");
      }
      const std::string* zoom = query.Get({"zoomlevel", "zl"});
      // Imagery is judged for one tile, so a point without a zoom level is not enough.
      if (zoom == nullptr) {
        return ErrorBody(context, 400,
                         "zoomLevel: This parameter is required when a point is given.");
      }
      if (!ParseInt(*zoom, 1, kMaxTileLevel, p.zoom)) {
        return ErrorBody(context, 400, "zoomLevel: This parameter value is out of range.");
      }
      p.imagery = HasImagery(*style, TileAt(p.latitude, p.longitude, p.zoom));
      point = p;
    }
    bool providers = false;
    if (const std::string* include = query.Get({"include", "incl"})) {
      // Searched as a part of the text, so it is also found in a list of several values.
      providers = Lower(*include).find("imageryproviders") != std::string::npos;
    }
    return ImageryMetadataBody(context, *style, point, providers);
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
      // A text that parses as a valid point is looked up by position, not by name.
      if (ParsePoint(parts[3], latitude, longitude)) {
        return LocationsByPointBody(context, latitude, longitude, maxResults);
      }
      const std::size_t comma = parts[3].find(',');
      // Two numbers that are not a valid point are a mistake and not a place name: "95,10" is
      // refused, while "Paris, France" goes on to the search.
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

  // The connection a request came on, as the watchdog names it: "PEER:PEERPORT>LOCALPORT".
  static std::string ConnectionName(const std::string& peer, int peerPort, int localPort) {
    // ConnectionMark and WatchRequests must build the same text for the same connection, or the
    // deadline would also hit connections whose handler is running.
    return peer + ":" + std::to_string(peerPort) + ">" + std::to_string(localPort);
  }

  // While a handler runs, its connection is exempt from the request deadline (delays and hangs
  // are the handler's own); when it ends, the connection's next request starts its clock.
  class ConnectionMark {
   public:
    ConnectionMark(Impl& impl, const httplib::Request& req)
        : impl_(impl), name_(ConnectionName(req.remote_addr, req.remote_port, req.local_port)) {
      std::lock_guard lock(impl_.connectionsMutex_);
      // Creates the entry when the watchdog has not come across this connection yet.
      Connection& c = impl_.connections_[name_];
      c.inHandler = true;
    }
    ~ConnectionMark() {
      std::lock_guard lock(impl_.connectionsMutex_);
      Connection& c = impl_.connections_[name_];
      c.inHandler = false;
      // Gives the next request on a kept-alive connection the full deadline, regardless of how
      // long this one took.
      c.since = std::chrono::steady_clock::now();
    }
    // Not copyable, because the destruction of a copy would clear inHandler while the handler
    // still runs.
    ConnectionMark(const ConnectionMark&) = delete;
    ConnectionMark& operator=(const ConnectionMark&) = delete;

   private:
    Impl& impl_;
    std::string name_;
  };

  struct Connection {
    // The moment the deadline is counted from; a new entry starts at its creation.
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool inHandler = false;
    // Used within one sweep of the watchdog to find the entries whose connection is gone.
    bool seen = false;
  };

#ifndef _WIN32
  // Ends every connection whose request has not arrived whole (headers and body) within
  // Options::requestDeadlineMs of its connection or of the answer before it: the read time-out
  // counts from the last byte, so a client sending one byte every few seconds would hold a
  // worker for ever. The connections are found among the process's sockets, every 250 ms.
  void WatchRequests() {
    const auto deadline = std::chrono::milliseconds(options_.requestDeadlineMs);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Serves as the pause between sweeps and ends at once when Stop sets the flag. mutex_ is
        // released before connectionsMutex_ is taken, so the two are not held together.
        if (wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) {
          return;
        }
      }
      const int ports[2] = {plain_.port.load(), secure_.port.load()};
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(connectionsMutex_);
      // Connections inside a handler count as seen from the outset, so their entries survive even
      // if the walk below does not find the socket.
      for (auto& [name, c] : connections_) c.seen = c.inHandler;
      ForEachConnectedSocket([&](int sock, const sockaddr_storage& local,
                                 const sockaddr_storage& peer) {
        const int localPort = PortOf(local);
        // An https port of 0 means no listener, and the first test keeps sockets without a port
        // from matching it.
        if (localPort <= 0 || (localPort != ports[0] && localPort != ports[1])) return false;
        char text[INET6_ADDRSTRLEN] = {};
        const void* address =
            peer.ss_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr)
                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
        if (inet_ntop(peer.ss_family, address, text, sizeof(text)) == nullptr) return false;
        Connection& c = connections_[ConnectionName(text, PortOf(peer), localPort)];
        c.seen = true;
        if (c.inHandler) return false;
        // A connection still waiting for a worker has its request unread in its buffer: its
        // clock starts once a worker has read what it sent (nothing is left unread), so that
        // time in the queue does not count. Shut down while the descriptor is known to be this
        // connection's.
        int unread = 0;
        if (ioctl(sock, FIONREAD, &unread) != 0) return false;
        if (unread > 0) {
          c.since = now;
        } else if (now - c.since > deadline) {
          // Makes the worker's blocked read return; httplib then closes the connection. Holding
          // connectionsMutex_ keeps a handler from being marked as started between the test above
          // and this call.
          shutdown(sock, SHUT_RDWR);
        }
        return false;
      });
      // Connections no longer open are forgotten; a new one with the same name starts anew.
      std::erase_if(connections_, [](const auto& entry) { return !entry.second.seen; });
    }
  }
#endif

  // Guards connections_, which the handlers and the watchdog both change.
  std::mutex connectionsMutex_;
  std::map<std::string, Connection> connections_;
  std::thread watchdog_;

  // Declared before faults_, rng_, tiles_ and lastModified_, which are initialised from it in this
  // order.
  Options options_;
  // Guards started_, stopping_, faults_, rng_, log_, counts_ and traceCounter_. Mutable, so that
  // the const getters can lock it.
  mutable std::mutex mutex_;
  // Signalled when stopping_ is set; delays, hangs and the watchdog wait on it.
  std::condition_variable wake_;
  bool started_ = false;
  bool stopping_ = false;
  Faults faults_;
  std::mt19937 rng_;
  std::deque<RequestRecord> log_;
  RequestCounts counts_;
  // Raised for each trace id and each Azure request id, so an Azure request uses up more than one
  // number.
  std::uint64_t traceCounter_ = 0;
  TileRenderer tiles_;
  // Formatted once, as it is the same on every tile.
  const std::string lastModified_;

  // Keeps Start and Stop from overlapping. It is taken before mutex_, and both hold it for their
  // whole run, while handlers need only mutex_.
  std::mutex lifecycleMutex_;
  Listener plain_;
  Listener secure_;
  std::string certificatePath_;
  // The certificate made at Start, removed at Stop.
  CertificateFiles made_;
  static constexpr int kListenBacklog = 256;
};

// Copies the built-in places into the public entry type, keeping their order, so callers need no
// access to the gazetteer itself.
std::vector<PlaceEntry> GazetteerPlaces() {
  std::vector<PlaceEntry> out;
  for (const Place& place : Gazetteer()) {
    out.push_back({place.name, place.entityType, place.latitude, place.longitude});
  }
  return out;
}

Emulator::Emulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Impl's own destructor calls Stop too; the second call finds stopping_ set and returns at once.
Emulator::~Emulator() { impl_->Stop(); }

void Emulator::Start() { impl_->Start(); }

void Emulator::Stop() { impl_->Stop(); }

int Emulator::Port() const { return impl_->Port(); }

std::string Emulator::Root() const { return impl_->Root(); }

std::string Emulator::TileRoot() const { return impl_->TileRoot(); }

int Emulator::TlsPort() const { return impl_->TlsPort(); }

std::string Emulator::TlsRoot() const { return impl_->TlsRoot(); }

std::string Emulator::CertificatePath() const { return impl_->CertificatePath(); }

std::string Emulator::AzureRoot() const { return impl_->AzureRoot(); }

std::string Emulator::AzureTlsRoot() const { return impl_->AzureTlsRoot(); }

void Emulator::SetFaults(const Faults& faults) { impl_->SetFaults(faults); }

Faults Emulator::GetFaults() const { return impl_->GetFaults(); }

std::vector<RequestRecord> Emulator::Requests() const { return impl_->Requests(); }

RequestCounts Emulator::Counts() const { return impl_->Counts(); }

void Emulator::ClearRequests() { impl_->ClearRequests(); }

namespace {

// For calls made in code, where a bad style number is the caller's error and gets an exception
// instead of a 404.
const EmulatedStyle& StyleOrThrow(int style) {
  const EmulatedStyle* found = FindStyleByIndex(style);
  if (found == nullptr) throw std::invalid_argument("aerotile::emulator: no such tile style");
  return *found;
}

TileAddress AddressOrThrow(const std::string& quadkey) {
  TileAddress address;
  if (!ParseQuadkey(quadkey, address))
    throw std::invalid_argument("aerotile::emulator: not a quadkey");
  return address;
}

}  // namespace

// Gives the bytes a client would get for the tile without the n=z parameter, the placeholder
// included, and without going through the server, so neither faults nor the log are involved.
std::string Emulator::TileBytes(int style, const std::string& quadkey) {
  const EmulatedStyle& found = StyleOrThrow(style);
  if (!impl_->HasImagery(found, AddressOrThrow(quadkey))) {
    return impl_->Tiles().Placeholder()->bytes;
  }
  return impl_->Tiles().Tile(found.drawing, quadkey)->bytes;
}

// Applies the rule the tile paths use, so a test can predict their answer. Throws
// std::invalid_argument for an unknown style or a malformed quadkey.
bool Emulator::HasImagery(int style, const std::string& quadkey) {
  return impl_->HasImagery(StyleOrThrow(style), AddressOrThrow(quadkey));
}

std::string Emulator::PlaceholderBytes() { return impl_->Tiles().Placeholder()->bytes; }

bool Emulator::UsesImagery() { return impl_->Tiles().UsesImagery(); }

}  // namespace aerotile::emulator
