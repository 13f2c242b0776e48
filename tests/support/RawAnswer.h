// A raw loopback server that answers every connection with the same bytes and then closes
// it, for answers no HTTP server library would send.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/LoopbackListener.h"

namespace aerotile::test {

class RawAnswer {
 public:
  explicit RawAnswer(std::string bytes) : bytes_(std::move(bytes)) {
    listener_.Serve([this] { Serve(); });
  }
  // The server as a REST root, and a URL on it.
  std::string Root() const {
    return "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/REST/";
  }
  std::wstring Url() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(listener_.Port()) + "/raw";
    return std::wstring(url.begin(), url.end());
  }

 private:
  void Serve() {
    // Bounded: a test makes a few requests at most.
    for (int i = 0; i < 20 && !listener_.Done(); ++i) {
      const int fd = listener_.Accept();
      if (fd < 0) return;
      char request[4096];
      (void)::recv(fd, request, sizeof request, 0);
      std::size_t sent = 0;
      while (sent < bytes_.size()) {
        const auto n = ::send(fd, bytes_.data() + sent, bytes_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  std::string bytes_;
  // Last, so that its thread is joined before the bytes it sends go.
  LoopbackListener listener_;
};

// A whole answer, "{}", whose headers (300 lines of 1000 bytes) pass 256 KiB.
inline std::string AnswerWithHeadersOver256KiB() {
  std::string answer = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 300; ++i) {
    answer += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  answer += "Content-Length: 2\r\n\r\n{}";
  return answer;
}

}  // namespace aerotile::test
