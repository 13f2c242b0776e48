// Where the tool's commands write: a path naming a link, a FIFO or a device is written through
// (never replaced by a regular file), and a write that fails says so in one line naming the
// user's own path and the system's reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/EmulatorSuite.h"
#include "support/Files.h"
#include "support/RunTool.h"
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

using aerotile::test::Slurp;

namespace fs = std::filesystem;
using aerotile::test::Quote;
using aerotile::test::RunTool;
using aerotile::test::ToolRun;

#ifndef _WIN32
// What a writer puts into the FIFO at `path` until it closes it, or what came within a minute
// (a tool that never opens the FIFO leaves nothing to wait for).
std::string ReadFifo(const fs::path& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (descriptor < 0) {
    return {};
  }
  std::string bytes;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t got = read(descriptor, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 && !bytes.empty()) {
      break;  // the writer closed it
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  close(descriptor);
  return bytes;
}
#endif

class OutputPathTest : public aerotile::test::EmulatorFolderSuite {
 protected:
  OutputPathTest() : EmulatorFolderSuite("aerotile-output-path") {}

  static std::string Service() { return "--root " + Quote(emulator_->Root()) + " --key k "; }

  struct Command {
    const char* name;
    // The command line with NAME where the output goes.
    std::string arguments;
    // What the written bytes start with.
    std::string magic;
  };
  static std::vector<Command> Commands() {
    return {
        {"decode",
         "decode " + Quote(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg") +
             " -o NAME.png",
         "\x89PNG"},
        {"decode-ppm",
         "decode " + Quote(std::string(AEROTILE_TEST_DATA) + "/service/tile-streetside-256.jpg") +
             " -o NAME.ppm",
         "P6\n256 256\n255\n"},
        {"tile", Service() + "tile aerial 3 4 2 -o NAME.jpg", "\xFF\xD8\xFF"},
        {"mosaic", Service() + "mosaic --bbox 10,45,12,46 --level 6 -q -o NAME.tif",
         std::string("II*\0", 4)},
        {"mosaic-png", Service() + "mosaic --bbox 10,45,12,46 --level 6 -q -o NAME.png", "\x89PNG"},
    };
  }
  static std::string WithName(std::string arguments, const std::string& name) {
    const std::size_t at = arguments.find("NAME");
    return arguments.replace(at, 4, name);
  }
  static std::string Extension(const std::string& arguments) {
    return arguments.substr(arguments.find("NAME") + 4, 4);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

#ifndef _WIN32
TEST_F(OutputPathTest, LinksAreFollowedAndDevicesAndFifosWrittenThrough) {
  for (const Command& command : Commands()) {
    SCOPED_TRACE(command.name);
    const std::string extension = Extension(command.arguments);

    // A link to a regular file: the file gets the output, the link stays.
    {
      fs::create_directories(folder_ / "real");
      std::ofstream(folder_ / "real" / ("out" + extension)) << "old";
      fs::create_symlink("real/out" + extension, folder_ / ("link" + extension));
      const ToolRun run = RunTool(WithName(command.arguments, "link"), folder_);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(fs::is_symlink(folder_ / ("link" + extension)));
      EXPECT_EQ(Slurp(folder_ / "real" / ("out" + extension)).rfind(command.magic, 0), 0u);
      // Companions go beside the image, named after it.
      if (extension == ".png" && std::string(command.name) != "decode") {
        EXPECT_TRUE(fs::is_regular_file(folder_ / "real" / "out.pgw"));
      }
    }

    // A FIFO: its reader gets the output; it stays a FIFO, and nothing is put beside it.
    {
      const fs::path fifo = folder_ / ("pipe" + extension);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      std::string piped;
      std::thread reader([&] { piped = ReadFifo(fifo); });
      const ToolRun run = RunTool(WithName(command.arguments, "pipe"), folder_);
      reader.join();
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(fs::is_fifo(fifo));
      EXPECT_EQ(piped.rfind(command.magic, 0), 0u) << piped.size();
    }

    // A character device: the null device, made here under the output's name (as root).
    const fs::path device = folder_ / ("null" + extension);
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
      const ToolRun run = RunTool(WithName(command.arguments, "null"), folder_);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(fs::is_character_file(device));
      EXPECT_EQ(Slurp(device), "");
    }
    // Only what the commands named is in the folder: no temporary file, no companion.
    for (const std::string& name : Names()) {
      EXPECT_TRUE(name == "real" || name == "link" + extension || name == "pipe" + extension ||
                  name == "null" + extension)
          << name;
    }
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
}
#endif

TEST_F(OutputPathTest, AFailedWriteIsOneLineWithTheUsersPathAndTheReason) {
  std::ofstream(folder_ / "file") << "a file, not a folder";
  const std::string missing = (folder_ / "missing" / "x").string();
  for (const Command& command : Commands()) {
    SCOPED_TRACE(command.name);
    const std::string extension = Extension(command.arguments);
    const struct {
      std::string output;
      std::string reason;
    } cases[] = {
        {missing + extension, "No such file or directory"},
        {"file/x" + extension, "Not a directory"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.output);
      std::string arguments = command.arguments;
      arguments.replace(arguments.find("NAME" + extension), 4 + extension.size(), Quote(c.output));
      const ToolRun run = RunTool(arguments, folder_);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_NE(run.err.find("cannot write '" + c.output + "': " + c.reason), std::string::npos)
          << run.err;
      for (const char* noise : {"ERROR", ".part", "staging", "\\x0a"}) {
        EXPECT_EQ(run.err.find(noise), std::string::npos) << run.err;
      }
    }
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"file"});
}

}  // namespace
