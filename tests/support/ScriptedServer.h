// A loopback HTTP server that answers each path with a body, status and headers the test
// gives (or a script of answers given in turn), and records the paths, query parameters,
// whole request targets (path and query) and Host headers asked for.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace aerotile::test {

class ScriptedServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
  };

  ScriptedServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Reply answer{404, "", "text/plain", {}};
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(request.path);
        queries_.push_back(request.params);
        targets_.push_back(request.target);
        hosts_.push_back(request.get_header_value("Host"));
        // An answer for the path with one parameter's value (AnswerWhere) comes first.
        auto found = answers_.end();
        for (auto it = answers_.begin(); it != answers_.end(); ++it) {
          const std::string& key = it->first;
          const std::size_t mark = key.find('?');
          const std::size_t equals = key.find('=', mark);
          if (mark == std::string::npos || key.compare(0, mark, request.path) != 0 ||
              mark != request.path.size() || equals == std::string::npos) {
            continue;
          }
          const std::string name = key.substr(mark + 1, equals - mark - 1);
          if (request.has_param(name) && request.get_param_value(name) == key.substr(equals + 1)) {
            found = it;
            break;
          }
        }
        if (found == answers_.end()) found = answers_.find(request.path);
        if (found != answers_.end()) {
          auto& script = found->second;
          answer = script.front();
          // The last answer of a script stands for every later request.
          if (script.size() > 1) script.erase(script.begin());
        }
      }
      response.status = answer.status;
      for (const auto& [name, value] : answer.headers) response.set_header(name, value);
      response.set_content(answer.body, answer.contentType.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    // The socket listens from bind on, so requests queue even before the thread accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so a server destroyed straight away
    // would otherwise wait in accept() for ever.
    WaitUntilRunning(server_);
  }
  // Waits (up to 10 s) for a server started on another thread to enter its accept loop.
  static void WaitUntilRunning(const httplib::Server& server) {
    for (int i = 0; i < 10000 && !server.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void Answer(const std::string& path, const std::string& body, int status = 200) {
    Answer(path, Reply{status, body, "application/json; charset=utf-8", {}});
  }
  void Answer(const std::string& path, const Reply& reply) { Script(path, {reply}); }
  // Answers the requests for `path` whose query parameter `name` is `value` with `reply`,
  // before any answer for the path as a whole.
  void AnswerWhere(const std::string& path, const std::string& name, const std::string& value,
                   const Reply& reply) {
    Script(path + "?" + name + "=" + value, {reply});
  }
  // Answers the requests for `path` with `replies` in turn, the last one from then on.
  void Script(const std::string& path, std::vector<Reply> replies) {
    if (replies.empty()) throw std::invalid_argument("an empty script");
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(replies);
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  // The query parameters of every request, in order.
  std::vector<httplib::Params> Queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  // The request targets as sent: path, "?" and query.
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // The Host header of every request, in order.
  std::vector<std::string> Hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }
  int Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Root() const { return Base() + "/REST/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> answers_;
  std::vector<std::string> paths_;
  std::vector<httplib::Params> queries_;
  std::vector<std::string> targets_;
  std::vector<std::string> hosts_;
};

}  // namespace aerotile::test
