// The emulator's Azure Maps paths over real HTTP on loopback: tiles of the three tilesets
// (decoded by GDAL), TileJSON, attribution, geocoding both ways against the recorded sample
// answers, the subscription key and the fault modes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "emulator/DecodedRaster.h"
#include "emulator/Emulator.h"
#include "emulator/TileRenderer.h"
#include "support/EmulatorSuite.h"
#include "support/Files.h"

namespace {

using aerotile::emulator::Emulator;
using aerotile::emulator::Faults;
using aerotile::emulator::Options;
using aerotile::emulator::TileAddress;
using aerotile::test::Decode;
using aerotile::test::Raster;
using nlohmann::json;

// Parsing throws on malformed JSON, so a damaged fixture shows up as an exception in the test that
// loads it and not as an empty value.
json AzureFixture(const std::string& name) {
  return json::parse(aerotile::test::TestData("azure/" + name));
}

// Whether every member of `ours` is a member of `theirs` of the same kind, recursively (arrays
// by their first elements): the answer uses only what the service's answers have.
::testing::AssertionResult UsesOnlyMembersOf(const json& ours, const json& theirs,
                                             const std::string& where = "") {
  // The check runs one way: members that the sample has and `ours` lacks pass unnoticed. `where`
  // collects the path for the message, so {"a":{"b":1}} against {"a":{}} fails with ".a.b is not
  // in the sample".
  if (ours.is_object()) {
    if (!theirs.is_object()) return ::testing::AssertionFailure() << where << " is an object";
    for (auto it = ours.begin(); it != ours.end(); ++it) {
      // This test must come before the lookup below, because `theirs` is const and operator[] on a
      // const json has no defined result for a missing key.
      if (!theirs.contains(it.key())) {
        return ::testing::AssertionFailure() << where << "." << it.key() << " is not in the sample";
      }
      auto inner = UsesOnlyMembersOf(it.value(), theirs[it.key()], where + "." + it.key());
      // The first mismatch ends the walk, and its message passes up unchanged with the full path
      // of the innermost member.
      if (!inner) return inner;
    }
    return ::testing::AssertionSuccess();
  }
  if (ours.is_array()) {
    if (!theirs.is_array()) return ::testing::AssertionFailure() << where << " is an array";
    // With no element on one side there is nothing to compare, so an empty array matches an array
    // of whatever content. Otherwise the first elements stand for the rest, and a stray member in
    // a later element is not seen.
    if (ours.empty() || theirs.empty()) return ::testing::AssertionSuccess();
    return UsesOnlyMembersOf(ours.front(), theirs.front(), where + "[0]");
  }
  // The library keeps separate types for signed, unsigned and floating numbers, so a 2 in the
  // answer against a 2.35 in the sample would differ by type alone. Two numbers therefore count as
  // the same kind, while null against a string still fails.
  if (ours.type() != theirs.type() && !(ours.is_number() && theirs.is_number())) {
    return ::testing::AssertionFailure()
           << where << " is " << ours.type_name() << ", not " << theirs.type_name();
  }
  return ::testing::AssertionSuccess();
}

// A geocoding feature with every member the samples show.
json SampleFeature() {
  json feature = AzureFixture(
      "search-geocode-2026-01-01-query.json")["responses"]["200"]["body"]["features"][0];
  // merge_patch works by the JSON Merge Patch rules: objects are merged member by member, but an
  // array or a scalar in the second sample replaces the one from the first, and a null removes it.
  // Where both samples have the same array, its first element, which UsesOnlyMembersOf looks at,
  // is thus the second sample's.
  feature.merge_patch(
      AzureFixture("migration-guide-geocode-query-redmond.json")["response_body"]["features"][0]);
  return feature;
}

// Helpers shared by the tests that use the suite's emulator. They are static and reach it through
// the inherited static `emulator_`, so faults set on it stay in force for later requests until
// they are replaced.
class AzureEmulatorTest : public aerotile::test::EmulatorSuite {
 protected:
  // Each call opens its own client, so no connection or header carries over from one request to
  // the next. The Result is false when the transport failed, for instance when nothing arrives
  // within the 20 second read timeout, and must be tested before it is dereferenced.
  static httplib::Result Get(const std::string& target, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", emulator_->Port());
    client.set_read_timeout(20, 0);
    return client.Get(target.c_str(), headers);
  }

  // The arguments go into the URL unescaped, so they must already be fit for a query string.
  // `size` is a string and not a number, which lets a test send whatever text it wants refused.
  // The key `k` is one the suite's emulator accepts.
  static std::string TileTarget(const std::string& tileset, int zoom, std::uint32_t x,
                                std::uint32_t y, const std::string& size = "256") {
    return "/map/tile?api-version=2024-04-01&tilesetId=" + tileset +
           "&zoom=" + std::to_string(zoom) + "&x=" + std::to_string(x) + "&y=" + std::to_string(y) +
           "&tileSize=" + size + "&language=en-US&subscription-key=k";
  }

  // Uses EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
  // value. A failed transport gives a null json; an unexpected status is recorded, but the body is
  // still parsed and returned, and a body that isn't JSON throws.
  static json GetJson(const std::string& target, int status = 200) {
    auto res = Get(target);
    EXPECT_TRUE(res) << target;
    if (!res) return {};
    EXPECT_EQ(res->status, status) << target << "\n" << res->body;
    return json::parse(res->body);
  }

  // The error contract the Azure paths share: the status, a JSON content type, an `error` object
  // with a string code and a non-empty message, and the same code repeated in the x-ms-error-code
  // header. `where` labels each failure, which matters because callers run this over tables of
  // requests.
  static void ExpectAzureError(const httplib::Result& res, int status, const std::string& where) {
    ASSERT_TRUE(res) << where;
    EXPECT_EQ(res->status, status) << where << "\n" << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << where;
    // With exceptions turned off a malformed body becomes a discarded value, for which is_object()
    // is false. The next assertion then reports the raw body instead of the test ending in a parse
    // exception.
    const json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << where << ": " << res->body;
    ASSERT_TRUE(body.contains("error")) << where;
    EXPECT_TRUE(body["error"]["code"].is_string()) << where;
    EXPECT_FALSE(body["error"]["message"].get<std::string>().empty()) << where;
    EXPECT_EQ(res->get_header_value("x-ms-error-code"), body["error"]["code"]) << where;
  }
};

// Takes the level first, then column and row, the same order in which TileTarget takes them.
std::string QuadkeyOf(int level, std::uint32_t x, std::uint32_t y) {
  return aerotile::emulator::Quadkey(TileAddress{level, x, y});
}

TEST_F(AzureEmulatorTest, TilesOfTheThreeTilesetsAreBingsPicturesAtTheSameAddress) {
  // Paris at level 4 (quadkey 1202): column 8, row 5.
  auto imagery = Get(TileTarget("microsoft.imagery", 4, 8, 5));
  ASSERT_TRUE(imagery);
  EXPECT_EQ(imagery->status, 200);
  EXPECT_EQ(imagery->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(imagery->get_header_value("Data-Capture-Date-Range"), "8/1/2004-8/31/2004");
  // The bytes must be identical, not just similar. The quadkey joins the column and row bits into
  // one digit per level, column bit plus twice the row bit: column 8 is 1000 and row 5 is 0101,
  // which gives 1, 2, 0, 2.
  EXPECT_EQ(imagery->body, emulator_->TileBytes(0, "1202"));
  EXPECT_EQ(imagery->get_header_value("Cache-Control"), "public, max-age=86400");
  EXPECT_FALSE(imagery->get_header_value("ETag").empty());
  EXPECT_TRUE(imagery->has_header("x-ms-request-id"));

  auto road = Get(TileTarget("microsoft.base.road", 4, 8, 5));
  ASSERT_TRUE(road);
  EXPECT_EQ(road->status, 200);
  EXPECT_EQ(road->get_header_value("Content-Type"), "image/png");
  // The capture date belongs to aerial pictures, so the header must be absent here and not merely
  // empty.
  EXPECT_FALSE(road->has_header("Data-Capture-Date-Range"));
  EXPECT_EQ(road->body, emulator_->TileBytes(2, "1202"));

  auto hybrid = Get(TileTarget("microsoft.base.hybrid.road", 4, 8, 5));
  ASSERT_TRUE(hybrid);
  EXPECT_EQ(hybrid->status, 200);
  EXPECT_EQ(hybrid->get_header_value("Content-Type"), "image/png");
  const Raster overlay = Decode(hybrid->body);
  ASSERT_EQ(overlay.driver, "PNG");
  ASSERT_EQ(overlay.bands, 4);
  ASSERT_EQ(overlay.width, 256);
  // Transparent but for its lines and labels.
  std::size_t clear = 0, opaque = 0;
  // Decoded pixels lie band after band, so pixel i of band b is at b * plane + i. With 65536
  // pixels to a band, alpha, the fourth band, starts at 196608.
  const std::size_t plane = 256u * 256u;
  for (std::size_t i = 0; i < plane; ++i) {
    const std::uint8_t alpha = overlay.pixels[3 * plane + i];
    // A comparison adds 0 or 1. Pixels with partial alpha, such as smoothed edges, fall into
    // neither count.
    clear += alpha == 0;
    opaque += alpha == 255;
  }
  // Integer arithmetic makes the limit 52428 of the 65536 pixels, so at least 52429 must be fully
  // transparent.
  EXPECT_GT(clear, plane * 8 / 10);
  EXPECT_GT(opaque, 50u) << "the label of Paris";

  // The overlay over the imagery is the labelled picture Bing serves, up to JPEG's loss.
  const Raster aerial = Decode(imagery->body);
  const Raster labelled = Decode(emulator_->TileBytes(1, "1202"));
  ASSERT_EQ(aerial.bands, 3);
  ASSERT_EQ(labelled.bands, 3);
  // Two mean errors against the labelled picture: one for the overlay blended onto the imagery,
  // and one for the bare imagery as the yardstick.
  double composedError = 0, plainError = 0;
  for (int band = 0; band < 3; ++band) {
    for (std::size_t i = 0; i < plane; ++i) {
      // Alpha is scaled to 0..1 and weights the overlay against the imagery, whose colours are
      // taken as not yet multiplied by alpha. With alpha 51, a is 0.2, so an overlay value of 255
      // over an aerial value of 100 gives 51 + 80 = 131.
      const double a = overlay.pixels[3 * plane + i] / 255.0;
      const double composed =
          overlay.pixels[band * plane + i] * a + aerial.pixels[band * plane + i] * (1 - a);
      const double wanted = labelled.pixels[band * plane + i];
      composedError += std::abs(composed - wanted);
      plainError += std::abs(aerial.pixels[band * plane + i] - wanted);
    }
  }
  // Three bands of 65536 samples each, so both errors become an average difference per sample on
  // the 0 to 255 scale.
  composedError /= 3.0 * plane;
  plainError /= 3.0 * plane;
  EXPECT_LT(composedError, 2.0);
  // The absolute limit alone could pass with a blank overlay, because labels cover little of the
  // tile. A blank overlay would make both errors equal, and no error is below half of itself, so
  // this comparison would fail.
  EXPECT_LT(composedError, plainError / 2) << "the overlay is what labels the picture";
}

// Both halves belong together: the first loop proves that the end levels are served, and the table
// then asks for levels just past them, so a shift of a limit in either direction is noticed.
TEST_F(AzureEmulatorTest, LevelsAndParametersOutsideATilesetAre400) {
  // Road and the overlay go from 0 to 22, imagery from 1 to 19.
  for (const auto& [tileset, zoom] :
       {std::pair{"microsoft.base.road", 0}, std::pair{"microsoft.base.hybrid.road", 22},
        std::pair{"microsoft.base.road", 22}, std::pair{"microsoft.imagery", 1},
        std::pair{"microsoft.imagery", 19}}) {
    // The corner tile is Arctic ice, which has imagery at every level.
    auto res = Get(TileTarget(tileset, zoom, 0, 0));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << tileset << " " << zoom;
  }
  // `name` is the label that ExpectAzureError prints, so a failure can be traced to its row.
  struct Case {
    const char* name;
    std::string target;
  };
  // Ends in `&` so that a case can append its parameters directly. It carries a key, so the 400
  // under test can't be confused with the 401 for a missing one.
  const std::string base = "/map/tile?subscription-key=k&";
  // The values sit close to the rule they break. Level 3 has 2^3 = 8 columns, numbered 0 to 7, so
  // column 8 is the first one outside. The box 0,50,10,40 is read as west, south, east, north,
  // which puts south at 50 above north at 40. In coordinates=2,120 the latitude comes second, and
  // 120 is past 90.
  const Case cases[] = {
      {"imagery below 1", TileTarget("microsoft.imagery", 0, 0, 0)},
      {"imagery past 19", TileTarget("microsoft.imagery", 20, 0, 0)},
      {"road past 22", TileTarget("microsoft.base.road", 23, 0, 0)},
      {"column past the level", TileTarget("microsoft.base.road", 3, 8, 0)},
      {"negative row",
       base + "api-version=2024-04-01&tilesetId=microsoft.base.road&zoom=3&x=0&y=-1"},
      {"no row", base + "api-version=2024-04-01&tilesetId=microsoft.base.road&zoom=3&x=0"},
      {"zoom not a number",
       base + "api-version=2024-04-01&tilesetId=microsoft.base.road&zoom=a&x=0&y=0"},
      {"512 pixels", TileTarget("microsoft.base.road", 3, 0, 0, "512")},
      {"unknown tileset", TileTarget("microsoft.base.darkgrey", 3, 0, 0)},
      {"no tileset", base + "api-version=2024-04-01&zoom=3&x=0&y=0"},
      {"no api-version", base + "tilesetId=microsoft.base.road&zoom=3&x=0&y=0"},
      {"search api-version",
       base + "api-version=2025-01-01&tilesetId=microsoft.base.road&zoom=3&x=0&y=0"},
      {"geocode with a render api-version",
       "/geocode?api-version=2024-04-01&query=paris&subscription-key=k"},
      {"geocode without a query", "/geocode?api-version=2026-01-01&subscription-key=k"},
      {"top past 20", "/geocode?api-version=2026-01-01&query=paris&top=21&subscription-key=k"},
      {"bbox of three",
       "/geocode?api-version=2026-01-01&query=paris&bbox=1,2,3&subscription-key=k"},
      {"bbox south of north",
       "/geocode?api-version=2026-01-01&query=paris&bbox=0,50,10,40&subscription-key=k"},
      {"latitude out of range",
       "/reverseGeocode?api-version=2026-01-01&coordinates=2,120&subscription-key=k"},
      {"one coordinate", "/reverseGeocode?api-version=2026-01-01&coordinates=2&subscription-key=k"},
      {"unknown result type",
       "/reverseGeocode?api-version=2026-01-01&coordinates=2,48&resultTypes=Planet&subscription-"
       "key=k"},
      {"attribution without bounds",
       "/map/"
       "attribution?api-version=2024-04-01&tilesetId=microsoft.imagery&zoom=3&subscription-key=k"},
      {"attribution zoom past imagery",
       "/map/"
       "attribution?api-version=2024-04-01&tilesetId=microsoft.imagery&zoom=20&bounds=0,0,1,1&"
       "subscription-key=k"},
  };
  // clang-format on
  for (const Case& c : cases) ExpectAzureError(Get(c.target), 400, c.name);
}

TEST_F(AzureEmulatorTest, NoImageryIs204WhereBingHasNone) {
  // Mid-Atlantic at level 13: open water, where Bing's aerial tiles have no imagery.
  const TileAddress sea = aerotile::emulator::TileAt(30.0, -40.0, 13);
  // A precondition of the test: if the emulator had imagery at this address, the 204 below would
  // have no meaning, so the test stops before sending a request.
  ASSERT_FALSE(emulator_->HasImagery(0, QuadkeyOf(13, sea.x, sea.y)));
  auto imagery = Get(TileTarget("microsoft.imagery", 13, sea.x, sea.y));
  ASSERT_TRUE(imagery);
  // A missing picture is a success without a body, not an error in the JSON shape. It may be
  // cached for 3600 seconds, an hour, against the 86400 seconds, a day, of a real tile.
  EXPECT_EQ(imagery->status, 204);
  EXPECT_TRUE(imagery->body.empty());
  EXPECT_EQ(imagery->get_header_value("Cache-Control"), "public, max-age=3600");
  EXPECT_FALSE(imagery->has_header("Data-Capture-Date-Range"));
  // The road map and its overlay are drawn everywhere.
  for (const char* tileset : {"microsoft.base.road", "microsoft.base.hybrid.road"}) {
    auto res = Get(TileTarget(tileset, 13, sea.x, sea.y));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << tileset;
  }
  // The 204 counts as a tile as well as a missing picture: one imagery request plus two drawn ones
  // make 3. These exact numbers need counters that start at zero for this test, so another tile
  // request added above would change them.
  EXPECT_EQ(emulator_->Counts().noImagery, 1u);
  EXPECT_EQ(emulator_->Counts().tiles, 3u);
}

TEST_F(AzureEmulatorTest, TilesAnswerConditionalRequests) {
  const std::string target = TileTarget("microsoft.imagery", 4, 8, 5);
  auto first = Get(target);
  ASSERT_TRUE(first);
  // The tag is sent back exactly as received, with its quotes, since that is the form
  // If-None-Match takes.
  const std::string etag = first->get_header_value("ETag");
  auto again = Get(target, {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  // The address is the same but the tileset differs. A tag derived from zoom, column and row alone
  // would match here and wrongly give 304, so it has to tell tilesets apart.
  auto other = Get(TileTarget("microsoft.base.road", 4, 8, 5), {{"If-None-Match", etag}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

TEST_F(AzureEmulatorTest, TilesetsAreTileJsonLikeTheSample) {
  const json sample =
      AzureFixture("render-get-map-tileset-2024-04-01.json")["responses"]["200"]["body"];
  // The zoom limits here are the same ones that the tile requests are held to in the test of
  // levels.
  struct Case {
    const char* id;
    int minzoom, maxzoom;
  };
  for (const Case& c : {Case{"microsoft.imagery", 1, 19}, Case{"microsoft.base.road", 0, 22},
                        Case{"microsoft.base.hybrid.road", 0, 22}}) {
    SCOPED_TRACE(c.id);
    const json answer = GetJson(std::string("/map/tileset?api-version=2024-04-01&tilesetId=") +
                                c.id + "&subscription-key=k");
    // This goes the opposite way to UsesOnlyMembersOf: each top-level member of the sample must be
    // present in the answer, while extra members in the answer are not reported.
    for (auto it = sample.begin(); it != sample.end(); ++it) {
      EXPECT_TRUE(answer.contains(it.key())) << it.key();
    }
    EXPECT_EQ(answer["minzoom"], c.minzoom);
    EXPECT_EQ(answer["maxzoom"], c.maxzoom);
    EXPECT_EQ(answer["bounds"], sample["bounds"]);
    EXPECT_EQ(answer["tilejson"], "2.2.0");
    EXPECT_EQ(answer["scheme"], "xyz");
    // The braces are literal placeholders for the client to fill in, {tilesetId} included, and the
    // template holds no key. "map/tile" has no leading slash because AzureRoot() already ends in
    // one.
    EXPECT_EQ(answer["tiles"][0],
              emulator_->AzureRoot() +
                  "map/tile?api-version=2024-04-01&tilesetId={tilesetId}&zoom={zoom}&x={x}&y={y}");
    // rfind with position 0 can match only at the very start, so this is a prefix test: it gives 0
    // for a match and npos otherwise.
    EXPECT_EQ(answer["attribution"].get<std::string>().rfind(
                  std::string("<a data-azure-maps-attribution-tileset=\"") + c.id + "\">", 0),
              0u)
        << answer["attribution"];
  }
}

TEST_F(AzureEmulatorTest, AttributionDependsOnTheBoxAndTheLevel) {
  const json sample =
      AzureFixture("render-get-map-attribution-2024-04-01.json")["responses"]["200"]["body"];
  // Returns the parsed answer for checks of its shape and the lines joined into one text for
  // searching. The newline after each line keeps a search from matching across the end of one
  // notice and the start of the next.
  auto copyrights = [](const std::string& tileset, int zoom, const std::string& bounds) {
    const json answer =
        GetJson("/map/attribution?api-version=2024-04-01&tilesetId=" + tileset +
                "&zoom=" + std::to_string(zoom) + "&bounds=" + bounds + "&subscription-key=k");
    EXPECT_EQ(answer.size(), 1u);
    std::string all;
    for (const auto& line : answer["copyrights"]) all += line.get<std::string>() + "\n";
    return std::make_pair(answer, all);
  };
  // The box is west, south, east, north: longitudes -0.2 to 0.0 and latitudes 51.4 to 51.6.
  const auto [london, londonText] = copyrights("microsoft.imagery", 15, "-0.2,51.4,0.0,51.6");
  EXPECT_TRUE(UsesOnlyMembersOf(london, sample));
  EXPECT_NE(londonText.find("<a data-azure-maps-attribution-tileset=\"microsoft.imagery\">&copy; "
                            "Getmapping plc</a>"),
            std::string::npos)
      << londonText;
  // Getmapping covers Great Britain from level 14 only, and never Sydney.
  const auto [coarse, coarseText] = copyrights("microsoft.imagery", 5, "-0.2,51.4,0.0,51.6");
  EXPECT_EQ(coarseText.find("Getmapping"), std::string::npos) << coarseText;
  EXPECT_NE(coarseText.find("NASA"), std::string::npos) << coarseText;
  // Here the level stays at 15 and the box moves, which separates the effect of place from that of
  // zoom.
  const auto [sydney, sydneyText] = copyrights("microsoft.imagery", 15, "151.1,-33.95,151.3,-33.8");
  EXPECT_EQ(sydneyText.find("Getmapping"), std::string::npos) << sydneyText;
  // Without this an empty list would also satisfy the check that the notice is absent.
  EXPECT_FALSE(sydney["copyrights"].empty());
  // Road and the overlay name the map data, not the imagery.
  for (const char* tileset : {"microsoft.base.road", "microsoft.base.hybrid.road"}) {
    const auto [road, roadText] = copyrights(tileset, 12, "-0.2,51.4,0.0,51.6");
    EXPECT_NE(roadText.find("Microsoft Corporation"), std::string::npos) << roadText;
    EXPECT_EQ(roadText.find("NASA"), std::string::npos) << roadText;
    // The link has to name the tileset that was asked for, so the overlay may not reuse the road
    // map's notice unchanged.
    EXPECT_NE(roadText.find(std::string("tileset=\"") + tileset + "\""), std::string::npos);
  }
}

TEST_F(AzureEmulatorTest, GeocodingIsTheGazetteerInLongitudeLatitudeOrder) {
  const json sample = SampleFeature();
  // All three API versions are held to the same expectations, so a change made for one of them
  // must not alter the others.
  for (const char* version : {"2023-06-01", "2025-01-01", "2026-01-01"}) {
    SCOPED_TRACE(version);
    auto res = Get(std::string("/geocode?api-version=") + version +
                   "&query=paris&top=5&subscription-key=k");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/geo+json");
    const json azure = json::parse(res->body);
    EXPECT_EQ(azure["type"], "FeatureCollection");
    // The same places, in the same order, as Bing's answer.
    const json bing = json::parse(
        Get("/REST/v1/Locations?q=paris&maxResults=5&key=k")->body)["resourceSets"][0]["resources"];
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(azure["features"].size(), bing.size());
    // With fewer than two places the comparison of order would prove nothing.
    ASSERT_GE(bing.size(), 2u);
    for (std::size_t i = 0; i < bing.size(); ++i) {
      const json& feature = azure["features"][i];
      EXPECT_TRUE(UsesOnlyMembersOf(feature, sample));
      EXPECT_EQ(feature["type"], "Feature");
      // Bing gives latitude first and Azure longitude first, so the indexes cross: a Bing point
      // [48.86, 2.35] must appear here as [2.35, 48.86].
      EXPECT_EQ(feature["geometry"]["coordinates"][0], bing[i]["point"]["coordinates"][1]);
      EXPECT_EQ(feature["geometry"]["coordinates"][1], bing[i]["point"]["coordinates"][0]);
      // Bing's box is [S, W, N, E], Azure's [W, S, E, N].
      const json& box = bing[i]["bbox"];
      // The same swap is applied to each corner: a Bing box [48.8, 2.2, 48.9, 2.4] becomes [2.2,
      // 48.8, 2.4, 48.9].
      EXPECT_EQ(feature["bbox"], json::array({box[1], box[0], box[3], box[2]}));
      EXPECT_EQ(feature["properties"]["confidence"], bing[i]["confidence"]);
      EXPECT_EQ(feature["properties"]["type"], bing[i]["entityType"]);
      EXPECT_EQ(feature["properties"]["address"]["formattedAddress"],
                bing[i]["address"]["formattedAddress"]);
      EXPECT_EQ(feature["properties"]["geocodePoints"][0]["geometry"]["coordinates"],
                feature["geometry"]["coordinates"]);
    }
    const json& paris = azure["features"][0];
    // Fixed coordinates back up the comparison above, which would still hold if both answers named
    // the same wrong place.
    EXPECT_NEAR(paris["geometry"]["coordinates"][0].get<double>(), 2.35, 0.01);
    EXPECT_NEAR(paris["geometry"]["coordinates"][1].get<double>(), 48.86, 0.01);
    EXPECT_EQ(paris["properties"]["address"]["countryRegion"]["ISO"], "FR");
    EXPECT_EQ(paris["properties"]["matchCodes"][0], "Good");
  }
  // top and a box [W, S, E, N] around Texas: only Paris, TX.
  const json texas = GetJson(
      "/geocode?api-version=2026-01-01&query=paris&top=3&bbox=-100,30,-90,36&subscription-key=k");
  // top=3 leaves room for more, so it is the box that brings the answer down to one. Longitude
  // 2.35 of the French Paris lies far outside -100 to -90.
  ASSERT_EQ(texas["features"].size(), 1u);
  EXPECT_EQ(texas["features"][0]["properties"]["address"]["formattedAddress"], "Paris, TX");
  const json one = GetJson("/geocode?api-version=2026-01-01&query=paris&top=1&subscription-key=k");
  EXPECT_EQ(one["features"].size(), 1u);
  // The structured form and a query that matches nothing.
  const json structured = GetJson(
      "/geocode?api-version=2025-01-01&addressLine=Eiffel%20Tower&countryRegion=France"
      "&subscription-key=k");
  // No `query` is sent: addressLine and countryRegion together take its place, so the rule that a
  // query is required applies only when such fields are missing too.
  ASSERT_FALSE(structured["features"].empty());
  EXPECT_EQ(structured["features"][0]["properties"]["type"], "Monument");
  const json none = GetJson("/geocode?api-version=2026-01-01&query=qwertyuiop&subscription-key=k");
  // No match is a 200, which GetJson checks by default, with an empty list. The comparison is
  // exact, so an additional member in the collection would fail it.
  EXPECT_EQ(none, json::parse(R"({"type":"FeatureCollection","features":[]})"));
}

TEST_F(AzureEmulatorTest, ReverseGeocodingTakesLongitudeFirst) {
  const json sample = SampleFeature();
  const json paris =
      GetJson("/reverseGeocode?api-version=2026-01-01&coordinates=2.35,48.86&subscription-key=k");
  // Asserted before element 0 is read, here and in the two lookups below.
  ASSERT_EQ(paris["features"].size(), 1u);
  EXPECT_TRUE(UsesOnlyMembersOf(paris["features"][0], sample));
  EXPECT_EQ(paris["features"][0]["properties"]["address"]["formattedAddress"], "Paris, France");
  // The same numbers the other way round name a point off the coast of Somalia, not Paris.
  const json swapped =
      GetJson("/reverseGeocode?api-version=2026-01-01&coordinates=48.86,2.35&subscription-key=k");
  // A point far from Paris still gets an answer with one feature, not an empty list.
  ASSERT_EQ(swapped["features"].size(), 1u);
  EXPECT_NE(swapped["features"][0]["properties"]["address"]["formattedAddress"], "Paris, France");
  // Result types choose the most specific place of those types.
  const json country = GetJson(
      "/reverseGeocode?api-version=2026-01-01&coordinates=2.35,48.86&resultTypes=CountryRegion"
      "&subscription-key=k");
  ASSERT_EQ(country["features"].size(), 1u);
  // The point is the same as in the first lookup, which gave the city. The filter therefore has to
  // move up to the enclosing country and not just drop the city from the answer.
  EXPECT_EQ(country["features"][0]["properties"]["type"], "CountryRegion");
  EXPECT_EQ(country["features"][0]["properties"]["address"]["formattedAddress"], "France");
}

TEST_F(AzureEmulatorTest, SubscriptionKeyIsCheckedOnEveryPath) {
  // None of these carries a key, since the loop appends each variant. They must be valid in all
  // other respects, because the last variant expects a 200.
  const std::string targets[] = {
      "/map/tile?api-version=2024-04-01&tilesetId=microsoft.imagery&zoom=1&x=0&y=0",
      "/map/tileset?api-version=2024-04-01&tilesetId=microsoft.imagery",
      "/map/attribution?api-version=2024-04-01&tilesetId=microsoft.imagery&zoom=1&bounds=0,0,1,1",
      "/geocode?api-version=2026-01-01&query=paris",
      "/reverseGeocode?api-version=2026-01-01&coordinates=2.35,48.86",
  };
  for (const std::string& target : targets) {
    ExpectAzureError(Get(target), 401, target + " without a key");
    ExpectAzureError(Get(target + "&subscription-key="), 401, target + " with an empty key");
    ExpectAzureError(Get(target + "&subscription-key=BAD"), 401, target + " BAD");
    // Bing's parameter name must not open an Azure path, even with a value that the suite's
    // emulator accepts under the right name.
    ExpectAzureError(Get(target + "&key=k"), 401, target + " with Bing's parameter");
    // This emulator has no fixed key set, so the value itself picks the outcome: BAD is refused
    // with 401, DENIED with 403, and an ordinary value such as "any key" passes.
    ExpectAzureError(Get(target + "&subscription-key=DENIED"), 403, target + " DENIED");
    auto ok = Get(target + "&subscription-key=any%20key");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << target;
  }
  // The log never holds the key.
  for (const auto& record : emulator_->Requests()) {
    // "any" comes from the accepted key and is found whether the space after it is logged encoded
    // or decoded. The targets above must not contain that text themselves: a query for "germany"
    // would trip this check.
    EXPECT_EQ(record.query.find("any"), std::string::npos) << record.query;
    EXPECT_EQ(record.query.find("DENIED"), std::string::npos) << record.query;
  }
}

// Uses an emulator of its own, because the key is an option handed over at construction and would
// shut out the `k` that the suite's requests send.
TEST(AzureEmulatorKey, OneGivenKeyIsTheOnlyOneAccepted) {
  Options options;
  options.key = "the-key";
  Emulator emulator(options);
  emulator.Start();
  httplib::Client client("127.0.0.1", emulator.Port());
  const std::string target = "/geocode?api-version=2026-01-01&query=rome&subscription-key=";
  EXPECT_EQ(client.Get((target + "the-key").c_str())->status, 200);
  EXPECT_EQ(client.Get((target + "another").c_str())->status, 401);
  // Once a key is set, DENIED is just another wrong value and gives 401, not the 403 it gets from
  // the suite's emulator.
  EXPECT_EQ(client.Get((target + "DENIED").c_str())->status, 401);
  // The trailing slash is part of the contract: the TileJSON template is built by appending
  // "map/tile" straight to this root.
  EXPECT_EQ(emulator.AzureRoot(), "http://127.0.0.1:" + std::to_string(emulator.Port()) + "/");
}

TEST_F(AzureEmulatorTest, FaultModesAnswerInAzureShapeWithRetryAfter) {
  const std::string tile = TileTarget("microsoft.imagery", 4, 8, 5);
  const std::string geocode = "/geocode?api-version=2026-01-01&query=paris&subscription-key=k";
  Faults faults;
  // Faults act on the emulator and not on a request, so both targets below meet the same setting
  // until the next SetFaults.
  faults.tooManyRequests = true;
  faults.retryAfterSeconds = 7;
  emulator_->SetFaults(faults);
  for (const std::string& target : {tile, geocode}) {
    auto res = Get(target);
    ExpectAzureError(res, 429, target);
    EXPECT_EQ(res->get_header_value("Retry-After"), "7") << target;
  }
  // A rate-limited key: Bing's soft throttle answer, but 429 on Azure.
  faults = {};
  // The struct was reset first, so tooManyRequests is off and the 429 below can come only from the
  // throttle flag.
  faults.throttle = true;
  faults.retryAfterSeconds = 2;
  emulator_->SetFaults(faults);
  auto throttled = Get(geocode);
  ExpectAzureError(throttled, 429, "throttled geocode");
  EXPECT_EQ(throttled->get_header_value("Retry-After"), "2");
  auto bing = Get("/REST/v1/Locations?q=paris&key=k");
  ASSERT_TRUE(bing);
  // Bing's path reports the throttle in a header on a normal 200, so a client that looks at the
  // status alone would miss it. The same fault is still in force as for the Azure request above.
  EXPECT_EQ(bing->status, 200);
  EXPECT_EQ(bing->get_header_value("X-MS-BM-WS-INFO"), "1");
  // A status on tiles only hits Azure's tile path and not its geocoding.
  faults = {};
  faults.status = 503;
  // The scope is what the two requests below tell apart: the tile fails while geocoding, under the
  // same fault, still answers 200.
  faults.scope = Faults::Scope::Tiles;
  emulator_->SetFaults(faults);
  auto failed = Get(tile);
  ExpectAzureError(failed, 503, "tile under a 503 fault");
  // retryAfterSeconds was not set after the reset, so this pins the value sent by default.
  EXPECT_EQ(failed->get_header_value("Retry-After"), "1");
  auto fine = Get(geocode);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
  // Clears the faults so that later requests to this emulator get normal answers.
  emulator_->SetFaults({});
}

}  // namespace
