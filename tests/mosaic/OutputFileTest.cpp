// Whole-or-absent files: a temporary name beside the target, renamed when complete.
#include <aerotile/OutputFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>
#endif

namespace {

using kelvane::aerotile::OutputFile;
using kelvane::aerotile::RemovePendingOutputs;
using kelvane::aerotile::WriteWholeFile;
namespace fs = std::filesystem;

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs of the suite from different build trees apart.
    folder_ = fs::temp_directory_path() /
              ("aerotile-output-" + std::to_string(::getpid()) + "-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string At(const std::string& name) const { return (folder_ / name).string(); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t Entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), {}));
  }

  fs::path folder_;
};

TEST_F(OutputFileTest, CommitGivesTheFilesTheirNamesAndNothingElseRemains) {
  Write(At("map.png"), "old image");
  {
    OutputFile out(At("map.png"));
    EXPECT_EQ(fs::path(out.Path()).parent_path(), folder_);
    EXPECT_NE(out.Path(), out.Target());
    const std::string world = out.AddCompanion(At("map.pgw"));
    const std::string aux = out.AddCompanion(At("map.png.aux.xml"), out.Path() + ".aux.xml");
    EXPECT_EQ(aux, out.Path() + ".aux.xml");
    // A companion that was never written is skipped, and its target left alone.
    out.AddCompanion(At("map.txt"));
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
  EXPECT_EQ(Entries(), 4u);
}

TEST_F(OutputFileTest, WithoutCommitEverythingTemporaryGoes) {
  Write(At("kept.tif"), "old");
  {
    OutputFile out(At("kept.tif"));
    Write(out.Path(), "half written");
    Write(out.AddCompanion(At("kept.tif.aux.xml")), "aux");
    EXPECT_EQ(Entries(), 3u);
  }
  EXPECT_EQ(Read(At("kept.tif")), "old");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(OutputFileTest, AFailedCommitLeavesNoCompanionWithoutItsImage) {
  fs::create_directories(folder_ / "taken.png" / "inside");
  OutputFile out(At("taken.png"));
  Write(out.Path(), "image");
  Write(out.AddCompanion(At("taken.pgw")), "world");
  EXPECT_THROW(out.Commit(), std::runtime_error);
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
  RemovePendingOutputs();
  EXPECT_FALSE(fs::exists(pending.Path()));
  EXPECT_FALSE(fs::exists(companion));
  EXPECT_EQ(Read(At("done.tif")), "done");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(OutputFileTest, WriteAppendsThroughTheTemporaryFile) {
  OutputFile out(At("bytes.bin"));
  out.Write("first ");
  out.Write("second");
  EXPECT_FALSE(fs::exists(At("bytes.bin")));
  out.Commit();
  EXPECT_EQ(Read(At("bytes.bin")), "first second");
  // Written, though with nothing: an empty file.
  WriteWholeFile(At("empty.bin"), "");
  EXPECT_EQ(fs::file_size(At("empty.bin")), 0u);
  EXPECT_EQ(Entries(), 2u);
}

#ifndef _WIN32
// What the target names decides how it is written: a link is followed, a device or FIFO is
// written through, and none of them is ever replaced by a regular file.
TEST_F(OutputFileTest, SpecialTargetsAreWrittenThroughAndNeverReplaced) {
  // A symbolic link (two deep, relative) to a regular file: the file gets the bytes, the
  // links stay links.
  Write(At("real.png"), "old");
  fs::create_symlink("real.png", folder_ / "middle.png");
  fs::create_symlink("middle.png", folder_ / "link.png");
  WriteWholeFile(At("link.png"), "new");
  EXPECT_TRUE(fs::is_symlink(folder_ / "link.png"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "middle.png"));
  EXPECT_EQ(Read(At("real.png")), "new");
  // A dangling link: the file it names is made.
  fs::create_directories(folder_ / "elsewhere");
  fs::create_symlink("elsewhere/made.png", folder_ / "dangling.png");
  WriteWholeFile(At("dangling.png"), "made");
  EXPECT_TRUE(fs::is_symlink(folder_ / "dangling.png"));
  EXPECT_EQ(Read(At("elsewhere/made.png")), "made");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "elsewhere"), {}), 1);

  // A FIFO: its reader gets the bytes, and it stays a FIFO. Companions are not written.
  ASSERT_EQ(mkfifo(At("pipe.png").c_str(), 0600), 0);
  std::string piped;
  fs::path pipeFolder;
  std::thread reader([&] { piped = Read(At("pipe.png")); });
  {
    OutputFile out(At("pipe.png"));
    EXPECT_TRUE(out.WritesThrough());
    // In a folder of its own that only its owner may enter, in the shared temporary folder.
    const fs::path own = fs::path(out.Path()).parent_path();
    EXPECT_EQ(own.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
    pipeFolder = own;
    Write(out.AddCompanion(At("pipe.pgw")), "world");
    out.Write("through the pipe");
    out.Commit();
  }
  reader.join();
  EXPECT_EQ(piped, "through the pipe");
  EXPECT_FALSE(fs::exists(pipeFolder));
  EXPECT_TRUE(fs::is_fifo(folder_ / "pipe.png"));
  EXPECT_FALSE(fs::exists(folder_ / "pipe.pgw"));

  // A character device (the null device, made here): written into, not replaced. Making device
  // nodes needs root; elsewhere /dev/null itself is written.
  std::string device = At("null");
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    device = "/dev/null";
  }
  WriteWholeFile(device, std::string(100000, 'x'));
  EXPECT_TRUE(fs::is_character_file(device));
  EXPECT_EQ(Read(device), "");

  // A block device is refused, naming why (made here only as root).
  if (mknod(At("disk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0) {
    try {
      OutputFile refused(At("disk"));
      ADD_FAILURE() << "a block device was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("block device"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_block_file(At("disk")));
  }
  // Nothing temporary stays, beside the targets or in the temporary folder.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

// A FIFO whose reader leaves before the end: Commit fails naming the target, and the process
// lives on even where SIGPIPE is left to end it.
TEST_F(OutputFileTest, AFifoWhoseReaderLeavesFailsTheCommit) {
  struct sigaction kept {};
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &standard, &kept), 0);
  ASSERT_EQ(mkfifo(At("pipe.png").c_str(), 0600), 0);
  std::string head;
  std::thread reader([&] {
    const int descriptor = open(At("pipe.png").c_str(), O_RDONLY);
    if (descriptor < 0) return;
    char buffer[10];
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got > 0) head.assign(buffer, static_cast<std::size_t>(got));
    close(descriptor);
  });
  try {
    OutputFile out(At("pipe.png"));
    out.Write(std::string(900000, 'x'));
    out.Commit();
    ADD_FAILURE() << "a commit into a closed pipe succeeded";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("pipe.png"), std::string::npos) << e.what();
  }
  reader.join();
  sigaction(SIGPIPE, &kept, nullptr);
  EXPECT_EQ(head, "xxxxxxxxxx");
  EXPECT_TRUE(fs::is_fifo(folder_ / "pipe.png"));
}

// Temporary files are made exclusively under names nobody can guess, so a link planted in a
// shared folder at the name a writer will use cannot redirect its bytes.
TEST_F(OutputFileTest, TemporaryNamesAreUnpredictableAndNeverFollowALink) {
  Write(At("victim"), "precious");
  // Links at every name of the old ".<name>.<pid>-<n>.part" form a writer could pick.
  for (int n = 0; n < 200; ++n) {
    fs::create_symlink(folder_ / "victim", folder_ / (".out.png." + std::to_string(::getpid()) +
                                                      "-" + std::to_string(n) + ".part"));
  }
  WriteWholeFile(At("out.png"), "output");
  EXPECT_EQ(Read(At("victim")), "precious");
  EXPECT_EQ(Read(At("out.png")), "output");

  OutputFile first(At("a.tif"));
  OutputFile second(At("a.tif"));
  const std::regex form("\\.a\\.tif\\." + std::to_string(::getpid()) + "\\.[0-9a-f]{16}\\.part");
  for (const OutputFile* out : {&first, &second}) {
    const fs::path path(out->Path());
    EXPECT_TRUE(std::regex_match(path.filename().string(), form)) << path;
    // It exists already, as a regular file of this process.
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
  }
  EXPECT_NE(first.Path(), second.Path());
}

// A process killed with SIGKILL leaves its temporary files; the next OutputFile of the same
// target removes them, and only them.
TEST_F(OutputFileTest, AKilledWritersTemporariesGoWithTheNextWriteOfItsTarget) {
  ASSERT_EQ(mkfifo(At("pipe").c_str(), 0600), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OutputFile out(At("map.png"));
    out.Write("half");
    Write(out.AddScratch(".staging.tif"), "staging");
    Write(out.AddScratch(".ovr.tmp"), "overviews");
    Write(out.AddCompanion(At("map.pgw")), "world");
    OutputFile other(At("other.png"));
    other.Write("other");
    // A write-through, whose folder of its own is in the system's temporary folder.
    OutputFile through(At("pipe"));
    through.Write("through");
    Write(through.AddScratch(".staging.tif"), "staging");
    const char done = 1;
    (void)!write(ready[1], &done, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string dead = std::to_string(child);
  EXPECT_EQ(Entries(), 6u);
  const auto throughFolders = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
      count += entry.path().filename().string().rfind(".aerotile-pipe." + dead + ".", 0) == 0;
    }
    return count;
  };
  EXPECT_EQ(throughFolders(), 1u);
  {
    OutputFile next(At("pipe"));
    EXPECT_EQ(throughFolders(), 0u);
  }
  fs::remove(At("pipe"));

  // What is not a dead process's temporary file of map.png stays: a live process's (init's),
  // a file of the user's that only looks alike, a link.
  const std::string live = ".map.png.1.0123456789abcdef.part";
  Write(At(live), "live");
  Write(At(".map.png.notes"), "mine");
  fs::create_symlink(folder_ / "victim", folder_ / (".map.png." + dead + ".00000000000000ff.part"));
  {
    OutputFile next(At("map.png"));
    next.Write("whole");
    next.Commit();
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // other.png's temporary file waits for the next write of other.png.
  ASSERT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], live);
  EXPECT_EQ(names[1], ".map.png." + dead + ".00000000000000ff.part");
  EXPECT_EQ(names[2], ".map.png.notes");
  EXPECT_EQ(names[3].rfind(".other.png." + dead + ".", 0), 0u) << names[3];
  EXPECT_EQ(names[4], "map.png");
  EXPECT_EQ(Read(At("map.png")), "whole");
}
#endif

}  // namespace
