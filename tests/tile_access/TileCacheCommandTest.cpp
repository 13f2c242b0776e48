// The tool's --cache [DIR]: a second run of the same download asks the service for no tile,
// the default folder follows XDG_CACHE_HOME, and a folder that cannot be used is a clear
// failure.
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/Files.h"
#include "support/GdalImages.h"
#include "support/RunTool.h"
#include "tile_access/cache/TileCacheRecord.h"
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <chrono>
#include <thread>

namespace {

using aerotile::test::Quote;
using aerotile::test::RunTool;
using aerotile::test::Slurp;
using aerotile::test::ToolRun;
namespace fs = std::filesystem;

// Fixture for the runs of the command-line tool. The emulator is shared by the whole suite, since
// the static helpers below use it, while folder_ holds one test's output and cache. The tests
// compare absolute request counts, so they rely on an empty request log at their start or clear it
// themselves.
class CliCache : public aerotile::test::EmulatorFolderSuite {
 protected:
  CliCache() : EmulatorFolderSuite("aerotile-cli-cache") {}
  // Ends with a space because the callers append the subcommand directly, as in Service() +
  // "mosaic ".
  static std::string Service() {
    return "--root " + Quote(emulator_->Root()) + " --key secret-key-123 ";
  }
  // rfind with position 0 is a starts-with test, so requests for other paths do not count as
  // tiles.
  static std::size_t TileRequests() {
    std::size_t count = 0;
    for (const auto& request : emulator_->Requests()) {
      count += request.path.rfind("/tiles/", 0) == 0 ? 1 : 0;
    }
    return count;
  }
  // Searches subfolders too and counts by extension, so a temporary file beside the tiles is left
  // out. The iterator throws when the folder does not exist; a caller that may be too early has to
  // check for it first.
  static std::size_t CacheFiles(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      count += entry.path().extension() == ".tile" ? 1 : 0;
    }
    return count;
  }
};

TEST_F(CliCache, ASecondTileRunIsServedFromTheCache) {
  const fs::path cache = folder_ / "cache";
  const std::string tile = " tile aerial 5 16 11 ";
  const ToolRun first =
      RunTool(Service() + tile + "-o a.jpg --cache " + Quote(cache.string()), folder_);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(TileRequests(), 1u);
  // Uses the --cache=DIR spelling and another option order than the first run, so both ways of
  // naming the folder must lead to the same cached file.
  const ToolRun second =
      RunTool(Service() + tile + "--cache=" + Quote(cache.string()) + " -o b.jpg", folder_);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(TileRequests(), 1u);
  EXPECT_EQ(Slurp(folder_ / "a.jpg"), Slurp(folder_ / "b.jpg"));
  // Comparing with the emulator's own bytes rules out that both runs wrote the same wrong file.
  EXPECT_EQ(Slurp(folder_ / "a.jpg"),
            emulator_->TileBytes(0, kelvane::aerotile::TileQuadKey(5, 16, 11)));
  EXPECT_EQ(CacheFiles(cache), 1u);
  // Without --cache the tool asks again.
  ASSERT_EQ(RunTool(Service() + tile + "-o c.jpg", folder_).status, 0);
  EXPECT_EQ(TileRequests(), 2u);
}

TEST_F(CliCache, ASecondMosaicOfTheSameBoxMakesNoTileRequestAndTheSamePixels) {
  const fs::path cache = folder_ / "cache";
  const std::string mosaic = "mosaic --bbox=2.2241,48.8156,2.4699,48.9022 --level 11 -q --cache " +
                             Quote(cache.string()) + " -o ";
  const ToolRun first = RunTool(Service() + mosaic + "first.tif", folder_);
  ASSERT_EQ(first.status, 0) << first.err;
  // The number of tiles in the box is taken from the first run instead of being written down here;
  // every later count is measured against it.
  const std::size_t tiles = TileRequests();
  ASSERT_GT(tiles, 1u);
  EXPECT_EQ(CacheFiles(cache), tiles);
  const ToolRun second = RunTool(Service() + mosaic + "second.tif", folder_);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(TileRequests(), tiles);
  // The summary is expected although the run has -q. All tiles must be reported fresh: a tile that
  // needed a 304 would show up in the second number.
  EXPECT_NE(second.out.find("Cache: " + std::to_string(tiles) + " tiles fresh, 0 confirmed"),
            std::string::npos)
      << second.out;
  const auto a = aerotile::test::DecodeWithGdal(Slurp(folder_ / "first.tif"));
  const auto b = aerotile::test::DecodeWithGdal(Slurp(folder_ / "second.tif"));
  // Without these two checks a pair of empty images would compare as equal.
  ASSERT_GT(a.width, 0);
  ASSERT_FALSE(a.bands.empty());
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_TRUE(a.bands == b.bands);
}

#ifndef _WIN32
TEST_F(CliCache, AKilledMosaicLeavesTheCacheUsable) {
  const fs::path cache = folder_ / "cache";
  const std::string box = "--bbox=2.2241,48.8156,2.4699,48.9022";
  // Slow tiles, so the run is killed with some tiles in the cache and others on the way.
  aerotile::emulator::Faults slow;
  slow.scope = aerotile::emulator::Faults::Scope::Tiles;
  // Tile answers take 300 ms each, which leaves the polling loop below, with its 5 ms steps, ample
  // time to kill the run between tiles.
  slow.delayMs = 300;
  emulator_->SetFaults(slow);
  // A plain fork and exec gives the test the tool's own process id to kill. The arguments go to
  // execl one by one, so no quoting is needed.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(folder_.c_str()) == 0) {
      execl(AEROTILE_CLI, AEROTILE_CLI, "--root", emulator_->Root().c_str(), "--key", "k", "mosaic",
            box.c_str(), "--level", "12", "--jobs", "4", "-q", "--cache", cache.c_str(), "-o",
            "killed.tif", static_cast<char*>(nullptr));
    }
    // Reached only when chdir or execl failed. _exit leaves without running the test framework's
    // cleanup in the child, and a normal exit makes the WIFSIGNALED check below fail.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The existence check comes first because CacheFiles throws on a folder the tool has not created
  // yet.
  while (std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(cache) || CacheFiles(cache) < 2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child has not been waited for, so its process id cannot have passed to another process,
  // even if it ended early.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  // Counted after waitpid, when the dead process can no longer add files.
  const std::size_t cached = CacheFiles(cache);
  ASSERT_GE(cached, 2u);
  EXPECT_FALSE(fs::exists(folder_ / "killed.tif"));
  // Whatever the killed run left is whole.
  for (const auto& entry : fs::recursive_directory_iterator(cache)) {
    // Other files are skipped: a writer killed midway may leave an unfinished temporary file,
    // which is no cached tile.
    if (entry.path().extension() == ".tile") {
      EXPECT_TRUE(kelvane::aerotile::DecodeRecord(Slurp(entry.path()))) << entry.path();
    }
  }

  emulator_->SetFaults({});
  // Requests of the dead run that the emulator still holds, or has yet to read from their
  // sockets, are answered within a few delays; on a loaded machine later, so the count is
  // waited for until it stays the same (20 s at most).
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::size_t seen = TileRequests();;) {
    // With the 300 ms delay this waits 900 ms between two counts; equal counts mean that no late
    // request arrived in that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * slow.delayMs));
    const std::size_t now = TileRequests();
    if (now == seen || std::chrono::steady_clock::now() > settled) break;
    seen = now;
  }
  // From here the log holds only the requests of the next run, which the sum below depends on.
  emulator_->ClearRequests();
  const ToolRun again = RunTool(Service() + "mosaic " + box + " --level 12 -q --cache " +
                                    Quote(cache.string()) + " -o again.tif",
                                folder_);
  ASSERT_EQ(again.status, 0) << again.err;
  const std::size_t fetched = TileRequests();
  // A run without the cache fetches every tile of the box and so gives both the full tile count
  // and the reference pixels.
  const ToolRun plain =
      RunTool(Service() + "mosaic " + box + " --level 12 -q -o plain.tif", folder_);
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The second run fetched only what the killed one had not kept.
  EXPECT_EQ(fetched + cached, TileRequests() - fetched);
  // If 10 tiles were cached and the box needs 40, the second run fetches 30 and the plain run 40.
  // The log then holds 70, and 30 + 10 equals 70 - 30.
  const auto a = aerotile::test::DecodeWithGdal(Slurp(folder_ / "again.tif"));
  const auto b = aerotile::test::DecodeWithGdal(Slurp(folder_ / "plain.tif"));
  ASSERT_FALSE(a.bands.empty());
  EXPECT_TRUE(a.bands == b.bands);
}
#endif

TEST_F(CliCache, WithoutAFolderTheUsersCacheDirectoryIsUsed) {
  const fs::path home = folder_ / "xdg";
  const std::string environment = "XDG_CACHE_HOME=" + Quote(home.string());
  // A bare --cache goes after the positional arguments (before them it would take one).
  for (const char* output : {"a.png", "b.png"}) {
    const ToolRun run =
        RunTool(Service() + "tile road 3 2 5 --cache -o " + output, folder_, environment);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // Two runs but one request: the second run found the tile in the folder derived from the
  // environment.
  EXPECT_EQ(TileRequests(), 1u);
  EXPECT_EQ(CacheFiles(home / "aerotile" / "tiles"), 1u);
}

TEST_F(CliCache, AFolderThatCannotBeUsedFailsBeforeAnyRequest) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tool starts.
  std::ofstream(folder_ / "plain-file") << "not a folder";
  const ToolRun run = RunTool(
      Service() + "tile aerial 2 1 1 -o a.jpg --cache " + Quote((folder_ / "plain-file").string()),
      folder_);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("plain-file"), std::string::npos) << run.err;
  // Looks at requests of every kind, not just tiles: the folder must be checked before the service
  // is contacted at all.
  EXPECT_TRUE(emulator_->Requests().empty());
  EXPECT_FALSE(fs::exists(folder_ / "a.jpg"));
}

// An emulator whose tiles are fresh for one second only.
class CliCacheShortLived : public CliCache {
 protected:
  // Hides the base suite's function of the same name, so this suite gets an emulator with its own
  // options.
  static void SetUpTestSuite() {
    aerotile::emulator::Options options;
    options.tileMaxAgeSeconds = 1;
    StartEmulator(options);
  }
};

TEST_F(CliCacheShortLived, AMosaicPastItsTilesLifetimeRevalidatesThemAll) {
  const fs::path cache = folder_ / "cache";
  const std::string mosaic = "mosaic --bbox=2.2241,48.8156,2.4699,48.9022 --level 11 -q --cache " +
                             Quote(cache.string()) + " -o ";
  ASSERT_EQ(RunTool(Service() + mosaic + "first.tif", folder_).status, 0);
  const std::size_t tiles = TileRequests();
  ASSERT_GT(tiles, 1u);
  // Just over the one-second lifetime. Clearing the log afterwards leaves only the second run's
  // requests to count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  emulator_->ClearRequests();
  const ToolRun second = RunTool(Service() + mosaic + "second.tif", folder_);
  ASSERT_EQ(second.status, 0) << second.err;
  std::size_t notModified = 0;
  for (const auto& request : emulator_->Requests()) {
    if (request.path.rfind("/tiles/", 0) == 0) {
      notModified += request.status == 304 ? 1 : 0;
    }
  }
  // Together these two say that each tile was asked for once and that every answer was a 304, so
  // no tile body was sent again.
  EXPECT_EQ(TileRequests(), tiles);
  EXPECT_EQ(notModified, tiles);
  const auto a = aerotile::test::DecodeWithGdal(Slurp(folder_ / "first.tif"));
  const auto b = aerotile::test::DecodeWithGdal(Slurp(folder_ / "second.tif"));
  ASSERT_FALSE(a.bands.empty());
  EXPECT_TRUE(a.bands == b.bands);
}

}  // namespace
