// The tool on Azure Maps against the emulator: --service (and AEROTILE_SERVICE) with --root the
// Azure base URL; locate, tile, metadata, mosaic and url give Bing's output shapes, the key
// shows nowhere, and what Azure lacks fails with its hint.
#include <gdal.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/Files.h"
#include "support/RunTool.h"

namespace {

using aerotile::test::Quote;
using aerotile::test::RunTool;
using aerotile::test::Slurp;
using aerotile::test::ToolRun;

// The emulator is started with this key and both command prefixes send it, so Run has one literal
// text to search for in whatever the tool prints.
const std::string kKey = "azure-tool-key-0123456789";

class AzureCommands : public aerotile::test::EmulatorFolderSuite {
 protected:
  // Runs once before the suite's first test, so the tests share one emulator and the static prefix
  // builders below can ask it for its roots.
  static void SetUpTestSuite() {
    aerotile::emulator::Options options;
    options.key = kKey;
    StartEmulator(options);
  }
  AzureCommands() : EmulatorFolderSuite("aerotile-azure-cli") {}
  // Azure and Bing answers come from the same emulator under different roots, which makes their
  // outputs comparable. The trailing space lets a caller append the subcommand directly.
  static std::string Azure() {
    return "--service azure --root " + Quote(emulator_->AzureRoot()) + " --key " + kKey + " ";
  }
  static std::string Bing() {
    return "--root " + Quote(emulator_->Root()) + " --key " + kKey + " ";
  }
  // The tests start the tool through here, so the key is searched for in both streams of each run,
  // failed ones included. Relative output names land in folder_. The checks are EXPECT because
  // ASSERT needs a function that returns void.
  ToolRun Run(const std::string& arguments, const std::string& environment = "") {
    ToolRun run = RunTool(arguments, folder_, environment);
    EXPECT_EQ(run.out.find(kKey), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kKey), std::string::npos) << run.err;
    return run;
  }
};

TEST_F(AzureCommands, LocateGivesBingsRecordsWithLatitudeAndLongitude) {
  const ToolRun azure = Run(Azure() + "locate Paris --json");
  const ToolRun bing = Run(Bing() + "locate Paris --json");
  ASSERT_EQ(azure.status, 0) << azure.err;
  ASSERT_EQ(bing.status, 0) << bing.err;
  const auto mine = nlohmann::json::parse(azure.out);
  const auto theirs = nlohmann::json::parse(bing.out);
  // Equal sizes make the shared index below valid for both arrays; the check after it keeps two
  // empty answers from passing as equal.
  ASSERT_EQ(mine["resources"].size(), theirs["resources"].size());
  ASSERT_GT(mine["resources"].size(), 0u);
  for (std::size_t i = 0; i < mine["resources"].size(); ++i) {
    const auto& a = mine["resources"][i];
    const auto& b = theirs["resources"][i];
    for (const char* member : {"latitude", "longitude", "west", "south", "east", "north"}) {
      EXPECT_NEAR(a[member].get<double>(), b[member].get<double>(), 1e-9) << member;
    }
    // The same members, in the same order.
    std::vector<std::string> keysA, keysB;
    for (const auto& [k, v] : a.items()) keysA.push_back(k);
    for (const auto& [k, v] : b.items()) keysB.push_back(k);
    EXPECT_EQ(keysA, keysB);
  }
  // By point, and with the service from the environment.
  const ToolRun point = Run("--root " + Quote(emulator_->AzureRoot()) + " --key " + kKey +
                                " locate --lat 48.8584 --lon 2.2945 --json",
                            "AEROTILE_SERVICE=azure");
  ASSERT_EQ(point.status, 0) << point.err;
  const auto here = nlohmann::json::parse(point.out)["resources"][0];
  // The tolerance accepts latitudes from 48.81 to 48.91, so the answer has to lie near the
  // requested 48.8584 without matching it digit for digit.
  EXPECT_NEAR(here["latitude"].get<double>(), 48.86, 0.05);
  EXPECT_NEAR(here["longitude"].get<double>(), 2.29, 0.05);
}

TEST_F(AzureCommands, TilesMetadataAndUrls) {
  ASSERT_EQ(Run(Azure() + "tile aerial 5 16 11 -o a.jpg").status, 0);
  ASSERT_EQ(Run(Azure() + "tile aerial-labels 5 16 11 -o al.png").status, 0);
  // A JPEG begins with FF D8 and a PNG with 89 followed by "PNG", so the first bytes prove the
  // format whatever the file is called.
  EXPECT_EQ(Slurp(folder_ / "a.jpg").substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(Slurp(folder_ / "al.png").substr(0, 4), "\x89PNG");
  const ToolRun metadata = Run(Azure() + "metadata aerial --json");
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  const auto record = nlohmann::json::parse(metadata.out);
  EXPECT_EQ(record["zoomMin"], 1);
  EXPECT_EQ(record["zoomMax"], 19);
  EXPECT_EQ(record["imageWidth"], 256);
  // The command line is well formed, but the service does not offer the request, hence status 1
  // and not the 2 of a usage error.
  const ToolRun point = Run(Azure() + "metadata aerial --lat 48 --lon 2 --zoom 10");
  EXPECT_EQ(point.status, 1);
  EXPECT_NE(point.err.find("only Bing Maps offers it (--service bing)"), std::string::npos)
      << point.err;
  const ToolRun url = Run(Azure() + "url locate Paris");
  EXPECT_EQ(url.out, emulator_->AzureRoot() +
                         "geocode?api-version=2026-01-01&query=Paris&subscription-key={key}\n");
  // An unknown service name is a usage error, found without any root or key on the command line.
  EXPECT_EQ(Run("--service google locate Paris").status, 2);
}

TEST_F(AzureCommands, MosaicsAreGeoreferencedLikeBingsWithPlainAttribution) {
  for (const char* style : {"aerial", "aerial-labels", "road"}) {
    SCOPED_TRACE(style);
    // The box is west, south, east, north. Both services get the same box and level, so their
    // mosaics must cover the same pixels.
    const std::string box = " mosaic --bbox=2.25,48.82,2.42,48.9 --level 11 --style ";
    const ToolRun azure = Run(Azure() + box + style + " -o az.tif");
    ASSERT_EQ(azure.status, 0) << azure.err;
    ASSERT_EQ(Run(Bing() + box + style + " -o bing.tif").status, 0);
    // The sign itself has to be printed: the two checks after this one reject HTML tags and the
    // entity form.
    EXPECT_NE(azure.out.find("Attribution: \u00a9"), std::string::npos) << azure.out;
    EXPECT_EQ(azure.out.find('<'), std::string::npos) << azure.out;
    EXPECT_EQ(azure.out.find("&copy;"), std::string::npos) << azure.out;
    // Returns the six geotransform coefficients followed by width and height, so one comparison
    // covers origin, pixel size, rotation and raster size. A file that does not open fails the
    // check here and yields six zeros without sizes.
    const auto grid = [this](const char* file) {
      std::vector<double> values(6, 0.0);
      GDALAllRegister();
      GDALDatasetH dataset = GDALOpen((folder_ / file).string().c_str(), GA_ReadOnly);
      EXPECT_NE(dataset, nullptr) << file;
      if (dataset == nullptr) return values;
      EXPECT_EQ(GDALGetGeoTransform(dataset, values.data()), CE_None);
      values.push_back(GDALGetRasterXSize(dataset));
      values.push_back(GDALGetRasterYSize(dataset));
      GDALClose(dataset);
      return values;
    };
    EXPECT_EQ(grid("az.tif"), grid("bing.tif"));
  }
}

TEST_F(AzureCommands, DemoRunsOnAzureMapsOfItsEmulator) {
  const ToolRun demo = Run("--service azure demo -q --max-size 256");
  ASSERT_EQ(demo.status, 0) << demo.err;
  EXPECT_NE(demo.out.find("map/tile?api-version=2024-04-01&tilesetId=microsoft.imagery"),
            std::string::npos)
      << demo.out;
  // Bing's request paths contain "/REST/", so its absence shows that the demo did not print Bing
  // URLs next to the Azure ones.
  EXPECT_EQ(demo.out.find("/REST/"), std::string::npos) << demo.out;
  EXPECT_TRUE(std::filesystem::exists(folder_ / "demo-aerial.png"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "demo-road.png"));
}

}  // namespace
