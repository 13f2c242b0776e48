/*
 * Checks a JSON reader and its value tree against stored service answers and hand-written
 * documents. Many tests parse a text, keep toJson as a snapshot, read through ReadLikeTheLibrary
 * and compare the snapshot again, because subscripts return mutable references and a lookup must
 * not insert anything. Missing members, wrong types and failed parses have to read as null, zero
 * or empty text. Further groups cover the reader's limits, number conversions, text encoding, the
 * lifetime of references, copies and iteration.
 */
#include <gtest/gtest.h>
#include <kelvane/jsonlib/Json.h>
#include <ktxt/Text.h>

#include <climits>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/Files.h"

namespace {

using kelvane::jsonlib::Reader;
using kelvane::jsonlib::Value;
using kelvane::jsonlib::ValueIterator;
namespace jl = kelvane::jsonlib;

std::string ReadFile(const std::string& name) {
  return aerotile::test::TestData("service/" + name);
}

// What the REST client reads out of an answer, by the very chains it uses.
struct Location {
  double west = 0, north = 0, east = 0, south = 0, longitude = 0, latitude = 0;
  std::wstring name, addressLine, locality, postalCode, confidence, entityType;
};

// Zero and empty are both the starting state and what a miss yields. A field that was never
// assigned therefore looks the same as one read from a missing member.
struct Reads {
  std::wstring imageUrl;
  std::vector<std::wstring> subdomains;
  int imageHeight = 0, imageWidth = 0, zoomMax = 0, zoomMin = 0;
  int estimatedTotal = 0;
  std::vector<Location> locations;
};

// Takes a non-const root because the subscripts hand out mutable references. Nothing is tested for
// presence: each chain runs to its end even when an early step misses. Imagery fields come from
// the first resource only, while locations are gathered from each resource of the first set, so an
// imagery answer also yields one mostly empty location.
Reads ReadLikeTheLibrary(Value& root) {
  Reads r;
  // A literal 0 is also a valid null pointer, so an index overload that takes int exactly keeps
  // this from clashing with a lookup by key. The 0u further down covers the unsigned form.
  Value& resource = root[L"resourceSets"][0][L"resources"][0];
  r.imageUrl = resource[L"imageUrl"].asString();
  r.imageHeight = resource[L"imageHeight"].asInt();
  r.imageWidth = resource[L"imageWidth"].asInt();
  r.zoomMax = resource[L"zoomMax"].asInt();
  r.zoomMin = resource[L"zoomMin"].asInt();
  Value& list = resource[L"imageUrlSubdomains"];
  // size() alone decides how often this runs. It is 0 for null and for a string, but an object
  // reports its member count, and since indexing an object misses, each round then adds an empty
  // string.
  for (unsigned i = 0; i < list.size(); ++i) r.subdomains.push_back(list[i].asString());

  Value& set = root[L"resourceSets"][0u];
  r.estimatedTotal = set[L"estimatedTotal"].asInt();
  Value& resources = set[L"resources"];
  // Iteration accepts an object as well as an array and visits its member values. Null, strings
  // and numbers give an empty range, so no location is added for them.
  for (ValueIterator it = resources.begin(); it != resources.end(); ++it) {
    Value& e = *it;
    Location l;
    // The box is stored as south, west, north, east, so index 0 goes to south and index 1 to west.
    // The point is stored as latitude, then longitude.
    l.west = e[L"bbox"][1].asDouble();
    l.north = e[L"bbox"][2].asDouble();
    l.east = e[L"bbox"][3].asDouble();
    l.south = e[L"bbox"][0].asDouble();
    l.name = e[L"name"].asString();
    l.longitude = e[L"point"][L"coordinates"][1].asDouble();
    l.latitude = e[L"point"][L"coordinates"][0].asDouble();
    l.addressLine = e[L"address"][L"addressLine"].asString();
    l.locality = e[L"address"][L"locality"].asString();
    l.postalCode = e[L"address"][L"postalCode"].asString();
    l.confidence = e[L"confidence"].asString();
    l.entityType = e[L"entityType"].asString();
    r.locations.push_back(l);
  }
  return r;
}

// Compares with the defaults of Reads field by field. An empty locations list matters as much as
// the zeros: one null resource in the answer would already make it fail.
void ExpectNothingRead(const Reads& r) {
  EXPECT_EQ(r.imageUrl, L"");
  EXPECT_TRUE(r.subdomains.empty());
  EXPECT_EQ(r.imageHeight, 0);
  EXPECT_EQ(r.imageWidth, 0);
  EXPECT_EQ(r.zoomMax, 0);
  EXPECT_EQ(r.zoomMin, 0);
  EXPECT_EQ(r.estimatedTotal, 0);
  EXPECT_TRUE(r.locations.empty());
}

// The text is widened first, so the wide overload is the one exercised. The reader is local and
// its error text is lost on return; a test that needs the message has to keep its own Reader.
bool Parse(const std::string& utf8, Value& root) {
  Reader reader;
  return reader.parse(ktxt::twiden(utf8), root, true);
}

// ---- (a) the real answers -------------------------------------------------------------

struct ImageryFixture {
  const char* file;
  std::wstring imageUrl;
  std::vector<std::wstring> subdomains;
  int zoomMin, zoomMax;
};

class ImageryAnswer : public ::testing::TestWithParam<ImageryFixture> {};

TEST_P(ImageryAnswer, ReadsTheTemplateAndLeavesTheDocumentAsItWas) {
  const ImageryFixture& f = GetParam();
  const std::string text = ReadFile(f.file);
  Value root;
  Reader reader;
  ASSERT_TRUE(reader.parse(ktxt::twiden(text), root, true)) << reader.getFormattedErrorMessages();
  EXPECT_EQ(reader.getFormattedErrorMessages(), "");
  // The tree holds the document: same value as the reference parser sees.
  EXPECT_EQ(nlohmann::ordered_json::parse(root.toJson()), nlohmann::ordered_json::parse(text));
  // Taken after the parse and before the reads, so the last comparison of the test shows only what
  // the subscripts did to the tree.
  const std::string before = root.toJson();

  const Reads r = ReadLikeTheLibrary(root);
  EXPECT_EQ(r.imageUrl, f.imageUrl);
  EXPECT_EQ(r.subdomains, f.subdomains);
  EXPECT_EQ(r.imageHeight, 256);
  EXPECT_EQ(r.imageWidth, 256);
  EXPECT_EQ(r.zoomMin, f.zoomMin);
  EXPECT_EQ(r.zoomMax, f.zoomMax);
  EXPECT_EQ(r.estimatedTotal, 1);
  ASSERT_EQ(r.locations.size(), 1u);  // the one imagery resource, walked as a location
  EXPECT_EQ(r.locations[0].name, L"");
  EXPECT_EQ(root.toJson(), before);
}

// Shared by the three answers whose template has a {subdomain} placeholder. The fourth has none
// and expects an empty list.
const std::vector<std::wstring> kT0ToT3 = {L"t0", L"t1", L"t2", L"t3"};

INSTANTIATE_TEST_SUITE_P(
    Service, ImageryAnswer,
    ::testing::Values(
        ImageryFixture{
            "imagery-aerial.json",
            L"http://ecn.{subdomain}.tiles.virtualearth.net/tiles/a{quadkey}.jpeg?g=3625", kT0ToT3,
            1, 21},
        ImageryFixture{"imagery-aerialwithlabels.json",
                       L"https://ecn.{subdomain}.tiles.virtualearth.net/tiles/"
                       L"h{quadkey}.jpeg?g=3542&mkt={culture}",
                       kT0ToT3, 1, 21},
        ImageryFixture{"imagery-road.json",
                       L"http://ecn.{subdomain}.tiles.virtualearth.net/tiles/"
                       L"r{quadkey}.jpeg?g=3467&mkt={culture}&shading=hill",
                       kT0ToT3, 1, 21},
        // "imageUrlSubdomains": null, and a mix of "\/" and "/".
        ImageryFixture{"imagery-point.json",
                       L"http://ecn.t3.tiles.virtualearth.net/tiles/"
                       L"a032010110123333.jpeg?g=471&mkt={culture}}",
                       {},
                       15,
                       15}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, and the names
      // must be unique within the suite. The extension is cut and dashes are replaced, so
      // "imagery-aerial.json" becomes "imagery_aerial".
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

struct LocationFixture {
  const char* file;
  Location expected;
};

class LocationAnswer : public ::testing::TestWithParam<LocationFixture> {};

TEST_P(LocationAnswer, ReadsTheLocationAndLeavesTheDocumentAsItWas) {
  const LocationFixture& f = GetParam();
  const std::string text = ReadFile(f.file);
  Value root;
  ASSERT_TRUE(Parse(text, root));
  // ordered_json keeps members in sequence and compares them that way, so a tree that held the
  // right members in another order would fail here too.
  EXPECT_EQ(nlohmann::ordered_json::parse(root.toJson()), nlohmann::ordered_json::parse(text));
  const std::string before = root.toJson();

  const Reads r = ReadLikeTheLibrary(root);
  EXPECT_EQ(r.estimatedTotal, 1);
  ASSERT_EQ(r.locations.size(), 1u);
  const Location& got = r.locations[0];
  const Location& want = f.expected;
  // The doubles are compared exactly on purpose. The reader has to arrive at the same double as
  // the compiler does for the literal, so a difference in the last bit is a failure.
  EXPECT_EQ(got.south, want.south);
  EXPECT_EQ(got.west, want.west);
  EXPECT_EQ(got.north, want.north);
  EXPECT_EQ(got.east, want.east);
  EXPECT_EQ(got.latitude, want.latitude);
  EXPECT_EQ(got.longitude, want.longitude);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.addressLine, want.addressLine);
  EXPECT_EQ(got.locality, want.locality);
  EXPECT_EQ(got.postalCode, want.postalCode);
  EXPECT_EQ(got.confidence, want.confidence);
  EXPECT_EQ(got.entityType, want.entityType);
  // Imagery reads on a location answer find nothing and add nothing.
  EXPECT_EQ(r.imageUrl, L"");
  EXPECT_TRUE(r.subdomains.empty());
  EXPECT_EQ(root.toJson(), before);
}

// The arguments follow the order of the service's arrays: the box as south, west, north, east,
// then latitude before longitude. The struct declares its fields in another order, and as all six
// are doubles, a swapped pair would still compile.
Location Loc(double south, double west, double north, double east, double lat, double lon,
             std::wstring name, std::wstring line, std::wstring locality, std::wstring postal,
             std::wstring confidence, std::wstring type) {
  Location l;
  l.south = south;
  l.west = west;
  l.north = north;
  l.east = east;
  l.latitude = lat;
  l.longitude = lon;
  l.name = std::move(name);
  l.addressLine = std::move(line);
  l.locality = std::move(locality);
  l.postalCode = std::move(postal);
  l.confidence = std::move(confidence);
  l.entityType = std::move(type);
  return l;
}

INSTANTIATE_TEST_SUITE_P(
    Service, LocationAnswer,
    ::testing::Values(
        LocationFixture{
            "locations-point.json",
            Loc(45.419835111675845, -75.683656128790716, 45.4275605468172, -75.66898098334994,
                45.423697829246521, -75.676318556070328, L"291 Rue Somerset E, Ottawa, ON, K1N",
                L"291 Rue Somerset E", L"Ottawa", L"K1N", L"Medium", L"Address")},
        LocationFixture{
            "locations-point-docs.json",
            Loc(47.636705672917948, -122.137016420622, 47.6444311080593, -122.1217297861384,
                47.640568390488625, -122.1293731033802, L"1 Microsoft Way, Redmond, WA 98052",
                L"1 Microsoft Way", L"Redmond", L"98052", L"Medium", L"Address")},
        LocationFixture{"locations-query.json",
                        Loc(40.744944289326668, -74.002353921532631, 40.755675807595253,
                            -73.983625397086143, 40.75031, -73.99299, L"Madison Square Garden, NY",
                            L"", L"New York", L"", L"High", L"Stadium")},
        LocationFixture{
            "locations-query-docs.json",
            Loc(51.507022857666016, -0.078029103577137, 51.509269714355469, -0.074420802295207977,
                51.509521484375, -0.0763700008392334, L"Tower of London, United Kingdom", L"",
                L"London", L"", L"High", L"HistoricalSite")}),
    [](const auto& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

TEST(JsonServiceAnswers, AnswersWithoutResultsReadAsEmpty) {
  for (const auto& [file, status] : {std::pair{"error-401.json", 401}, {"error-403.json", 403}}) {
    SCOPED_TRACE(file);
    Value root;
    ASSERT_TRUE(Parse(ReadFile(file), root));
    const std::string before = root.toJson();
    ExpectNothingRead(ReadLikeTheLibrary(root));
    EXPECT_EQ(root[L"statusCode"].asInt(), status);
    EXPECT_EQ(root[L"resourceSets"].size(), 0u);
    EXPECT_EQ(root.toJson(), before);
  }
  // This document gets the same checks as the error answers, except for its status code and the
  // size of its resource sets, which are left open.
  Value root;
  ASSERT_TRUE(Parse(ReadFile("locations-empty-200.json"), root));
  const std::string before = root.toJson();
  ExpectNothingRead(ReadLikeTheLibrary(root));
  EXPECT_EQ(root.toJson(), before);
}

TEST(JsonServiceAnswers, EscapedSlashesAndNonAsciiTextComeOutAsText) {
  Value root;
  ASSERT_TRUE(Parse(ReadFile("imagery-point.json"), root));
  EXPECT_EQ(root[L"brandLogoUri"].asString(),
            L"http://dev.virtualearth.net/Branding/logo_powered_by.png");
  EXPECT_EQ(root[L"copyright"].asString().substr(0, 12), L"Copyright \u00A9 ");
  ASSERT_TRUE(Parse(ReadFile("locations-query-docs.json"), root));
  // The prefix is 13 characters here because this document has U+00C2 before the sign. Those two
  // characters are the UTF-8 bytes of the sign taken one by one; the reader passes them on as it
  // finds them and does not try to mend them.
  EXPECT_EQ(root[L"copyright"].asString().substr(0, 13), L"Copyright \u00C2\u00A9 ");
}

// ---- (b), (c) members missing or of another type ---------------------------------------

struct ShapeCase {
  const char* name;
  const char* json;
};

class WrongShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(WrongShape, ReadsAsNullAndChangesNothing) {
  Value root;
  ASSERT_TRUE(Parse(GetParam().json, root));
  const std::string before = root.toJson();
  ExpectNothingRead(ReadLikeTheLibrary(root));
  ExpectNothingRead(ReadLikeTheLibrary(root));  // again, after the misses were taken once
  EXPECT_EQ(root.toJson(), before);
}

// Each document is valid JSON in which every read has to miss or give zero. An index does not
// match a key spelled "0", so sets_object_with_key_0 yields nothing. The text "12" is not
// converted to a number, a key on an array finds nothing, and keys that differ only in case do not
// match.
INSTANTIATE_TEST_SUITE_P(
    Documents, WrongShape,
    ::testing::Values(
        ShapeCase{"empty_object", "{}"}, ShapeCase{"empty_array", "[]"}, ShapeCase{"null", "null"},
        ShapeCase{"number", "42"}, ShapeCase{"string", "\"text\""},
        ShapeCase{"sets_empty", R"({"resourceSets":[]})"},
        ShapeCase{"sets_null", R"({"resourceSets":null})"},
        ShapeCase{"sets_string", R"({"resourceSets":"abc"})"},
        ShapeCase{"sets_number", R"({"resourceSets":17})"},
        ShapeCase{"sets_object_with_key_0",
                  R"({"resourceSets":{"0":{"estimatedTotal":3,"resources":[{"imageUrl":"x"}]}}})"},
        ShapeCase{"set_null", R"({"resourceSets":[null]})"},
        ShapeCase{"set_array", R"({"resourceSets":[[{"estimatedTotal":3}]]})"},
        ShapeCase{"resources_missing", R"({"resourceSets":[{}]})"},
        ShapeCase{"resources_string", R"({"resourceSets":[{"resources":"abc"}]})"},
        ShapeCase{"resources_empty_object", R"({"resourceSets":[{"resources":{}}]})"},
        ShapeCase{"estimated_total_string", R"({"resourceSets":[{"estimatedTotal":"12"}]})"},
        ShapeCase{"estimated_total_object", R"({"resourceSets":[{"estimatedTotal":{"a":1}}]})"},
        ShapeCase{"estimated_total_array", R"({"resourceSets":[{"estimatedTotal":[12]}]})"},
        ShapeCase{"keys_other_case", R"({"ResourceSets":[{"EstimatedTotal":5}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWrongShape, ResourceWithMembersOfOtherTypes) {
  Value root;
  ASSERT_TRUE(Parse(R"({"resourceSets":[{"estimatedTotal":2,"resources":[
      {"bbox":"1,2,3,4","point":[1,2],"address":"Main St","name":{"x":1},
       "imageUrl":["u"],"imageHeight":"256","imageWidth":null,"zoomMax":[21],"zoomMin":{},
       "imageUrlSubdomains":"t0"},
      {"bbox":{"1":5},"point":{"coordinates":["47.6","-122.3"]},"address":{"locality":7},
       "confidence":true,"entityType":2.50}]}]})",
                    root));
  const std::string before = root.toJson();
  const Reads r = ReadLikeTheLibrary(root);
  EXPECT_EQ(r.imageUrl, L"");
  EXPECT_EQ(r.imageHeight, 0);
  EXPECT_EQ(r.imageWidth, 0);
  EXPECT_EQ(r.zoomMax, 0);
  EXPECT_EQ(r.zoomMin, 0);
  // A string has size 0 whatever its length, so the loop over "t0" never runs.
  EXPECT_TRUE(r.subdomains.empty());
  EXPECT_EQ(r.estimatedTotal, 2);
  ASSERT_EQ(r.locations.size(), 2u);
  // The two resources miss in different ways. The first has text where the box belongs and an
  // array where the point belongs. The second has a box object whose key "1" is not found by index
  // 1, and coordinates given as strings, which asDouble reads as 0.
  for (const Location& l : r.locations) {
    EXPECT_EQ(l.west, 0);
    EXPECT_EQ(l.north, 0);
    EXPECT_EQ(l.east, 0);
    EXPECT_EQ(l.south, 0);
    EXPECT_EQ(l.latitude, 0);
    EXPECT_EQ(l.longitude, 0);
    EXPECT_EQ(l.name, L"");
    EXPECT_EQ(l.addressLine, L"");
  }
  // Numbers and booleans asked for as text give their JSON text.
  EXPECT_EQ(r.locations[1].locality, L"7");
  EXPECT_EQ(r.locations[1].confidence, L"true");
  // The trailing zero shows that the text comes from the document's own spelling, not from
  // formatting the double 2.5.
  EXPECT_EQ(r.locations[1].entityType, L"2.50");
  EXPECT_EQ(root.toJson(), before);
}

TEST(JsonWrongShape, ShortArraysAndObjectsWhereArraysBelong) {
  Value root;
  ASSERT_TRUE(Parse(R"({"resourceSets":[{"resources":[
      {"bbox":[47.1,-122.9],"point":{"coordinates":[47.6]}}]}]})",
                    root));
  const std::string before = root.toJson();
  const Reads r = ReadLikeTheLibrary(root);
  ASSERT_EQ(r.locations.size(), 1u);
  // The two elements present fill south and west. Indexes 2 and 3 lie past the end and read as 0,
  // and a point with one coordinate gives a latitude without a longitude.
  EXPECT_EQ(r.locations[0].south, 47.1);
  EXPECT_EQ(r.locations[0].west, -122.9);
  EXPECT_EQ(r.locations[0].north, 0);
  EXPECT_EQ(r.locations[0].east, 0);
  EXPECT_EQ(r.locations[0].latitude, 47.6);
  EXPECT_EQ(r.locations[0].longitude, 0);
  EXPECT_EQ(root.toJson(), before);

  // An object counts its members; indexing it finds nothing.
  ASSERT_TRUE(
      Parse(R"({"resourceSets":[{"resources":[{"imageUrlSubdomains":{"a":"t0"}}]}]})", root));
  // One member means size 1, so the loop runs once. Index 0 on the object then misses, and the
  // result is one empty string, not "t0".
  EXPECT_EQ(ReadLikeTheLibrary(root).subdomains, std::vector<std::wstring>{L""});
}

TEST(JsonWrongShape, ResourcesGivenAsAnObjectAreWalkedByMemberValue) {
  Value root;
  ASSERT_TRUE(
      Parse(R"({"resourceSets":[{"resources":{"z":{"name":"Z"},"a":{"name":"A"}}}]})", root));
  // Walking and indexing treat an object differently: the iterator visits both member values,
  // while resources[0] in the imagery reads finds nothing.
  const Reads r = ReadLikeTheLibrary(root);
  ASSERT_EQ(r.locations.size(), 2u);
  EXPECT_EQ(r.locations[0].name, L"Z");  // document order, not key order
  EXPECT_EQ(r.locations[1].name, L"A");
}

// ---- (d) documents that do not parse -----------------------------------------------------

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParseFailure, BrokenDocumentsGiveANullRootAndAMessage) {
  const std::string aerial = ReadFile("imagery-aerial.json");
  // The cut answers begin with valid members, so they show that nothing parsed before the error
  // stays in the root. Nested(513) is one level past the limit. The 200000 open brackets could
  // exhaust the stack of a parser that recursed without checking its depth.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"blank", " \n\t "},
      {"garbage", "garbage"},
      {"html error page", "<html><body>502 Bad Gateway</body></html>"},
      {"open brace", "{"},
      {"truncated string", R"({"resourceSets":[{"resources":[{"imageUrl":"http)"},
      {"truncated answer", aerial.substr(0, aerial.size() / 2)},
      {"answer minus last brace", aerial.substr(0, aerial.rfind('}'))},
      {"trailing text", "{} x"},
      {"two documents", "{}{}"},
      {"trailing comma", "[1,]"},
      {"single quotes", "{'a':1}"},
      {"comment", "// note\n{}"},
      {"unquoted key", "{a:1}"},
      {"NaN", "[NaN]"},
      {"number too large for a double", "[1e400]"},
      {"lone surrogate escape", R"(["\ud800"])"},
      {"control character in string", std::string("[\"a\x01z\"]")},
      {"too deep", Nested(513)},
      {"far too deep", std::string(200000, '[')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    Value root;
    ASSERT_TRUE(Parse(R"({"left":"over"})", root));  // a previous document is replaced
    Reader reader;
    EXPECT_FALSE(reader.parse(ktxt::twiden(text), root, true));
    EXPECT_NE(reader.getFormattedErrorMessages(), "");
    EXPECT_TRUE(root.isNull());
    EXPECT_EQ(root.toJson(), "null");
    // These reads must neither find anything nor turn the null root into an object. The checks
    // after them, ending with toJson, would show either.
    ExpectNothingRead(ReadLikeTheLibrary(root));
    EXPECT_FALSE(root.isMember(L"resourceSets"));
    EXPECT_EQ(root.size(), 0u);
    EXPECT_TRUE(root.begin() == root.end());
    EXPECT_EQ(root.toJson(), "null");
  }
}

TEST(JsonParseFailure, NestingUpToTheLimitParses) {
  Value root;
  ASSERT_TRUE(Parse(Nested(512), root));
  Value* v = &root;
  // The root is level 1, so 511 steps lead to level 512, the innermost array, which is empty.
  for (int i = 0; i < 511; ++i) v = &(*v)[0];
  EXPECT_EQ(v->type(), jl::arrayValue);
  EXPECT_EQ(v->size(), 0u);
  EXPECT_EQ(root.toJson(), Nested(512));
  // Copying has to cope with the full depth as well, not just parsing and printing.
  Value copy(root);
  EXPECT_EQ(copy.toJson(), Nested(512));
}

// A JSON string of the text. Not "\"" + text: GCC 12 warns (-Wrestrict, wrongly) about a
// literal plus a temporary string in optimised builds.
std::string Quoted(const std::string& text) {
  std::string quoted(1, '"');
  quoted.append(text).append(1, '"');
  return quoted;
}

TEST(JsonLimits, DocumentsPastTheLimitsAreRefusedWhole) {
  // The limits are low enough for short documents to cross them one at a time. The 101 values take
  // 201 bytes at depth 1, and nine nested arrays take 18 bytes, so a refusal can be traced to a
  // single limit.
  jl::ReaderLimits limits;
  limits.maxDocumentBytes = 1000;
  limits.maxValues = 100;
  limits.maxDepth = 8;
  std::string hundred = "[";
  for (int i = 0; i < 99; ++i) hundred += i == 0 ? "0" : ",0";
  hundred += "]";  // the array and 99 numbers: 100 values
  struct Case {
    std::string name;
    std::string json;
    bool ok;
  };
  // The limits are tested in pairs, with the exact limit accepted and one more refused. The quotes
  // count as bytes, so 998 characters make 1000. Replacing the opening bracket of hundred with
  // "[0," adds one number, which gives 100 numbers and the array.
  const std::vector<Case> cases = {
      {"100 values", hundred, true},
      {"101 values", "[0," + hundred.substr(1), false},
      {"keys do not count", R"({"a":0,"b":0})", true},
      {"1000 bytes", Quoted(std::string(998, 'x')), true},
      {"1001 bytes", Quoted(std::string(999, 'x')), false},
      // Counted in UTF-8: 333 three-byte characters and the quotes are 1001 bytes.
      {"1001 UTF-8 bytes", Quoted([] {
         std::string t;
         for (int i = 0; i < 333; ++i) t += "\xe5\x9c\xb0";
         return t;
       }()),
       false},
      {"depth 8", Nested(8), true},
      {"depth 9", Nested(9), false},
  };
  // One reader serves all the cases, so limitExceeded and the message have to start afresh with
  // each parse. An accepted case that follows a refused one would fail otherwise.
  Reader reader(limits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both overloads must reach the same verdict. The wide form of the 1001-byte text has only 335
    // characters, so a reader that counted wide characters against the limit would accept it.
    for (const bool narrow : {false, true}) {
      // Starting as an object, not as null, makes the null check after a refusal mean something.
      Value root(jl::objectValue);
      const bool ok =
          narrow ? reader.parse(c.json, root) : reader.parse(ktxt::twiden(c.json), root, true);
      EXPECT_EQ(ok, c.ok);
      EXPECT_EQ(reader.limitExceeded(), !c.ok);
      if (!c.ok) {
        EXPECT_TRUE(root.isNull());
        EXPECT_NE(reader.getFormattedErrorMessages(), "");
      }
    }
  }
  // A syntax error is no limit; a depth asked above 512 stays 512.
  Value root;
  EXPECT_FALSE(reader.parse(std::wstring(L"[1,"), root, true));
  EXPECT_FALSE(reader.limitExceeded());
  jl::ReaderLimits deep;
  deep.maxDepth = 100000;
  Reader capped(deep);
  EXPECT_TRUE(capped.parse(ktxt::twiden(Nested(512)), root, true));
  EXPECT_FALSE(capped.parse(ktxt::twiden(Nested(513)), root, true));
  EXPECT_TRUE(capped.limitExceeded());
}

TEST(JsonLimits, DefaultsBoundAHostileDocument) {
  const jl::ReaderLimits defaults;
  EXPECT_EQ(Reader().limits().maxValues, defaults.maxValues);
  EXPECT_EQ(defaults.maxDepth, 512u);
  // Two bytes a value: within the byte limit, past the value limit, refused before the tree
  // holds more than the limit's worth of values.
  std::string many;
  many.reserve(defaults.maxValues * 2 + 2);
  many += "[";
  // The loop adds maxValues + 1 zeros and the line after it one more. With the array itself the
  // document holds maxValues + 3 values.
  for (std::size_t i = 0; i <= defaults.maxValues; ++i) many += "0,";
  many += "0]";
  // Guards the test itself: if the text also broke the byte limit, the refusal would say nothing
  // about the value limit.
  ASSERT_LT(many.size(), defaults.maxDocumentBytes);
  Reader reader;
  Value root;
  EXPECT_FALSE(reader.parse(many, root));
  EXPECT_TRUE(reader.limitExceeded());
  EXPECT_TRUE(root.isNull());
}

TEST(JsonParseFailure, ReaderRecoversForTheNextDocument) {
  Reader reader;
  Value root;
  EXPECT_FALSE(reader.parse(std::wstring(L"{"), root, true));
  EXPECT_NE(reader.getFormattedErrorMessages(), "");
  // Reader and root are both used again after the failure. The second parse has to clear the old
  // message and replace the null root.
  EXPECT_TRUE(reader.parse(std::wstring(L"{\"a\":1}"), root, false));
  EXPECT_EQ(reader.getFormattedErrorMessages(), "");
  EXPECT_EQ(root[L"a"].asInt(), 1);
}

// ---- numbers -----------------------------------------------------------------------------

struct NumberCase {
  // Inserted as it stands into {"v":...}, so it must be one complete JSON value. The same text
  // serves as the expected output of toJson.
  const char* json;
  jl::ValueType type;
  int asInt;
  double asDouble;
  std::wstring asString;
};

TEST(JsonNumbers, ConversionsOfEveryKindOfScalar) {
  // An integer that fits a signed 64-bit value is intValue, a larger one up to
  // 18446744073709551615 is uintValue, and anything beyond, or with a fraction or exponent, is
  // realValue. asInt depends on that type. An integer outside int gives 0, while a real is cut
  // toward zero and held at INT_MIN or INT_MAX. So 2147483648 gives 0 but 3e9 gives INT_MAX.
  const std::vector<NumberCase> cases = {
      {"0", jl::intValue, 0, 0.0, L"0"},
      {"-0", jl::intValue, 0, 0.0, L"0"},
      {"256", jl::intValue, 256, 256.0, L"256"},
      {"-17", jl::intValue, -17, -17.0, L"-17"},
      {"2147483647", jl::intValue, INT_MAX, 2147483647.0, L"2147483647"},
      {"-2147483648", jl::intValue, INT_MIN, -2147483648.0, L"-2147483648"},
      // Integral but outside int: "anything else" for asInt.
      {"2147483648", jl::intValue, 0, 2147483648.0, L"2147483648"},
      {"-2147483649", jl::intValue, 0, -2147483649.0, L"-2147483649"},
      {"9223372036854775807", jl::intValue, 0, 9223372036854775807.0, L"9223372036854775807"},
      {"-9223372036854775808", jl::intValue, 0, -9223372036854775808.0, L"-9223372036854775808"},
      {"9223372036854775808", jl::uintValue, 0, 9223372036854775808.0, L"9223372036854775808"},
      {"18446744073709551615", jl::uintValue, 0, 18446744073709551615.0, L"18446744073709551615"},
      {"18446744073709551616", jl::realValue, INT_MAX, 18446744073709551616.0,
       L"18446744073709551616"},
      {"1.5", jl::realValue, 1, 1.5, L"1.5"},
      {"-1.9", jl::realValue, -1, -1.9, L"-1.9"},
      {"2.50", jl::realValue, 2, 2.5, L"2.50"},
      {"1E2", jl::realValue, 100, 100.0, L"1E2"},
      {"2147483647.9", jl::realValue, INT_MAX, 2147483647.9, L"2147483647.9"},
      {"-2147483648.9", jl::realValue, INT_MIN, -2147483648.9, L"-2147483648.9"},
      {"3e9", jl::realValue, INT_MAX, 3e9, L"3e9"},
      {"-3e9", jl::realValue, INT_MIN, -3e9, L"-3e9"},
      {"1.7976931348623157e308", jl::realValue, INT_MAX, 1.7976931348623157e308,
       L"1.7976931348623157e308"},
      {"-1e308", jl::realValue, INT_MIN, -1e308, L"-1e308"},
      {"1e-400", jl::realValue, 0, 0.0, L"1e-400"},
      {"true", jl::booleanValue, 1, 1.0, L"true"},
      {"false", jl::booleanValue, 0, 0.0, L"false"},
      {"null", jl::nullValue, 0, 0.0, L""},
      {"\"12\"", jl::stringValue, 0, 0.0, L"12"},
      {"[]", jl::arrayValue, 0, 0.0, L""},
      {"{}", jl::objectValue, 0, 0.0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Value root;
    ASSERT_TRUE(Parse(std::string("{\"v\":") + c.json + "}", root));
    Value& v = root[L"v"];
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(v.asInt(), c.asInt);
    // 1e-400 is too small for a double and reads as 0.0, yet the parse succeeds and its text is
    // kept. 1e400, too large for a double, fails the parse instead.
    EXPECT_EQ(v.asDouble(), c.asDouble);
    EXPECT_EQ(v.asString(), c.asString);
    // "-0" is the one integer whose text does not come back unchanged.
    if (std::string(c.json) != "-0") {
      EXPECT_EQ(root.toJson(), std::string("{\"v\":") + c.json + "}");
    }
  }
}

TEST(JsonNumbers, NegativeZeroKeepsItsSign) {
  Value root;
  ASSERT_TRUE(Parse("[-0.0]", root));
  // Comparing with 0.0 would pass for either sign, so the sign bit is tested directly. The
  // fraction makes this a real; a bare -0 is an integer and reads back as "0".
  EXPECT_TRUE(std::signbit(root[0].asDouble()));
  EXPECT_EQ(root[0].asInt(), 0);
  EXPECT_EQ(root[0].asString(), L"-0.0");
}

TEST(JsonNumbers, EmptyValuesOfEachType) {
  EXPECT_EQ(Value().toJson(), "null");
  EXPECT_EQ(Value(jl::intValue).toJson(), "0");
  EXPECT_EQ(Value(jl::uintValue).toJson(), "0");
  // Printed as 0.0 and not as 0, so that the value is still a real when its text is parsed again.
  EXPECT_EQ(Value(jl::realValue).toJson(), "0.0");
  EXPECT_EQ(Value(jl::stringValue).toJson(), "\"\"");
  EXPECT_EQ(Value(jl::booleanValue).toJson(), "false");
  EXPECT_EQ(Value(jl::arrayValue).toJson(), "[]");
  EXPECT_EQ(Value(jl::objectValue).toJson(), "{}");
  EXPECT_EQ(Value(jl::realValue).asDouble(), 0.0);
}

// ---- text --------------------------------------------------------------------------------

TEST(JsonText, EscapesAndUnicodeBecomeWideText) {
  // The character above U+FFFF comes once as a pair of escapes and once as raw UTF-8, and both
  // must give the same wide text, whether wchar_t needs one unit or two for it. The text with an
  // embedded null is built with an explicit length of 3, because a plain literal would end at the
  // null.
  const std::vector<std::pair<std::string, std::wstring>> cases = {
      {R"("\u00e9")", L"\u00E9"},
      {R"("\u00C9t\u00e9")", L"\u00C9t\u00E9"},
      {"\"\xC3\xA9\"", L"\u00E9"},
      {R"("\ud83d\ude00")", L"\U0001F600"},
      {"\"\xF0\x9F\x98\x80\"", L"\U0001F600"},
      {R"("\u20ac")", L"\u20AC"},
      {R"("http:\/\/a\/b")", L"http://a/b"},
      {R"("q\"b\\s\b\f\n\r\t")", L"q\"b\\s\b\f\n\r\t"},
      {R"("a\u0000b")", std::wstring(L"a\0b", 3)},
      {R"("")", L""},
  };
  for (const auto& [json, wide] : cases) {
    SCOPED_TRACE(json);
    Value root;
    ASSERT_TRUE(Parse("[" + json + "]", root));
    EXPECT_EQ(root[0].asString(), wide);
    // The compact text parses back to the same string.
    Value again;
    ASSERT_TRUE(Parse(root.toJson(), again)) << root.toJson();
    EXPECT_EQ(again[0].asString(), wide);
  }
}

TEST(JsonText, WideKeysFindTheirMembers) {
  Value root;
  // The first key is raw UTF-8 and the second a pair of JSON escapes, with backslashes doubled for
  // C++. The third is the empty key, which is an ordinary member and not a miss.
  ASSERT_TRUE(Parse("{\"cl\xC3\xA9\":1,\"\\ud83d\\ude00\":2,\"\":3}", root));
  EXPECT_EQ(root[L"cl\u00E9"].asInt(), 1);
  EXPECT_EQ(root[std::wstring(L"\U0001F600")].asInt(), 2);
  EXPECT_EQ(root[L""].asInt(), 3);
  EXPECT_TRUE(root.isMember(L"cl\u00E9"));
  EXPECT_FALSE(root.isMember(L"cle"));
}

TEST(JsonText, InvalidTextIsReplacedAlikeInBothForms) {
  Value fromNarrow;
  Reader reader;
  // The literal is split because the b would otherwise be read as a further hex digit of \xFF. The
  // bytes E2 82 begin a three-byte sequence that the quote cuts short. Together they become one
  // U+FFFD, and the quote still ends the string.
  ASSERT_TRUE(reader.parse(std::string("[\"a\xFF"
                                       "b\xE2\x82\"]"),
                           fromNarrow));
  EXPECT_EQ(fromNarrow[0].asString(), L"a\uFFFDb\uFFFD");

  std::wstring wide = L"[\"x";
  wide.push_back(static_cast<wchar_t>(0xDC00));  // an unpaired surrogate
  wide += L"\"]";
  Value fromWide;
  ASSERT_TRUE(reader.parse(wide, fromWide, true));
  EXPECT_EQ(fromWide[0].asString(), L"x\uFFFD");
}

TEST(JsonText, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  Value root;
  ASSERT_TRUE(Parse(R"({"a":1,"b":2,"a":3})", root));
  EXPECT_EQ(root.size(), 2u);
  EXPECT_EQ(root[L"a"].asInt(), 3);
  EXPECT_EQ(root.toJson(), R"({"a":3,"b":2})");
  std::string many = "{";
  // Keys cycle through k0 to k39 while the value keeps rising to 99. k0 is set at 0, 40 and 80 and
  // ends at 80; k39 is set at 39 and 79 and ends at 79.
  for (int i = 0; i < 100; ++i)
    many += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
  // Turns the trailing comma into the closing brace, since a trailing comma is a parse error.
  many.back() = '}';
  ASSERT_TRUE(Parse(many, root));
  EXPECT_EQ(root.size(), 40u);
  EXPECT_EQ(root[L"k0"].asInt(), 80);
  EXPECT_EQ(root[L"k39"].asInt(), 79);
  // k0 is still first although its value was written last: a repeated key replaces the value
  // without moving the member.
  EXPECT_EQ(root.begin()->asInt(), 80);
}

TEST(JsonText, CompactTextEscapesWhatJsonRequires) {
  Value root;
  ASSERT_TRUE(Parse(R"({"k\"ey":"a\u0001\u001f\"\\\/\n"})", root));
  EXPECT_EQ(root.toJson(), R"({"k\"ey":"a\u0001\u001f\"\\/\n"})");
}

// ---- subscripts, references and copies ---------------------------------------------------

TEST(JsonSubscripts, MissesNeverEnterTheDocument) {
  Value root;
  ASSERT_TRUE(Parse(R"({"a":[1,{"b":"x"}]})", root));
  const std::string before = root.toJson();
  EXPECT_TRUE(root[L"missing"].isNull());
  EXPECT_TRUE(root[L"a"][5].isNull());
  EXPECT_TRUE(root[L"a"][-1].isNull());
  // The chain misses at "c", and each later step then works on null. This is what lets callers
  // write long chains without a check between the steps.
  EXPECT_TRUE(root[L"a"][1][L"c"][0][L"d"].isNull());
  EXPECT_TRUE(root[L"a"][0][L"x"].isNull());  // a key on a number
  EXPECT_TRUE(root[L"a"][1][0].isNull());     // an index on an object
  // The cast selects the lookup by key. A null key counts as a miss.
  EXPECT_TRUE(root[static_cast<const wchar_t*>(nullptr)].isNull());
  EXPECT_FALSE(root.isMember(L"missing"));
  EXPECT_EQ(root.size(), 1u);
  EXPECT_EQ(root[L"a"].size(), 2u);
  EXPECT_EQ(root[L"a"][1].size(), 1u);
  EXPECT_EQ(root.toJson(), before);

  // Even a caller writing to what a miss returned cannot add it to the document, nor make a
  // later miss read as something.
  Value replacement;
  ASSERT_TRUE(Parse(R"({"planted":true})", replacement));
  root[L"missing"] = replacement;
  root[L"a"][9] = replacement;
  EXPECT_EQ(root.toJson(), before);
  EXPECT_FALSE(root.isMember(L"missing"));
  EXPECT_TRUE(root[L"missing"].isNull());
  // Looks up the planted key beneath a different miss. If misses shared one value that kept what
  // was written to it, this would read true.
  EXPECT_TRUE(root[L"other"][L"planted"].isNull());
  EXPECT_TRUE(root[L"a"][9].isNull());
}

TEST(JsonSubscripts, NullAndMovedFromValuesReadAsNull) {
  Value empty;
  EXPECT_TRUE(empty[L"resourceSets"][0][L"resources"][0][L"imageUrl"].isNull());
  EXPECT_TRUE(empty.isNull());
  EXPECT_EQ(empty.toJson(), "null");

  Value root;
  ASSERT_TRUE(Parse(R"({"a":1})", root));
  // The move takes the tree and leaves root as a null value that can still be indexed, walked,
  // printed and copied.
  Value taken(std::move(root));
  EXPECT_EQ(taken[L"a"].asInt(), 1);
  EXPECT_TRUE(root.isNull());  // NOLINT(bugprone-use-after-move): reading it is the point
  EXPECT_TRUE(root[L"a"].isNull());
  EXPECT_EQ(root.size(), 0u);
  EXPECT_TRUE(root.begin() == root.end());
  EXPECT_EQ(root.toJson(), "null");
  Value copyOfMovedFrom(root);
  EXPECT_TRUE(copyOfMovedFrom.isNull());
}

TEST(JsonSubscripts, ReferencesStayValidWhileTheirParentLives) {
  Value root;
  ASSERT_TRUE(Parse(ReadFile("imagery-aerial.json"), root));
  Value& resource = root[L"resourceSets"][0][L"resources"][0];
  Value& url = resource[L"imageUrl"];
  Value& missing = resource[L"nope"];
  // Apart from the first round, where the index chain finds real members, these lookups miss. If
  // misses were stored in the parent, its storage could move and leave url or missing dangling.
  for (int i = 0; i < 1000; ++i) {
    (void)root[L"resourceSets"][i][L"resources"][i];
    (void)resource[std::wstring(L"k") + std::to_wstring(i)];
  }
  EXPECT_EQ(url.asString(),
            L"http://ecn.{subdomain}.tiles.virtualearth.net/tiles/a{quadkey}.jpeg?g=3625");
  EXPECT_TRUE(missing.isNull());
  // Compares addresses, so a second lookup has to return the same stored member and not a copy.
  EXPECT_EQ(&resource[L"imageUrl"], &url);
}

TEST(JsonSubscripts, CopiesAreDeepAndIndependent) {
  Value original;
  ASSERT_TRUE(Parse(R"({"a":{"b":[1,2]},"s":"x"})", original));
  Value copy(original);
  // Assigning to a member that exists does change the tree, unlike assigning to a miss. The
  // changes reach a nested array as well as a top-level member, so a copy that shared its inner
  // nodes would show up in original.
  copy[L"a"][L"b"][0] = Value(jl::stringValue);
  copy[L"s"] = Value();
  EXPECT_EQ(original.toJson(), R"({"a":{"b":[1,2]},"s":"x"})");
  EXPECT_EQ(copy.toJson(), R"({"a":{"b":["",2]},"s":null})");
  Value assigned;
  assigned = original;
  assigned = assigned;  // self-assignment keeps the value
  EXPECT_EQ(assigned.toJson(), original.toJson());
}

// ---- iteration ---------------------------------------------------------------------------

TEST(JsonIteration, ArraysInIndexOrderAndObjectsInDocumentOrder) {
  Value root;
  ASSERT_TRUE(Parse(R"({"arr":[10,20,30],"obj":{"z":1,"a":2,"m":3},"str":"abc","num":5})", root));
  std::vector<int> seen;
  for (Value& v : root[L"arr"]) seen.push_back(v.asInt());
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));
  seen.clear();
  // The values number the members by their place in the text, so a walk in key order would give 2,
  // 3, 1.
  for (ValueIterator it = root[L"obj"].begin(); it != root[L"obj"].end(); ++it) {
    seen.push_back(it->asInt());
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  for (const wchar_t* key : {L"str", L"num", L"missing"}) {
    SCOPED_TRACE(ktxt::narrow(key));
    // Bound once so that both iterators belong to the same value. Text has no children here, not
    // even its characters.
    Value& v = root[key];
    EXPECT_TRUE(v.begin() == v.end());
  }
}

TEST(JsonIteration, StepsPastTheEndStayAtTheEndAndReadNull) {
  Value root;
  ASSERT_TRUE(Parse("[1]", root));
  ValueIterator it = root.begin();
  ++it;
  EXPECT_TRUE(it == root.end());
  EXPECT_TRUE((*it).isNull());
  // Two more steps from the end must not move the position, or the comparison with end() would
  // fail and a loop that overshot would not stop.
  ++it;
  ++it;
  EXPECT_TRUE(it == root.end());
  EXPECT_EQ(root.toJson(), "[1]");
  Value other;
  ASSERT_TRUE(Parse("[1]", other));
  EXPECT_TRUE(root.begin() != other.begin());  // iterators of different values differ
  // Has no value behind it and a position of 3. Reading it must give null without following the
  // pointer.
  ValueIterator detached(nullptr, 3);
  EXPECT_TRUE(detached->isNull());
}

}  // namespace
