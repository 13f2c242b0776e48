// aerotile serve: the local emulator of the Bing Maps services (and of the Azure Maps paths on
// the same port), in the foreground.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GlobalOptions.h"
#include "emulator/Emulator.h"

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace {

// volatile sig_atomic_t is the type a signal handler may portably write. WaitForEnd polls it, at
// most about 100 ms apart.
volatile std::sig_atomic_t gStopSignal = 0;

// Does nothing but set the flag, since little else may be done inside a handler; stopping the
// emulator is left to RunServe.
extern "C" void OnStopSignal(int) { gStopSignal = 1; }

// What the command line fills: the emulator's own options, and the values that RunServe must
// translate or act on itself. The scope and the areas stay text until then.
struct ServeOptions {
  aerotile::emulator::Options emulator;
  std::string scope = "all";
  std::vector<std::string> noImagery;
  bool untilStdinEof = false;
  bool verbose = false;
  bool listPlaces = false;
  bool imageryGiven = false;  // --imagery on the command line: it must be readable
};

// Why the Earth picture cannot be used, naming the file; empty when it can be opened.
std::string UnreadableImagery(const std::string& path) {
  // Shows only that the file opens. Whether it holds a usable picture is asked of the emulator
  // once it has been built.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return "cannot read the Earth picture " + path + ": " + std::strerror(errno);
  }
  std::fclose(file);
  return {};
}

// "SOUTH,WEST,NORTH,EAST[@LEVEL]"
aerotile::emulator::NoImageryArea ParseArea(const std::string& text) {
  // South comes first here, unlike the --bbox of the mosaic command, which starts with west.
  aerotile::emulator::NoImageryArea area;
  const std::size_t at = text.find('@');
  // Without an @ the position is npos, and substr(0, npos) takes the whole text.
  const std::string box = text.substr(0, at);
  double values[4];
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The last part runs to the end of the box, so a fifth number is not lost: "1,2,3,4,5" gives
    // "4,5" as the fourth part, of which stod reads one character out of three, and it is refused
    // below.
    const std::size_t end = i < 3 ? box.find(',', start) : box.size();
    if (end == std::string::npos)
      throw CLI::ValidationError("--no-imagery", "needs SOUTH,WEST,NORTH,EAST: " + text);
    try {
      std::size_t used = 0;
      const std::string part = box.substr(start, end - start);
      values[i] = std::stod(part, &used);
      // stod stops quietly at the first character it cannot use and accepts "nan" and "inf", so
      // both the length and the value are tested. The throw lands in the handler just below, which
      // gives all these cases one message.
      if (used != part.size() || !std::isfinite(values[i])) throw std::invalid_argument(part);
    } catch (const std::exception&) {
      throw CLI::ValidationError("--no-imagery", "not a number in " + text);
    }
    start = end + 1;
  }
  area.south = values[0];
  area.west = values[1];
  area.north = values[2];
  area.east = values[3];
  // Equal edges pass. West beyond east is refused, so an area across the 180th meridian has to be
  // given as two boxes, one on each side.
  if (area.south > area.north || area.west > area.east || area.south < -90 || area.north > 90 ||
      area.west < -180 || area.east > 180) {
    throw CLI::ValidationError("--no-imagery",
                               "not a box south <= north, west <= east in degrees: " + text);
  }
  // Without an @ the level keeps the default of NoImageryArea.
  if (at != std::string::npos) {
    try {
      std::size_t used = 0;
      area.fromLevel = std::stoi(text.substr(at + 1), &used);
      // The number must use up all that follows the @. In "10,20,30,40@12" the @ is at 11 of 14
      // characters, which leaves 14 - 11 - 1 = 2, the length of "12"; "12x" would leave 3 and
      // fail. An empty level makes stoi throw and ends in the same message.
      if (used != text.size() - at - 1 || area.fromLevel < 1 || area.fromLevel > 21) {
        throw std::invalid_argument(text);
      }
    } catch (const std::exception&) {
      throw CLI::ValidationError("--no-imagery", "the level after @ must be 1 to 21: " + text);
    }
  }
  return area;
}

void InstallSignalHandlers() {
#ifdef _WIN32
  // The Windows runtime restores the default action when a signal is delivered, so a second Ctrl+C
  // ends the process at once.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#else
  // The word struct is needed because a function has the same name.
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
  // Atomic because the reader thread sets it while this thread polls it.
  std::atomic<bool> eof{false};
  if (untilStdinEof) {
    // A thread of its own, because getline blocks and would keep this function from seeing the
    // stop flag. The lines are thrown away; only the end of the input counts.
    std::thread([&eof] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      eof = true;
    }).detach();
  }
  while (gStopSignal == 0 && !eof) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The reader may still be blocked and refers to the local `eof`, so the process ends here
  // instead of returning. On this path the steps of RunServe after the wait do not run.
  if (untilStdinEof && !eof) std::_Exit(0);  // the reader thread cannot be joined
#else
  while (gStopSignal == 0) {
    // Without the option standard input is never read, so it may be closed or belong to something
    // else.
    if (!untilStdinEof) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // The timeout bounds the delay when a signal lands between the loop's test and the call, where
    // it would not interrupt the wait.
    const int ready = poll(&in, 1, 100);
    if (ready <= 0) continue;  // timeout, or a signal (checked by the loop)
    char buffer[4096];
    // The bytes are read only to use them up; left unread, they would make poll return at once
    // each time round.
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
    // 0 is the end of the input. An error other than an interrupted or would-block read counts as
    // the end too, because repeating it would spin without getting further.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
#endif
}

void ListPlaces() {
  for (const aerotile::emulator::PlaceEntry& place : aerotile::emulator::GazetteerPlaces()) {
    char point[64];
    // Formatted apart from the stream, which keeps six decimals without changing the flags of
    // std::cout. Even "-90.000000,-180.000000" takes only 22 of the 64 bytes.
    std::snprintf(point, sizeof(point), "%.6f,%.6f", place.latitude, place.longitude);
    std::cout << place.name << '\t' << place.entityType << '\t' << point << '\n';
  }
  std::cout << std::flush;
}

// Works in a fixed order: complete the options, build the emulator from them, start it, print its
// addresses, wait, stop. Changes to the options must come before the emulator is built, and
// addresses can be printed only after the start.
void RunServe(ServeOptions& options) {
  using aerotile::emulator::Faults;
  // Returns before a signal handler is installed or a port is opened, so listing works beside a
  // running server.
  if (options.listPlaces) {
    ListPlaces();
    return;
  }
  // The built-in default falls back to the procedural picture; a file the user named must
  // be the one used.
  if (options.imageryGiven) {
    const std::string problem = UnreadableImagery(options.emulator.imagery);
    if (!problem.empty()) throw aerotile::cli::RuntimeFailure(problem);
  }
  // --cert alone turns https on, as its help says.
  if (!options.emulator.certificateFile.empty()) options.emulator.tls = true;
  // The option's check admits only three words, so the last branch stands for "all".
  options.emulator.faults.scope = options.scope == "rest"    ? Faults::Scope::Rest
                                  : options.scope == "tiles" ? Faults::Scope::Tiles
                                                             : Faults::Scope::All;
  // Parsed inside the callback, so a malformed area still leaves as a CLI11 validation error,
  // before anything is started.
  for (const std::string& text : options.noImagery) {
    options.emulator.noImagery.push_back(ParseArea(text));
  }
  if (options.verbose) {
    // Requests are served by several workers, and the lock keeps each log line whole. The mutex is
    // behind a shared pointer because std::function needs a copyable callable and a mutex cannot
    // be copied.
    auto out = std::make_shared<std::mutex>();
    options.emulator.onRequest = [out](const aerotile::emulator::RequestRecord& r) {
      std::lock_guard lock(*out);
      std::cerr << r.method << ' ' << r.path << (r.query.empty() ? "" : "?") << r.query << " -> "
                << r.status << (r.subdomain.empty() ? "" : " [" + r.subdomain + "]")
                << (r.tls ? " [https]" : "") << (r.noImagery ? " [no imagery]" : "") << '\n';
    };
  }
  // Cleared before the handlers go in: the other way round, a signal arriving in between would be
  // wiped out. The handlers are in place before the start, so an early Ctrl+C still leads to an
  // orderly stop.
  gStopSignal = 0;
  InstallSignalHandlers();
  aerotile::emulator::Emulator emulator(options.emulator);
  // Asked before Start, so a named file that opens but is no usable picture ends the command
  // before it serves anything.
  if (options.imageryGiven && !emulator.UsesImagery()) {
    throw aerotile::cli::RuntimeFailure("cannot use the Earth picture " + options.emulator.imagery +
                                        ": not an image with three bands that GDAL can read");
  }
  emulator.Start();  // a port that cannot be bound throws: exit status 1 with its message
  // With port 0 the real port is known only after the start. Programs read these lines by
  // position: the REST root, the certificate's path when https is on, then the Azure root. The
  // flush after the last one matters for a pipe, where the text would otherwise stay in the buffer
  // while the server runs.
  std::cout << emulator.Root() << '\n';
  if (options.emulator.tls) {
    std::cout << emulator.CertificatePath() << '\n';
    // Advice for a person, so it goes to standard error and leaves the order of lines on standard
    // output alone.
    std::cerr << "tiles over https on port " << emulator.TlsPort()
              << " for metadata requests with uriScheme=https; trust them with --cacert "
              << emulator.CertificatePath() << '\n';
  }
  // The Azure Maps paths are served on the same port, under this base URL.
  std::cout << emulator.AzureRoot() << '\n' << std::flush;
  if (options.verbose) {
    std::cerr << (emulator.UsesImagery() ? "tiles from " + options.emulator.imagery
                                         : std::string("tiles from the procedural picture"))
              << '\n';
  }
  WaitForEnd(options.untilStdinEof);
  // Stopped before the counts are read, so the closing summary is taken after serving has ended.
  emulator.Stop();
  if (options.verbose) {
    const aerotile::emulator::RequestCounts counts = emulator.Counts();
    std::cerr << "served " << counts.rest << " REST requests and " << counts.tiles
              << " tile requests (" << counts.notModified << " not modified, " << counts.noImagery
              << " without imagery)\n";
  }
}

}  // namespace

namespace aerotile::cli {

// CLI11 keeps references to the variables bound below and writes to them at parse time, after this
// function has returned. The shared pointer in the callback keeps them alive until then.
void AddServeCommand(CLI::App& app) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* serve = app.add_subcommand(
      "serve",
      "Serve a local emulator of the Bing Maps REST and tile services and of Azure Maps; prints "
      "its REST root");
  serve->footer(
      "Prints the REST root it serves as the first line (with --tls the certificate's file as "
      "the second), then the Azure Maps base URL (http://127.0.0.1:PORT/: /map/tile, "
      "/map/tileset, /map/attribution, /geocode, /reverseGeocode with subscription-key=), then "
      "serves until SIGINT or SIGTERM.\n"
      "Keys (key= on Bing paths, subscription-key= on Azure ones): with --key only that one is "
      "accepted; without it any non-empty key is, except BAD (refused: 401) and DENIED (403).\n"
      "Azure tiles where Bing has no imagery are 204 with no body.\n"
      "Tile templates name ecn.{subdomain}.tiles.localhost:PORT, which libcurl sends to "
      "loopback. Aerial tiles over open water from --ocean-no-imagery-from, and tiles inside "
      "--no-imagery boxes, are the no-imagery answer: the placeholder with X-VE-Tile-Info: "
      "no-tile, or an empty body when the URL has n=z.");
  // References into the shared options, not copies; a copy would receive the parsed values and
  // never reach RunServe.
  auto& e = options->emulator;
  auto& f = e.faults;
  serve->add_option("--port", e.port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  serve->add_option("--host", e.host, "Address to listen on (loopback unless you ask otherwise)")
      ->capture_default_str();
  serve->add_option("--key", e.key,
                    "The only key accepted (default: any non-empty key but BAD and DENIED)");
  // The hook runs only for a value from the command line, so naming the default path still counts
  // as naming a file. RunServe then refuses an unreadable file instead of falling back to the
  // procedural picture.
  serve
      ->add_option("--imagery", e.imagery,
                   "Equirectangular Earth image for the aerial tiles (without this option the "
                   "default, or the procedural picture when that cannot be read; a file named "
                   "here that cannot be read is an error)")
      ->capture_default_str()
      ->each([options](const std::string&) { options->imageryGiven = true; });
  serve->add_flag("--list-places", options->listPlaces,
                  "Print the places the emulator knows (name, type, latitude,longitude; one a "
                  "line) and exit");
  serve->add_flag("--smooth", e.smooth,
                  "Aerial tiles as the Earth picture alone, without the detail that makes them "
                  "look and compress like photographs");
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
                  "Answer REST requests as a rate-limited key (empty result, X-MS-BM-WS-INFO: 1; "
                  "Azure paths: 429 with Retry-After)");
  serve->add_flag("--too-many-requests", f.tooManyRequests,
                  "Answer 429 Too Many Requests with Retry-After");
  serve
      ->add_option("--retry-after", f.retryAfterSeconds,
                   "Retry-After of 429 and 503 answers, in seconds")
      ->check(CLI::Range(0, 3600))
      ->capture_default_str();
  serve
      ->add_option("--fault-times", f.times,
                   "Apply the faults to this many requests only, then serve normally (0: all)")
      ->check(CLI::Range(0, 1000000000));
  // An option bound to a vector would otherwise also take the words after it as further boxes.
  // With this setting each --no-imagery takes one value, and the option is repeated for more.
  serve
      ->add_option("--no-imagery", options->noImagery,
                   "A box SOUTH,WEST,NORTH,EAST[@LEVEL] (degrees) without imagery from LEVEL "
                   "(default 1) on: its tiles are the no-imagery answer (repeatable)")
      ->allow_extra_args(false);
  serve
      ->add_option("--ocean-no-imagery-from", e.oceanNoImageryFrom,
                   "Level from which aerial tiles over open water have no imagery (0: never)")
      ->check(CLI::Range(0, 22))
      ->capture_default_str();
  serve
      ->add_option("--tile-max-age", e.tileMaxAgeSeconds,
                   "Cache-Control max-age of imagery tiles in seconds (-1: no-store)")
      ->check(CLI::Range(-1, 1000000000))
      ->capture_default_str();
  serve
      ->add_option("--no-tile-max-age", e.noTileMaxAgeSeconds,
                   "Cache-Control max-age of no-imagery answers in seconds (-1: no-store)")
      ->check(CLI::Range(-1, 1000000000))
      ->capture_default_str();
  serve->add_option("--generation", e.generation, "The g= of the tile templates")
      ->check(CLI::Range(0, 1000000000))
      ->capture_default_str();
  serve
      ->add_option("--tile-host", e.tileHost,
                   "Host name of the tile templates, after ecn.{subdomain}. unless it holds "
                   "{subdomain} itself")
      ->capture_default_str();
  serve
      ->add_option("--workers", e.maxWorkers,
                   "Most connections served at once, each by a worker of its own")
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  serve
      ->add_option("--request-deadline-ms", e.requestDeadlineMs,
                   "A request must arrive whole within this many ms of its connection (or of "
                   "the answer before it), else the connection is closed (0: no deadline)")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  serve->add_flag("--tls", e.tls,
                  "Also serve https, with a certificate made at start (printed as the second "
                  "line; give it to clients as --cacert); metadata asked with uriScheme=https "
                  "then gets https templates");
  serve->add_option("--tls-port", e.tlsPort, "Port of the https listener; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  // The certificate and its key need each other, so either one alone is refused while parsing, as
  // is a path that does not exist. RunServe therefore looks only at the certificate to turn https
  // on.
  auto* cert = serve->add_option("--cert", e.certificateFile,
                                 "PEM certificate for the https listener instead of a made one "
                                 "(implies --tls; needs --key-file)");
  auto* keyFile = serve->add_option("--key-file", e.privateKeyFile, "PEM private key of --cert");
  cert->needs(keyFile)->check(CLI::ExistingFile);
  keyFile->needs(cert)->check(CLI::ExistingFile);
  // Kept as a word here and turned into the emulator's scope by RunServe.
  serve->add_option("--faults-on", options->scope, "Which requests the faults hit")
      ->check(CLI::IsMember({"all", "rest", "tiles"}))
      ->capture_default_str();
  serve->add_flag("--until-stdin-eof", options->untilStdinEof,
                  "Also stop when standard input reaches its end");
  serve->add_flag("-v,--verbose", options->verbose, "Log every request to standard error");
  // Runs during the parse and does not return until the server has stopped. Exceptions from
  // RunServe pass through CLI11 to whoever called the parse.
  serve->callback([options] { RunServe(*options); });
}

}  // namespace aerotile::cli
