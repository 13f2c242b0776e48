// aerotile tile: what a user sees for a tile without imagery, an address outside the style, a
// failed download, and a run that is killed while it downloads.
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/RunTool.h"
#include "support/ScriptedServer.h"
#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using aerotile::test::Quote;
using aerotile::test::RunTool;
using aerotile::test::ScriptedServer;
using aerotile::test::ToolRun;

// Counts newline characters, so a last line without one is not counted. A result of 1 therefore
// also says that the single line was ended properly.
std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Reads in binary so that the bytes compare exactly on every platform. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test an empty folder of its own, in which the relative output names of its commands
// are looked up. The tests run the tool against the suite's emulator or a server of their own,
// then judge exit status, standard error and what is left in the folder.
class CliTile : public aerotile::test::EmulatorSuite {
 protected:
  void SetUp() override {
    EmulatorSuite::SetUp();
    // The process id and the test name together keep tests that run at the same time in separate
    // processes out of each other's folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("aerotile-cli-tile-" + std::to_string(getpid()) + "-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Process ids are reused, so a folder of this name may remain from an interrupted run; its
    // files would break the checks for an empty folder.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // The default argument is evaluated at every call, so it takes the emulator's root as it is
  // then. The text ends in a space because callers append the command directly. The key given here
  // is the one ExpectFailure searches for, so the two must change together.
  static std::string Service(const std::string& root = emulator_->Root()) {
    return "--root " + Quote(root) + " --key secret-key-123 ";
  }
  // Directory order is unspecified and the names are not sorted, so compare the result only with
  // an empty list or a single name.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // A failure: exit 1, one line on standard error that starts with `line`, nothing on standard
  // output, no C++ name and no key.
  static void ExpectFailure(const ToolRun& run, const std::string& line) {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: `line` may stop before the parts of a message that vary.
    EXPECT_EQ(run.err.rfind("aerotile: " + line, 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("kelvane"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("DownloadTile"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("secret-key-123"), std::string::npos) << run.err;
  }

  std::filesystem::path folder_;
};

TEST_F(CliTile, AnAddressOutsideTheStyleIsAUsageErrorNamingTheRange) {
  // Level n has 2^n columns and rows, so level 3 ends at column 7 and level 2 at row 3. The
  // addresses sit just past an edge: column 8, row 4, and levels 22 and 0 around the served 1 to
  // 21.
  const struct {
    const char* arguments;
    const char* says;
  } cases[] = {
      {"tile aerial 3 8 0 -o t.jpg", "column 8 is outside level 3 (columns 0 to 7)"},
      {"tile road 2 0 4 -o t.jpg", "row 4 is outside level 2 (rows 0 to 3)"},
      {"tile aerial 22 0 0 -o t.jpg", "level 22 is outside the levels Aerial serves (1 to 21)"},
      {"tile aerial-labels 0 0 0 -o t.jpg",
       "level 0 is outside the levels AerialWithLabels serves (1 to 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = RunTool(Service() + c.arguments, folder_);
    // Status 2 marks a mistake in the command line; ExpectFailure expects 1, for a run that was
    // asked correctly but failed.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("secret-key-123"), std::string::npos) << run.err;
  }
  // A column or row outside its level needs no service to be told.
  const ToolRun offline = RunTool(Service("http://127.0.0.1:1/REST/") + "tile aerial 1 2 0 -o -");
  // Status 2 here, not the 1 of an unreachable service, shows that the address was judged without
  // an answer from the root. Level 1 has two columns, so column 2 is the first one outside.
  EXPECT_EQ(offline.status, 2) << offline.err;
  EXPECT_NE(offline.err.find("column 2 is outside level 1 (columns 0 to 1)"), std::string::npos);
  EXPECT_TRUE(FolderEntries().empty());
  // Only tile requests reach the emulator after the metadata: none here.
  for (const auto& request : emulator_->Requests()) {
    EXPECT_EQ(request.path.find("/tiles/"), std::string::npos) << request.path;
  }
}

TEST_F(CliTile, ATileWithoutImageryFailsAndWritesNothing) {
  // The live service's placeholder with its header, over a scripted server.
  ScriptedServer server;
  // The three imagery sets get the same answer, so the style makes no difference to the tile path;
  // only the quadkey does.
  const std::string metadata =
      R"({"resourceSets":[{"resources":[{"imageUrl":")" + server.Base() +
      R"(/t/{quadkey}.jpeg","imageUrlSubdomains":["t0"],"zoomMin":1,"zoomMax":19}]}]})";
  for (const char* set : {"Aerial", "AerialWithLabels", "Road"}) {
    server.Answer(std::string("/REST/v1/Imagery/Metadata/") + set, metadata);
  }
  // A quadkey digit is the column bit plus twice the row bit, highest bit first. Column 2 (010)
  // and row 1 (001) give 012; column 4 (100) and row 2 (010) give 120. Both answers have status
  // 200, so only the header tells the placeholder from a tile.
  server.Answer("/t/012.jpeg",
                {200, "placeholder picture", "image/jpeg", {{"X-VE-Tile-Info", "no-tile"}}});
  server.Answer("/t/120.jpeg", {200, "tile", "image/jpeg", {}});
  ExpectFailure(RunTool(Service(server.Root()) + "tile aerial 3 2 1 -o t.jpg", folder_),
                "there is no imagery for this tile");
  EXPECT_TRUE(FolderEntries().empty());
  // With "-" the tile would go to standard output, so ExpectFailure's check that it is empty
  // proves that no placeholder bytes were passed on.
  ExpectFailure(RunTool(Service(server.Root()) + "tile aerial 3 2 1 -o -", folder_),
                "there is no imagery for this tile");
  // An earlier file of that name stays as it was.
  { std::ofstream(folder_ / "t.jpg") << "older"; }
  ExpectFailure(RunTool(Service(server.Root()) + "tile aerial 3 2 1 -o t.jpg", folder_),
                "there is no imagery for this tile");
  EXPECT_EQ(Slurp(folder_ / "t.jpg"), "older");
  // The same name is now replaced, because this tile is served. Its body is just the word "tile",
  // so the check also shows that the bytes are stored as received, without being decoded.
  const ToolRun served = RunTool(Service(server.Root()) + "tile road 3 4 2 -o t.jpg", folder_);
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(Slurp(folder_ / "t.jpg"), "tile");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"t.jpg"});

  // The empty answer of an "n=z" template, from the emulator.
  std::filesystem::remove(folder_ / "t.jpg");
  aerotile::emulator::Faults empty;
  empty.scope = aerotile::emulator::Faults::Scope::Tiles;
  empty.status = 200;
  emulator_->SetFaults(empty);
  ExpectFailure(RunTool(Service() + "tile road 3 4 2 -o t.jpg", folder_),
                "there is no imagery for this tile");
  EXPECT_TRUE(FolderEntries().empty());
}

// A name whose extension names another image format than the tile's is refused, with nothing
// written, so that "r.jpg" never holds a PNG; names of no image format take any tile.
TEST_F(CliTile, ANameOfAnotherImageFormatIsRefused) {
  const ToolRun png = RunTool(Service() + "tile road 5 16 11 -o r.jpg", folder_);
  EXPECT_EQ(png.status, 2) << png.err;
  EXPECT_NE(png.err.find("the tile is a PNG image, but 'r.jpg' names a JPEG file: give a name "
                         "ending in .png"),
            std::string::npos)
      << png.err;
  EXPECT_TRUE(FolderEntries().empty());
  // The accepted names are a matching extension, a matching one in capitals, and one that names no
  // image format.
  for (const char* command : {"tile road 5 16 11 -o r.png", "tile aerial 5 16 11 -o a.JPEG",
                              "tile road 5 16 11 -o r.tile"}) {
    const ToolRun run = RunTool(Service() + command, folder_);
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
  }
  EXPECT_EQ(Slurp(folder_ / "r.png").rfind("\x89PNG", 0), 0u);
  EXPECT_EQ(Slurp(folder_ / "a.JPEG").rfind("\xFF\xD8\xFF", 0), 0u);
}

TEST_F(CliTile, OpenWaterHasNoImageryAndWritesNothing) {
  // Level 13 in the middle of the Pacific: "tile aerial 13 X Y".
  const std::string x = "682", y = "4096";
  // Level 13 has 8192 columns and rows. Column 682 starts near longitude -150 (682 / 8192 * 360 -
  // 180) and row 4096 at the equator. These checks guard the premise: with imagery here the test
  // would prove nothing. Keep the numbers equal to the strings above.
  ASSERT_FALSE(emulator_->HasImagery(0, kelvane::aerotile::TileQuadKey(13, 682, 4096)));
  ASSERT_FALSE(emulator_->HasImagery(1, kelvane::aerotile::TileQuadKey(13, 682, 4096)));
  for (const char* style : {"aerial", "aerial-labels"}) {
    SCOPED_TRACE(style);
    ExpectFailure(
        RunTool(Service() + "tile " + style + " 13 " + x + " " + y + " -o t.jpg", folder_),
        "there is no imagery for this tile (200)");
    EXPECT_TRUE(FolderEntries().empty());
  }
}

TEST(CliTileHttps, TheCertificateOfCacertIsTrustedForHttpsTiles) {
  aerotile::emulator::Options options;
  options.tls = true;
  aerotile::emulator::Emulator emulator(options);
  emulator.Start();
  const auto folder = std::filesystem::temp_directory_path() /
                      ("aerotile-cli-tile-https-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string service = "--root " + Quote(emulator.Root()) + " --key k ";
  const ToolRun run = RunTool("--cacert " + Quote(emulator.CertificatePath()) + " " + service +
                                  "tile aerial 3 4 2 -o f.jpg",
                              folder);
  ASSERT_EQ(run.status, 0) << run.err;
  // Quadkey 120 is column 4, row 2 of level 3, the tile asked for on the command line.
  EXPECT_EQ(Slurp(folder / "f.jpg"), emulator.TileBytes(0, "120"));
  const auto log = emulator.Requests();
  ASSERT_FALSE(log.empty());
  // The tile is requested after the metadata that names its address, so it is the last entry in
  // the log.
  EXPECT_EQ(log.back().path, "/tiles/a120.jpeg");
  EXPECT_TRUE(log.back().tls);
  // Without it the emulator's certificate is not trusted: one line, no file.
  std::filesystem::remove(folder / "f.jpg");
  const ToolRun untrusted = RunTool(service + "tile aerial 3 4 2 -o f.jpg", folder);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(Lines(untrusted.err), 1u) << untrusted.err;
  EXPECT_NE(untrusted.err.find("cannot reach the service"), std::string::npos) << untrusted.err;
  // It says why, and what mends it.
  EXPECT_NE(untrusted.err.find("not signed by a trusted issuer"), std::string::npos)
      << untrusted.err;
  EXPECT_NE(untrusted.err.find("--cacert"), std::string::npos) << untrusted.err;
  // The file of the first run was removed above, so one found here could only come from the
  // untrusted run.
  EXPECT_FALSE(std::filesystem::exists(folder / "f.jpg"));
  std::filesystem::remove_all(folder);
}

TEST_F(CliTile, FailedDownloadsSayWhyInOneLine) {
  const struct {
    int status;
    const char* says;
  } cases[] = {
      {404, "the service does not know what was asked for (404)"},
      {403, "the service refused the application key (403)"},
      {500, "the service failed to answer (500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    aerotile::emulator::Faults faults;
    // Only tile requests fail. The metadata is still answered, so the message comes from the
    // download itself.
    faults.scope = aerotile::emulator::Faults::Scope::Tiles;
    faults.status = c.status;
    emulator_->SetFaults(faults);
    ExpectFailure(RunTool(Service() + "tile aerial 3 4 2 -o t.jpg", folder_), c.says);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{});
  }
  // The faults must be cleared first, or the download would fail before the tool tries to store
  // anything. The folder "no" does not exist, so the write is what fails.
  emulator_->SetFaults({});
  ExpectFailure(
      RunTool(Service() + "tile aerial 3 4 2 -o " + Quote((folder_ / "no" / "t").string())),
      "the tile cannot be stored (cannot write ");
}

#ifndef _WIN32
// A tile server that takes each request and answers only when it is stopped.
class StallingTiles {
 public:
  StallingTiles() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      ++asked_;
      // The handler and WaitForRequests share one condition variable, so notify_one could wake
      // another stalled handler and leave the test waiting. Waiting releases the mutex, which lets
      // further requests in to be counted.
      changed_.notify_all();
      // The limit of 30 s ends a handler that is never released. It is longer than the 20 s of
      // WaitForRequests, so a test that still waits for its request does not see it answered.
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      response.set_content("late", "image/jpeg");
    });
    // Binding before the thread starts means that port_ is set, and Template() usable, when the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    aerotile::test::ScriptedServer::WaitUntilRunning(server_);
  }
  ~StallingTiles() {
    {
      // Handlers are released before the server is stopped, because listening ends only when its
      // workers have finished; otherwise the join could last until their 30 s are over.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string Template() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/t/{quadkey}.jpeg";
  }
  // Waits (at most 20 s) until `count` requests have arrived.
  bool WaitForRequests(int count) {
    // asked_ counts over the server's whole life and is never reset, so `count` is a running
    // total. Returns false when the time runs out.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return asked_ >= count; });
  }

 private:
  // Handlers use the mutex, the condition variable and the counters, which are declared later and
  // so destroyed before the server. That is sound only because the destructor joins the thread
  // first.
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool released_ = false;
};

TEST_F(CliTile, AKilledRunLeavesNoFileBehind) {
  StallingTiles tiles;
  ScriptedServer service;
  for (const char* set : {"Aerial", "AerialWithLabels", "Road"}) {
    service.Answer(std::string("/REST/v1/Imagery/Metadata/") + set,
                   R"({"resourceSets":[{"resources":[{"imageUrl":")" + tiles.Template() +
                       R"(","imageUrlSubdomains":["t0"],"zoomMin":1,"zoomMax":19}]}]})");
  }
  int runs = 0;
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string output = (folder_ / "t.jpg").string();
    // The tool is started directly, since the test needs its process id while it runs. The output
    // path is absolute because the child inherits this process's working directory.
    std::vector<std::string> arguments = {AEROTILE_CLI, "--root", service.Root(), "--key",
                                          "k",          "tile",   "aerial",       "3",
                                          "4",          "2",      "-o",           output};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
      // These pointers lead into the strings of `arguments`, which must stay unchanged until the
      // spawn. The list has to end in a null pointer.
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, AEROTILE_CLI, nullptr, nullptr, argv.data(), environ), 0);
    // The first run waits for one request in total, the second for two. Waiting for one again
    // would succeed at once and send the signal before the second download had begun.
    const bool asked = tiles.WaitForRequests(++runs);
    kill(child, signal);
    int status = 0;
    // The child is signalled and reaped before `asked` is checked, so a run that never reached the
    // tile server does not outlive the test.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(asked);
    // Ended as the tool ends on a signal: status 130, its temporary file removed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_TRUE(FolderEntries().empty());
  }
}
#endif

}  // namespace
