// The attributions a host must show with the imagery of a box at a level, from the service's
// real AerialWithLabels answer (28 providers, 176 coverage areas).
#include <aerotile/TileClient.h>
#include <gtest/gtest.h>
#include <ktxt/Text.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tile_access/ScriptedClient.h"

namespace {

using namespace kelvane::aerotile;
using aerotile::test::MetadataAnswer;
using aerotile::test::ScriptedClient;

// Reads the whole file into a string. A file that can't be opened records a failure but doesn't
// stop the test, and the text comes back empty, so FixtureProviders would then throw in the JSON
// parser.
std::string FixtureText(const std::string& name) {
  // Binary mode keeps the bytes as stored, with no line-end translation on Windows.
  std::ifstream in(std::string(AEROTILE_TEST_DATA) + "/service/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The providers of a real answer, read with a JSON library of the tests' own.
std::vector<ImageryProvider> FixtureProviders(const std::string& name) {
  const auto root = nlohmann::json::parse(FixtureText(name));
  std::vector<ImageryProvider> providers;
  // A null "imageryProviders" gives the loop nothing to visit and so an empty vector. The members
  // above it must exist, because operator[] on a const json does not add missing keys.
  for (const auto& entry : root["resourceSets"][0]["resources"][0]["imageryProviders"]) {
    ImageryProvider provider;
    provider.attribution = ktxt::twiden(entry["attribution"].get<std::string>());
    for (const auto& area : entry["coverageAreas"]) {
      const auto& bbox = area["bbox"];
      // Filled by position in the order the service writes a bbox: south, west, north, east. A
      // GeoBox in these tests is written west, south, east, north, so the two lists can't be
      // copied into each other.
      provider.coverageAreas.push_back({bbox[0].get<double>(), bbox[1].get<double>(),
                                        bbox[2].get<double>(), bbox[3].get<double>(),
                                        area["zoomMin"].get<int>(), area["zoomMax"].get<int>()});
    }
    providers.push_back(std::move(provider));
  }
  return providers;
}

class Attributions : public ScriptedClient {
 protected:
  void SetUp() override {
    // Must come first: it points the library's REST root at server_, which the answers below are
    // set on.
    ScriptedClient::SetUp();
    // AerialWithLabels answers as the real service does; the others list no providers.
    AnswerStyle("Aerial", MetadataAnswer("http://x/{quadkey}", "[]"));
    AnswerStyle("AerialWithLabels", FixtureText("imagery-aerialwithlabels.json"));
    AnswerStyle("Road", MetadataAnswer("http://x/{quadkey}", "[]"));
    // Create reads the metadata, so every answer has to be in place before this call.
    client_ = TileClient::Create();
    // A fatal failure in SetUp keeps the test body from running, so no case is judged against a
    // half-read provider list.
    ASSERT_EQ(client_->Metadata(AerialWithLabels).imageryProviders.size(), 28u);
  }

  // Belongs to the derived fixture, so it is released before the base's server_ is destroyed.
  boost::shared_ptr<TileClient> client_;
};

TEST_F(Attributions, ProvidersWhoseAreasMeetTheBoxAtTheLevelEachOnceInOrder) {
  // West, south, east, north in degrees: longitude 2.2 to 2.5, latitude 48.8 to 48.9.
  const GeoBox paris{2.2, 48.8, 2.5, 48.9};
  const struct {
    const char* name;
    GeoBox box;
    unsigned level;
    std::vector<std::wstring> texts;
  } cases[] = {
      {"Paris at 1",
       paris,
       1,
       {L"Image courtesy of NASA", L"Earthstar Geographics  SIO",
        L"\u00a9 2015 Microsoft Corporation", L"\u00a9 2015 HERE"}},
      {"Paris at 15",
       paris,
       15,
       {L"\u00a9 2015 GeoEye", L"\u00a9 2015 InterAtlas", L"\u00a9 2015 IGN", L"\u00a9 2015 Blom",
        L"Earthstar Geographics  SIO", L"\u00a9 2015 Microsoft Corporation", L"\u00a9 2015 HERE",
        L"\u00a9 AND"}},
      {"the world at 10",
       {-180, -85, 180, 85},
       10,
       {L"\u00a9 Harris Corp, Earthstar Geographics LLC", L"\u00a9 2015 Intermap",
        L"Earthstar Geographics  SIO", L"\u00a9 2012 DigitalGlobe",
        L"\u00a9 2015 Microsoft Corporation", L"\u00a9 2015 HERE", L"\u00a9 AND",
        L"\u00a9 2015 MapData Sciences Pty Ltd, PSMA", L"\u00a9 2015 Zenrin"}},
      // West of east: the box crosses the antimeridian and meets the area ending at 180.
      {"across the antimeridian",
       {170, -40, -170, -30},
       5,
       {L"Image courtesy of NASA", L"Earthstar Geographics  SIO",
        L"\u00a9 2015 Microsoft Corporation", L"\u00a9 2015 HERE",
        L"\u00a9 2015 MapData Sciences Pty Ltd, PSMA"}},
      // A line on Intermap's south edge still meets it.
      {"touching an edge",
       {-3, 49, -2, 49},
       14,
       {L"\u00a9 2015 GeoEye", L"\u00a9 2015 Intermap", L"\u00a9 2015 IGN", L"\u00a9 2015 Blom",
        L"Earthstar Geographics  SIO", L"\u00a9 2015 Microsoft Corporation", L"\u00a9 2015 HERE",
        L"\u00a9 AND"}},
      {"London at 16",
       {-0.2, 51.4, 0.1, 51.6},
       16,
       {L"\u00a9 Getmapping plc", L"\u00a9 2015 GeoEye", L"\u00a9 2015 Intermap",
        L"Earthstar Geographics  SIO", L"\u00a9 2015 Microsoft Corporation", L"\u00a9 2015 HERE",
        L"\u00a9 AND"}},
      {"below every area", paris, 0, {}},
      {"above every area", paris, 22, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors checks the order and the absence of repeats as well as the texts.
    EXPECT_EQ(client_->Attributions(AerialWithLabels, c.box, c.level), c.texts);
  }
  // A style without providers has nothing to show.
  EXPECT_TRUE(client_->Attributions(Road, paris, 15).empty());
}

// The whole road: Create asks for the providers and keeps what the real answer lists.
TEST_F(ScriptedClient, CreateKeepsTheProvidersOfTheRealAnswer) {
  AnswerStyle("Aerial", FixtureText("imagery-aerial.json"));
  AnswerStyle("AerialWithLabels", FixtureText("imagery-aerialwithlabels.json"));
  AnswerStyle("Road", FixtureText("imagery-road.json"));
  const auto client = TileClient::Create();
  // Parsed apart from the client, so a mistake in the client's own reading can't also appear in
  // the expected values.
  const auto expected = FixtureProviders("imagery-aerialwithlabels.json");
  const auto& kept = client->Metadata(AerialWithLabels).imageryProviders;
  ASSERT_EQ(kept.size(), 28u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i].attribution, expected[i].attribution);
    // Fatal, because the loop below indexes both lists with one j and would run past the end of a
    // shorter one.
    ASSERT_EQ(kept[i].coverageAreas.size(), expected[i].coverageAreas.size());
    for (std::size_t j = 0; j < kept[i].coverageAreas.size(); ++j) {
      const CoverageArea& a = kept[i].coverageAreas[j];
      const CoverageArea& b = expected[i].coverageAreas[j];
      // Compared exactly, without a tolerance: both sides come from the same decimal text and must
      // give the same doubles.
      EXPECT_TRUE(a.south == b.south && a.west == b.west && a.north == b.north &&
                  a.east == b.east && a.zoomMin == b.zoomMin && a.zoomMax == b.zoomMax)
          << j;
    }
  }
  // The real template, resolved: https as asked for, culture filled in.
  EXPECT_EQ(client->Metadata(AerialWithLabels).imageUrl,
            L"https://ecn.t0.tiles.virtualearth.net/tiles/h{quadkey}.jpeg?g=3542&mkt=en-US");
  // The extra parentheses around the expected vector stop the macro from splitting its arguments
  // at the commas inside the braces.
  EXPECT_EQ(client->Attributions(AerialWithLabels, {2.2, 48.8, 2.5, 48.9}, 1),
            (std::vector<std::wstring>{L"Image courtesy of NASA", L"Earthstar Geographics  SIO",
                                       L"\u00a9 2015 Microsoft Corporation", L"\u00a9 2015 HERE"}));
  // The Aerial answer says "imageryProviders": null.
  EXPECT_TRUE(client->Attributions(Aerial, {-180, -85, 180, 85}, 5).empty());
}

// The two "A" providers cover the same box at different levels, 1 to 5 and 6 to 9, so level 3
// finds the first and level 7 the second. "C" has no areas and so appears in no result.
TEST_F(Attributions, ATextSharedByTwoProvidersComesOnce) {
  // Boxes as the service writes them: south, west, north, east.
  AnswerStyle("Road", MetadataAnswer("http://x/{quadkey}", "[]", R"("imageryProviders":[
      {"attribution":"A","coverageAreas":[{"bbox":[0,0,10,10],"zoomMin":1,"zoomMax":5}]},
      {"attribution":"B","coverageAreas":[{"bbox":[20,20,30,30],"zoomMin":1,"zoomMax":5},
                                          {"bbox":[0,0,1,1],"zoomMin":3,"zoomMax":3}]},
      {"attribution":"A","coverageAreas":[{"bbox":[0,0,10,10],"zoomMin":6,"zoomMax":9}]},
      {"attribution":"C","coverageAreas":[]}])"));
  // The client made in SetUp read the earlier Road answer, so a new one is needed to pick up these
  // providers.
  client_ = TileClient::Create();
  // Four, not three: a provider without coverage areas is kept in the metadata, and so are both
  // entries named "A".
  ASSERT_EQ(client_->Metadata(Road).imageryProviders.size(), 4u);
  const struct {
    GeoBox box;
    unsigned level;
    std::vector<std::wstring> texts;
  } cases[] = {
      {{5, 5, 6, 6}, 3, {L"A"}},
      {{0.5, 0.5, 25, 25}, 3, {L"A", L"B"}},
      {{0.5, 0.5, 25, 25}, 4, {L"A", L"B"}},
      {{5, 5, 6, 6}, 7, {L"A"}},
      {{11, 11, 19, 19}, 3, {}},
  };
  // For the box 0.5 to 25, level 3 meets both areas of "B" yet lists it once; level 4 leaves out
  // the small area, which covers level 3 alone, and still finds "B" through the one from 20 to 30.
  // The box 11 to 19 lies in the gap between the areas ending at 10 and starting at 20.
  for (const auto& c : cases) {
    EXPECT_EQ(client_->Attributions(Road, c.box, c.level), c.texts);
  }
}

TEST_F(Attributions, BadArgumentsAreRefused) {
  // Every ordered comparison with NaN is false, so a test such as south > north would let it
  // through; it has to be refused explicitly.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW((void)client_->Attributions(AerialWithLabels, {nan, 0, 1, 1}, 3),
               std::invalid_argument);
  // NaN as the north edge, the last of the four, where the case before has it as the west edge.
  EXPECT_THROW((void)client_->Attributions(AerialWithLabels, {0, 0, 1, nan}, 3),
               std::invalid_argument);
  // South 2 lies above north 1. West above east is different: that is a box across the
  // antimeridian, as in the 170 to -170 case.
  EXPECT_THROW((void)client_->Attributions(AerialWithLabels, {0, 2, 1, 1}, 3),
               std::invalid_argument);
  // The box is finite and in order, which leaves the style value 7 as the reason for the refusal.
  EXPECT_THROW((void)client_->Attributions(static_cast<Bing_Imagery_Type>(7), {0, 0, 1, 1}, 3),
               std::invalid_argument);
}

}  // namespace
