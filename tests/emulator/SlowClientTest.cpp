// Clients that send their requests a line at a time hold a connection each, not the emulator:
// others are still answered, and Stop still ends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "emulator/CurlGet.h"
#include "emulator/Emulator.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32

// Connections that send a request line and then one header line every `periodMs` (500 ms by
// default), never ending their headers, until Stop (or 120 lines); or, when silent, nothing.
class Drippers {
 public:
  Drippers(int port, int count, bool silent = false, int periodMs = 500) {
    for (int i = 0; i < count; ++i) {
      const int sock = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (sock >= 0) close(sock);
        continue;
      }
      if (!silent) Send(sock, "GET /tiles/a0.jpeg HTTP/1.1\r\nHost: ecn.t0.tiles.localhost\r\n");
      sockets_.push_back(sock);
    }
    if (silent) return;
    thread_ = std::thread([this, periodMs] {
      for (int round = 0; round < 120 && !stop_; ++round) {
        for (int sock : sockets_) Send(sock, "X-Drip: " + std::to_string(round) + "\r\n");
        for (int i = 0; i < periodMs / 50 && !stop_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Drippers() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int sock : sockets_) close(sock);
    sockets_.clear();
  }
  std::size_t Connected() const { return sockets_.size(); }

  // How many of the connections the server has closed (a read gives end of file or an error
  // at once), looking without blocking.
  std::size_t ClosedByServer() const {
    std::size_t closed = 0;
    for (int sock : sockets_) {
      char byte;
      const ssize_t n = recv(sock, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  }

 private:
  static void Send(int sock, const std::string& text) {
    (void)send(sock, text.data(), text.size(), MSG_NOSIGNAL);
  }
  std::vector<int> sockets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(EmulatorSlowClients, TwoHundredDripFedConnectionsDoNotStarveOthers) {
  aerotile::emulator::Emulator emulator;
  emulator.Start();
  Drippers drippers(emulator.Port(), 200);
  ASSERT_EQ(drippers.Connected(), 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // every dripper is being read
  // A normal client, with time-outs far below how long the drippers go on.
  httplib::Client client("127.0.0.1", emulator.Port());
  client.set_connection_timeout(3, 0);
  client.set_read_timeout(3, 0);
  for (int i = 0; i < 10; ++i) {
    const std::string target = i % 2 == 0 ? "/REST/v1/Locations?q=rome&key=k"
                                          : "/tiles/a" + std::to_string(i % 4) + ".jpeg";
    auto res = client.Get(target.c_str());
    ASSERT_TRUE(res) << target << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << target;
  }
  // Stop ends the dripping connections instead of waiting for them.
  auto stopped = std::async(std::launch::async, [&emulator] { emulator.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  drippers.Stop();
  stopped.wait();
}

// One header line a second never trips the 5 s read time-out; the request's whole deadline
// ends such connections, so that past as many of them as there are workers (here 4, 1024 by
// default) normal requests are still answered. A handler that takes longer than the deadline
// (a delay fault) is not cut.
TEST(EmulatorSlowClients, TheWholeRequestHasADeadlineSoDrippersCannotHoldEveryWorker) {
  aerotile::emulator::Options options;
  options.maxWorkers = 4;
  options.requestDeadlineMs = 1500;
  aerotile::emulator::Emulator emulator(options);
  emulator.Start();
  Drippers drippers(emulator.Port(), 12, false, 1000);
  ASSERT_EQ(drippers.Connected(), 12u);
  httplib::Client client("127.0.0.1", emulator.Port());
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(30, 0);  // without the deadline the drippers hold every worker 120 s
  for (const char* target : {"/REST/v1/Locations?q=rome&key=k", "/tiles/a1.jpeg"}) {
    auto res = client.Get(target);
    ASSERT_TRUE(res) << target << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << target;
  }
  // Every dripper is ended, bounded.
  for (int i = 0; i < 200 && drippers.ClosedByServer() < drippers.Connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(drippers.ClosedByServer(), drippers.Connected());
  drippers.Stop();

  aerotile::emulator::Faults slow;
  slow.delayMs = 3000;
  emulator.SetFaults(slow);
  auto delayed = client.Get("/tiles/a2.jpeg");
  ASSERT_TRUE(delayed) << httplib::to_string(delayed.error());
  EXPECT_EQ(delayed->status, 200);
  emulator.Stop();
}

TEST(EmulatorSlowClients, SilentConnectionsToTheHttpsListenerDoNotStarveIt) {
  aerotile::emulator::Options options;
  options.tls = true;
  aerotile::emulator::Emulator emulator(options);
  emulator.Start();
  // Connections that never start their TLS handshake.
  Drippers silent(emulator.TlsPort(), 200, true);
  ASSERT_EQ(silent.Connected(), 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 5; ++i) {
    const auto answer =
        aerotile::test::CurlGet("https://ecn.t" + std::to_string(i % 4) +
                                    ".tiles.localhost:" + std::to_string(emulator.TlsPort()) +
                                    "/tiles/a" + std::to_string(i % 4) + ".jpeg",
                                {}, emulator.CertificatePath(), 3);
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, 200);
  }
  auto stopped = std::async(std::launch::async, [&emulator] { emulator.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  silent.Stop();
  stopped.wait();
}

#endif

}  // namespace
