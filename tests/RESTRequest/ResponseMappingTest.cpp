// From parsed answers to response records: the real answers of the service and hand-made
// documents that lack members, carry other types or did not parse.
#include <aerotile/LocationResponse.h>
#include <gtest/gtest.h>
#include <kelvane/jsonlib/Json.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "RESTRequest/ResponseMapping.h"
#include "support/Files.h"

namespace {

using namespace kelvane::aerotile;
using kelvane::jsonlib::Reader;
using kelvane::jsonlib::Value;

// The result of parse is ignored, so empty or broken text still yields a Value. The mapping
// functions must cope with it, and the edge tests below depend on that.
Value Parse(const std::string& text) {
  Value root;
  Reader reader;
  reader.parse(text, root);
  return root;
}

Value Fixture(const std::string& name) {
  return Parse(aerotile::test::TestData("service/" + name));
}

// Takes the members without their surrounding braces and makes them the single resource of a
// single set. Commas between members are the caller's business.
std::string Resource(const std::string& members) {
  return R"({"resourceSets":[{"estimatedTotal":1,"resources":[{)" + members + "}]}]}";
}

// The URL must be passed on exactly as the service wrote it: {subdomain}, {quadkey} and {culture}
// stay unfilled, and so does the doubled closing brace of the point answer. That answer names its
// host outright, so it has no subdomains, and its zoom range is the single level 15.
TEST(ReadImageryMetadata, RealAnswersOfTheThreeStyles) {
  struct Case {
    const char* file;
    const wchar_t* url;
    int zoomMin, zoomMax;
    std::size_t subdomains;
  };
  const Case cases[] = {
      {"imagery-aerial.json",
       L"http://ecn.{subdomain}.tiles.virtualearth.net/tiles/a{quadkey}.jpeg?g=3625", 1, 21, 4},
      {"imagery-road.json",
       L"http://ecn.{subdomain}.tiles.virtualearth.net/tiles/"
       L"r{quadkey}.jpeg?g=3467&mkt={culture}&shading=hill",
       1, 21, 4},
      {"imagery-point.json",
       L"http://ecn.t3.tiles.virtualearth.net/tiles/a032010110123333.jpeg?g=471&mkt={culture}}", 15,
       15, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Value root = Fixture(c.file);
    const ImageryMetadataResponse r = ReadImageryMetadata(root);
    EXPECT_EQ(r.imageUrl, c.url);
    EXPECT_EQ(r.imageWidth, 256);
    EXPECT_EQ(r.imageHeight, 256);
    EXPECT_EQ(r.zoomMin, c.zoomMin);
    EXPECT_EQ(r.zoomMax, c.zoomMax);
    ASSERT_EQ(r.imageUrlSubdomains.size(), c.subdomains);
    // The point answer has an empty list, so indexing it would be out of bounds. For the others
    // the first and last entries show that the order was kept.
    if (c.subdomains == 4) {
      EXPECT_EQ(r.imageUrlSubdomains[0], L"t0");
      EXPECT_EQ(r.imageUrlSubdomains[3], L"t3");
    }
  }
  Value labels = Fixture("imagery-aerialwithlabels.json");
  const auto r = ReadImageryMetadata(labels);
  EXPECT_NE(r.imageUrl.find(L"{quadkey}"), std::wstring::npos);
  EXPECT_FALSE(r.imageUrlSubdomains.empty());
}

// Checks the first and last provider in detail, then sums over all of them, so an entry lost or
// misread in the middle shows up as well.
TEST(ReadImageryMetadata, ImageryProvidersAndCopyrightOfRealAnswers) {
  Value labels = Fixture("imagery-aerialwithlabels.json");
  const auto r = ReadImageryMetadata(labels);
  ASSERT_EQ(r.imageryProviders.size(), 28u);
  const ImageryProvider& first = r.imageryProviders.front();
  EXPECT_EQ(first.attribution, L"\u00a9 2015 DigitalGlobe");
  ASSERT_EQ(first.coverageAreas.size(), 11u);
  // [ -67, -179.99, 27, 0] is south, west, north, east.
  const CoverageArea& area = first.coverageAreas[0];
  EXPECT_EQ(area.south, -67.0);
  EXPECT_EQ(area.west, -179.99);
  EXPECT_EQ(area.north, 27.0);
  EXPECT_EQ(area.east, 0.0);
  EXPECT_EQ(area.zoomMin, 14);
  EXPECT_EQ(area.zoomMax, 21);
  const ImageryProvider& last = r.imageryProviders.back();
  EXPECT_EQ(last.attribution, L"\u00a9 2015 Zenrin");
  ASSERT_EQ(last.coverageAreas.size(), 1u);
  EXPECT_EQ(last.coverageAreas[0].south, 23.5);
  EXPECT_EQ(last.coverageAreas[0].east, 151.66);
  EXPECT_EQ(last.coverageAreas[0].zoomMin, 4);
  // Total over the 28 providers. The sizes checked above cover just the first and the last, and a
  // dropped area elsewhere would change this sum.
  std::size_t areas = 0;
  for (const auto& provider : r.imageryProviders) {
    EXPECT_FALSE(provider.attribution.empty());
    areas += provider.coverageAreas.size();
    for (const auto& a : provider.coverageAreas) {
      EXPECT_LE(a.south, a.north);
      EXPECT_LE(a.west, a.east);
      EXPECT_LE(a.zoomMin, a.zoomMax);
    }
  }
  EXPECT_EQ(areas, 176u);
  // rfind with start position 0 can match nowhere but at the beginning, so this is a "starts with"
  // test; the rest of the notice is left open.
  EXPECT_EQ(r.copyright.rfind(L"Copyright \u00a9 2015 Microsoft", 0), 0u);

  Value road = Fixture("imagery-road.json");
  const auto roadRecord = ReadImageryMetadata(road);
  ASSERT_EQ(roadRecord.imageryProviders.size(), 6u);
  EXPECT_EQ(roadRecord.imageryProviders[0].attribution, L"\u00a9 2015 Nokia");
  EXPECT_EQ(roadRecord.imageryProviders[0].coverageAreas.size(), 9u);
  EXPECT_EQ(roadRecord.imageryProviders[0].coverageAreas[0].west, -180.0);

  // "imageryProviders": null and an answer without them.
  for (const char* file : {"imagery-aerial.json", "imagery-point.json"}) {
    SCOPED_TRACE(file);
    Value root = Fixture(file);
    const auto record = ReadImageryMetadata(root);
    EXPECT_TRUE(record.imageryProviders.empty());
    EXPECT_FALSE(record.copyright.empty());
  }
}

// Malformed entries aren't dropped, they keep their place as records with default values, so
// positions still match the answer. This differs from ReadAzureLocations, which leaves broken
// features out.
TEST(ReadImageryMetadata, ProvidersWithMissingParts) {
  Value root = Parse(Resource(R"("imageUrl":"u","imageryProviders":[{"attribution":"A"},)"
                              R"({"coverageAreas":[{"bbox":[1,2]},{"zoomMin":3},"junk"]},7,)"
                              R"({"attribution":5,"coverageAreas":{"bbox":[1,2,3,4]}}])"));
  const auto r = ReadImageryMetadata(root);
  EXPECT_EQ(r.imageUrl, L"u");
  // The bare number 7 counts as a provider too: the four are the one with just an attribution, the
  // one with areas, the 7, and the one with mistyped members.
  ASSERT_EQ(r.imageryProviders.size(), 4u);
  EXPECT_EQ(r.imageryProviders[0].attribution, L"A");
  EXPECT_TRUE(r.imageryProviders[0].coverageAreas.empty());
  const auto& areas = r.imageryProviders[1].coverageAreas;
  ASSERT_EQ(areas.size(), 3u);
  // The box [1,2] fills what it has, by index: south 1 and west 2. North and east have no number
  // and stay 0.
  EXPECT_EQ(areas[0].south, 1.0);
  EXPECT_EQ(areas[0].west, 2.0);
  EXPECT_EQ(areas[0].north, 0.0);
  EXPECT_EQ(areas[1].zoomMin, 3);
  // The string "junk" still takes a slot, with its numbers at 0.
  EXPECT_EQ(areas[2].zoomMax, 0);
  EXPECT_TRUE(r.imageryProviders[2].attribution.empty());
  // A number is turned into text here, whereas the Azure reader gives an empty string for a value
  // that isn't one.
  EXPECT_EQ(r.imageryProviders[3].attribution, L"5");
  EXPECT_TRUE(r.copyright.empty());
}

TEST(ReadImageryMetadata, EdgesOfTheAnswer) {
  {
    SCOPED_TRACE("three subdomains keep their order");
    Value root = Parse(Resource(R"("imageUrlSubdomains":["t0","t1","t2"],"imageUrl":"u")"));
    const auto r = ReadImageryMetadata(root);
    // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
    // commas in the list would split the macro's arguments.
    EXPECT_EQ(r.imageUrlSubdomains, (std::vector<std::wstring>{L"t0", L"t1", L"t2"}));
  }
  {
    SCOPED_TRACE("empty subdomain list still fills the rest");
    Value root =
        Parse(Resource(R"("imageUrlSubdomains":[],"imageUrl":"u","imageHeight":512,"zoomMax":9)"));
    const auto r = ReadImageryMetadata(root);
    EXPECT_TRUE(r.imageUrlSubdomains.empty());
    EXPECT_EQ(r.imageUrl, L"u");
    EXPECT_EQ(r.imageHeight, 512);
    EXPECT_EQ(r.zoomMax, 9);
  }
  {
    SCOPED_TRACE("only the first resource is read");
    // Two resources in the first set and a second set after it. The values "first" and 2 show that
    // neither the later resource nor the later set overwrites anything.
    Value root = Parse(
        R"({"resourceSets":[{"resources":[{"imageUrl":"first","zoomMin":2},{"imageUrl":"second","zoomMin":3}]},)"
        R"({"resources":[{"imageUrl":"third"}]}]})");
    const auto r = ReadImageryMetadata(root);
    EXPECT_EQ(r.imageUrl, L"first");
    EXPECT_EQ(r.zoomMin, 2);
  }
  for (
      const char* text :
      {R"({"resourceSets":[]})", "", "not json", R"({"resourceSets":{"a":1}})",
       R"({"resourceSets":[{"resources":"x"}]})", "[1,2,3]",
       R"({"resourceSets":[{"resources":[{"imageUrl":7,"imageHeight":"big","imageUrlSubdomains":{"a":"b"}}]}]})"}) {
    SCOPED_TRACE(text);
    Value root = Parse(text);
    // The document is serialised before and after the call, so a lookup that quietly added a
    // missing member or converted a value would be noticed.
    const std::string before = root.toJson();
    const auto r = ReadImageryMetadata(root);
    EXPECT_EQ(r.imageHeight, 0);
    EXPECT_EQ(r.imageWidth, 0);
    EXPECT_EQ(r.zoomMin, 0);
    EXPECT_EQ(r.zoomMax, 0);
    // The last text gives the subdomains as an object, {"a":"b"}. The test accepts both readings,
    // no entry or one, and the other texts pass through the same check.
    EXPECT_TRUE(r.imageUrlSubdomains.empty() || r.imageUrlSubdomains.size() == 1);
    EXPECT_EQ(root.toJson(), before) << "reading changed the document";
  }
}

// Bing's order is south, west, north, east for the box and latitude, longitude for the point, the
// reverse of Azure's pairs. New York makes a mix-up visible, since its latitudes are near 40.7 and
// its longitudes near -74.
TEST(ReadLocations, RealAnswersMapBoxAndPointByTheirIndices) {
  Value root = Fixture("locations-query.json");
  const auto response = ReadLocations(root);
  EXPECT_EQ(response->estimatedTotal, 1);
  ASSERT_EQ(response->resources.size(), 1u);
  const auto& garden = *response->resources[0];
  EXPECT_EQ(garden.name, L"Madison Square Garden, NY");
  EXPECT_DOUBLE_EQ(garden.south, 40.74494428932667);
  EXPECT_DOUBLE_EQ(garden.west, -74.00235392153263);
  EXPECT_DOUBLE_EQ(garden.north, 40.75567580759525);
  EXPECT_DOUBLE_EQ(garden.east, -73.98362539708614);
  EXPECT_DOUBLE_EQ(garden.latitude, 40.75031);
  EXPECT_DOUBLE_EQ(garden.longitude, -73.99299);
  EXPECT_EQ(garden.address.locality, L"New York");
  EXPECT_EQ(garden.address.adminDistrict, L"NY");
  EXPECT_EQ(garden.address.addressLine, L"");
  EXPECT_EQ(garden.confidence, L"High");
  EXPECT_EQ(garden.entityType, L"Stadium");

  Value point = Fixture("locations-point.json");
  const auto ottawa = ReadLocations(point);
  ASSERT_EQ(ottawa->resources.size(), 1u);
  EXPECT_EQ(ottawa->resources[0]->address.postalCode, L"K1N");
  EXPECT_EQ(ottawa->resources[0]->address.addressLine, L"291 Rue Somerset E");
  EXPECT_EQ(ottawa->resources[0]->confidence, L"Medium");

  // A successful answer without matches gives a response object with an empty list, not a null
  // pointer or an exception.
  Value empty = Fixture("locations-empty-200.json");
  const auto none = ReadLocations(empty);
  EXPECT_EQ(none->estimatedTotal, 0);
  EXPECT_TRUE(none->resources.empty());
}

TEST(ReadLocations, EdgesOfTheAnswer) {
  Value three = Parse(
      R"({"resourceSets":[{"estimatedTotal":7,"resources":[)"
      R"({"name":"a","bbox":[47.1,-122.9,47.9,-121.8],"point":{"coordinates":[47.6,-122.3]}},)"
      R"({"name":"b","address":{"locality":"L"}},{"name":"c","confidence":"Low"}]}]})");
  const auto response = ReadLocations(three);
  // The total is copied from the answer and not counted: 7 is reported with three resources
  // present. The Azure reader sets it to the number of places kept.
  EXPECT_EQ(response->estimatedTotal, 7);
  ASSERT_EQ(response->resources.size(), 3u);
  const auto& a = *response->resources[0];
  EXPECT_EQ(a.name, L"a");
  EXPECT_DOUBLE_EQ(a.west, -122.9);
  EXPECT_DOUBLE_EQ(a.north, 47.9);
  EXPECT_DOUBLE_EQ(a.east, -121.8);
  EXPECT_DOUBLE_EQ(a.south, 47.1);
  EXPECT_DOUBLE_EQ(a.longitude, -122.3);
  EXPECT_DOUBLE_EQ(a.latitude, 47.6);
  EXPECT_EQ(a.address.locality, L"");
  EXPECT_EQ(response->resources[1]->address.locality, L"L");
  // Resource b has neither box nor point, and its edges stay at 0.0, so a missing box can't be
  // told from one at the origin by these fields.
  EXPECT_DOUBLE_EQ(response->resources[1]->west, 0.0);
  EXPECT_EQ(response->resources[2]->confidence, L"Low");
  // Compares the pointers, not the contents: each resource needs its own record, or filling the
  // second would overwrite the first.
  EXPECT_NE(response->resources[0], response->resources[1]);

  Value emptyList = Parse(R"({"resourceSets":[{"estimatedTotal":12,"resources":[]}]})");
  const auto listed = ReadLocations(emptyList);
  EXPECT_EQ(listed->estimatedTotal, 12);
  EXPECT_TRUE(listed->resources.empty());

  // Unusable documents give a response with total 0 here and no exception, unlike
  // ReadAzureLocations, which throws for an answer without its array.
  for (const char* text : {"", "{", "null", R"({"resourceSets":"x"})",
                           R"({"resourceSets":[{"resources":{"k":1}}]})"}) {
    SCOPED_TRACE(text);
    Value root = Parse(text);
    const auto r = ReadLocations(root);
    EXPECT_EQ(r->estimatedTotal, 0);
  }
}

TEST(LocationType, ObjectInterfaceAndLifetime) {
  Value root = Fixture("locations-query.json");
  // Copying the shared pointer keeps the record alive after response goes out of scope at the end
  // of the block. The checks that follow would read freed memory if the response alone owned its
  // records.
  boost::shared_ptr<LocationResponse::LocationType> kept;
  {
    const auto response = ReadLocations(root);
    kept = response->resources.at(0);
  }
  kelvane::common::IObject& object = *kept;
  EXPECT_EQ(object.GetObjectTypeW(), L"LocationType");
  EXPECT_EQ(object.GetObjectName(), L"Madison Square Garden, NY");
  // Setting a title must leave the name alone: GetObjectName reads the name member at the time of
  // the call, which the renaming below confirms.
  object.SetObjectTitle(L"a title");
  EXPECT_EQ(object.GetObjectName(), L"Madison Square Garden, NY");
  EXPECT_EQ(kept->name, L"Madison Square Garden, NY");
  kept->name = L"renamed";
  EXPECT_EQ(object.GetObjectName(), L"renamed");

  // Default construction has to give zeros by itself. Since fresh is const and has no initialiser,
  // the line compiles just as long as the type's constructor or member initialisers take care of
  // its fields.
  const LocationResponse::LocationType fresh;
  EXPECT_EQ(fresh.west, 0.0);
  EXPECT_EQ(fresh.latitude, 0.0);
  EXPECT_TRUE(fresh.address.formattedAddress.empty());
}

}  // namespace
