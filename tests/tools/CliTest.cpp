// The request faces of the command-line tool, run as a child process: url, metadata,
// locate, quadkey and tile, with their exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"
#include "support/RunTool.h"

namespace {

using aerotile::test::Quote;
using aerotile::test::RunTool;
using aerotile::test::ToolRun;

constexpr char kRoot[] = "https://dev.virtualearth.net/REST/";

TEST(CliUrl, WorkedExamplesComeOutByteForByte) {
  const struct {
    const char* arguments;
    const char* url;
  } cases[] = {
      {"url imagery AerialWithLabels", "v1/Imagery/Metadata/AerialWithLabels?&key=K"},
      {"url imagery aerial-labels", "v1/Imagery/Metadata/AerialWithLabels?&key=K"},
      {"url imagery AERIAL", "v1/Imagery/Metadata/Aerial?&key=K"},
      {"url imagery road --lat 47.6062095 --lon -122.3320708 --zoom 12",
       "v1/Imagery/Metadata/Road?centerPoint=47.6062,-122.332&zoomLevel=12&key=K"},
      {"url locate --lat 47.6062095 --lon -122.3320708", "v1/Locations/47.6062,-122.332?&key=K"},
      {"url locate 'Main Street 5, Springfield'",
       "v1/Locations?q=Main%20Street%205%2C%20Springfield&key=K"},
      {"url staticmap --bbox -122.5,47.5,-122.0,47.8 --size 400,300",
       "v1/Imagery/Map/Road?mapArea=47.5,-122.5,47.8,-122&mapSize=400,300&key=K"},
      {"url staticmap --bbox -122.5,47.5,-122.0,47.8 --size 400,300 --escape",
       "v1/Imagery/Map/Road?mapArea=47.5,-122.5,47.8,-122&amp;mapSize=400,300&amp;key=K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = RunTool(std::string("--key K ") + c.arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kRoot) + c.url + "\n");
  }
}

TEST(CliUrl, KeyFromTheEnvironmentAndRootFromTheCommandLine) {
  const ToolRun run =
      RunTool("--root http://127.0.0.1:9/REST/ url imagery road", {}, "AEROTILE_KEY=fromenv");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "http://127.0.0.1:9/REST/v1/Imagery/Metadata/Road?&key=fromenv\n");
}

TEST(CliUrl, UsageErrorsExitWithTwo) {
  for (const char* arguments :
       {"", "url", "url imagery", "url imagery satellite", "url imagery road --lat 1",
        "url imagery road --lat 1 --lon 2", "url locate", "url staticmap --bbox 1,2,3",
        "url staticmap --bbox 1,2,3,4 --size x,3", "nosuchcommand", "quadkey 1 2"}) {
    SCOPED_TRACE(arguments);
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_FALSE(run.err.empty());
  }
  const ToolRun help = RunTool("url staticmap --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--bbox"), std::string::npos);
}

TEST(CliQuadkey, PrintsTheQuadkey) {
  const ToolRun run = RunTool("quadkey 3 3 5");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "213\n");
}

class CliService : public aerotile::test::EmulatorSuite {
 protected:
  static std::string Service(const std::string& key = "secret-key-123") {
    return "--root " + Quote(emulator_->Root()) + " --key " + key + " ";
  }
};

TEST_F(CliService, MetadataAsJsonGivesTheTemplateAndSubdomains) {
  const ToolRun run = RunTool(Service() + "metadata aerial --json");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  const std::string url = json.at("imageUrl");
  EXPECT_EQ(url.rfind(emulator_->TileRoot(), 0), 0u) << url;
  EXPECT_NE(url.find("{quadkey}"), std::string::npos);
  EXPECT_EQ(json.at("imageUrlSubdomains"), nlohmann::json({"t0", "t1", "t2", "t3"}));
  EXPECT_EQ(json.at("imageHeight"), 256);
  EXPECT_EQ(json.at("imageWidth"), 256);
  EXPECT_TRUE(json.contains("zoomMin"));
  EXPECT_TRUE(json.contains("zoomMax"));

  const ToolRun table = RunTool(Service() + "metadata road --lat 48.85 --lon 2.35 --zoom 10");
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("zoomMax             10"), std::string::npos) << table.out;
}

TEST_F(CliService, LocateParisGivesABoxAroundItsPoint) {
  const ToolRun run = RunTool(Service() + "locate paris --json");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto json = nlohmann::json::parse(run.out);
  const auto& first = json.at("resources").at(0);
  EXPECT_NE(first.at("name").get<std::string>().find("Paris"), std::string::npos);
  EXPECT_LT(first.at("west").get<double>(), first.at("longitude").get<double>());
  EXPECT_LT(first.at("longitude").get<double>(), first.at("east").get<double>());
  EXPECT_LT(first.at("south").get<double>(), first.at("latitude").get<double>());
  EXPECT_LT(first.at("latitude").get<double>(), first.at("north").get<double>());
  EXPECT_EQ(first.at("address").at("countryRegion"), "France");
  EXPECT_GE(json.at("estimatedTotal").get<int>(), 1);
  for (const char* member : {"confidence", "entityType"}) {
    EXPECT_TRUE(first.contains(member)) << member;
  }

  const ToolRun point = RunTool(Service() + "locate --lat 48.8566 --lon 2.3522");
  ASSERT_EQ(point.status, 0) << point.err;
  EXPECT_NE(point.out.find("Paris"), std::string::npos);
}

TEST_F(CliService, FailuresExitWithOneAndNeverShowTheKey) {
  aerotile::emulator::Faults faults;
  faults.status = 500;
  emulator_->SetFaults(faults);
  for (const char* command : {"metadata aerial --json", "locate paris", "tile road 1 0 0 -o -"}) {
    SCOPED_TRACE(command);
    const ToolRun run = RunTool(Service() + command);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.find("secret-key-123"), std::string::npos) << run.err;
  }
  const ToolRun unreachable =
      RunTool("--root http://127.0.0.1:1/REST/ --key secret-key-123 metadata road");
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_NE(unreachable.err.find("Unable to connect"), std::string::npos) << unreachable.err;
}

TEST_F(CliService, TileGoesToAFileOrToStandardOutput) {
  const auto folder = std::filesystem::temp_directory_path() / "aerotile-cli-test";
  std::filesystem::create_directories(folder);
  const ToolRun toFile = RunTool(Service() + "tile aerial 3 4 2 -o t.jpg", folder);
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  std::ifstream in(folder / "t.jpg", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, emulator_->TileBytes(0, "120"));

  const ToolRun toStdout = RunTool(Service() + "tile road 3 4 2 -o -", folder);
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, emulator_->TileBytes(2, "120"));
  std::filesystem::remove_all(folder);
}

}  // namespace
