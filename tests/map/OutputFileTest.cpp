// Whole-or-absent files: a temporary name beside the target, renamed when complete.
#include <aerotile/OutputFile.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {

using kelvane::aerotile::OutputFile;
using kelvane::aerotile::RemovePendingOutputs;
namespace fs = std::filesystem;

class OutputFileTest : public ::testing::Test {
 protected:
  // The test name in the folder gives each test its own directory within one process, so the entry
  // counts below see only that test's files.
  void SetUp() override {
    // The process id keeps runs of the suite from different build trees apart.
    folder_ = fs::temp_directory_path() /
              ("aerotile-output-" + std::to_string(::getpid()) + "-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted run with the same process id may have left, which would upset the
    // counts.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string At(const std::string& name) const { return (folder_ / name).string(); }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // later rename or removal touches it.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts direct children only: a directory counts as one, whatever it holds.
  std::size_t Entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), {}));
  }

  fs::path folder_;
};

TEST_F(OutputFileTest, CommitGivesTheFilesTheirNamesAndNothingElseRemains) {
  Write(At("map.png"), "old image");
  {
    OutputFile out(At("map.png"));
    // Staying in the target's folder keeps the final rename within one directory.
    EXPECT_EQ(fs::path(out.Path()).parent_path(), folder_);
    EXPECT_NE(out.Path(), out.Target());
    const std::string world = out.AddCompanion(At("map.pgw"));
    // The second argument sets the companion's temporary name, here derived from the main file's
    // temporary name.
    const std::string aux = out.AddCompanion(At("map.png.aux.xml"), out.Path() + ".aux.xml");
    EXPECT_EQ(aux, out.Path() + ".aux.xml");
    // A companion that was never written is skipped, and its target left alone.
    out.AddCompanion(At("map.txt"));
    // Written straight to the target, not to the temporary name, so the commit has nothing to
    // rename for this companion.
    Write(At("map.txt"), "unrelated");
    Write(out.Path(), "new image");
    Write(world, "world");
    Write(aux, "aux");
    // Until the commit the target keeps what it had.
    EXPECT_EQ(Read(At("map.png")), "old image");
    out.Commit();
  }
  EXPECT_EQ(Read(At("map.png")), "new image");
  EXPECT_EQ(Read(At("map.pgw")), "world");
  EXPECT_EQ(Read(At("map.png.aux.xml")), "aux");
  EXPECT_EQ(Read(At("map.txt")), "unrelated");
  // The image, two written companions and map.txt make four; a leftover temporary would make five.
  EXPECT_EQ(Entries(), 4u);
}

TEST_F(OutputFileTest, WithoutCommitEverythingTemporaryGoes) {
  Write(At("kept.tif"), "old");
  {
    OutputFile out(At("kept.tif"));
    Write(out.Path(), "half written");
    Write(out.AddCompanion(At("kept.tif.aux.xml")), "aux");
    // The old target plus two temporaries.
    EXPECT_EQ(Entries(), 3u);
  }
  EXPECT_EQ(Read(At("kept.tif")), "old");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(OutputFileTest, AFailedCommitLeavesNoCompanionWithoutItsImage) {
  // A non-empty directory under the target name cannot be replaced by a file, which forces the
  // commit to fail.
  fs::create_directories(folder_ / "taken.png" / "inside");
  OutputFile out(At("taken.png"));
  Write(out.Path(), "image");
  Write(out.AddCompanion(At("taken.pgw")), "world");
  EXPECT_THROW(out.Commit(), std::runtime_error);
  // Checked while the object is still alive, so the failed commit itself has to clean up, not the
  // destructor. The one entry is the directory.
  EXPECT_EQ(Entries(), 1u);
  EXPECT_TRUE(fs::is_directory(folder_ / "taken.png"));

  // A main file that was never written is an error too.
  OutputFile empty(At("empty.tif"));
  EXPECT_THROW(empty.Commit(), std::runtime_error);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(OutputFileTest, PendingOutputsAreRemovedAtOnceCommittedOnesStay) {
  OutputFile done(At("done.tif"));
  Write(done.Path(), "done");
  done.Commit();
  OutputFile pending(At("pending.tif"));
  Write(pending.Path(), "pending");
  const std::string companion = pending.AddCompanion(At("pending.tif.aux.xml"));
  Write(companion, "aux");
  // Both objects are still in scope, so the pending files must vanish through this call and not
  // through a destructor.
  RemovePendingOutputs();
  EXPECT_FALSE(fs::exists(pending.Path()));
  EXPECT_FALSE(fs::exists(companion));
  EXPECT_EQ(Read(At("done.tif")), "done");
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
