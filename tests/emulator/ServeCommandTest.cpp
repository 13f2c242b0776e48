// `aerotile serve` as a child process: the root on the first line, the options reaching the
// emulator, and a clean end on end of input, on SIGTERM and on a port that is taken.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/Emulator.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32

// Runs the command-line program behind three pipes and talks to it as a user or a script would. A
// test usually reads the root with ReadLine, turns it into a port with PortOf and sends requests
// with httplib. It then ends the child by closing its input or by a signal, and collects the exit
// status with Wait. ReadAllErr comes after Wait, when the child has written everything it will.
// Reaping is shared state: once Wait has seen the exit, the destructor must leave the process id
// alone.
class Child {
 public:
  // If a pipe or the fork fails, pid_ stays -1 and Started returns false.
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      // The child must drop its copies of the pipe ends, above all in[1]: while it held a write
      // end of its own input, closing the parent's end would not produce end of input.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv;
      std::string program = AEROTILE_CLI;
      argv.push_back(program.data());
      // execv wants pointers to writable characters, so the arguments are copied. The copy is
      // complete before pointers are taken and does not change afterwards, which keeps them valid.
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached when execv fails. _exit skips the exit handlers and stream flushing inherited from
      // the test process; Wait then reports 127.
      _exit(127);
    }
    // The parent gives up the child's ends. If it kept the write ends of the output pipes, its own
    // reads would not see end of file when the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  // A child not yet reaped is killed and then waited for, so a failed assertion leaves no process
  // or zombie behind. After Wait has reaped it the id may belong to another process, hence the
  // exited_ check.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) close(fd);
    }
  }

  // One line of standard output, waiting at most `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    // Polls in slices of 50 ms so the deadline is checked again even when no output comes. Reading
    // one byte at a time leaves whatever follows the newline in the pipe for the next call. End of
    // file gives nullopt, even after a partial line.
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  // Stops at end of file, on an error or after 100 ms of silence, so on a running child it may
  // return part of the log. The guard caps it at 1000 reads of 512 bytes.
  std::string ReadAllErr() {
    std::string text;
    char buffer[512];
    for (int guard = 0; guard < 1000; ++guard) {
      pollfd p{stderr_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) break;
      const ssize_t n = read(stderr_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  void CloseStdin() {
    // Closing this end is what --until-stdin-eof waits for. The -1 keeps the destructor from
    // closing the descriptor a second time.
    close(stdin_);
    stdin_ = -1;
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The exit status, or nullopt when the child is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // WNOHANG returns 0 while the child runs. Death by a signal maps to 128 plus its number, so
      // SIGKILL gives 137 and cannot pass for a clean 0. The child is reaped here, so a second
      // Wait would run into its timeout.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // True once the fork worked; it does not show that the program itself could be executed.
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

int PortOf(const std::string& root) {
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_EQ(root.rfind(prefix, 0), 0u) << root;
  EXPECT_EQ(root.substr(root.size() - 6), "/REST/") << root;
  return std::stoi(root.substr(prefix.size()));
}

TEST(ServeCommand, PrintsItsRootServesAndEndsWithItsInput) {
  ASSERT_EQ(access(AEROTILE_CLI, X_OK), 0) << AEROTILE_CLI << " was not built";
  // Port 0 lets the system pick a free port, which is why the root line has to be read first. The
  // 503 fault is limited to tiles, so metadata still answers normally.
  Child child({"serve", "--port", "0", "--until-stdin-eof", "--key", "k1", "--status", "503",
               "--faults-on", "tiles", "--verbose"});
  ASSERT_TRUE(child.Started());
  const auto root = child.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(root);
  httplib::Client client("127.0.0.1", PortOf(*root));
  auto metadata = client.Get("/REST/v1/Imagery/Metadata/Aerial?&key=k1");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->status, 200);
  const auto answer = nlohmann::json::parse(metadata->body);
  EXPECT_EQ(answer["resourceSets"][0]["resources"][0]["imageUrlSubdomains"].size(), 4u);
  auto wrongKey = client.Get("/REST/v1/Imagery/Metadata/Aerial?&key=k2");
  ASSERT_TRUE(wrongKey);
  EXPECT_EQ(wrongKey->status, 401);
  auto tile = client.Get("/tiles/a0.jpeg");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 503);

  child.CloseStdin();
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  // The request log on standard error never shows the key.
  const std::string log = child.ReadAllErr();
  EXPECT_NE(log.find("GET /REST/v1/Imagery/Metadata/Aerial?&key=*** -> 200"), std::string::npos)
      << log;
  EXPECT_NE(log.find("GET /tiles/a0.jpeg -> 503"), std::string::npos) << log;
  EXPECT_EQ(log.find("k1"), std::string::npos) << log;
  // The two REST requests are the good one and the one refused with 401, and the tile is the one
  // answered 503: refused and faulted requests count as served.
  EXPECT_NE(log.find("served 2 REST requests and 1 tile requests (0 not modified, 0 without "
                     "imagery)"),
            std::string::npos)
      << log;
}

TEST(ServeCommand, PrintsTheAzureBaseUrlAfterItsRoot) {
  Child child({"serve", "--until-stdin-eof", "--key", "azure-key", "-v"});
  ASSERT_TRUE(child.Started());
  const auto root = child.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(root);
  const int port = PortOf(*root);
  // This second line is the same host and port without the REST path.
  const auto azure = child.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(azure);
  EXPECT_EQ(*azure, "http://127.0.0.1:" + std::to_string(port) + "/");
  httplib::Client client("127.0.0.1", port);
  auto places = client.Get("/geocode?api-version=2026-01-01&query=rome&subscription-key=azure-key");
  ASSERT_TRUE(places);
  EXPECT_EQ(places->status, 200);
  EXPECT_EQ(nlohmann::json::parse(
                places->body)["features"][0]["properties"]["address"]["formattedAddress"],
            "Rome, Italy");
  auto tile = client.Get(
      "/map/tile?api-version=2024-04-01&tilesetId=microsoft.base.road&zoom=0&x=0&y=0"
      "&subscription-key=azure-key");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 200);
  EXPECT_EQ(tile->get_header_value("Content-Type"), "image/png");
  auto refused = client.Get("/geocode?api-version=2026-01-01&query=rome&subscription-key=other");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  child.CloseStdin();
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  const std::string log = child.ReadAllErr();
  EXPECT_NE(log.find("GET /geocode?api-version=2026-01-01&query=rome&subscription-key=*** -> 200"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("azure-key"), std::string::npos) << log;
  // The accepted and the refused geocode make two REST requests, and /map/tile counts as the tile.
  EXPECT_NE(log.find("served 2 REST requests and 1 tile requests"), std::string::npos) << log;
}

TEST(ServeCommand, TlsNoImageryAreasAndTheNewFaults) {
  // The area reads south, west, north, east, with a level after the @. The 429 fault applies to
  // REST alone and fires once, so the second metadata request and the tiles get through.
  Child child({"serve", "--until-stdin-eof", "--tls", "--no-imagery=63,-25,67,-13@6",
               "--too-many-requests", "--retry-after", "4", "--fault-times", "1", "--faults-on",
               "rest", "--tile-max-age", "60", "-v"});
  ASSERT_TRUE(child.Started());
  const auto root = child.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(root);
  // With --tls the certificate path is printed between the root and the Azure base, so the three
  // reads must keep this order.
  const auto certificate = child.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(certificate);
  EXPECT_EQ(access(certificate->c_str(), R_OK), 0) << *certificate;
  const auto azure = child.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(azure);
  EXPECT_EQ(*azure, "http://127.0.0.1:" + std::to_string(PortOf(*root)) + "/");
  httplib::Client client("127.0.0.1", PortOf(*root));
  // One 429, then normal answers.
  auto limited = client.Get("/REST/v1/Imagery/Metadata/Aerial?key=k");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Retry-After"), "4");
  auto metadata = client.Get("/REST/v1/Imagery/Metadata/Aerial?key=k&uriScheme=https");
  ASSERT_TRUE(metadata);
  ASSERT_EQ(metadata->status, 200);
  const std::string url =
      nlohmann::json::parse(metadata->body)["resourceSets"][0]["resources"][0]["imageUrl"];
  const std::string prefix = "https://ecn.{subdomain}.tiles.localhost:";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const int tlsPort = std::stoi(url.substr(prefix.size()));
  // Over https, trusting the printed certificate: a tile over Iceland at level 8 has no imagery.
  httplib::SSLClient secure("localhost", tlsPort);
  secure.set_ca_cert_path(certificate->c_str());
  secure.enable_server_certificate_verification(true);
  // Quadkey 03110030 has eight digits, so level 8, and decodes to x 114, y 66. Its north-west
  // corner lies near 65.4, -19.7, inside the area given above. Missing imagery is still a 200,
  // marked by the header.
  auto iceland = secure.Get("/tiles/a03110030.jpeg?g=14226");
  ASSERT_TRUE(iceland) << httplib::to_string(iceland.error());
  EXPECT_EQ(iceland->status, 200);
  EXPECT_EQ(iceland->get_header_value("X-VE-Tile-Info"), "no-tile");
  // Quadkey 1202 is level 4, x 8, y 5, which covers Paris and lies outside the area.
  auto paris = secure.Get("/tiles/a1202.jpeg?g=14226");
  ASSERT_TRUE(paris);
  EXPECT_EQ(paris->get_header_value("Cache-Control"), "public, max-age=60");
  child.CloseStdin();
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  const std::string log = child.ReadAllErr();
  EXPECT_NE(log.find("--cacert " + *certificate), std::string::npos) << log;
  EXPECT_NE(log.find("GET /tiles/a03110030.jpeg?g=14226 -> 200 [https] [no imagery]"),
            std::string::npos)
      << log;
  // Checked after Wait, when the child has finished its own cleanup.
  EXPECT_EQ(access(certificate->c_str(), F_OK), -1) << "the certificate is removed at the end";
}

TEST(ServeCommand, BadOptionValuesAreUsageErrors) {
  // In turn: three numbers instead of four, a south of 10 above a north of 5, a level of 0, and
  // text that is not numeric.
  for (const char* area : {"--no-imagery=1,2,3", "--no-imagery=10,0,5,1", "--no-imagery=0,0,1,1@0",
                           "--no-imagery=a,b,c,d"}) {
    SCOPED_TRACE(area);
    Child child({"serve", area});
    ASSERT_TRUE(child.Started());
    const auto status = child.Wait(std::chrono::seconds(20));
    // A child still running at the timeout gives nullopt and fails here too, so a bad value that
    // was quietly accepted is caught.
    EXPECT_TRUE(status && *status != 0);
    EXPECT_NE(child.ReadAllErr().find("--no-imagery"), std::string::npos);
  }
  // The certificate comes without an option for its key, and serve has to refuse it.
  Child missingKey({"serve", "--cert", "/etc/hostname"});
  EXPECT_TRUE(missingKey.Started());
  const auto status = missingKey.Wait(std::chrono::seconds(20));
  EXPECT_TRUE(status && *status != 0);
}

TEST(ServeCommand, StopsCleanlyOnSigterm) {
  // Without --until-stdin-eof the child runs on until the signal. A SIGTERM left to its default
  // action would show as 143, so the 0 below proves it was handled.
  Child child({"serve"});
  ASSERT_TRUE(child.Started());
  const auto root = child.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(root);
  httplib::Client client("127.0.0.1", PortOf(*root));
  auto res = client.Get("/REST/v1/Locations?q=paris&key=any");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
}

TEST(ServeCommand, TakenPortFailsWithStatusOne) {
  // This emulator lives in the test process and holds its port until the test ends, so the child
  // cannot bind it.
  aerotile::emulator::Emulator taken;
  taken.Start();
  Child child({"serve", "--port", std::to_string(taken.Port()), "--until-stdin-eof"});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(child.ReadAllErr().find(std::to_string(taken.Port())), std::string::npos);
}

TEST(ServeCommand, TakenPortGivesTheSystemsReason) {
  aerotile::emulator::Emulator taken;
  taken.Start();
  Child child({"serve", "--port", std::to_string(taken.Port()), "--until-stdin-eof"});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 1);
  const std::string err = child.ReadAllErr();
  EXPECT_NE(err.find("127.0.0.1:" + std::to_string(taken.Port()) + ": Address already in use"),
            std::string::npos)
      << err;
}

TEST(ServeCommand, AnImageryFileThatCannotBeUsedFailsNamingIt) {
  struct Case {
    const char* path;
    const char* reason;
  };
  // The first path cannot be opened; the second is a readable text file, so it fails later, when
  // its content is taken as an image.
  for (const Case& c : {Case{"/nonexistent/earth.jpg", "No such file or directory"},
                        Case{"/etc/hostname", "not an image"}}) {
    SCOPED_TRACE(c.path);
    Child child({"serve", "--imagery", c.path, "--until-stdin-eof"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 1);
    const std::string err = child.ReadAllErr();
    EXPECT_NE(err.find(c.path), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

TEST(ServeCommand, ListsItsPlaces) {
  Child child({"serve", "--list-places"});
  ASSERT_TRUE(child.Started());
  std::vector<std::string> lines;
  // The child exits after printing, so end of file makes ReadLine return nullopt and ends the
  // loop; 1000 is just an upper bound.
  for (int i = 0; i < 1000; ++i) {
    auto line = child.ReadLine(std::chrono::seconds(20));
    if (!line) break;
    lines.push_back(*line);
  }
  EXPECT_EQ(child.Wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(lines.size(), aerotile::emulator::GazetteerPlaces().size());
  // The README lists the same places in the same order.
  std::ifstream readme(std::string(AEROTILE_TEST_DATA) + "/../../README.md");
  ASSERT_TRUE(readme);
  std::string line;
  // Skips to the marker comment. If the marker is missing this reaches the end of the file, and
  // the next getline fails with the message below.
  while (std::getline(readme, line) && line.find("<!-- places:") == std::string::npos) {
  }
  ASSERT_TRUE(std::getline(readme, line)) << "the README's list of places";
  std::string listed;
  for (const std::string& entry : lines) {
    // Keeps the name before the first tab: "Lake Geneva\tLake\t46.450000,6.550000" adds "Lake
    // Geneva". Names are joined with "; " and the line ends in a full stop, so a place added to
    // the program must be added to the README at the same position.
    listed += (listed.empty() ? "" : "; ") + entry.substr(0, entry.find('\t'));
  }
  EXPECT_EQ(line, listed + ".");
  // The places the README's examples use.
  for (const char* wanted :
       {"Lake Geneva\tLake\t46.450000,6.550000",
        "Paris, France\tPopulatedPlace\t48.856697,2.351462", "Italy\tCountryRegion\t"}) {
    // Matches from the start of the line, with the tab ending the name, so a longer name with the
    // same beginning does not count. The Italy entry leaves its coordinates open.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [wanted](const std::string& l) {
      return l.rfind(wanted, 0) == 0;
    })) << wanted;
  }
}

#endif

}  // namespace
