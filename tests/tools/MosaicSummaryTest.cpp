// What the mosaic command tells a person about the map it made: the box in degrees with the
// place at its centre, tile counts with failed tiles apart, and boxes it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/RunTool.h"

namespace {

namespace fs = std::filesystem;
using aerotile::test::Quote;
using aerotile::test::RunTool;
using aerotile::test::ToolRun;

class MosaicSummaryTest : public aerotile::test::EmulatorFolderSuite {
 protected:
  MosaicSummaryTest() : EmulatorFolderSuite("aerotile-summary") {}

  ToolRun Mosaic(const std::string& arguments) const {
    return RunTool("--root " + Quote(emulator_->Root()) + " --key summary-key mosaic " + arguments,
                   folder_);
  }
};

TEST_F(MosaicSummaryTest, TheBoxIsShownInDegreesWithThePlaceAtItsCentre) {
  const ToolRun paris = Mosaic("--bbox 2.2,48.8,2.4,48.9 --level 10 -q -o paris.tif");
  ASSERT_EQ(paris.status, 0) << paris.err;
  EXPECT_NE(paris.out.find("Box: west 2.2"), std::string::npos) << paris.out;
  EXPECT_NE(paris.out.find(", north 48."), std::string::npos) << paris.out;
  EXPECT_NE(paris.out.find("at its centre (latitude 48.8"), std::string::npos) << paris.out;
  EXPECT_NE(paris.out.find("): Paris, France\n"), std::string::npos) << paris.out;

  // Latitude and longitude the wrong way round: the degrees and the place say where it went.
  const ToolRun swapped = Mosaic("--bbox 48.8,2.2,48.9,2.4 --level 10 -q -o swapped.tif");
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  EXPECT_NE(swapped.out.find("Box: west 48.7"), std::string::npos) << swapped.out;
  EXPECT_NE(swapped.out.find("at its centre (latitude 2.2"), std::string::npos) << swapped.out;
  EXPECT_EQ(swapped.out.find("Paris"), std::string::npos) << swapped.out;
}

TEST_F(MosaicSummaryTest, OneTileIsOneTile) {
  const ToolRun run = Mosaic("--bbox 2.30,48.85,2.31,48.86 --level 3 -q -o one.tif");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(", 1 tile (columns 4-4, rows 2-2)"), std::string::npos) << run.out;
}

TEST_F(MosaicSummaryTest, ProgressCountsFailedTilesApart) {
  aerotile::emulator::Faults faults;
  faults.scope = aerotile::emulator::Faults::Scope::Tiles;
  faults.status = 500;
  emulator_->SetFaults(faults);
  // Off a terminal, progress is a line per tenth; every tile fails.
  const ToolRun run =
      Mosaic("--bbox 2.2,48.8,2.4,48.9 --level 11 --retries 0 --allow-missing -o failed.tif");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("mosaic: 100% (4/4 tiles, 4 failed)\n"), std::string::npos) << run.err;
}

TEST_F(MosaicSummaryTest, ABoxWithoutAreaIsAUsageError) {
  for (const char* box : {"2.2,48.8,2.2,48.9", "2.2,48.8,2.4,48.8"}) {
    SCOPED_TRACE(box);
    const ToolRun run = Mosaic(std::string("--bbox ") + box + " --level 10 -q -o empty.tif");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("has no area"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(emulator_->Requests().empty());
  EXPECT_TRUE(fs::is_empty(folder_));
}

}  // namespace
