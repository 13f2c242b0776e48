// HTTPManager against a real HTTP server on loopback (cpp-httplib, in a thread of the test).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <norv/web/HTTPManager.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Gzip.h"
#include "support/RawAnswer.h"

namespace {

using norv::web::HTTPError;
using norv::web::HTTPManager;
using norv::web::HTTPSettings;
using norv::web::URL;
namespace fs = std::filesystem;

// Appears in the query of every URL the tests use, as the application key does in real ones.
constexpr const char* kMarker = "SECRETKEY0123456789";

// The letter at position i is 'a' + (i * 7) % 26, so the text runs a, h, o, v, c and repeats after
// 26 bytes, because 7 and 26 share no factor. Lost or shifted bytes therefore show up in a
// comparison. The text does not depend on n: Pattern(1000) is the start of Pattern(200000), which
// the tests of truncated bodies rely on.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Compresses in one deflate call rather than in a loop. That works because the output buffer is
// sized by deflateBound beforehand, so Z_FINISH can reach Z_STREAM_END at once.
std::string Gzip(const std::string& plain) {
  z_stream z{};
  // Adding 16 to the window bits of 15 asks zlib for a gzip header and trailer instead of the zlib
  // wrapper, which is what Content-Encoding: gzip calls for.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case; total_out is the length really produced and is read
  // while the stream state still exists, before deflateEnd.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A run of one byte value shrinks enormously, so the compressed answer can stay far under a body
// cap that its inflated form exceeds many times over.
std::string GzipOfZeros(std::size_t inflated) {
  return aerotile::test::GzipOfRepeated(inflated, '\0');
}

// A raw loopback server for one connection at a time that answers a status line and then one
// header line every `gap`, never ending the headers, until it is destroyed.
class HeaderTrickler {
 public:
  // If a socket call fails the constructor returns early with port_ still 0 and no thread started,
  // so a test has to check Port() before using the server.
  explicit HeaderTrickler(std::chrono::milliseconds gap) : gap_(gap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and the kernel picks a free one at bind; getsockname then
    // writes the chosen port back into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses listener_, which must already be listening by then.
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeaderTrickler() {
    // Set before the sockets are touched, so a Serve loop in progress stops after its current gap.
    // The shutdown that follows wakes a thread still blocked in accept when no client ever came;
    // without it the join could wait forever.
    done_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    char request[4096];
    (void)::recv(fd, request, sizeof request, 0);
    // Only the status line is sent here, and the blank line that would end the headers never
    // follows, so a client stays in its header phase for as long as lines keep coming.
    const std::string status = "HTTP/1.1 200 OK\r\n";
    // MSG_NOSIGNAL turns a send to a client that has hung up into an error return. Without it the
    // SIGPIPE could end the whole test process. The failed send clears alive and ends the loop.
    bool alive = ::send(fd, status.data(), status.size(), MSG_NOSIGNAL) > 0;
    // Bounded: at most a minute of lines even if nobody ends the test.
    for (int i = 0; alive && !done_ && i < 60000 / std::max<int>(1, gap_.count()); ++i) {
      // With a gap of 20 ms the loop bound is 60000 / 20 = 3000 lines, which is the minute. The
      // max in the bound avoids a division by zero for a gap of 0.
      std::this_thread::sleep_for(gap_);
      const std::string line = "X-Line-" + std::to_string(i) + ": still coming\r\n";
      alive = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0;
    }
    ::close(fd);
  }

  std::chrono::milliseconds gap_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on the test's thread while Serve reads it on its own.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A file that cannot be opened reads as an empty string, so tests that must tell a missing file
// from an empty one also look at the folder's names or at fs::exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Test folders are ASCII, so a byte-wise widening is exact.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }
std::wstring Wide(const fs::path& p) { return Wide(p.string()); }

// A loopback port on which nothing listens.
int ClosedPort() {
  // The socket is bound but never put into listening state, and it is closed again before the
  // return, so a connection to the port is refused at once rather than left waiting. The result is
  // 0 if no port could be had.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  // Still 0 when bind or getsockname failed.
  return port;
}

// A loopback port whose listen queue is full, so that a new connection is never answered.
class FullListener {
 public:
  // Fills the queue from within the same process: it listens with a backlog of 0, never calls
  // accept, and opens connections of its own until the kernel takes no more. If the set-up fails,
  // port_ stays 0.
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, since the connections that no longer fit into the queue would otherwise hold
      // the constructor up in connect, just as they are meant to hold up the client under test.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // The descriptors are kept open until the destructor, because the connections must go on
      // occupying the queue for as long as the test runs.
      fillers_.push_back(fd);
    }
    // Non-blocking connects return before their handshakes are done; the pause lets them settle so
    // that the queue is full by the time the port is handed out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port_ = ntohs(addr.sin_port);
  }
  ~FullListener() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// Directory order is unspecified, so the names are sorted to make them comparable with a literal
// list. Names with a leading dot are included, which is how a leftover temporary file is noticed.
std::vector<std::string> FolderNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own server, port and folder. Handlers run on the server's threads while the
// test body runs on its own, so what both sides touch is either atomic or guarded by mutex_; port_
// and folder_ are set before the first request is made.
class HTTPManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handlers are registered before the server thread starts, so the routing table does not
    // change while requests are being served.
    Route();
    // The connection reuse test sends 20 requests over one connection: four rounds of one /port,
    // one /status/404 and three for /redirect/2. The server's limit has to be above that, or it
    // would close the connection itself and spoil the count.
    server_.set_keep_alive_max_count(100);
    // Without this, the one-byte writes of the slow routes could be held back and merged, which
    // would blur the timing those tests depend on.
    server_.set_tcp_nodelay(true);
    // Counts the requests the server has handled. Tests that expect a refusal before any traffic
    // compare this counter with 0 or with an earlier reading.
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
    // Binding is separate from listening so that the port is known on this thread before the
    // server thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for at most 2500 * 2 ms = 5 seconds; the assertion below then reports a server that
    // did not come up.
    for (int i = 0; i < 2500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(server_.is_running());

    // Process id and port together keep test processes that run side by side out of each other's
    // folders.
    folder_ = fs::temp_directory_path() /
              ("aerotile-http-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    fs::create_directories(folder_);
  }

  // The order matters: stalled handlers are released first, then the server is stopped and its
  // thread joined. Joining first would wait for handlers that sit in WaitForRelease, for up to
  // their 20 seconds.
  void TearDown() override {
    {
      // The flag is changed under the mutex so that a handler which has just found it false, but
      // is not yet waiting, cannot miss the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Blocks a handler until the test ends (or a generous bound passes).
  void WaitForRelease() {
    // The predicate covers spurious wake-ups and also a handler that arrives after the release,
    // which then returns without waiting.
    std::unique_lock<std::mutex> lock(mutex_);
    released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
  }

  // Each route stands for one server behaviour. Paths in raw strings are regular expressions whose
  // captured digits arrive in req.matches, so a test chooses a status, a length or a hop count
  // through the URL alone.
  void Route() {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello body", "text/plain");
    });
    // The names in the test's folder while the answer is made: a download's temporary file.
    server_.Get("/peek", [this](const httplib::Request&, httplib::Response& res) {
      // The listing goes back as the body, so a download of this route into the same folder stores
      // what lay beside its target while it was still running.
      std::string names;
      for (const auto& entry : fs::directory_iterator(folder_)) {
        names += entry.path().filename().string() + "\n";
      }
      res.set_content(names, "text/plain");
    });
    server_.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The number is how many redirects are still to come: /redirect/5 goes through 4, 3, 2 and 1
      // to 0, which is five redirects and then a 200, while /redirect/6 needs one more.
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/redirect/" + std::to_string(n - 1) + "?key=" + kMarker, 302);
      }
    });
    server_.Get("/to", [this](const httplib::Request& req, httplib::Response& res) {
      // Chooses the redirect target. A value without a branch of its own, such as "http", falls
      // through to the last one, a 301 to /hello on this server.
      const std::string where = req.get_param_value("where");
      if (where == "file") {
        res.set_redirect("file://" + (folder_ / "local.txt").string() + "?key=" + kMarker, 302);
      } else if (where == "ftp") {
        res.set_redirect("ftp://127.0.0.1:" + std::to_string(port_) + "/x?key=" + kMarker, 302);
      } else if (where == "https") {
        // The port comes from the query because the second server is created by the test itself,
        // after these routes are registered.
        res.set_redirect("https://127.0.0.1:" + req.get_param_value("port") + "/hello", 302);
      } else if (where == "port") {
        res.set_redirect("http://127.0.0.1:" + req.get_param_value("port") + "/", 302);
      } else if (where == "gopher") {
        res.set_redirect("gopher://127.0.0.1:" + std::to_string(port_) + "/x", 302);
      } else {
        res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/hello?key=" + kMarker,
                         301);
      }
    });
    server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("error body", "text/plain");
    });
    server_.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // set_content announces the full size in Content-Length, so the client can judge it before
      // the body arrives; /chunked sends the same bytes without any announcement.
      res.set_content(Pattern(std::stoul(req.matches[1])), "application/octet-stream");
    });
    server_.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider(
          "application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
            const std::string body = Pattern(total);
            // Each call sends at most 1000 bytes from the current offset. For 5001 bytes that is
            // five pieces of 1000 and then, at offset 5000, one of a single byte, after which
            // done() ends the body properly.
            const std::size_t n = std::min<std::size_t>(1000, total - offset);
            sink.write(body.data() + offset, n);
            if (offset + n == total) sink.done();
            return true;
          });
    });
    server_.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         // The provider checks released_ on a server thread, so it
                                         // needs the same mutex that TearDown holds when setting
                                         // it. Returning false breaks the answer off, either at
                                         // the end of the test or once 64 MiB have gone out.
                                         std::lock_guard<std::mutex> lock(mutex_);
                                         if (released_ || offset > (std::size_t{64} << 20))
                                           return false;
                                         const std::string block(4096, 'x');
                                         sink.write(block.data(), block.size());
                                         return true;
                                       });
    });
    // Announces `length` bytes, sends 100 of them and then stalls until released.
    const auto partThenStall = [this](std::size_t length) {
      // Captures length by value, because the returned handler runs long after Route and this
      // lambda's call have ended.
      return [this, length](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(length, "application/octet-stream",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   // The first call is at offset 0 and sends the 100 bytes. The
                                   // next comes at offset 100 with the rest still owed, blocks
                                   // there, and finally gives the connection up instead of
                                   // completing the body.
                                   if (offset == 0) {
                                     const std::string part(100, 'p');
                                     sink.write(part.data(), part.size());
                                     return true;
                                   }
                                   WaitForRelease();
                                   return false;
                                 });
      };
    };
    server_.Get("/stall-body", partThenStall(1000));
    server_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
            // Eight single bytes, each after a 100 ms pause, take about 800 ms in total. That is
            // well past a stall time-out of 300 ms, while no single pause reaches it.
            if (offset == 8) {
              sink.done();
              return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sink.write("t", 1);
            return true;
          });
    });
    server_.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& res) {
      // The server sends nothing before the handler returns, so the client does not even see a
      // status line while this blocks.
      WaitForRelease();
      res.set_content("late", "text/plain");
    });
    // The announced 1000000 bytes lie above the 5000-byte cap of the test that uses this route,
    // but below the 1 MiB cap of Quick().
    server_.Get("/announce-big", partThenStall(1000000));
    server_.Get("/gzip", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string plain = Pattern(50000);
      // A client that does not offer gzip gets the same text uncompressed. Both ways yield the
      // same body, so gzip_sent_ is needed to prove that the compressed path was taken.
      if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
        res.set_content(plain, "text/plain");
        return;
      }
      gzip_sent_ = true;
      res.set_header("Content-Encoding", "gzip");
      // Not text/*, which the server would compress once more on its own.
      res.set_content(Gzip(plain), "application/octet-stream");
    });
    server_.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-MS-BM-WS-INFO", "1");
      // A second set_header with the same name adds another line rather than replacing the first,
      // so the answer really carries X-Dup twice.
      res.set_header("X-Dup", "first");
      res.set_header("X-Dup", "second");
      res.set_header("X-Spaced", "  padded value  ");
      res.set_content("{}", "application/json");
    });
    server_.Get("/redirect-with-header", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-From-Redirect", "yes");
      res.set_redirect("/headers", 302);
    });
    // Echoes the request header named by ?name=, or "(none)".
    server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.get_param_value("name");
      res.set_content(req.has_header(name) ? req.get_header_value(name) : "(none)", "text/plain");
    });
    // A resource with an entity tag, answering a matching conditional request with 304.
    server_.Get("/etag", [](const httplib::Request& req, httplib::Response& res) {
      // Set before the branch, so the 304 answer carries the tag as well as the 200 does.
      res.set_header("ETag", "\"v1\"");
      if (req.get_header_value("If-None-Match") == "\"v1\"") {
        res.status = 304;
        return;
      }
      res.set_content("tagged body", "application/octet-stream");
    });
    server_.Get(R"(/error-doc/(\d+)/(\d+))",
                [](const httplib::Request& req, httplib::Response& res) {
                  // The first number in the path is the status and the second the body length:
                  // /error-doc/503/1001 answers 503 with 1001 bytes.
                  res.status = std::stoi(req.matches[1]);
                  res.set_header("Retry-After", "3");
                  res.set_content(Pattern(std::stoul(req.matches[2])), "application/json");
                });
    server_.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         {
                                           // The lock is held for the check alone, in a block of
                                           // its own. Sleeping with it held would keep TearDown
                                           // from setting released_. At one byte per 20 ms, the
                                           // offset limit of 2000 ends the answer after roughly 40
                                           // seconds at the latest.
                                           std::lock_guard<std::mutex> lock(mutex_);
                                           if (released_ || offset > 2000) return false;
                                         }
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         sink.write("d", 1);
                                         return true;
                                       });
    });
    server_.Get("/bomb", [this](const httplib::Request&, httplib::Response& res) {
      // Static, so the 64 MiB are compressed on the first request and later requests reuse the
      // result.
      static const std::string bomb = GzipOfZeros(std::size_t{64} << 20);
      // Records the compressed size, which lets the test show that the announced length alone gave
      // no reason to refuse the answer.
      bomb_bytes_ = bomb.size();
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb, "application/octet-stream");
    });
    server_.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // The client's port identifies the connection: two requests that report the same port came
      // over the same one.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
  }

  std::wstring Url(const std::string& path) const {
    // Joins the marker with whichever separator fits: /hello becomes /hello?key=..., while
    // /to?where=ftp becomes /to?where=ftp&key=....
    const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    const std::string text =
        "http://127.0.0.1:" + std::to_string(port_) + path + sep + "key=" + kMarker;
    return Wide(text);
  }

  // Short time-outs keep failing tests quick, and the cap is 1 MiB (1048576 bytes). Tests copy
  // these settings and tighten the one they are about.
  static HTTPSettings Quick() {
    HTTPSettings s;
    s.connectTimeoutMs = 2000;
    s.stallTimeoutMs = 2000;
    s.maxBodyBytes = 1 << 20;
    return s;
  }

  // One call cycle as the library's callers make it: URL, SetURL, URL gone, download.
  static bool Fetch(HTTPManager& m, const std::wstring& url, std::stringstream& out) {
    {
      // The inner block destroys the URL before the download starts, so a manager that merely kept
      // a reference to it would not get through these tests.
      URL u(url);
      m.SetURL(u);
    }
    return m.DownloadToStream(out);
  }

  // The counterpart of Fetch for files. It widens the path byte by byte, so it suits ASCII names;
  // the test with other characters calls DownloadToFile itself.
  static bool FetchFile(HTTPManager& m, const std::wstring& url, const fs::path& file) {
    {
      URL u(url);
      m.SetURL(u);
    }
    return m.DownloadToFile(Wide(file));
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> gzip_sent_{false};
  std::atomic<std::size_t> bomb_bytes_{0};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  // Guarded by mutex_; it goes from false to true once, in TearDown.
  bool released_ = false;
  fs::path folder_;
};

TEST_F(HTTPManagerTest, AppendsBodyToWhatTheStreamHolds) {
  HTTPManager m(Quick());
  std::stringstream out("prefix:");  // put position at 0: appending must not overwrite it
  ASSERT_TRUE(Fetch(m, Url("/hello"), out));
  EXPECT_EQ(m.LastError(), HTTPError::None);
  EXPECT_EQ(m.LastStatus(), 200);
  EXPECT_EQ(out.str(), "prefix:hello body");
  ASSERT_TRUE(Fetch(m, Url("/hello"), out));
  EXPECT_EQ(out.str(), "prefix:hello bodyhello body");
}

TEST_F(HTTPManagerTest, DeliversBinaryBodiesWhole) {
  HTTPManager m(Quick());
  // Three shapes of body: empty, long with an announced length, and long in chunks without one.
  for (const std::string path : {"/sized/0", "/sized/300000", "/chunked/300000"}) {
    SCOPED_TRACE(path);
    std::stringstream out;
    ASSERT_TRUE(Fetch(m, Url(path), out));
    const std::size_t n = path == "/sized/0" ? 0 : 300000;
    EXPECT_EQ(out.str(), Pattern(n));
  }
}

TEST_F(HTTPManagerTest, FollowsHttpRedirectsUpToFive) {
  HTTPManager m(Quick());
  for (const std::string path : {"/to?where=http", "/redirect/1", "/redirect/5"}) {
    SCOPED_TRACE(path);
    std::stringstream out;
    ASSERT_TRUE(Fetch(m, Url(path), out));
    EXPECT_EQ(m.LastStatus(), 200);
    EXPECT_TRUE(out.str() == "arrived" || out.str() == "hello body") << out.str();
  }
  std::stringstream out;
  // The sixth redirect is one more than allowed, so neither the final body nor any text from the
  // redirects on the way may reach the stream.
  EXPECT_FALSE(Fetch(m, Url("/redirect/6"), out));
  EXPECT_EQ(m.LastError(), HTTPError::TooManyRedirects);
  EXPECT_EQ(out.str(), "");
}

TEST_F(HTTPManagerTest, RedirectLimitIsAHostSettingCappedAtFive) {
  HTTPSettings s = Quick();
  s.maxRedirects = 2;
  HTTPManager two(s);
  std::stringstream out;
  EXPECT_TRUE(Fetch(two, Url("/redirect/2"), out));
  EXPECT_FALSE(Fetch(two, Url("/redirect/3"), out));
  EXPECT_EQ(two.LastError(), HTTPError::TooManyRedirects);

  s.maxRedirects = 50;
  HTTPManager many(s);
  // The 50 asked for is cut to 5 when the manager is made, and Settings() reports the value in
  // force rather than the one requested.
  EXPECT_EQ(many.Settings().maxRedirects, 5);
  EXPECT_FALSE(Fetch(many, Url("/redirect/6"), out));
  EXPECT_EQ(many.LastError(), HTTPError::TooManyRedirects);
}

TEST_F(HTTPManagerTest, RefusesRedirectsToOtherSchemes) {
  // The file has to exist, because otherwise a file: redirect that was followed would fail anyway
  // and the test would prove nothing.
  std::ofstream(folder_ / "local.txt") << "local file content";
  HTTPManager m(Quick());
  for (const std::string where : {"file", "ftp", "gopher"}) {
    SCOPED_TRACE(where);
    std::stringstream out;
    EXPECT_FALSE(Fetch(m, Url("/to?where=" + where), out));
    EXPECT_EQ(m.LastError(), HTTPError::BadScheme);
    // The status is that of the answer which carried the redirect. It is 302 rather than 0,
    // because that answer did arrive before its target was refused.
    EXPECT_EQ(m.LastStatus(), 302);
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(HTTPManagerTest, RefusesBadUrlsBeforeAnyTraffic) {
  std::ofstream(folder_ / "local.txt") << "local file content";
  const std::string port = std::to_string(port_);
  // Covers missing or foreign schemes, a missing host, an unclosed IPv6 bracket and a port out of
  // range, as well as a newline and a NUL in the path. The NUL is appended as a char, so it stays
  // inside the std::string instead of ending it.
  const std::vector<std::string> urls = {
      "",
      "not a url",
      "127.0.0.1:" + port + "/hello",
      "file://" + (folder_ / "local.txt").string(),
      "ftp://127.0.0.1:" + port + "/hello",
      "gopher://127.0.0.1:" + port + "/hello",
      "telnet://127.0.0.1:" + port,
      "http://",
      "http://[::1/hello",
      "http://127.0.0.1:99999999/hello",
      std::string("http://127.0.0.1:") + port + "/hello\n",
      std::string("http://127.0.0.1:") + port + "/hel" + '\0' + "lo",
  };
  HTTPManager m(Quick());
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    std::stringstream out("kept");
    EXPECT_FALSE(Fetch(m, Wide(url), out));
    EXPECT_EQ(m.LastError(), HTTPError::BadURL);
    EXPECT_EQ(m.LastStatus(), 0);
    EXPECT_EQ(out.str(), "kept");
  }
  HTTPManager fresh(Quick());
  std::stringstream out;
  EXPECT_FALSE(fresh.DownloadToStream(out));  // no SetURL at all
  EXPECT_EQ(fresh.LastError(), HTTPError::BadURL);
  // Several of the URLs point at this server's own port, so the count of 0 shows that they were
  // turned down before a request was made.
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(HTTPManagerTest, ErrorStatusFailsAndWritesNothing) {
  HTTPManager m(Quick());
  // 300 carries no Location, so it is the final answer.
  for (const int code : {404, 500, 503, 400, 300, 203, 299}) {
    SCOPED_TRACE(code);
    std::stringstream out("before");
    const bool ok = Fetch(m, Url("/status/" + std::to_string(code)), out);
    EXPECT_EQ(m.LastStatus(), code);
    // Integer division groups the codes: 203 and 299 both give 2 and count as success, while 300
    // gives 3 and is an error.
    if (code / 100 == 2) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(m.LastError(), HTTPError::None);
      EXPECT_EQ(out.str(), "beforeerror body");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(m.LastError(), HTTPError::Status);
      EXPECT_EQ(out.str(), "before");
    }
  }
}

TEST_F(HTTPManagerTest, RefusesBodiesOverTheCap) {
  HTTPSettings s = Quick();
  s.maxBodyBytes = 5000;
  HTTPManager m(s);
  struct Case {
    std::string path;
    bool ok;
  };
  // The cases sit right at the boundary: exactly 5000 bytes pass and 5001 fail, both with an
  // announced length and without. The last one shows that the same manager still works after a
  // refusal.
  for (const Case& c : std::vector<Case>{{"/sized/5000", true},
                                         {"/sized/5001", false},
                                         {"/chunked/5000", true},
                                         {"/chunked/5001", false},
                                         {"/endless", false},
                                         {"/sized/4000", true}}) {
    SCOPED_TRACE(c.path);
    std::stringstream out;
    EXPECT_EQ(Fetch(m, Url(c.path), out), c.ok);
    if (c.ok) {
      EXPECT_EQ(m.LastError(), HTTPError::None);
    } else {
      EXPECT_EQ(m.LastError(), HTTPError::TooLarge);
      // Without an announced length the excess shows up only while bytes arrive, so part of the
      // body may already be in the stream, though never more than the cap.
      EXPECT_LE(out.str().size(), 5000u);
      // An announced length over the cap is refused before any of the body is kept.
      if (c.path.rfind("/sized/", 0) == 0) {
        EXPECT_EQ(out.str(), "");
      }
    }
  }
  // Refused on the announcement alone: the first bytes are not kept and the stall that
  // follows them is never waited for.
  std::stringstream out;
  // The server stalls after 100 bytes, so a manager that waited for the rest would report Timeout
  // after 2 seconds instead of TooLarge.
  EXPECT_FALSE(Fetch(m, Url("/announce-big"), out));
  EXPECT_EQ(m.LastError(), HTTPError::TooLarge);
  EXPECT_EQ(out.str(), "");
}

// Answers that are no whole HTTP answer are named for what they are, with no status.
TEST_F(HTTPManagerTest, BrokenAnswersAreNamedForWhatTheyAre) {
  // 300 lines of a little over 1000 bytes each make more than 300000 bytes of headers, past the
  // limit of 256 * 1024 = 262144.
  std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 300; ++i) {
    manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  // The headers end properly and the body matches its length, so their size is the one thing wrong
  // with this answer.
  manyHeaders += "Content-Length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    std::string bytes;
    HTTPError error;
    const char* detail;
  };
  const Case cases[] = {
      {"no status line", "just some text\r\nand more\r\n", HTTPError::NotHttp, ""},
      {"headers over 256 KiB", manyHeaders, HTTPError::HeadersTooLarge, ""},
      {"closed in the headers", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
       HTTPError::Transfer, "the connection closed before the answer's headers ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aerotile::test::RawAnswer server(c.bytes);
    HTTPManager m(Quick());
    std::stringstream out;
    EXPECT_FALSE(Fetch(m, server.Url(), out));
    EXPECT_EQ(m.LastError(), c.error) << ToString(m.LastError());
    EXPECT_EQ(m.LastErrorDetail(), c.detail);
    // Stays 0 even for the two cases that begin with a 200 status line, since their headers were
    // never completed within the limit.
    EXPECT_EQ(m.LastStatus(), 0);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_STREQ(ToString(HTTPError::HeadersTooLarge),
               "the answer's headers are larger than 256 KiB");
}

// A body limit lower than the setting holds for the downloads that follow, as the body
// arrives, with or without an announced length; 0 gives the setting back.
TEST_F(HTTPManagerTest, BodyLimitCapsTheFollowingDownloads) {
  HTTPSettings s = Quick();
  s.maxBodyBytes = 100000;
  HTTPManager m(s);
  // 0 means that no extra limit is set and the maxBodyBytes setting alone applies.
  EXPECT_EQ(m.BodyLimit(), 0u);
  m.SetBodyLimit(5000);
  EXPECT_EQ(m.BodyLimit(), 5000u);
  for (const std::string path : {"/sized/5001", "/chunked/5001", "/endless"}) {
    SCOPED_TRACE(path);
    std::stringstream out;
    EXPECT_FALSE(Fetch(m, Url(path), out));
    EXPECT_EQ(m.LastError(), HTTPError::TooLarge);
    EXPECT_LE(out.str().size(), 5000u);
  }
  std::stringstream fits;
  EXPECT_TRUE(Fetch(m, Url("/chunked/5000"), fits));
  // A limit above the setting does not raise it.
  m.SetBodyLimit(200000);
  std::stringstream above;
  // The limit of 200000 would let 100001 bytes through, but the setting of 100000 still refuses
  // them: the lower of the two counts.
  EXPECT_FALSE(Fetch(m, Url("/sized/100001"), above));
  EXPECT_EQ(m.LastError(), HTTPError::TooLarge);
  m.SetBodyLimit(0);
  std::stringstream lifted;
  EXPECT_TRUE(Fetch(m, Url("/sized/50000"), lifted));
  EXPECT_EQ(lifted.str().size(), 50000u);
}

TEST_F(HTTPManagerTest, AbandonsAStalledServerWithinBoundedTime) {
  HTTPSettings s = Quick();
  s.stallTimeoutMs = 300;
  HTTPManager m(s);
  for (const std::string path : {"/stall-body", "/stall-headers"}) {
    SCOPED_TRACE(path);
    std::stringstream out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Fetch(m, Url(path), out));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(m.LastError(), HTTPError::Timeout);
    // The lower bound shows that the manager really waited for its time-out, and the upper one
    // that it did not wait for the server, which holds these answers back for up to 20 seconds.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  // A slow server that keeps sending is not stalled, however long the whole answer takes.
  std::stringstream slow;
  // Takes about 800 ms in all with a stall time-out of 300 ms, so the clock must start again with
  // each byte received.
  EXPECT_TRUE(Fetch(m, Url("/trickle"), slow));
  EXPECT_EQ(slow.str(), "tttttttt");
  // The abandoned connection is not reused for the next answer.
  std::stringstream out;
  ASSERT_TRUE(Fetch(m, Url("/hello"), out));
  EXPECT_EQ(out.str(), "hello body");
}

TEST_F(HTTPManagerTest, ClosedPortFailsToConnect) {
  const int closed = ClosedPort();
  ASSERT_GT(closed, 0);
  HTTPManager m(Quick());
  std::stringstream out;
  const std::string text = "http://127.0.0.1:" + std::to_string(closed) + "/?key=" + kMarker;
  EXPECT_FALSE(Fetch(m, Wide(text), out));
  // A refused connection is reported as Connect, in contrast to the Timeout for a connection that
  // gets no answer at all.
  EXPECT_EQ(m.LastError(), HTTPError::Connect);
  EXPECT_EQ(m.LastStatus(), 0);
}

TEST_F(HTTPManagerTest, GivesUpOnAConnectionThatIsNeverAccepted) {
  FullListener full;
  ASSERT_GT(full.Port(), 0);
  const std::string port = std::to_string(full.Port());
  struct Case {
    long connect, stall;
    std::wstring url;
  };
  // The connect time-out governs connecting, however short the stall time-out is, also for the
  // new connection of a redirect.
  for (const Case& c : {Case{300, 5000, Wide("http://127.0.0.1:" + port + "/")},
                        Case{600, 100, Wide("http://127.0.0.1:" + port + "/")},
                        Case{600, 100, Url("/to?where=port&port=" + port)}}) {
    // In the second and third case the stall time-out of 100 ms is shorter than the 600 ms for
    // connecting. Had it applied, the lower bound of 550 ms below would fail.
    const long connect = c.connect;
    SCOPED_TRACE(connect);
    HTTPSettings s = Quick();
    s.connectTimeoutMs = connect;
    s.stallTimeoutMs = c.stall;
    HTTPManager m(s);
    std::stringstream out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Fetch(m, c.url, out));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(m.LastError(), HTTPError::Timeout);
    // libcurl rounds its timers to whole milliseconds, so allow for a little early.
    EXPECT_GE(took, std::chrono::milliseconds(connect - 50));
    // Below the first case's stall time-out of 5 seconds, so that one cannot have ended the
    // attempt either.
    EXPECT_LT(took, std::chrono::seconds(4));
  }
}

TEST_F(HTTPManagerTest, AcceptsCompressedTransfer) {
  HTTPManager m(Quick());
  std::stringstream out;
  ASSERT_TRUE(Fetch(m, Url("/gzip"), out));
  // Proves that the client offered gzip; the body comparison alone would also pass for an
  // uncompressed answer.
  EXPECT_TRUE(gzip_sent_);
  EXPECT_EQ(out.str(), Pattern(50000));
}

TEST_F(HTTPManagerTest, ReusesOneConnectionAcrossDownloads) {
  HTTPManager m(Quick());
  // Collects the client port of each round, so four rounds over a single connection leave one
  // entry.
  std::set<std::string> ports;
  for (int i = 0; i < 4; ++i) {
    std::stringstream out;
    ASSERT_TRUE(Fetch(m, Url("/port"), out));
    ports.insert(out.str());
    // Neither an error answer nor a redirect costs the connection.
    EXPECT_FALSE(Fetch(m, Url("/status/404"), out));
    EXPECT_TRUE(Fetch(m, Url("/redirect/2"), out));
  }
  EXPECT_EQ(ports.size(), 1u);

  HTTPManager other(Quick());
  std::stringstream out;
  ASSERT_TRUE(Fetch(other, Url("/port"), out));
  // The first manager still exists and holds its own connection, so a second manager shows up with
  // a different port.
  EXPECT_EQ(ports.count(out.str()), 0u);
}

TEST_F(HTTPManagerTest, RecoversAfterAnAbortedTransfer) {
  HTTPSettings s = Quick();
  s.maxBodyBytes = 10000;
  HTTPManager m(s);
  std::stringstream big;
  // The transfer is cut off in the middle of a body. Bytes still under way on that connection must
  // not turn up in the next answer.
  EXPECT_FALSE(Fetch(m, Url("/endless"), big));
  std::stringstream out;
  ASSERT_TRUE(Fetch(m, Url("/hello"), out));
  EXPECT_EQ(out.str(), "hello body");
}

TEST_F(HTTPManagerTest, FailedStreamFailsWithoutTraffic) {
  HTTPManager m(Quick());
  std::stringstream out;
  // The stream is unusable before the download begins, so the manager can report Write without
  // asking the server for anything.
  out.setstate(std::ios::failbit);
  EXPECT_FALSE(Fetch(m, Url("/hello"), out));
  EXPECT_EQ(m.LastError(), HTTPError::Write);
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(HTTPManagerTest, StreamExceptionsBecomeWriteFailures) {
  // A string buffer that refuses to grow past a few bytes, on a stream that throws.
  struct TinyBuf : std::stringbuf {
    // Called when the buffer has no room left. The first call goes to the base class, which may
    // reserve more than four characters at once, so it takes a body as long as 100000 bytes to
    // make sure the refusal is reached.
    int_type overflow(int_type c) override {
      if (str().size() >= 4) return traits_type::eof();
      return std::stringbuf::overflow(c);
    }
  };
  HTTPManager m(Quick());
  std::stringstream out;
  TinyBuf buf;
  // The qualified name is needed because stringstream has an rdbuf() of its own without arguments,
  // which hides the base class function that swaps the buffer.
  out.std::ios::rdbuf(&buf);
  out.exceptions(std::ios::badbit | std::ios::failbit);
  // The stream throws during the write; the exception must end inside the manager and come back as
  // a plain false.
  EXPECT_FALSE(Fetch(m, Url("/sized/100000"), out));
  EXPECT_EQ(m.LastError(), HTTPError::Write);
}

TEST_F(HTTPManagerTest, FileDownloadReplacesOnlyOnSuccess) {
  const fs::path target = folder_ / "tile.jpg";
  HTTPSettings s = Quick();
  s.stallTimeoutMs = 300;
  s.maxBodyBytes = 5000;
  HTTPManager m(s);

  ASSERT_TRUE(FetchFile(m, Url("/sized/3000"), target));
  EXPECT_EQ(ReadFile(target), Pattern(3000));
  EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"tile.jpg"});

  // One failure of each kind: bad status, stall, announced and unannounced excess, refused scheme
  // and too many redirects. Each has to leave the earlier 3000 bytes in place and no second file
  // beside them.
  for (const std::string path : {"/status/404", "/status/500", "/stall-body", "/sized/5001",
                                 "/endless", "/to?where=ftp", "/redirect/6"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(FetchFile(m, Url(path), target));
    EXPECT_EQ(ReadFile(target), Pattern(3000));
    EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"tile.jpg"});
  }

  const fs::path fresh = folder_ / "never.jpg";
  EXPECT_FALSE(FetchFile(m, Url("/status/404"), fresh));
  EXPECT_FALSE(fs::exists(fresh));

  ASSERT_TRUE(FetchFile(m, Url("/hello"), target));
  EXPECT_EQ(ReadFile(target), "hello body");
  EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"tile.jpg"});
}

// A link is followed and stays a link; a device or FIFO is written through and stays what it
// is; a block device is refused before anything is sent. Temporary names cannot be guessed.
TEST_F(HTTPManagerTest, FileDownloadWritesThroughLinksDevicesAndFifos) {
  // TMPDIR is pointed at an empty folder of the test's own, so any body held there and not removed
  // can be seen afterwards.
  const fs::path scratch = folder_ / "tmp";
  fs::create_directories(scratch);
  const char* previous = std::getenv("TMPDIR");
  // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
  // variable is changed.
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", scratch.c_str(), 1);
  struct Restore {
    bool had;
    std::string value;
    // Runs on each way out of the test, including a failed ASSERT. It tells a variable that was
    // unset from one that was empty and puts back the right state.
    ~Restore() { had ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{previous != nullptr, saved};
  // symlink_status looks at the path itself rather than at what it points to, so a link replaced
  // by a regular file would be noticed.
  const auto type = [](const fs::path& path) { return fs::symlink_status(path).type(); };
  HTTPManager m(Quick());

  // A link, two deep, to a file in another folder: that file is replaced, both links stay.
  fs::create_directories(folder_ / "real");
  std::ofstream(folder_ / "real" / "tile.jpg") << "old";
  fs::create_symlink(folder_ / "real" / "tile.jpg", folder_ / "middle");
  // A relative target, which counts from the folder the link lies in and not from the working
  // directory.
  fs::create_symlink("middle", folder_ / "link.jpg");
  ASSERT_TRUE(FetchFile(m, Url("/hello"), folder_ / "link.jpg"));
  EXPECT_EQ(type(folder_ / "link.jpg"), fs::file_type::symlink);
  EXPECT_EQ(type(folder_ / "middle"), fs::file_type::symlink);
  EXPECT_EQ(ReadFile(folder_ / "real" / "tile.jpg"), "hello body");
  EXPECT_EQ(FolderNames(folder_ / "real"), std::vector<std::string>{"tile.jpg"});

  // A FIFO: the body arrives at its reader, and a failed download sends nothing.
  const fs::path fifo = folder_ / "pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Non-blocking, so the open returns without a writer. The read end has to be open before the
  // download starts, so that the writer finds a reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(FetchFile(m, Url("/status/404"), fifo));
  // Nobody reads while this runs, so the 3000 bytes must fit into the pipe's buffer. The failed
  // download before it wrote to the same FIFO, so anything it had sent would stand ahead of the
  // pattern in what is read below.
  ASSERT_TRUE(FetchFile(m, Url("/sized/3000"), fifo));
  std::string received;
  char buffer[4096];
  // Ends when read returns 0, which happens once the buffer is drained and no writer has the FIFO
  // open any more.
  for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;)
    received.append(buffer, got);
  ::close(reader);
  EXPECT_EQ(received, Pattern(3000));
  EXPECT_EQ(type(fifo), fs::file_type::fifo);

  // A link to the system's /dev/null: written into, never replaced.
  if (fs::symlink_status("/dev/null").type() == fs::file_type::character) {
    fs::create_symlink("/dev/null", folder_ / "null.jpg");
    ASSERT_TRUE(FetchFile(m, Url("/hello"), folder_ / "null.jpg"));
    EXPECT_EQ(type(folder_ / "null.jpg"), fs::file_type::symlink);
    EXPECT_EQ(type("/dev/null"), fs::file_type::character);
  }
  EXPECT_TRUE(FolderNames(scratch).empty()) << "the held bodies are removed";

  // A block device (through a link to one) and a folder: refused before any traffic.
  const int before = requests_.load();
  std::error_code ignored;
  // Tries the first block device it finds and then stops. Where /dev holds none or cannot be
  // listed, the check is simply skipped.
  for (const auto& entry : fs::directory_iterator("/dev", ignored)) {
    if (entry.symlink_status(ignored).type() == fs::file_type::block) {
      fs::create_symlink(entry.path(), folder_ / "disk.jpg");
      EXPECT_FALSE(FetchFile(m, Url("/hello"), folder_ / "disk.jpg"));
      EXPECT_EQ(m.LastError(), HTTPError::Write);
      EXPECT_NE(m.LastErrorDetail().find("block device"), std::string::npos) << m.LastErrorDetail();
      EXPECT_EQ(type(folder_ / "disk.jpg"), fs::file_type::symlink);
      break;
    }
  }
  EXPECT_FALSE(FetchFile(m, Url("/hello"), folder_ / "real"));
  EXPECT_EQ(m.LastError(), HTTPError::Write);
  EXPECT_EQ(type(folder_ / "real"), fs::file_type::directory);
  // Neither the device nor the folder caused a request, so the target is examined before the
  // server is contacted.
  EXPECT_EQ(requests_.load(), before);

  // The temporary file, as the server saw it while answering: ".<name>.<pid>.<16 hex>.part".
  ASSERT_TRUE(FetchFile(m, Url("/peek"), folder_ / "peek.txt"));
  const std::string seen = ReadFile(folder_ / "peek.txt");
  const std::string prefix = ".peek.txt." + std::to_string(::getpid()) + ".";
  const std::size_t at = seen.find(prefix);
  ASSERT_NE(at, std::string::npos) << seen;
  const std::string rest =
      seen.substr(at + prefix.size(), seen.find('\n', at) - at - prefix.size());
  // What follows the process id is 16 hexadecimal digits plus the five characters of ".part", 21
  // in all. The first character that is not a hex digit must therefore be the dot at index 16.
  EXPECT_EQ(rest.size(), 16u + 5u) << rest;
  EXPECT_EQ(rest.find_first_not_of("0123456789abcdef"), 16u) << rest;
  EXPECT_EQ(rest.substr(16), ".part");
}

// A FIFO whose reader goes away mid-body: the download fails with Write, and the process lives
// on even where SIGPIPE is left to end it.
TEST_F(HTTPManagerTest, FileDownloadIntoAFifoWhoseReaderLeavesFails) {
  struct sigaction kept {};
  struct sigaction standard {};
  // The default action of SIGPIPE ends the process. Setting it explicitly makes the test
  // independent of what the process inherited, and the previous action is put back at the end.
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &standard, &kept), 0);
  struct Restore {
    struct sigaction action;
    ~Restore() { ::sigaction(SIGPIPE, &action, nullptr); }
  } restore{kept};

  const fs::path fifo = folder_ / "pipe.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string head;
  std::thread reader([&] {
    // Blocks until the download opens the FIFO (bounded by the test's own time-out).
    const int descriptor = ::open(fifo.c_str(), O_RDONLY);
    if (descriptor < 0) return;
    char buffer[10];
    // Takes at most 10 bytes and then closes its end, which leaves the writer without a reader
    // while nearly all of the body is still to come.
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    if (got > 0) head.assign(buffer, static_cast<std::size_t>(got));
    ::close(descriptor);
  });
  HTTPManager m(Quick());
  // 900000 bytes are far more than a pipe normally buffers, so the writer cannot finish before the
  // reader has gone. They are also below the 1048576 of Quick(), so the failure cannot be
  // TooLarge.
  EXPECT_FALSE(FetchFile(m, Url("/sized/900000"), fifo));
  EXPECT_EQ(m.LastError(), HTTPError::Write);
  // The thread writes head, so it has to be joined before the comparisons below read it.
  reader.join();
  // A read may return fewer than 10 bytes, so the comparison uses however many arrived.
  EXPECT_EQ(head, Pattern(900000).substr(0, head.size()));
  EXPECT_FALSE(head.empty());
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
}

// What a download killed by SIGKILL left beside its target goes with the next download of that
// target; the temporaries of running processes and of other targets stay.
TEST_F(HTTPManagerTest, FileDownloadRemovesTheStaleTemporariesOfItsTarget) {
  // A child that exits at once and is then reaped by waitpid supplies a process id that no running
  // process holds. Without the reaping it would linger as a zombie and still count as existing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string hex = "0123456789abcdef";
  // Besides the temporary itself, a companion file named after it with a further ending has to go
  // too.
  const std::vector<std::string> stale = {".tile.jpg." + dead + "." + hex + ".part",
                                          ".tile.jpg." + dead + "." + hex + ".part.aux.xml"};
  // Each name misses the pattern in one respect. The third ends its digits in g, which is not
  // hexadecimal, and the last lacks the leading dot.
  const std::vector<std::string> kept = {
      ".tile.jpg.1." + hex + ".part",                  // process 1 runs
      ".other.jpg." + dead + "." + hex + ".part",      // another target
      ".tile.jpg." + dead + ".0123456789abcdeg.part",  // not a temporary name
      "tile.jpg." + dead + "." + hex + ".part"};
  for (const auto& names : {stale, kept}) {
    for (const std::string& name : names) std::ofstream(folder_ / name) << "left";
  }
  HTTPManager m(Quick());
  ASSERT_TRUE(FetchFile(m, Url("/hello"), folder_ / "tile.jpg"));
  std::vector<std::string> expected = kept;
  expected.push_back("tile.jpg");
  // FolderNames returns sorted names, so the expected list has to be in the same order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderNames(folder_), expected);
}

TEST_F(HTTPManagerTest, FileDownloadTakesWidePaths) {
  HTTPManager m(Quick());
  {
    URL u(Url("/hello"));
    m.SetURL(u);
  }
  ASSERT_TRUE(m.DownloadToFile(Wide(folder_) + L"/kachel-\u00e4\u00f6\u00fc-\u5730\u56fe.png"));
  ASSERT_EQ(FolderNames(folder_).size(), 1u);
  // The file name on disk is the UTF-8 form of the wide characters passed in.
  EXPECT_EQ(FolderNames(folder_)[0],
            "kachel-\xc3\xa4\xc3\xb6\xc3\xbc-\xe5\x9c\xb0\xe5\x9b\xbe.png");
  EXPECT_EQ(ReadFile(folder_ / FolderNames(folder_)[0]), "hello body");
}

TEST_F(HTTPManagerTest, FileDownloadIntoMissingFolderFailsWithoutTraffic) {
  HTTPManager m(Quick());
  EXPECT_FALSE(FetchFile(m, Url("/hello"), folder_ / "missing" / "tile.jpg"));
  EXPECT_EQ(m.LastError(), HTTPError::Write);
  // Reuses the URL set by the call before, so the empty path is the reason for this failure.
  EXPECT_FALSE(m.DownloadToFile(L""));
  EXPECT_EQ(m.LastError(), HTTPError::Write);
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_TRUE(FolderNames(folder_).empty());
}

TEST_F(HTTPManagerTest, NoUrlLeaksIntoAnythingExposed) {
  std::ofstream(folder_ / "local.txt") << "local file content";
  HTTPSettings s = Quick();
  s.stallTimeoutMs = 300;
  s.maxBodyBytes = 5000;
  HTTPManager m(s);
  std::set<HTTPError> seen;
  // Captures whatever is printed to stderr during the downloads; the test then demands that
  // nothing was.
  testing::internal::CaptureStderr();
  for (const std::string path : {"/hello", "/status/404", "/to?where=file", "/to?where=ftp",
                                 "/redirect/6", "/endless", "/stall-body"}) {
    std::stringstream out;
    // The result is ignored on purpose, since most of these downloads fail. What came of them is
    // gathered in seen and checked at the end.
    Fetch(m, Url(path), out);
    seen.insert(m.LastError());
    EXPECT_EQ(std::string(ToString(m.LastError())).find(kMarker), std::string::npos);
    FetchFile(m, Url(path), folder_ / "file.bin");
  }
  for (const std::string& url :
       {std::string("gopher://127.0.0.1/?key=") + kMarker,
        "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/?key=" + kMarker}) {
    std::stringstream out;
    Fetch(m, Wide(url), out);
    seen.insert(m.LastError());
    EXPECT_EQ(std::string(ToString(m.LastError())).find(kMarker), std::string::npos);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  // Makes sure that each of these outcomes really occurred; otherwise the checks for the marker
  // could pass without having seen some of the error texts.
  EXPECT_EQ(seen, (std::set<HTTPError>{HTTPError::None, HTTPError::Status, HTTPError::BadScheme,
                                       HTTPError::TooManyRedirects, HTTPError::TooLarge,
                                       HTTPError::Timeout, HTTPError::BadURL, HTTPError::Connect}));
  for (const auto& name : FolderNames(folder_))
    EXPECT_EQ(name.find(kMarker), std::string::npos) << name;
}

TEST_F(HTTPManagerTest, KeepsTheHeadersOfTheFinalAnswer) {
  HTTPManager m(Quick());
  std::stringstream out;
  ASSERT_TRUE(Fetch(m, Url("/headers"), out));
  EXPECT_EQ(m.LastHeader("X-MS-BM-WS-INFO"), "1");
  EXPECT_EQ(m.LastHeader("x-ms-bm-ws-info"), "1");
  EXPECT_TRUE(m.HasLastHeader("X-Ms-Bm-Ws-Info"));
  EXPECT_EQ(m.LastHeader("X-DUP"), "second");  // the last of a repeated header
  EXPECT_EQ(m.LastHeader("X-Spaced"), "padded value");
  EXPECT_EQ(m.LastHeader("Content-Type"), "application/json");
  EXPECT_FALSE(m.HasLastHeader("X-Absent"));
  EXPECT_EQ(m.LastHeader("X-Absent"), "");
  int dups = 0;
  // While LastHeader gives one value per name, this list keeps repeated headers as separate
  // entries, with the colon and the line ending stripped.
  for (const auto& [name, value] : m.LastHeaders()) {
    EXPECT_EQ(name.find(':'), std::string::npos);
    EXPECT_EQ(value.find('\r'), std::string::npos);
    dups += name == "X-Dup";
  }
  EXPECT_EQ(dups, 2);

  // After a redirect only the final answer's headers are left.
  ASSERT_TRUE(Fetch(m, Url("/redirect-with-header"), out));
  EXPECT_FALSE(m.HasLastHeader("X-From-Redirect"));
  EXPECT_EQ(m.LastHeader("X-MS-BM-WS-INFO"), "1");

  // An error answer has headers too; a download without an answer has none.
  EXPECT_FALSE(Fetch(m, Url("/error-doc/503/10"), out));
  EXPECT_EQ(m.LastHeader("retry-after"), "3");
  // This header came with the answer before, so finding it here would mean that old headers had
  // been carried over.
  EXPECT_FALSE(m.HasLastHeader("X-MS-BM-WS-INFO"));
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  EXPECT_FALSE(Fetch(m, Wide(closed), out));
  EXPECT_TRUE(m.LastHeaders().empty());
  EXPECT_FALSE(Fetch(m, L"not a url", out));
  EXPECT_TRUE(m.LastHeaders().empty());
}

TEST_F(HTTPManagerTest, SendsTheRequestHeadersItIsGiven) {
  HTTPManager m(Quick());
  std::stringstream out;
  ASSERT_TRUE(Fetch(m, Url("/echo?name=X-Test"), out));
  EXPECT_EQ(out.str(), "(none)");

  m.SetRequestHeaders({"X-Test: one", "X-Other: two"});
  for (const std::string name : {"X-Test", "X-Other"}) {
    std::stringstream echo;
    ASSERT_TRUE(Fetch(m, Url("/echo?name=" + name), echo));
    EXPECT_EQ(echo.str(), name == "X-Test" ? "one" : "two");
  }
  // Kept for every download until replaced; an empty set sends none.
  m.SetRequestHeaders({"X-Test: three"});
  std::stringstream again;
  // A download in between, with a redirect on the way, shows that the request headers outlast a
  // single use.
  ASSERT_TRUE(Fetch(m, Url("/redirect-with-header"), again));
  std::stringstream replaced;
  ASSERT_TRUE(Fetch(m, Url("/echo?name=X-Test"), replaced));
  EXPECT_EQ(replaced.str(), "three");
  std::stringstream gone;
  ASSERT_TRUE(Fetch(m, Url("/echo?name=X-Other"), gone));
  EXPECT_EQ(gone.str(), "(none)");

  // Lines that would smuggle in other headers are refused and change nothing.
  for (const std::string& bad :
       {std::string("X-Test: a\r\nX-Evil: b"), std::string("X-Test: a\nb"), std::string("no colon"),
        std::string(": no name"), std::string("X-Test: a\0b", 12)}) {
    // A good line stands before the bad one, so the set must be refused as a whole and not applied
    // up to the fault. The NUL case is built with an explicit length, because a plain literal
    // would end at the NUL.
    EXPECT_THROW(m.SetRequestHeaders({"X-Fine: 1", bad}), std::invalid_argument);
  }
  std::stringstream still;
  ASSERT_TRUE(Fetch(m, Url("/echo?name=X-Test"), still));
  EXPECT_EQ(still.str(), "three");

  m.SetRequestHeaders({});
  std::stringstream none;
  ASSERT_TRUE(Fetch(m, Url("/echo?name=X-Test"), none));
  EXPECT_EQ(none.str(), "(none)");
}

TEST_F(HTTPManagerTest, NotModifiedIsRecognisableAndWritesNothing) {
  HTTPManager m(Quick());
  std::stringstream first;
  ASSERT_TRUE(Fetch(m, Url("/etag"), first));
  const std::string tag = m.LastHeader("ETag");
  EXPECT_EQ(tag, "\"v1\"");

  m.SetRequestHeaders({"If-None-Match: " + tag});
  std::stringstream out("cached");
  // A 304 returns false like an error status, so a caller that holds a cached copy has to look at
  // LastStatus() to tell it apart.
  EXPECT_FALSE(Fetch(m, Url("/etag"), out));
  EXPECT_EQ(m.LastStatus(), 304);
  EXPECT_EQ(m.LastError(), HTTPError::Status);
  EXPECT_EQ(m.LastHeader("etag"), tag);
  EXPECT_EQ(out.str(), "cached");
  EXPECT_EQ(m.LastErrorBody(), "");

  const fs::path file = folder_ / "tile.jpg";
  std::ofstream(file) << "cached tile";
  EXPECT_FALSE(FetchFile(m, Url("/etag"), file));
  EXPECT_EQ(m.LastStatus(), 304);
  EXPECT_EQ(ReadFile(file), "cached tile");
  EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"tile.jpg"});
}

TEST_F(HTTPManagerTest, KeepsTheErrorBodyUpToItsCap) {
  HTTPSettings s = Quick();
  s.maxErrorBodyBytes = 1000;
  s.maxBodyBytes = 100000;
  HTTPManager m(s);
  struct Case {
    int status;
    std::size_t length;
    std::size_t kept;
  };
  for (const Case& c : {Case{401, 500, 500}, Case{403, 1000, 1000}, Case{503, 1001, 1000},
                        Case{500, 90000, 1000}, Case{404, 0, 0}}) {
    SCOPED_TRACE(c.status);
    std::stringstream out("before");
    EXPECT_FALSE(Fetch(
        m, Url("/error-doc/" + std::to_string(c.status) + "/" + std::to_string(c.length)), out));
    EXPECT_EQ(m.LastError(), HTTPError::Status);
    EXPECT_EQ(m.LastStatus(), c.status);
    // For the case of 1001 bytes this expects the first 1000, and for the empty body an empty
    // string.
    EXPECT_EQ(m.LastErrorBody(), Pattern(c.length).substr(0, c.kept));
    EXPECT_EQ(out.str(), "before");
  }
  // An error body past the body cap is abandoned, and still reads as the error it is.
  std::stringstream out;
  // 200000 bytes exceed the body cap of 100000, yet the result is Status rather than TooLarge,
  // because the server's own error is the more telling one.
  EXPECT_FALSE(Fetch(m, Url("/error-doc/500/200000"), out));
  EXPECT_EQ(m.LastError(), HTTPError::Status);
  EXPECT_EQ(m.LastStatus(), 500);
  EXPECT_EQ(m.LastErrorBody(), Pattern(1000));
  // Files never get the error document; a good answer clears it.
  EXPECT_FALSE(FetchFile(m, Url("/error-doc/401/300"), folder_ / "x.json"));
  EXPECT_EQ(m.LastErrorBody(), Pattern(300));
  EXPECT_TRUE(FolderNames(folder_).empty());
  ASSERT_TRUE(Fetch(m, Url("/hello"), out));
  EXPECT_EQ(m.LastErrorBody(), "");
  // The default keeps 64 KiB.
  EXPECT_EQ(HTTPSettings{}.maxErrorBodyBytes, std::size_t{64} << 10);
}

TEST_F(HTTPManagerTest, DeadlineEndsATransferThatNeverStalls) {
  HTTPSettings s = Quick();
  s.stallTimeoutMs = 2000;
  // Bytes arrive every 20 ms, so the stall time-out of 2 seconds never comes due and the deadline
  // of 400 ms is what ends the transfer.
  s.deadlineMs = 400;
  HTTPManager m(s);
  HeaderTrickler headers(std::chrono::milliseconds(20));
  ASSERT_GT(headers.Port(), 0);
  struct Case {
    std::string name;
    std::wstring url;
  };
  for (const Case& c : {Case{"body byte by byte", Url("/drip")},
                        Case{"header line by line",
                             Wide("http://127.0.0.1:" + std::to_string(headers.Port()) + "/")}}) {
    SCOPED_TRACE(c.name);
    std::stringstream out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Fetch(m, c.url, out));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(m.LastError(), HTTPError::Timeout);
    EXPECT_GE(took, std::chrono::milliseconds(400 - 50));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  // A short answer well within the deadline is unaffected, on the same manager.
  std::stringstream out;
  ASSERT_TRUE(Fetch(m, Url("/hello"), out));
  EXPECT_EQ(out.str(), "hello body");

  HTTPSettings unset;
  // A deadline of 0 does not switch the limit off; it is replaced by the default value.
  unset.deadlineMs = 0;
  EXPECT_EQ(HTTPManager(unset).Settings().deadlineMs, HTTPSettings{}.deadlineMs);
}

TEST_F(HTTPManagerTest, RefusesACompressedBombEarly) {
  HTTPSettings s = Quick();
  s.maxBodyBytes = 1 << 20;
  // The server compresses its 64 MiB on the first request, which on a loaded machine can take
  // longer than the quick stall time-out.
  s.stallTimeoutMs = 30000;
  HTTPManager m(s);
  std::stringstream out;
  EXPECT_FALSE(Fetch(m, Url("/bomb"), out));
  EXPECT_EQ(m.LastError(), HTTPError::TooLarge);
  // The answer began as a proper 200 and was given up while its body was being inflated.
  EXPECT_EQ(m.LastStatus(), 200);
  // The announced (compressed) length was far under the cap; the inflated bytes were not.
  EXPECT_LT(bomb_bytes_.load(), s.maxBodyBytes);
  EXPECT_LE(out.str().size(), s.maxBodyBytes);
  EXPECT_FALSE(FetchFile(m, Url("/bomb"), folder_ / "bomb.bin"));
  EXPECT_EQ(m.LastError(), HTTPError::TooLarge);
  EXPECT_TRUE(FolderNames(folder_).empty());
  std::stringstream next;
  ASSERT_TRUE(Fetch(m, Url("/hello"), next));
  EXPECT_EQ(next.str(), "hello body");
}

// A server with a freshly made self-signed certificate for 127.0.0.1.
class TLSServer {
 public:
  // A self-signed certificate for 127.0.0.1, or (`expired`) one that ran out an hour ago, or
  // one made out to `madeOutTo` instead of the loopback address.
  explicit TLSServer(bool expired = false, const char* madeOutTo = nullptr) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 stands for X.509 version 3, the one that allows
    // extensions such as the alternative name added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The times are seconds relative to now. Normally the certificate is valid from a minute ago
    // for the next hour; an expired one was valid from two hours ago until one hour ago.
    X509_gmtime_adj(X509_getm_notBefore(cert), expired ? -7200 : -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), expired ? -3600 : 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string altName =
        madeOutTo != nullptr ? std::string("DNS:") + madeOutTo : std::string("IP:127.0.0.1");
    if (X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, altName.c_str())) {
      // The certificate takes a copy of the extension, so the original is freed right after.
      X509_add_ext(cert, san, -1);
      X509_EXTENSION_free(san);
    }
    // Signing comes last because the signature covers all the fields set before it.
    X509_sign(cert, key, EVP_sha256());
    if (BIO* bio = BIO_new(BIO_s_mem())) {
      PEM_write_bio_X509(bio, cert);
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      // The data pointer refers to memory owned by the BIO, so the text is copied before BIO_free.
      if (n > 0) pem_.assign(data, static_cast<std::size_t>(n));
      BIO_free(bio);
    }
    // The server's TLS context holds its own references to certificate and key, so the two frees
    // below give up just this constructor's share.
    server_ = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure hello", "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 2500 && !server_->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~TLSServer() {
    // stop() makes listen_after_bind return, without which the join would not end.
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool Running() const { return server_->is_valid() && server_->is_running(); }
  int Port() const { return port_; }
  // The server's certificate in PEM, to trust it.
  const std::string& Pem() const { return pem_; }

 private:
  std::string pem_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HTTPManagerTest, VerifiesTlsCertificates) {
  TLSServer tls;
  ASSERT_TRUE(tls.Running());
  // The server itself works for a client that does not check certificates...
  httplib::SSLClient unchecked("127.0.0.1", tls.Port());
  unchecked.enable_server_certificate_verification(false);
  const auto res = unchecked.Get("/hello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "secure hello");
  // ...but its self-signed certificate is refused, directly and after a redirect.
  const std::wstring direct = Wide("https://127.0.0.1:" + std::to_string(tls.Port()) + "/hello");
  HTTPManager m(Quick());
  std::stringstream out;
  EXPECT_FALSE(Fetch(m, direct, out));
  EXPECT_EQ(m.LastError(), HTTPError::Certificate);
  EXPECT_EQ(m.LastErrorDetail(), "the server's certificate is not signed by a trusted issuer");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(Fetch(m, Url("/to?where=https&port=" + std::to_string(tls.Port())), out));
  EXPECT_EQ(m.LastError(), HTTPError::Certificate);
  // The http part of the trip succeeded, so its 302 remains the last status although the https
  // part never got as far as an answer.
  EXPECT_EQ(m.LastStatus(), 302);
  EXPECT_EQ(out.str(), "");
}

// Each way a certificate fails is named, even when its issuer is trusted.
TEST_F(HTTPManagerTest, CertificateFailuresNameTheirProblem) {
  struct Case {
    bool expired;
    const char* name;
    const char* detail;
  };
  for (const Case& c :
       {Case{true, nullptr, "the server's certificate has expired"},
        Case{false, "other.example", "the server's certificate is made out to another name"}}) {
    SCOPED_TRACE(c.detail);
    TLSServer tls(c.expired, c.name);
    ASSERT_TRUE(tls.Running());
    const fs::path bundle = folder_ / "ca.pem";
    // Trusting the certificate itself rules out the issuer as the cause, which leaves the expiry
    // or the name as the thing to report.
    std::ofstream(bundle, std::ios::binary) << tls.Pem();
    HTTPSettings s = Quick();
    s.caBundle = bundle.string();
    HTTPManager m(s);
    std::stringstream out;
    EXPECT_FALSE(Fetch(m, Wide("https://127.0.0.1:" + std::to_string(tls.Port()) + "/hello"), out));
    EXPECT_EQ(m.LastError(), HTTPError::Certificate);
    EXPECT_EQ(m.LastErrorDetail(), c.detail);
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(HTTPManagerTest, TrustsTheCertificatesOfItsCaBundle) {
  TLSServer tls;
  ASSERT_TRUE(tls.Running());
  ASSERT_FALSE(tls.Pem().empty());
  const fs::path bundle = folder_ / "ca.pem";
  std::ofstream(bundle, std::ios::binary) << tls.Pem();
  const std::wstring url = Wide("https://127.0.0.1:" + std::to_string(tls.Port()) + "/hello");

  HTTPSettings s = Quick();
  s.caBundle = bundle.string();
  HTTPManager trusting(s);
  std::stringstream out;
  ASSERT_TRUE(Fetch(trusting, url, out));
  EXPECT_EQ(out.str(), "secure hello");
  // Also after a redirect from http.
  std::stringstream redirected;
  ASSERT_TRUE(
      Fetch(trusting, Url("/to?where=https&port=" + std::to_string(tls.Port())), redirected));
  EXPECT_EQ(redirected.str(), "secure hello");

  // Through the process-wide defaults, for managers made afterwards.
  const HTTPSettings saved = HTTPManager::DefaultSettings();
  HTTPSettings defaults = saved;
  defaults.caBundle = bundle.string();
  HTTPManager::SetDefaultSettings(defaults);
  HTTPManager fromDefaults;
  // Put back at once, before any assertion can leave the test early, because the defaults are
  // shared by the whole process and would affect later tests.
  HTTPManager::SetDefaultSettings(saved);
  EXPECT_EQ(fromDefaults.Settings().caBundle, bundle.string());
  std::stringstream viaDefaults;
  ASSERT_TRUE(Fetch(fromDefaults, url, viaDefaults));
  EXPECT_EQ(viaDefaults.str(), "secure hello");

  // A bundle that does not hold the server's certificate, or no file at all, is refused.
  const fs::path other = folder_ / "other.pem";
  std::ofstream(other) << "not a certificate\n";
  // One file exists but holds no certificate and the other does not exist. Both end in the same
  // error, and in neither case does the manager fall back to another set of trusted issuers.
  for (const fs::path& wrong : {other, folder_ / "missing.pem"}) {
    SCOPED_TRACE(wrong.string());
    s.caBundle = wrong.string();
    HTTPManager refusing(s);
    std::stringstream nothing;
    EXPECT_FALSE(Fetch(refusing, url, nothing));
    EXPECT_EQ(refusing.LastError(), HTTPError::Certificate);
    EXPECT_EQ(refusing.LastErrorDetail(), "the CA bundle file cannot be read as PEM certificates");
    EXPECT_EQ(nothing.str(), "");
  }
}

TEST(HTTPErrorText, EveryErrorHasItsOwnText) {
  std::set<std::string> texts;
  // Walks the numeric values from None to Transfer, so it relies on the enumerators being
  // consecutive and on Transfer being the last. An error added after Transfer would not be covered
  // until this bound and the count below are moved.
  for (int e = static_cast<int>(HTTPError::None); e <= static_cast<int>(HTTPError::Transfer); ++e) {
    const std::string text = ToString(static_cast<HTTPError>(e));
    EXPECT_FALSE(text.empty());
    texts.insert(text);
  }
  // A set drops duplicates, so two errors sharing a text would make it smaller than the number of
  // errors. The + 1 accounts for None at value 0.
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(HTTPError::Transfer) + 1);
}

TEST(HTTPManagerSettings, DefaultsAreSanitisedAndTakenByNewManagers) {
  const HTTPSettings saved = HTTPManager::DefaultSettings();
  EXPECT_EQ(saved.maxRedirects, 5);
  EXPECT_GT(saved.connectTimeoutMs, 0);
  EXPECT_GT(saved.stallTimeoutMs, 0);

  HTTPSettings s;
  s.connectTimeoutMs = 1234;
  s.stallTimeoutMs = -1;
  s.maxBodyBytes = 77;
  s.maxRedirects = 9;
  HTTPManager::SetDefaultSettings(s);
  // Reading the defaults back shows the cleaned values: -1 for the stall time-out became the
  // built-in default and 9 redirects became 5, while the valid 1234 and 77 were kept.
  const HTTPSettings now = HTTPManager::DefaultSettings();
  EXPECT_EQ(now.connectTimeoutMs, 1234);
  EXPECT_EQ(now.stallTimeoutMs, HTTPSettings{}.stallTimeoutMs);
  EXPECT_EQ(now.maxBodyBytes, 77u);
  EXPECT_EQ(now.maxRedirects, 5);
  HTTPManager m;
  EXPECT_EQ(m.Settings().connectTimeoutMs, 1234);
  EXPECT_EQ(m.Settings().maxBodyBytes, 77u);

  // Restores the shared defaults for the tests that follow, and at the same time sets up the check
  // that m does not follow a later change.
  HTTPManager::SetDefaultSettings(saved);
  HTTPManager later;
  EXPECT_EQ(later.Settings().maxBodyBytes, saved.maxBodyBytes);
  EXPECT_EQ(m.Settings().maxBodyBytes, 77u);  // a manager keeps what it was made with
}

}  // namespace
