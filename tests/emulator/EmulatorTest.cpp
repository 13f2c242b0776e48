// The emulator over real HTTP on loopback: answer shapes against the real service's answers,
// the gazetteer, the tiles (decoded by GDAL) and every fault mode.
#include <cpl_vsi.h>
#include <gdal.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "emulator/CurlGet.h"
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
using aerotile::test::CurlAnswer;
using aerotile::test::CurlGet;
using aerotile::test::Decode;
using aerotile::test::Mean;
using aerotile::test::Raster;
using aerotile::test::Replace;
using nlohmann::json;

// A malformed file makes parse throw, which gtest reports as a failure of the running test, so
// callers don't check the result.
json Fixture(const std::string& name) {
  return json::parse(aerotile::test::TestData("service/" + name));
}

// Member names in their order, recursively; arrays by their first element; scalars by kind.
json Shape(const json& value) {
  // Reduces an answer to its structure, so that a live answer can be compared with a stored one
  // whose values differ. {"a": [1, 2], "b": null} becomes [["a", ["array of", "number"]], ["b",
  // "null"]]. The json type iterates an object's members sorted by name, so what two equal shapes
  // prove is the same names, nesting and kinds of value.
  if (value.is_object()) {
    json out = json::array();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out.push_back(json::array({it.key(), Shape(it.value())}));
    }
    return out;
  }
  if (value.is_array()) {
    // An empty array has a shape of its own, so an answer without resources doesn't match one that
    // has some. Of a filled array just the first element is looked at: differences in length or in
    // later elements have to be checked separately.
    return value.empty() ? json("array") : json::array({"array of", Shape(value.front())});
  }
  if (value.is_number()) return "number";
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  return "string";
}

// The helpers are static and reach the emulator through a static emulator_, so they can be called
// from a lambda on another thread without a fixture object. GetJson and Template build on Get,
// which means that each use of them also adds a request to the emulator's log and counters.
class EmulatorTest : public aerotile::test::EmulatorSuite {
 protected:
  // Each call opens a client of its own, so no connection state carries over between requests. The
  // Result converts to false when no complete answer came, and must be tested before it is
  // dereferenced.
  static httplib::Result Get(const std::string& target) {
    httplib::Client client("127.0.0.1", emulator_->Port());
    client.set_read_timeout(20, 0);
    return client.Get(target.c_str());
  }

  // EXPECT is used instead of ASSERT because a fatal gtest assertion can't stand in a function
  // that returns a value. Without an answer the result is a null json. The content type is checked
  // for error statuses too, so a call whose result is dropped still verifies both the status and
  // that the body parses as JSON.
  static json GetJson(const std::string& target, int status = 200) {
    auto res = Get(target);
    EXPECT_TRUE(res) << target;
    if (!res) return {};
    EXPECT_EQ(res->status, status) << target;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return json::parse(res->body);
  }

  static std::string Host() { return "http://127.0.0.1:" + std::to_string(emulator_->Port()); }
  // Where the templates point.
  static std::string TileHost() {
    return "http://ecn.{subdomain}.tiles.localhost:" + std::to_string(emulator_->Port());
  }
  // The query already starts with the key, so extra has to begin with "&". A missing or non-string
  // imageUrl makes the conversion to std::string throw, and the test fails there.
  static std::string Template(const std::string& set, const std::string& extra = "") {
    const json answer = GetJson("/REST/v1/Imagery/Metadata/" + set + "?key=k" + extra);
    return answer["resourceSets"][0]["resources"][0]["imageUrl"];
  }
};

// Compares structure by Shape and then the values that matter one by one. The expected template is
// derived from the stored answer, not written out here, so the order and spelling of its
// parameters are checked as well.
TEST_F(EmulatorTest, MetadataOfEveryStyleHasTheShapeOfTheRealAnswer) {
  struct Case {
    const char* set;
    const char* query;
    const char* fixture;
    const char* liveOnly;  // what the live template has beyond the stored answer
  };
  const Case cases[] = {
      {"Aerial", "", "imagery-aerial.json", ""},
      {"AerialWithLabels", "&include=ImageryProviders", "imagery-aerialwithlabels.json", "&n=z"},
      {"Road", "&include=ImageryProviders", "imagery-road.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const json answer =
        GetJson(std::string("/REST/v1/Imagery/Metadata/") + c.set + "?&key=k" + c.query);
    const json fixture = Fixture(c.fixture);
    EXPECT_EQ(Shape(answer), Shape(fixture));
    const json& resource = answer["resourceSets"][0]["resources"][0];
    // The real template with this host, this generation and http.
    std::string expected = fixture["resourceSets"][0]["resources"][0]["imageUrl"];
    expected = Replace(expected, "https://", "http://");
    expected = Replace(expected, "ecn.{subdomain}.tiles.virtualearth.net", TileHost().substr(7));
    // The + 3 steps over "?g=" to the first digit, and the search for the first non-digit gives
    // the length to replace, so "?g=123&mkt=" would become "?g=14226&mkt=". Should the number end
    // the string, the search returns npos and replace clamps the count to the rest of the string.
    const std::size_t g = expected.find("?g=") + 3;
    expected.replace(g, expected.find_first_not_of("0123456789", g) - g, "14226");
    EXPECT_EQ(resource["imageUrl"], expected + c.liveOnly);
    EXPECT_EQ(resource["imageUrlSubdomains"], json::array({"t0", "t1", "t2", "t3"}));
    EXPECT_EQ(resource["imageWidth"], 256);
    EXPECT_EQ(resource["imageHeight"], 256);
    EXPECT_EQ(resource["zoomMin"], 1);
    EXPECT_EQ(resource["zoomMax"], 21);
    EXPECT_EQ(answer["statusCode"], 200);
    EXPECT_EQ(answer["authenticationResultCode"], "ValidCredentials");
  }
  // Set names are case-insensitive, as on the service; the tool's short names are not set names.
  EXPECT_NE(Template("aerialwithlabels").find("/h{quadkey}"), std::string::npos);
  GetJson("/REST/v1/Imagery/Metadata/aerial-labels?key=k", 400);
}

// The template must come from the emulator's own options and port. If it echoed the Host header, a
// foreign host, a wrong port, an empty value or a quote would end up in the URL that the client
// goes on to fetch. The second half changes those options and follows the resulting template to a
// tile.
TEST_F(EmulatorTest, TemplatesNeverTakeTheRequestsHost) {
  for (const char* host : {"evil.example:80", "127.0.0.1:1", "", "x\"y"}) {
    SCOPED_TRACE(host);
    httplib::Client client("127.0.0.1", emulator_->Port());
    const httplib::Headers headers = {{"Host", host}};
    auto res = client.Get("/REST/v1/Imagery/Metadata/Road?key=k", headers);
    ASSERT_TRUE(res);
    const std::string url = json::parse(res->body)["resourceSets"][0]["resources"][0]["imageUrl"];
    // rfind with position 0 can match at the start only, so a result of 0 means "starts with"
    // without searching the whole string.
    EXPECT_EQ(url.rfind(TileHost() + "/tiles/r{quadkey}.jpeg?", 0), 0u) << url;
  }
  // Another tile host, with or without the subdomain in it.
  Options options;
  options.tileHost = "tiles-{subdomain}.localhost";
  options.generation = 99;
  Emulator other(options);
  other.Start();
  httplib::Client client("127.0.0.1", other.Port());
  auto res = client.Get("/REST/v1/Imagery/Metadata/Aerial?key=k");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["resourceSets"][0]["resources"][0]["imageUrl"],
            "http://tiles-{subdomain}.localhost:" + std::to_string(other.Port()) +
                "/tiles/a{quadkey}.jpeg?g=99");
  const CurlAnswer tile =
      CurlGet("http://tiles-t2.localhost:" + std::to_string(other.Port()) + "/tiles/a0.jpeg");
  EXPECT_EQ(tile.status, 200);
  // The log is in order of arrival: entry 0 is the metadata request, entry 1 the tile. Its
  // subdomain "t2" has to be recognised inside "tiles-t2.localhost", where it isn't a label of its
  // own, so it depends on the pattern in tileHost.
  ASSERT_EQ(other.Requests().size(), 2u);
  EXPECT_EQ(other.Requests()[1].subdomain, "t2");
}

TEST_F(EmulatorTest, BodiesEscapeSlashesAsTheServiceDoes) {
  auto res = Get("/REST/v1/Imagery/Metadata/Aerial?key=k");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("\"http:\\/\\/ecn.{subdomain}.tiles.localhost:"), std::string::npos)
      << res->body;
  EXPECT_EQ(res->body.find("://"), std::string::npos);
  EXPECT_NE(res->body.find("Copyright \xC2\xA9 "), std::string::npos);
}

// The loop index is also the style number that TileBytes takes: 0 for Aerial, 1 for
// AerialWithLabels, 2 for Road. The other tests use the same numbers. Each style is fetched
// through its own template on a different subdomain, and its bytes must equal those the emulator
// renders directly.
TEST_F(EmulatorTest, TemplatesResolveToTilesOfEveryStyleOnTheGivenSubdomain) {
  const char* sets[] = {"Aerial", "AerialWithLabels", "Road"};
  const char* subdomains[] = {"t0", "t2", "t3"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(sets[i]);
    std::string url = Template(sets[i]);
    url = Replace(Replace(Replace(url, "{subdomain}", subdomains[i]), "{culture}", "en-US"),
                  "{quadkey}", "12");
    // Template has just made a metadata request. Clearing the log here, and not before the call,
    // is what lets the tile be the single entry checked below.
    emulator_->ClearRequests();
    const CurlAnswer res = CurlGet(url);
    ASSERT_EQ(res.code, CURLE_OK) << curl_easy_strerror(res.code) << " " << url;
    EXPECT_EQ(res.status, 200);
    const Raster r = Decode(res.body);
    EXPECT_EQ(r.width, 256);
    EXPECT_EQ(res.body, emulator_->TileBytes(i, "12"));
    const auto log = emulator_->Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].subdomain, subdomains[i]);
    EXPECT_EQ(log[0].host, std::string("ecn.") + subdomains[i] +
                               ".tiles.localhost:" + std::to_string(emulator_->Port()));
    // "ahr"[i] picks the path letter of the style: for i = 1 the path is "/tiles/h12.jpeg".
    EXPECT_EQ(log[0].path, std::string("/tiles/") + "ahr"[i] + "12.jpeg");
    EXPECT_FALSE(log[0].tls);
    EXPECT_EQ(log[0].status, 200);
  }
  // A template whose subdomain was not filled in names no host: libcurl refuses it, as it
  // would the service's, and a client that sends it anyway gets no answer.
  const std::string unfilled = Replace(Template("Aerial"), "{quadkey}", "12");
  emulator_->ClearRequests();
  const CurlAnswer unresolved = CurlGet(unfilled);
  EXPECT_NE(unresolved.code, CURLE_OK);
  EXPECT_TRUE(emulator_->Requests().empty());
  httplib::Client raw("127.0.0.1", emulator_->Port());
  const httplib::Headers headers = {{"Host", unfilled.substr(7, unfilled.find("/tiles") - 7)}};
  EXPECT_FALSE(raw.Get("/tiles/a12.jpeg", headers));
  const auto log = emulator_->Requests();
  ASSERT_EQ(log.size(), 1u);
  // Status 0 in the log stands for a request that arrived but was closed without an answer, as in
  // the drop test further down.
  EXPECT_EQ(log[0].status, 0);
}

// For a point the server fills in the subdomain and the quadkey itself, so there is no list of
// subdomains and both zoom limits equal the requested level. The query form with zoomLevel and the
// path form with zl must give the same answer. The quadkey's first digits can be checked by hand:
// x = (180 - 74.007) / 360 = 0.294 and Mercator y = 0.376 are both in the first half, which gives
// 0, and then both in the second quarter, which gives 1 + 2 = 3.
TEST_F(EmulatorTest, PointMetadataIsTheConcreteTileOfThatPoint) {
  // The real answer for this point at level 15 names tile a032010110123333 on t3.
  const json fixture = Fixture("imagery-point.json");
  const char* targets[] = {
      "/REST/v1/Imagery/Metadata/"
      "Aerial?centerPoint=40.714550167322159,-74.007124900817871&zoomLevel=15&key=k",
      "/REST/v1/Imagery/Metadata/Aerial/40.714550167322159,-74.007124900817871?zl=15&key=k",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const json answer = GetJson(target);
    EXPECT_EQ(Shape(answer), Shape(fixture));
    const json& resource = answer["resourceSets"][0]["resources"][0];
    // The documented answer's stray "}" in "mkt={culture}}" included.
    EXPECT_EQ(resource["imageUrl"],
              "http://ecn.t3.tiles.localhost:" + std::to_string(emulator_->Port()) +
                  "/tiles/a032010110123333.jpeg?g=14226&mkt={culture}}");
    EXPECT_TRUE(resource["imageUrlSubdomains"].is_null());
    EXPECT_EQ(resource["zoomMin"], 15);
    EXPECT_EQ(resource["zoomMax"], 15);
  }
  // The client's form: centerPoint and zoomLevel after an empty first parameter.
  const json road =
      GetJson("/REST/v1/Imagery/Metadata/Road?centerPoint=47.6062,-122.332&zoomLevel=12&key=k");
  const std::string url = road["resourceSets"][0]["resources"][0]["imageUrl"];
  EXPECT_NE(url.find("/r021230030220.jpeg?g=14226&mkt={culture}}&shading=hill"), std::string::npos)
      << url;

  // A point without a level, or a level out of range, is a bad request.
  for (const char* bad : {"/REST/v1/Imagery/Metadata/Aerial?centerPoint=1,2&key=k",
                          "/REST/v1/Imagery/Metadata/Aerial?centerPoint=1,2&zoomLevel=0&key=k",
                          "/REST/v1/Imagery/Metadata/Aerial/95,2?zl=3&key=k",
                          "/REST/v1/Imagery/Metadata/Satellite?key=k"}) {
    SCOPED_TRACE(bad);
    // The four targets lack a level, ask for level 0 where 1 is the lowest, give a latitude beyond
    // 90, and name a set that doesn't exist.
    const json answer = GetJson(bad, 400);
    EXPECT_EQ(answer["statusCode"], 400);
    EXPECT_EQ(answer["errorDetails"].size(), 1u);
  }
}

// The four spellings differ in case, in an escaped comma and space, and in "+" for a space with
// the comma left out; all must rank the French city first. Coordinates come latitude first, unlike
// the x, y order of many formats, and the box must enclose the point strictly on all four sides.
TEST_F(EmulatorTest, LocationsByQueryFindPlacesCaseInsensitively) {
  const json fixture = Fixture("locations-query-docs.json");
  for (const char* q : {"paris", "PARIS", "Paris%2C%20France", "paris+france"}) {
    SCOPED_TRACE(q);
    const json answer = GetJson(std::string("/REST/v1/Locations?q=") + q + "&key=k");
    const json& set = answer["resourceSets"][0];
    ASSERT_GE(set["resources"].size(), 1u);
    EXPECT_EQ(set["estimatedTotal"], set["resources"].size());
    const json& first = set["resources"][0];
    EXPECT_EQ(first["name"], "Paris, France");
    EXPECT_EQ(first["entityType"], "PopulatedPlace");
    EXPECT_EQ(first["confidence"], "High");
    const double lat = first["point"]["coordinates"][0];
    const double lon = first["point"]["coordinates"][1];
    EXPECT_NEAR(lat, 48.8567, 0.01);
    EXPECT_NEAR(lon, 2.3508, 0.01);
    const json& bbox = first["bbox"];  // south, west, north, east
    EXPECT_LT(bbox[0].get<double>(), lat);
    EXPECT_GT(bbox[2].get<double>(), lat);
    EXPECT_LT(bbox[1].get<double>(), lon);
    EXPECT_GT(bbox[3].get<double>(), lon);
    EXPECT_EQ(first["address"]["countryRegion"], "France");
    // Same members, in the same places, as the documented answer (the address aside, whose
    // members depend on the place).
    json mine = first;
    json theirs = fixture["resourceSets"][0]["resources"][0];
    // The address is removed from copies, because first is a const reference into the answer that
    // the checks above read. Both sides must lose it, or the shapes would differ by that one
    // member.
    mine.erase("address");
    theirs.erase("address");
    EXPECT_EQ(Shape(mine), Shape(theirs));
  }
  // "paris" finds the Texan Paris too, and a landmark through its address; all in Paris.
  const json all = GetJson("/REST/v1/Locations?q=paris&maxResults=10&key=k");
  std::vector<std::string> names;
  for (const auto& r : all["resourceSets"][0]["resources"]) names.push_back(r["name"]);
  // Searched for by name and not by index, so that a change in the ranking after the first hit
  // doesn't break the test.
  EXPECT_NE(std::find(names.begin(), names.end(), "Paris, TX"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Eiffel Tower, France"), names.end());

  const json tower = GetJson("/REST/v1/Locations?q=tower%20of%20london&key=k");
  EXPECT_EQ(tower["resourceSets"][0]["resources"][0]["name"], "Tower of London, United Kingdom");
  // The older path form of a query.
  const json iceland = GetJson("/REST/v1/Locations/Iceland?key=k");
  EXPECT_EQ(iceland["resourceSets"][0]["resources"][0]["entityType"], "CountryRegion");
}

// No match is a success: status 200 with one resource set whose resources are empty and whose
// total is 0. An empty query or an impossible latitude is a different matter and gets 400. Clients
// rely on this to tell "nothing found" from "asked wrongly".
TEST_F(EmulatorTest, QueryWithoutMatchGetsTheEmptyAnswer) {
  const json answer = GetJson("/REST/v1/Locations?q=xyzzy%20plugh&key=k");
  EXPECT_EQ(Shape(answer), Shape(Fixture("locations-empty-200.json")));
  EXPECT_EQ(answer["resourceSets"][0]["estimatedTotal"], 0);
  EXPECT_TRUE(answer["resourceSets"][0]["resources"].empty());
  GetJson("/REST/v1/Locations?q=&key=k", 400);
  GetJson("/REST/v1/Locations/95,2?key=k", 400);
}

// Results run from the most specific place to the widest, so a point at the Eiffel Tower yields
// the landmark, then the city, then the country. A point that lies in no listed place still gets
// answers, led by the nearest one.
TEST_F(EmulatorTest, LocationsByPointGiveTheNearestPlaces) {
  // The documented point: its answer has every address member.
  const json docs = GetJson("/REST/v1/Locations/47.64054,-122.12934?maxResults=1&key=k");
  EXPECT_EQ(Shape(docs), Shape(Fixture("locations-point-docs.json")));
  EXPECT_EQ(docs["resourceSets"][0]["resources"][0]["name"], "1 Microsoft Way, Redmond, WA 98052");

  struct Case {
    const char* point;
    std::vector<std::string> first;
  };
  const Case cases[] = {
      {"48.8584,2.2945", {"Eiffel Tower, France", "Paris, France", "France"}},
      {"41.9,12.5", {"Rome, Italy", "Italy", "Mediterranean Sea"}},
      {"0,-150", {"Honolulu, HI"}},  // open Pacific: the nearest place
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const json answer = GetJson(std::string("/REST/v1/Locations/") + c.point + "?key=k");
    const json& resources = answer["resourceSets"][0]["resources"];
    // None of these requests sets maxResults, so five is the default number of answers. The ASSERT
    // also guards the indexing below, which compares just the leading names of each case and
    // leaves the rest of the ranking open.
    ASSERT_EQ(resources.size(), 5u);
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(resources[i]["name"], c.first[i]);
  }
}

// Covers two ways of checking keys. An emulator with Options::key accepts that key alone; the
// suite's own emulator accepts other non-empty keys but treats two words as refusals, "BAD" with
// 401 and "DENIED" with 403. Whoever changes the order of those checks should keep the configured
// key ahead of the special words, as the last part requires.
TEST_F(EmulatorTest, MissingOrWrongKeyGetsTheServiceAnswer401) {
  Options options;
  options.key = "secret";
  Emulator keyed(options);
  keyed.Start();
  httplib::Client client("127.0.0.1", keyed.Port());
  const json fixture = Fixture("error-401.json");
  // The key is absent, empty, wrong, and right except for its case: "Secret" is not "secret". The
  // last target goes to Locations, so the check isn't tied to one service.
  for (const char* target :
       {"/REST/v1/Imagery/Metadata/Aerial", "/REST/v1/Imagery/Metadata/Aerial?key=",
        "/REST/v1/Imagery/Metadata/Aerial?&key=wrong", "/REST/v1/Locations?q=paris&key=Secret"}) {
    SCOPED_TRACE(target);
    auto res = client.Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    const json answer = json::parse(res->body);
    EXPECT_EQ(Shape(answer), Shape(fixture));
    EXPECT_EQ(answer["authenticationResultCode"], "InvalidCredentials");
    EXPECT_EQ(answer["statusDescription"], "Unauthorized");
  }
  auto ok = client.Get("/REST/v1/Imagery/Metadata/Aerial?&key=secret");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Tiles need no key.
  auto tile = client.Get("/tiles/a0.jpeg?g=14226");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 200);
  // Without Options::key any non-empty key will do but the two that stand for refusals.
  GetJson("/REST/v1/Imagery/Metadata/Aerial?key=anything", 200);
  GetJson("/REST/v1/Imagery/Metadata/Aerial", 401);
  const json bad = GetJson("/REST/v1/Imagery/Metadata/Aerial?key=BAD", 401);
  EXPECT_EQ(Shape(bad), Shape(fixture));
  EXPECT_EQ(bad["authenticationResultCode"], "InvalidCredentials");
  const json denied = GetJson("/REST/v1/Locations?q=paris&key=DENIED", 403);
  EXPECT_EQ(Shape(denied), Shape(Fixture("error-403.json")));
  EXPECT_EQ(denied["authenticationResultCode"], "DeniedCredentials");
  EXPECT_EQ(denied["errorDetails"], Fixture("error-403.json")["errorDetails"]);
  // With Options::key, "BAD" and "DENIED" are just other wrong keys, unless one is the key.
  auto deniedKeyed = client.Get("/REST/v1/Imagery/Metadata/Aerial?&key=DENIED");
  ASSERT_TRUE(deniedKeyed);
  EXPECT_EQ(deniedKeyed->status, 401);
  Options badIsTheKey;
  badIsTheKey.key = "BAD";
  Emulator owner(badIsTheKey);
  owner.Start();
  // The temporary client lives until the end of the statement. The Result it returns owns its
  // response, so own can be read afterwards.
  auto own = httplib::Client("127.0.0.1", owner.Port()).Get("/REST/v1/Locations?q=rome&key=BAD");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

// Unknown REST paths get the JSON error body, which GetJson parses, while for unknown tile paths
// and other files the status alone is checked.
TEST_F(EmulatorTest, UnknownPathsGet404) {
  for (const char* target :
       {"/REST/v1/Nothing?key=k", "/REST/v2/Locations?q=paris&key=k",
        "/REST/v1/Imagery/Metadata?key=k", "/REST/v1/Imagery/Map/Road?key=k"}) {
    SCOPED_TRACE(target);
    const json answer = GetJson(target, 404);
    EXPECT_EQ(answer["statusCode"], 404);
    EXPECT_EQ(answer["statusDescription"], "Not Found");
  }
  // Each target breaks one rule of a tile path: a digit above 3, no quadkey, more digits than the
  // 21 levels, .png for a style other than road, an unknown style letter, an extra directory, no
  // extension, and no name at all.
  for (const char* target :
       {"/tiles/a0124.jpeg", "/tiles/a.jpeg", "/tiles/a0000000000000000000000.jpeg",
        "/tiles/a0.png", "/tiles/x0.jpeg", "/tiles/t0/a0.jpeg", "/tiles/a0", "/tiles/",
        "/favicon.ico"}) {
    SCOPED_TRACE(target);
    auto res = Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  // Called directly, the renderer reports the same mistakes by exception instead of by status: "4"
  // isn't a quadkey digit, and 3 is past the last style, 2.
  EXPECT_THROW(emulator_->TileBytes(0, "4"), std::invalid_argument);
  EXPECT_THROW(emulator_->TileBytes(3, "0"), std::invalid_argument);
}

// Clients may inspect the encoding and not just the picture, so this checks the container, the
// band count and the JPEG sampling factors too. The road tile is a PNG with a palette although its
// path ends in .jpeg, so a client has to go by the Content-Type and not by the name.
TEST_F(EmulatorTest, TilesAreWhatRealTilesAre) {
  auto aerial = Get("/tiles/a1.jpeg?g=14226");
  ASSERT_TRUE(aerial);
  EXPECT_EQ(aerial->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_FALSE(aerial->get_header_value("X-VE-TILEMETA-CaptureDatesRange").empty());
  const std::string& jpeg = aerial->body;
  const Raster a = Decode(jpeg);
  EXPECT_EQ(a.driver, "JPEG");
  EXPECT_EQ(a.width, 256);
  EXPECT_EQ(a.height, 256);
  EXPECT_EQ(a.bands, 3);
  // Baseline (SOF0) with Y sampled 2 x 2 and the chroma 1 x 1, as the real tile is.
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  EXPECT_EQ(jpeg.find("\xFF\xC2"), std::string::npos);
  ASSERT_GT(jpeg.size(), sof + 19);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[sof + 9]), 3u);      // components
  EXPECT_EQ(static_cast<unsigned char>(jpeg[sof + 11]), 0x22u);  // Y
  EXPECT_EQ(static_cast<unsigned char>(jpeg[sof + 14]), 0x11u);  // Cb
  EXPECT_EQ(static_cast<unsigned char>(jpeg[sof + 17]), 0x11u);  // Cr

  auto road = Get("/tiles/r1.jpeg?g=14226&mkt=en-US&shading=hill");
  ASSERT_TRUE(road);
  EXPECT_EQ(road->get_header_value("Content-Type"), "image/png");
  const Raster r = Decode(road->body);
  EXPECT_EQ(r.driver, "PNG");
  EXPECT_EQ(r.width, 256);
  EXPECT_EQ(r.height, 256);
  EXPECT_EQ(r.bands, 1);
  EXPECT_TRUE(r.colourTable);
  auto olderRoad = Get("/tiles/r1.png");  // the form of older templates
  ASSERT_TRUE(olderRoad);
  EXPECT_EQ(olderRoad->body, road->body);

  auto labels = Get("/tiles/h1.jpeg?g=14226&mkt=en-US&n=z");
  ASSERT_TRUE(labels);
  const Raster h = Decode(labels->body);
  ASSERT_EQ(h.pixels.size(), a.pixels.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    // Both pictures went through lossy compression, so small differences mean nothing and only
    // those above 40 count. The bound of 1000 is out of 256 * 256 * 3 = 196608 samples, about half
    // a percent, which leaves room for a tile with few labels.
    if (std::abs(int(a.pixels[i]) - int(h.pixels[i])) > 40) ++differing;
  }
  EXPECT_GT(differing, 1000u) << "the labels style should look different from plain aerial";

  // Every level the metadata announces is served.
  auto deepest = Get("/tiles/r" + std::string(21, '3') + ".jpeg");
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->status, 200);
}

TEST_F(EmulatorTest, TilesShowThePieceOfTheEarthTheyName) {
  // Without the imagery file the emulator draws a procedural picture, in which real places needn't
  // have their real colours.
  if (!emulator_->UsesImagery()) GTEST_SKIP() << "no Earth imagery on this machine";
  // Level 1, tile "0" is the north-west quarter: its lower left is the open Pacific (about
  // 170 W to 130 W, 0 to 20 N), which is blue.
  const Raster nw = Decode(emulator_->TileBytes(0, "0"));
  ASSERT_FALSE(nw.pixels.empty());
  // At level 1 the world is 512 pixels wide, 0.703 degrees each, so columns 14 to 71 run from -180
  // + 9.8 = 170 W to 130 W, and rows 230 to 255 from about 18 N down to 0.7 N. Band 2 is blue and
  // band 0 red. Averaging over a rectangle keeps compression noise and single islands from
  // deciding the result.
  EXPECT_GT(Mean(nw, 2, 14, 230, 71, 255), Mean(nw, 0, 14, 230, 71, 255) + 20);
  // Tile "1" is the north-east quarter: the Sahara (0 to 30 E, 18 to 28 N) is sand, red over blue.
  const Raster ne = Decode(emulator_->TileBytes(0, "1"));
  EXPECT_GT(Mean(ne, 0, 5, 214, 40, 230), Mean(ne, 2, 5, 214, 40, 230) + 30);
  // The road map classifies the same two places as water and land.
  const Raster roadNw = Decode(emulator_->TileBytes(2, "0"));
  const Raster roadNe = Decode(emulator_->TileBytes(2, "1"));
  // A road tile has one band of palette indices, so the value is an entry number and not a
  // brightness; entry 0 is water. Column 40 and row 240 lie near 152 W, 11 N, in the Pacific;
  // column 20 and row 220 of the other tile near 14 E, 24 N, in the Sahara.
  EXPECT_EQ(roadNw.pixels[240 * 256 + 40], 0);  // water
  EXPECT_NE(roadNe.pixels[220 * 256 + 20], 0);
}

// Neither emulator is started: TileBytes renders without a running server. The two differ in the
// smooth option alone, so the smooth one serves as a baseline both for the compressed size and for
// the colours that the added detail should preserve.
TEST(EmulatorDetail, AerialTilesCompressLikePhotographsAndMeetWithoutSeams) {
  Options options;
  Emulator detailed(options);
  options.smooth = true;
  Emulator smooth(options);
  // Paris and the fields of the Beauce at level 14 (quadkeys of 48.86 N 2.35 E and 48.3 N 1.6 E).
  for (const char* quadkey : {"12022001101210", "12022001203020"}) {
    SCOPED_TRACE(quadkey);
    const std::string photo = detailed.TileBytes(0, quadkey);
    const std::string plain = smooth.TileBytes(0, quadkey);
    EXPECT_GE(photo.size(), 8u * 1024) << "a real tile at q85 is 10 to 15 KB";
    EXPECT_LE(photo.size(), 24u * 1024);
    EXPECT_LT(plain.size() * 2, photo.size()) << "the smooth picture compresses far better";
    // Fields keep the country's colours (the means stay near the picture's); a town is grey.
    const Raster a = Decode(photo);
    const Raster b = Decode(plain);
    ASSERT_EQ(a.bands, 3);
    const bool town = std::string(quadkey) == "12022001101210";
    for (int band = 0; band < 3; ++band) {
      const double mean = Mean(a, band, 0, 0, 256, 256);
      if (town) {
        // Grey means that the three bands have nearly equal means, so red and blue are compared
        // with green, band 1, of the same tile. Away from the town each band is compared with the
        // same band of the smooth picture instead.
        EXPECT_NEAR(mean, Mean(a, 1, 0, 0, 256, 256), 20.0);
      } else {
        EXPECT_NEAR(mean, Mean(b, band, 0, 0, 256, 256), 25.0);
      }
    }
  }
  // Across the edge between two neighbouring tiles the picture changes no more than between
  // two neighbouring columns inside a tile: the detail is a function of the map, not the tile.
  const Raster west = Decode(detailed.TileBytes(0, "12022001203020"));
  const Raster east = Decode(detailed.TileBytes(0, "12022001203021"));
  double across = 0;
  double inside = 0;
  for (int y = 0; y < 256; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * 256;
    // pixels is band-sequential, so an index below 65536 stays within the first band; red alone is
    // compared.
    across += std::abs(int(west.pixels[row + 255]) - int(east.pixels[row]));
    inside += std::abs(int(west.pixels[row + 254]) - int(west.pixels[row + 255]));
  }
  // The 256 adds one grey level per row, so that the limit doesn't shrink to nothing where the
  // picture is almost flat. If the columns inside the tile differ by 5 on average, inside is 1280
  // and the limit is 2816, or 11 per row.
  EXPECT_LT(across, inside * 2.0 + 256.0);
}

// A road map has no lines of its own that run straight across tiles (as a graticule would):
// in a mosaic they read as seams.
TEST_F(EmulatorTest, RoadTilesDrawNoLinesAcrossTheMap) {
  // One point in France and one in the Sahara, eight levels each, make 16 tiles, so that both
  // detailed and nearly empty country is covered.
  for (const auto& [latitude, longitude] : {std::pair{47.0, 2.9}, std::pair{23.0, 10.0}}) {
    for (int level = 5; level <= 12; ++level) {
      const TileAddress a = aerotile::emulator::TileAt(latitude, longitude, level);
      const std::string quadkey = aerotile::emulator::Quadkey(a);
      SCOPED_TRACE(quadkey);
      const Raster road = Decode(emulator_->TileBytes(2, quadkey));
      ASSERT_EQ(road.bands, 1);
      auto at = [&road](int x, int y) {
        return road.pixels[static_cast<std::size_t>(y) * 256 + static_cast<std::size_t>(x)];
      };
      // A line: a column (or row) most of whose pixels differ from both neighbours.
      for (int i = 1; i + 1 < 256; ++i) {
        int column = 0;
        int row = 0;
        for (int j = 0; j < 256; ++j) {
          // A pixel counts when it differs from both neighbours across the line, as one on a thin
          // line does. The border between two areas differs on one side only and isn't counted, so
          // a straight coast or frontier is allowed. Columns and rows 0 and 255 have one neighbour
          // inside the tile and are left out. The limit of 128 is half of the 256 pixels, which
          // lets short straight pieces of roads pass.
          column += at(i, j) != at(i - 1, j) && at(i, j) != at(i + 1, j);
          row += at(j, i) != at(j, i - 1) && at(j, i) != at(j, i + 1);
        }
        EXPECT_LT(column, 128) << "column " << i;
        EXPECT_LT(row, 128) << "row " << i;
      }
    }
  }
}

// Every place of the gazetteer is what a query of its own name finds first, on both services;
// the README's examples use some of them.
TEST_F(EmulatorTest, EveryPlaceIsFoundByItsName) {
  for (const auto& place : aerotile::emulator::GazetteerPlaces()) {
    SCOPED_TRACE(place.name);
    // Only spaces and commas are escaped. A place whose name holds another reserved character
    // needs its escape added here: an "&", for instance, would end the q parameter early and
    // search for half the name.
    const std::string text = Replace(Replace(place.name, " ", "%20"), ",", "%2C");
    const json bing = GetJson("/REST/v1/Locations?q=" + text + "&maxResults=1&key=k");
    // With maxResults=1 the single resource is the top hit, so a new place that outranks an older
    // one for that one's own name fails here.
    ASSERT_EQ(bing["resourceSets"][0]["resources"].size(), 1u);
    EXPECT_EQ(bing["resourceSets"][0]["resources"][0]["name"], place.name);
  }
  const json geneva = GetJson("/REST/v1/Locations?q=Lake%20Geneva&key=k");
  EXPECT_EQ(geneva["resourceSets"][0]["resources"][0]["entityType"], "Lake");
}

// The same tile is taken by direct call, over HTTP, by direct call again, and from a second
// emulator that was never started. Equal bytes from all of them mean that rendering can't depend
// on time, on the order of calls or on state kept in an instance; clients and other tests may
// compare tiles byte for byte.
TEST_F(EmulatorTest, CachedTilesAreIdenticalBytes) {
  const std::string first = emulator_->TileBytes(1, "120");
  auto res = Get("/tiles/h120.jpeg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, first);
  EXPECT_EQ(emulator_->TileBytes(1, "120"), first);
  // A second emulator renders the same bytes: tiles do not depend on the instance.
  Emulator other;
  EXPECT_EQ(other.TileBytes(1, "120"), first);
}

TEST_F(EmulatorTest, EightParallelClientsAreServed) {
  std::vector<std::future<int>> clients;
  for (int c = 0; c < 8; ++c) {
    // launch::async forces real threads; the default policy could defer the work to get() and run
    // the clients one after another. The lambda counts successes and leaves the assertion to the
    // main thread.
    clients.push_back(std::async(std::launch::async, [c] {
      httplib::Client client("127.0.0.1", emulator_->Port());
      client.set_keep_alive(true);
      int ok = 0;
      for (int i = 0; i < 10; ++i) {
        // Even turns query the gazetteer, odd ones fetch a tile. Clients c and c + 4 ask for the
        // same tiles, so 1 and 5 both want a11 and a13, which makes concurrent requests for one
        // tile likely as well as for different ones.
        const std::string target =
            i % 2 == 0 ? "/REST/v1/Locations?q=rome&key=k"
                       : "/tiles/a" + std::to_string(c % 4) + std::to_string(i % 4) + ".jpeg";
        auto res = client.Get(target.c_str());
        if (res && res->status == 200) ++ok;
      }
      return ok;
    }));
  }
  for (auto& f : clients) EXPECT_EQ(f.get(), 10);
}

// The key is masked where it stands, and the parameters around it keep their order and values, so
// the log stays useful for checking what a client sent. There is no ClearRequests here: the size
// of 2 relies on the log being empty when the test starts.
TEST_F(EmulatorTest, RequestLogRedactsTheKey) {
  Get("/REST/v1/Locations?q=paris&key=my-secret-key&maxResults=2");
  Get("/tiles/r0.jpeg?g=14226");
  const auto log = emulator_->Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/REST/v1/Locations");
  EXPECT_EQ(log[0].query, "q=paris&key=***&maxResults=2");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].path, "/tiles/r0.jpeg");
  EXPECT_EQ(log[1].query, "g=14226");
}

// Providers are listed only on request, by include or its alias incl; otherwise the member is
// present but null. For the two sets with stored answers the lists must be equal in every value,
// not just in shape. Aerial is checked by rules instead: ordered boxes, ordered zoom ranges and no
// attribution that belongs to the labels.
TEST_F(EmulatorTest, ProvidersWithTheirCoverageAreasWhenAskedFor) {
  struct Case {
    const char* set;
    const char* fixture;  // the real answer with providers for that set
  };
  for (const Case& c : {Case{"AerialWithLabels", "imagery-aerialwithlabels.json"},
                        Case{"Road", "imagery-road.json"}}) {
    SCOPED_TRACE(c.set);
    const json answer = GetJson(std::string("/REST/v1/Imagery/Metadata/") + c.set +
                                "?include=ImageryProviders&key=k");
    const json& providers = answer["resourceSets"][0]["resources"][0]["imageryProviders"];
    EXPECT_EQ(providers, Fixture(c.fixture)["resourceSets"][0]["resources"][0]["imageryProviders"]);
    // The alias, in any case; without it the member is null.
    const json alias =
        GetJson(std::string("/REST/v1/Imagery/Metadata/") + c.set + "?incl=imageryproviders&key=k");
    EXPECT_EQ(alias["resourceSets"][0]["resources"][0]["imageryProviders"], providers);
    const json plain = GetJson(std::string("/REST/v1/Imagery/Metadata/") + c.set + "?key=k");
    EXPECT_TRUE(plain["resourceSets"][0]["resources"][0]["imageryProviders"].is_null());
  }
  // Plain aerial names the imagery providers but not those of the labels.
  const json aerial = GetJson("/REST/v1/Imagery/Metadata/Aerial?include=ImageryProviders&key=k");
  const json& providers = aerial["resourceSets"][0]["resources"][0]["imageryProviders"];
  ASSERT_GT(providers.size(), 10u);
  bool nasa = false;
  for (const json& provider : providers) {
    const std::string attribution = provider["attribution"];
    EXPECT_EQ(attribution.find("HERE"), std::string::npos);
    nasa = nasa || attribution == "Image courtesy of NASA";
    for (const json& area : provider["coverageAreas"]) {
      const json& box = area["bbox"];  // south, west, north, east
      ASSERT_EQ(box.size(), 4u);
      EXPECT_LE(box[0].get<double>(), box[2].get<double>());
      EXPECT_LE(box[1].get<double>(), box[3].get<double>());
      EXPECT_LE(area["zoomMin"].get<int>(), area["zoomMax"].get<int>());
    }
  }
  EXPECT_TRUE(nasa);
  // A point answer carries them too.
  const json point =
      GetJson("/REST/v1/Imagery/Metadata/Aerial/40.7,-74.0?zl=15&include=ImageryProviders&key=k");
  // The list is the same as for the whole set: it isn't narrowed to the providers that cover this
  // point or level, so a client has to filter by coverageAreas itself.
  EXPECT_EQ(point["resourceSets"][0]["resources"][0]["imageryProviders"], providers);
}

// An error provoked by a fault must look like the same error earned by a bad request, so both go
// through the same checks. Status 401, for example, runs twice: once with key=BAD and no fault
// status, once with a good Road request and faults.status = 401. Those with a null request run as
// a fault only.
TEST_F(EmulatorTest, ErrorAnswersAreShapedAsTheServicesWithTheirDetails) {
  // Each status as a fault and, where one exists, as the answer to a bad request.
  struct Case {
    int status;
    const char* description;
    const char* authentication;
    const char* request;  // a request that earns it, or null
    bool retryAfter;
  };
  const Case cases[] = {
      {400, "Bad Request", "ValidCredentials", "/REST/v1/Locations?q=&key=k", false},
      {401, "Unauthorized", "InvalidCredentials", "/REST/v1/Locations?q=rome&key=BAD", false},
      {403, "Forbidden", "DeniedCredentials", "/REST/v1/Locations?q=rome&key=DENIED", false},
      {404, "Not Found", "ValidCredentials", "/REST/v1/Elevation?key=k", false},
      {429, "Too Many Requests", "ValidCredentials", nullptr, true},
      {500, "Internal Server Error", "ValidCredentials", nullptr, false},
      {503, "Service Unavailable", "ValidCredentials", nullptr, true},
  };
  const json shape = Shape(Fixture("error-401.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<std::string> targets;
    if (c.request != nullptr) targets.push_back(c.request);
    targets.push_back("fault");
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      Faults faults;
      if (target == "fault") faults.status = c.status;
      // Set for each case, even where no header is expected, so the check at the end shows that
      // Retry-After goes with 429 and 503 and is left off the others. A missing header reads as an
      // empty string.
      faults.retryAfterSeconds = 7;
      emulator_->SetFaults(faults);
      auto res = Get(target == "fault" ? "/REST/v1/Imagery/Metadata/Road?key=k" : target);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      const json answer = json::parse(res->body);
      EXPECT_EQ(Shape(answer), shape);
      EXPECT_EQ(answer["statusCode"], c.status);
      EXPECT_EQ(answer["statusDescription"], c.description);
      EXPECT_EQ(answer["authenticationResultCode"], c.authentication);
      ASSERT_EQ(answer["errorDetails"].size(), 1u);
      EXPECT_FALSE(answer["errorDetails"][0].get<std::string>().empty());
      EXPECT_TRUE(answer["resourceSets"].empty());
      EXPECT_EQ(res->get_header_value("Retry-After"), c.retryAfter ? "7" : "");
    }
  }
}

TEST_F(EmulatorTest, UriSchemeHttpsWithoutTlsKeepsHttpTemplates) {
  // This emulator has no TLS listener, which shows as port 0 and an empty certificate path and
  // root. A template with https would lead nowhere, so the requested scheme gives way to http.
  EXPECT_EQ(Template("Aerial", "&uriScheme=https").rfind(TileHost() + "/tiles/", 0), 0u);
  EXPECT_TRUE(emulator_->CertificatePath().empty());
  EXPECT_EQ(emulator_->TlsPort(), 0);
  EXPECT_TRUE(emulator_->TlsRoot().empty());
}

// Takes the validators from a first answer and replays them in conditional requests. A 304 must
// have no body but repeat the ETag and the lifetime, so that a client can renew its cached copy; a
// 200 must bring the same bytes as before.
TEST_F(EmulatorTest, TilesCarryFreshnessAndAnswerConditionalRequests) {
  auto first = Get("/tiles/a120.jpeg?g=14226");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::string etag = first->get_header_value("ETag");
  const std::string modified = first->get_header_value("Last-Modified");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "public, max-age=86400");
  // 16 characters and two quotes. Starting with a quote, and not with W/, is what makes it a
  // strong validator.
  EXPECT_EQ(etag.size(), 18u) << etag;  // a strong, quoted validator
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(modified, "Sat, 01 Jan 2022 00:00:00 GMT");
  // Date and Expires are max-age apart, both in the HTTP date form.
  const std::string date = first->get_header_value("Date");
  const std::string expires = first->get_header_value("Expires");
  ASSERT_EQ(date.size(), 29u) << date;
  ASSERT_EQ(expires.size(), 29u) << expires;
  EXPECT_EQ(date.substr(25), " GMT");
  // The first 16 characters are the weekday and date, as in "Sat, 01 Jan 2022". With a lifetime of
  // 86400 seconds, exactly one day, they must differ whatever the time of day.
  EXPECT_NE(date.substr(0, 16), expires.substr(0, 16)) << "a day later";
  // Another tile has another validator.
  auto other = Get("/tiles/a121.jpeg");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get_header_value("ETag"), etag);

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // If-None-Match may hold a list, and a W/ prefix doesn't prevent a match. For If-Modified-Since
  // an equal or later date means unchanged, while one second earlier brings the tile again; a date
  // that can't be parsed is ignored, which gives 200.
  const Case cases[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "\"0000\", W/" + etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"0000\""}}, 200},
      {{{"If-Modified-Since", modified}}, 304},
      {{{"If-Modified-Since", "Sun, 02 Jan 2022 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Fri, 31 Dec 2021 23:59:59 GMT"}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      // If-None-Match decides when both come.
      {{{"If-None-Match", "\"0000\""}, {"If-Modified-Since", modified}}, 200},
  };
  emulator_->ClearRequests();
  std::size_t unchanged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers[0].second);
    httplib::Client client("127.0.0.1", emulator_->Port());
    httplib::Headers headers;
    for (const auto& [name, value] : c.headers) headers.emplace(name, value);
    auto res = client.Get("/tiles/a120.jpeg?g=14226", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 304) {
      ++unchanged;
      EXPECT_TRUE(res->body.empty());
      EXPECT_EQ(res->get_header_value("ETag"), etag);
      EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=86400");
    } else {
      EXPECT_EQ(res->body, first->body);
    }
  }
  const auto counts = emulator_->Counts();
  // All nine requests count as tiles, the five answered with 304 included; notModified is a subset
  // and not a separate class. ClearRequests resets these counters together with the log.
  EXPECT_EQ(counts.tiles, std::size(cases));
  EXPECT_EQ(counts.notModified, unchanged);
  EXPECT_EQ(counts.rest, 0u);
  GetJson("/REST/v1/Locations?q=rome&key=k");
  EXPECT_EQ(emulator_->Counts().rest, 1u);
  emulator_->ClearRequests();
  EXPECT_EQ(emulator_->Counts().tiles, 0u);

  // The lifetimes and the date are the emulator's to choose.
  Options options;
  // A negative lifetime switches caching off: the header becomes "no-store" instead of a max-age.
  options.tileMaxAgeSeconds = -1;
  options.tileLastModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  Emulator other2(options);
  other2.Start();
  auto res = httplib::Client("127.0.0.1", other2.Port()).Get("/tiles/r0.jpeg");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST_F(EmulatorTest, RealTileOverTheRealHostShape) {
  // What a host sees through libcurl: the capture dates on aerial imagery, none on road.
  const std::string base = Replace(TileHost(), "{subdomain}", "t1");
  const CurlAnswer aerial = CurlGet(base + "/tiles/a0.jpeg?g=14226");
  EXPECT_EQ(aerial.status, 200);
  EXPECT_EQ(aerial.Header("X-VE-TILEMETA-CaptureDatesRange"), "8/1/2004-8/31/2004");
  // This header marks the placeholder sent where there is no imagery, so a real tile must not have
  // it.
  EXPECT_FALSE(aerial.HasHeader("X-VE-Tile-Info"));
  const CurlAnswer road = CurlGet(base + "/tiles/r0.jpeg?g=14226&mkt=en-US&shading=hill");
  EXPECT_EQ(road.status, 200);
  EXPECT_FALSE(road.HasHeader("X-VE-TILEMETA-CaptureDatesRange"));
  EXPECT_EQ(road.Header("Content-Type"), "image/png");
}

// Where the emulator has no imagery.
class NoImageryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One emulator serves all tests of this suite, so its log carries over from one to the next
    // and a test that counts requests has to clear it first. An area is given as south, west,
    // north, east and the first level at which it has no imagery.
    Options options;
    // Over Iceland from level 6 on; the whole map from level 20 on.
    options.noImagery = {{63.0, -25.0, 67.0, -13.0, 6}, {-90, -180, 90, 180, 20}};
    emulator_ = std::make_unique<Emulator>(options);
    emulator_->Start();
  }
  static void TearDownTestSuite() { emulator_.reset(); }
  static httplib::Result Get(const std::string& target) {
    return httplib::Client("127.0.0.1", emulator_->Port()).Get(target.c_str());
  }
  static std::string QuadkeyAt(double latitude, double longitude, int level) {
    return aerotile::emulator::Quadkey(aerotile::emulator::TileAt(latitude, longitude, level));
  }
  static inline std::unique_ptr<Emulator> emulator_;
};

// There are three possible answers, all with status 200: a real tile, the placeholder marked by
// X-VE-Tile-Info, or, when the request has n=z, an empty body without that header. Where there is
// imagery n=z changes nothing, as the Paris case shows.
TEST_F(NoImageryTest, PlaceholderWithTheHeaderOrEmptyWithNz) {
  // At level 8 a tile is 360 / 256 = 1.41 degrees wide. Longitude -19 falls in column 114, from
  // 19.7 W to 18.3 W, well within 25 W to 13 W. The box's corner at 13 W falls in a tile from 14.1
  // W to 12.7 W, which reaches outside and therefore keeps its imagery.
  const std::string inside = QuadkeyAt(65.0, -19.0, 8);  // wholly inside the box
  struct Case {
    std::string target;
    bool noImagery;
    bool empty;
  };
  const Case cases[] = {
      {"/tiles/a" + inside + ".jpeg?g=14226", true, false},
      {"/tiles/r" + inside + ".jpeg?g=14226&mkt=en-US&shading=hill", true, false},
      {"/tiles/h" + inside + ".jpeg?g=14226&mkt=en-US&n=z", true, true},
      {"/tiles/a" + inside + ".jpeg?g=14226&n=z", true, true},
      // Above the area's first level, or a tile only partly inside it: imagery.
      {"/tiles/a" + QuadkeyAt(65.0, -19.0, 5) + ".jpeg", false, false},
      {"/tiles/a" + QuadkeyAt(63.0, -13.0, 8) + ".jpeg", false, false},
      {"/tiles/h" + QuadkeyAt(48.85, 2.35, 12) + ".jpeg?n=z", false, false},
      // Anywhere from level 20.
      {"/tiles/a" + QuadkeyAt(48.85, 2.35, 20) + ".jpeg", true, false},
  };
  const std::string placeholder = emulator_->PlaceholderBytes();
  const Raster picture = Decode(placeholder);
  EXPECT_EQ(picture.driver, "JPEG");
  EXPECT_EQ(picture.width, 256);
  EXPECT_EQ(picture.height, 256);
  emulator_->ClearRequests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Get(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const bool placeholderAnswer = c.noImagery && !c.empty;
    EXPECT_EQ(res->get_header_value("X-VE-Tile-Info"), placeholderAnswer ? "no-tile" : "");
    // Index 7 is the character after "/tiles/", the style letter. Capture dates are expected on
    // real aerial tiles, with or without labels, but not on road tiles.
    EXPECT_EQ(res->has_header("X-VE-TILEMETA-CaptureDatesRange"),
              !c.noImagery && c.target[7] != 'r');
    if (c.empty) {
      EXPECT_TRUE(res->body.empty());
      EXPECT_EQ(res->get_header_value("Content-Length"), "0");
    } else if (c.noImagery) {
      EXPECT_EQ(res->body, placeholder);
      // An hour instead of the day that real tiles get, so a cached placeholder is asked for again
      // sooner.
      EXPECT_EQ(res->get_header_value("Cache-Control"), "public, max-age=3600");
    } else {
      EXPECT_NE(res->body, placeholder);
      EXPECT_FALSE(res->body.empty());
    }
  }
  const auto log = emulator_->Requests();
  ASSERT_EQ(log.size(), std::size(cases));
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].noImagery, cases[i].noImagery) << i;
  // Five of the cases have noImagery set. The empty answers count like the placeholders, though
  // the client sees no header on them.
  EXPECT_EQ(emulator_->Counts().noImagery, 5u);
  // The API says the same as the answers.
  EXPECT_FALSE(emulator_->HasImagery(0, inside));
  EXPECT_EQ(emulator_->TileBytes(0, inside), placeholder);
  EXPECT_TRUE(emulator_->HasImagery(0, QuadkeyAt(65.0, -19.0, 5)));
  EXPECT_THROW(emulator_->HasImagery(0, "9"), std::invalid_argument);
}

// The rule starts at level 13 for the two aerial styles, so 12 and 13 over the same point test
// both sides of the limit. The metadata has to agree with the tiles: a point without imagery is
// still a success, status 200, but with one entry in errorDetails and a null vintage. Over land,
// and on the road map, errorDetails is missing altogether.
TEST_F(NoImageryTest, DeepTilesOverOpenWaterHaveNoAerialImagery) {
  if (!emulator_->UsesImagery()) GTEST_SKIP() << "no Earth imagery on this machine";
  // The open Pacific south of Hawaii, at the depth from which the aerial styles have nothing.
  const std::string deep = QuadkeyAt(0.0, -150.0, 13);
  const std::string shallow = QuadkeyAt(0.0, -150.0, 12);
  EXPECT_FALSE(emulator_->HasImagery(0, deep));
  EXPECT_FALSE(emulator_->HasImagery(1, deep));
  EXPECT_TRUE(emulator_->HasImagery(2, deep)) << "the road map is drawn everywhere";
  EXPECT_TRUE(emulator_->HasImagery(0, shallow));
  // Land at the same depth has imagery.
  EXPECT_TRUE(emulator_->HasImagery(0, QuadkeyAt(48.85, 2.35, 13)));
  auto res = Get("/tiles/a" + deep + ".jpeg?g=14226");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-VE-Tile-Info"), "no-tile");
  // A point there says so in errorDetails and has no vintage; the road map is there.
  const json point = json::parse(Get("/REST/v1/Imagery/Metadata/Aerial/0,-150?zl=13&key=k")->body);
  ASSERT_EQ(point["errorDetails"].size(), 1u);
  EXPECT_TRUE(point["resourceSets"][0]["resources"][0]["vintageStart"].is_null());
  EXPECT_EQ(point["statusCode"], 200);
  const json land =
      json::parse(Get("/REST/v1/Imagery/Metadata/Aerial/48.85,2.35?zl=13&key=k")->body);
  EXPECT_FALSE(land.contains("errorDetails"));
  EXPECT_EQ(land["resourceSets"][0]["resources"][0]["vintageStart"], "01 Aug 2004 GMT");
  const json road = json::parse(Get("/REST/v1/Imagery/Metadata/Road/0,-150?zl=13&key=k")->body);
  EXPECT_FALSE(road.contains("errorDetails"));
  // Off when asked.
  Options options;
  // Zero turns the rule off; it doesn't mean "from level 0 on".
  options.oceanNoImageryFrom = 0;
  Emulator everywhere(options);
  EXPECT_TRUE(everywhere.HasImagery(0, deep));
}

// Faults, each on its own emulator so that nothing leaks into other tests.
class FaultTest : public ::testing::Test {
 public:
  // Replaces any emulator from an earlier call, so the sequence of random failures starts again
  // from the seed. These members are public because Statuses, a free function, calls Get on the
  // fixture.
  void StartWith(const Faults& faults, std::uint32_t seed = 7) {
    Options options;
    options.faults = faults;
    options.seed = seed;
    emulator_ = std::make_unique<Emulator>(options);
    emulator_->Start();
  }
  httplib::Result Get(const std::string& target, int timeoutSeconds = 20) {
    httplib::Client client("127.0.0.1", emulator_->Port());
    client.set_read_timeout(timeoutSeconds, 0);
    return client.Get(target.c_str());
  }
  std::unique_ptr<Emulator> emulator_;
};

std::vector<int> Statuses(FaultTest& test, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    auto res = test.Get("/REST/v1/Imagery/Metadata/Road?key=k");
    // No answer becomes -1, which matches neither 200 nor 500, so a lost connection upsets the sum
    // in the test below instead of passing for a failure that was asked for. The requests go out
    // one at a time, which keeps their order, and so the failures, repeatable.
    out.push_back(res ? res->status : -1);
  }
  return out;
}

TEST_F(FaultTest, FailingShareIsRoughlyTheShareAndRepeatable) {
  Faults faults;
  faults.failShare = 0.3;
  faults.failStatus = 500;
  StartWith(faults);
  const std::vector<int> first = Statuses(*this, 200);
  const auto failed = std::count(first.begin(), first.end(), 500);
  EXPECT_EQ(std::count(first.begin(), first.end(), 200) + failed, 200);
  EXPECT_GE(failed, 35);  // 60 expected; these bounds are over 3.5 standard deviations away
  // The standard deviation is sqrt(200 * 0.3 * 0.7) = 6.5, so 25 away from 60 is 3.9 of them. As
  // the seed is fixed the count doesn't vary between runs; the margin matters when the seed or the
  // generator is changed.
  EXPECT_LE(failed, 85);
  StartWith(faults);
  EXPECT_EQ(Statuses(*this, 200), first) << "the same seed gives the same failures";
}

TEST_F(FaultTest, StatusAppliesToItsScopeOnly) {
  Faults faults;
  faults.status = 503;
  faults.scope = Faults::Scope::Tiles;
  StartWith(faults);
  auto tile = Get("/tiles/a0.jpeg");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 503);
  // retryAfterSeconds wasn't set above, so 1 is its default.
  EXPECT_EQ(tile->get_header_value("Retry-After"), "1");
  auto rest = Get("/REST/v1/Imagery/Metadata/Aerial?key=k");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 200);

  faults.scope = Faults::Scope::Rest;
  faults.status = 500;
  // Exchanges the faults of a running emulator, with no restart and on the same port. The whole
  // set is replaced, so the tiles that failed a moment ago are served again.
  emulator_->SetFaults(faults);
  rest = Get("/REST/v1/Imagery/Metadata/Aerial?key=k");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 500);
  const json answer = json::parse(rest->body);
  EXPECT_EQ(answer["statusCode"], 500);
  EXPECT_EQ(answer["statusDescription"], "Internal Server Error");
  EXPECT_TRUE(answer["resourceSets"].empty());
  tile = Get("/tiles/a0.jpeg");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 200);
}

TEST_F(FaultTest, DelayHoldsTheAnswerBack) {
  Faults faults;
  faults.delayMs = 300;
  StartWith(faults);
  const auto start = std::chrono::steady_clock::now();
  auto res = Get("/REST/v1/Imagery/Metadata/Aerial?key=k");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // There is a lower bound only: how much longer an answer takes depends on the machine. The
  // steady clock isn't moved by changes to the system time.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
}

TEST_F(FaultTest, TruncateSendsHalfTheBodyAndCloses) {
  Faults faults;
  faults.truncate = true;
  StartWith(faults);
  // A raw read shows what arrives: the full Content-Length, half of the bytes.
  const std::string full = emulator_->TileBytes(0, "2");
  std::string received;
  httplib::Client client("127.0.0.1", emulator_->Port());
  std::size_t announced = 0;
  // The overload with two callbacks is needed because the Result of a broken transfer holds no
  // response. The first callback sees the headers before any of the body arrives, the second
  // gathers the pieces; returning true lets the transfer go on.
  auto res = client.Get(
      "/tiles/a2.jpeg",
      [&](const httplib::Response& response) {
        announced = std::stoul(response.get_header_value("Content-Length"));
        return true;
      },
      [&](const char* data, std::size_t length) {
        received.append(data, length);
        return true;
      });
  EXPECT_FALSE(res) << "a cut body is an error for the client";
  EXPECT_EQ(announced, full.size());
  EXPECT_EQ(received, full.substr(0, full.size() / 2));
  const auto log = emulator_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 200);
}

TEST_F(FaultTest, DropClosesWithoutAnswer) {
  Faults faults;
  faults.drop = true;
  StartWith(faults);
  auto res = Get("/REST/v1/Imagery/Metadata/Aerial?key=k");
  EXPECT_FALSE(res);
  const auto log = emulator_->Requests();
  ASSERT_EQ(log.size(), 1u);
  // The request is logged all the same, with 0 for "no status sent", so a test can tell a dropped
  // request from one that never arrived.
  EXPECT_EQ(log[0].status, 0);
}

TEST_F(FaultTest, ThrottleAnswersEmptyWithTheHeader) {
  Faults faults;
  faults.throttle = true;
  StartWith(faults);
  auto res = Get("/REST/v1/Locations?q=paris&key=k");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Status and body are the same as for a query that found nothing. This header is the only sign
  // of throttling, so a client that ignores it would take the answer for "no such place".
  EXPECT_EQ(res->get_header_value("X-MS-BM-WS-INFO"), "1");
  const json answer = json::parse(res->body);
  EXPECT_EQ(Shape(answer), Shape(Fixture("locations-empty-200.json")));
}

// No scope is set, so the fault reaches REST and tiles alike, each with the configured
// Retry-After. On REST the body is the usual error answer as well.
TEST_F(FaultTest, TooManyRequestsWithRetryAfter) {
  Faults faults;
  faults.tooManyRequests = true;
  faults.retryAfterSeconds = 3;
  StartWith(faults);
  auto rest = Get("/REST/v1/Locations?q=paris&key=k");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 429);
  EXPECT_EQ(rest->get_header_value("Retry-After"), "3");
  const json answer = json::parse(rest->body);
  EXPECT_EQ(answer["statusDescription"], "Too Many Requests");
  EXPECT_EQ(answer["errorDetails"].size(), 1u);
  auto tile = Get("/tiles/a0.jpeg");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 429);
  EXPECT_EQ(tile->get_header_value("Retry-After"), "3");
}

TEST_F(FaultTest, TimesLimitsTheFaultsToThatManyRequests) {
  Faults faults;
  faults.throttle = true;
  faults.times = 2;
  faults.scope = Faults::Scope::Rest;
  StartWith(faults);
  // Tiles are outside the scope and do not use up the count.
  auto tile = Get("/tiles/a0.jpeg");
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->status, 200);
  std::vector<std::string> throttled;
  for (int i = 0; i < 4; ++i) {
    auto res = Get("/REST/v1/Locations?q=paris&key=k");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    throttled.push_back(res->get_header_value("X-MS-BM-WS-INFO"));
  }
  // The first two requests in scope use up the count, after which the header says "0". Once the
  // count is spent the fault is gone from GetFaults too, so a caller can see that it has run out.
  EXPECT_EQ(throttled, (std::vector<std::string>{"1", "1", "0", "0"}));
  EXPECT_FALSE(emulator_->GetFaults().throttle);
}

TEST_F(FaultTest, HangIsEndedByStop) {
  Faults faults;
  faults.hang = true;
  StartWith(faults);
  // The client waits up to 50 seconds, longer than the limits below, so the request can end in
  // time only because Stop cuts it off. It runs on a thread of its own as Stop has to be called
  // while it hangs; a timeout from the first wait shows that it is still open.
  auto pending = std::async(std::launch::async, [this] { return Get("/tiles/a0.jpeg", 50); });
  // Wait until the request has arrived, bounded.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  emulator_->Stop();
  const auto stopped = std::chrono::steady_clock::now() - start;
  // Checked before get(), which would otherwise block without a limit if the request were still
  // hanging.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(pending.get()) << "a hanging request never gets an answer";
  EXPECT_LT(stopped, std::chrono::seconds(30)) << "Stop must not wait out the 60 s hang";
  emulator_->Stop();  // idempotent
}

TEST(EmulatorLifecycle, BindFailureThrowsAndRootNamesThePort) {
  Emulator first;
  first.Start();
  EXPECT_GT(first.Port(), 0);
  EXPECT_EQ(first.Root(), "http://127.0.0.1:" + std::to_string(first.Port()) + "/REST/");
  Options options;
  options.port = first.Port();
  Emulator second(options);
  EXPECT_THROW(second.Start(), std::runtime_error);
  // The two exception types tell the causes apart: a port that can't be bound is a runtime_error,
  // since it depends on the machine, and starting a running emulator twice is a logic_error, a
  // mistake in the caller.
  EXPECT_THROW(first.Start(), std::logic_error);
}

TEST(EmulatorLifecycle, BindFailureGivesTheSystemsReason) {
  Emulator first;
  first.Start();
  Options options;
  options.port = first.Port();
  Emulator second(options);
  // Written as try and catch because EXPECT_THROW would check the type but give no access to the
  // message. It must hold both the port and the system's own text, so that a user sees which port
  // is taken. ADD_FAILURE covers the case that nothing is thrown.
  try {
    second.Start();
    ADD_FAILURE() << "a taken port was bound";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(
        std::string(e.what()).find(":" + std::to_string(first.Port()) + ": Address already in use"),
        std::string::npos)
        << e.what();
  }
}

TEST(EmulatorLifecycle, ProceduralPictureWhenImageryIsMissing) {
  Options options;
  options.imagery = "/nonexistent/earth.jpg";
  Emulator emulator(options);
  // A path that doesn't exist is not an error: construction succeeds and the emulator draws its
  // own picture. The tiles keep their formats, three bands for aerial and one with a palette for
  // road, so clients work the same on a machine without the file.
  EXPECT_FALSE(emulator.UsesImagery());
  const Raster aerial = Decode(emulator.TileBytes(0, "03"));
  EXPECT_EQ(aerial.width, 256);
  EXPECT_EQ(aerial.bands, 3);
  const Raster road = Decode(emulator.TileBytes(2, "03"));
  EXPECT_EQ(road.bands, 1);
  EXPECT_TRUE(road.colourTable);
}

}  // namespace
