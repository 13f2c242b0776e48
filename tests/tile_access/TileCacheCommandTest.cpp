// The tool's --cache [DIR]: a second run of the same download asks the service for no tile,
// the default folder follows XDG_CACHE_HOME, and a folder that cannot be used is a clear
// failure.
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/RunTool.h"

namespace {

using aerotile::test::Quote;
using aerotile::test::RunTool;
using aerotile::test::ToolRun;
namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CliCache : public aerotile::test::EmulatorSuite {
 protected:
  void SetUp() override {
    EmulatorSuite::SetUp();
    folder_ = fs::temp_directory_path() /
              ("aerotile-cli-cache-" + std::to_string(std::random_device()()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  static std::string Service() {
    return "--root " + Quote(emulator_->Root()) + " --key secret-key-123 ";
  }
  static std::size_t TileRequests() {
    std::size_t count = 0;
    for (const auto& request : emulator_->Requests()) {
      count += request.path.rfind("/tiles/", 0) == 0 ? 1 : 0;
    }
    return count;
  }
  static std::size_t CacheFiles(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      count += entry.path().extension() == ".tile" ? 1 : 0;
    }
    return count;
  }

  fs::path folder_;
};

TEST_F(CliCache, ASecondTileRunIsServedFromTheCache) {
  const fs::path cache = folder_ / "cache";
  const std::string tile = " tile aerial 5 16 11 ";
  const ToolRun first =
      RunTool(Service() + tile + "-o a.jpg --cache " + Quote(cache.string()), folder_);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(TileRequests(), 1u);
  const ToolRun second =
      RunTool(Service() + tile + "--cache=" + Quote(cache.string()) + " -o b.jpg", folder_);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(TileRequests(), 1u);
  EXPECT_EQ(Slurp(folder_ / "a.jpg"), Slurp(folder_ / "b.jpg"));
  EXPECT_EQ(Slurp(folder_ / "a.jpg"),
            emulator_->TileBytes(0, kelvane::aerotile::TileQuadKey(5, 16, 11)));
  EXPECT_EQ(CacheFiles(cache), 1u);
  // Without --cache the tool asks again.
  ASSERT_EQ(RunTool(Service() + tile + "-o c.jpg", folder_).status, 0);
  EXPECT_EQ(TileRequests(), 2u);
}

TEST_F(CliCache, WithoutAFolderTheUsersCacheDirectoryIsUsed) {
  const fs::path home = folder_ / "xdg";
  const std::string environment = "XDG_CACHE_HOME=" + Quote(home.string());
  // A bare --cache goes after the positional arguments (before them it would take one).
  for (const char* output : {"a.jpg", "b.jpg"}) {
    const ToolRun run =
        RunTool(Service() + "tile road 3 2 5 --cache -o " + output, folder_, environment);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(TileRequests(), 1u);
  EXPECT_EQ(CacheFiles(home / "aerotile" / "tiles"), 1u);
}

TEST_F(CliCache, AFolderThatCannotBeUsedFailsBeforeAnyRequest) {
  std::ofstream(folder_ / "plain-file") << "not a folder";
  const ToolRun run = RunTool(
      Service() + "tile aerial 2 1 1 -o a.jpg --cache " + Quote((folder_ / "plain-file").string()),
      folder_);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("plain-file"), std::string::npos) << run.err;
  EXPECT_TRUE(emulator_->Requests().empty());
  EXPECT_FALSE(fs::exists(folder_ / "a.jpg"));
}

}  // namespace
