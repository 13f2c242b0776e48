// A listening socket on a free loopback port with one thread that serves it, for raw servers
// that send what no HTTP server library would. The thread is joined when the listener goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace aerotile::test {

class LoopbackListener {
 public:
  LoopbackListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(socket_, 4) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() {
    done_ = true;
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    if (thread_.joinable()) thread_.join();
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Runs `serve` in the thread, unless the socket could not listen (the port stays 0).
  void Serve(std::function<void()> serve) {
    if (port_ != 0) thread_ = std::thread(std::move(serve));
  }
  // The next connection, or a negative number once the listener is going.
  int Accept() const { return ::accept(socket_, nullptr, nullptr); }
  // True once the listener is going.
  bool Done() const { return done_; }
  int Port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace aerotile::test
