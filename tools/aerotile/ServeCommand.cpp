// aerotile serve: the local emulator of the Bing Maps services, in the foreground.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "GlobalOptions.h"
#include "emulator/Emulator.h"

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace {

volatile std::sig_atomic_t gStopSignal = 0;

extern "C" void OnStopSignal(int) { gStopSignal = 1; }

struct ServeOptions {
  aerotile::emulator::Options emulator;
  std::string scope = "all";
  bool untilStdinEof = false;
  bool verbose = false;
};

void InstallSignalHandlers() {
#ifdef _WIN32
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#else
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a signal must end the wait on standard input
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

// Waits until a stop signal or, when asked, the end of standard input.
void WaitForEnd(bool untilStdinEof) {
#ifdef _WIN32
  std::atomic<bool> eof{false};
  if (untilStdinEof) {
    std::thread([&eof] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      eof = true;
    }).detach();
  }
  while (gStopSignal == 0 && !eof) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (untilStdinEof && !eof) std::_Exit(0);  // the reader thread cannot be joined
#else
  while (gStopSignal == 0) {
    if (!untilStdinEof) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&in, 1, 100);
    if (ready <= 0) continue;  // timeout, or a signal (checked by the loop)
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
#endif
}

void RunServe(ServeOptions& options) {
  using aerotile::emulator::Faults;
  options.emulator.faults.scope = options.scope == "rest"    ? Faults::Scope::Rest
                                  : options.scope == "tiles" ? Faults::Scope::Tiles
                                                             : Faults::Scope::All;
  if (options.verbose) {
    auto out = std::make_shared<std::mutex>();
    options.emulator.onRequest = [out](const aerotile::emulator::RequestRecord& r) {
      std::lock_guard lock(*out);
      std::cerr << r.method << ' ' << r.path << (r.query.empty() ? "" : "?") << r.query << " -> "
                << r.status << '\n';
    };
  }
  gStopSignal = 0;
  InstallSignalHandlers();
  aerotile::emulator::Emulator emulator(options.emulator);
  emulator.Start();  // a port that cannot be bound throws: exit status 1 with its message
  std::cout << emulator.Root() << std::endl;
  if (options.verbose) {
    std::cerr << (emulator.UsesImagery() ? "tiles from " + options.emulator.imagery
                                         : std::string("tiles from the procedural picture"))
              << '\n';
  }
  WaitForEnd(options.untilStdinEof);
  emulator.Stop();
}

}  // namespace

namespace aerotile::cli {

void AddServeCommand(CLI::App& app) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "Serve a local emulator of the Bing Maps REST and tile services. Prints the REST root it "
      "serves as the first line, then serves until SIGINT or SIGTERM.");
  auto& e = options->emulator;
  auto& f = e.faults;
  serve->add_option("--port", e.port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  serve->add_option("--host", e.host, "Address to listen on (loopback unless you ask otherwise)")
      ->capture_default_str();
  serve->add_option("--key", e.key, "The only key accepted (default: any non-empty key)");
  serve
      ->add_option("--imagery", e.imagery,
                   "Equirectangular Earth image for the aerial tiles (procedural picture when "
                   "it cannot be read)")
      ->capture_default_str();
  serve->add_option("--seed", e.seed, "Seed of the failing-share generator")->capture_default_str();
  serve->add_option("--fail-share", f.failShare, "Share (0 to 1) of requests that fail")
      ->check(CLI::Range(0.0, 1.0));
  serve->add_option("--fail-status", f.failStatus, "Status of the failing share")
      ->check(CLI::Range(100, 599))
      ->capture_default_str();
  serve->add_option("--status", f.status, "Answer every request with this status")
      ->check(CLI::Range(100, 599));
  serve->add_option("--delay-ms", f.delayMs, "Wait this long before every answer (at most 60000)")
      ->check(CLI::Range(0, 60000));
  serve->add_flag("--truncate", f.truncate, "Send only half of every body, then close");
  serve->add_flag("--drop", f.drop, "Close every connection without an answer");
  serve->add_flag("--hang", f.hang, "Never answer (each request is closed after 60 s)");
  serve->add_flag("--throttle", f.throttle,
                  "Answer REST requests as a rate-limited key (empty result, X-MS-BM-WS-INFO: 1)");
  serve->add_option("--faults-on", options->scope, "Which requests the faults hit")
      ->check(CLI::IsMember({"all", "rest", "tiles"}))
      ->capture_default_str();
  serve->add_flag("--until-stdin-eof", options->untilStdinEof,
                  "Also stop when standard input reaches its end");
  serve->add_flag("-v,--verbose", options->verbose, "Log every request to standard error");
  serve->callback([options] { RunServe(*options); });
}

}  // namespace aerotile::cli
