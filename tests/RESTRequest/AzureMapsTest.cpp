// Azure Maps behind the same calls: its answers read into Bing's records (coordinate orders,
// boxes, address parts), attribution as plain text, its URLs, and its failures and retries as
// the same typed errors, over loopback HTTP.
#include <aerotile/LocationResponse.h>
#include <aerotile/RestRequest.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <gtest/gtest.h>
#include <kelvane/jsonlib/Json.h>
#include <kerr/MessageLog.h>
#include <ktxt/Text.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RESTRequest/AzureMaps.h"
#include "RESTRequest/RestTransport.h"
#include "support/Files.h"
#include "support/ScriptedServer.h"

namespace {

using namespace kelvane::aerotile;
using aerotile::test::ScriptedServer;
using kelvane::jsonlib::Value;

// A key with characters that must be percent-encoded, and long enough to be scrubbed.
const std::wstring kKey = L"Azure+Key/With=Odd&Chars_0123456789abcdef";
// Has to be kept in step with kKey by hand: + / = and & become %2B %2F %3D and %26, while letters,
// digits and the underscore stay. The URL tests append this text, and ExpectNoKeyIn searches for
// it next to the raw form.
const std::string kKeyEncoded = "Azure%2BKey%2FWith%3DOdd%26Chars_0123456789abcdef";

// The outcome of parse is dropped, so broken text such as "not json" doesn't stop a test here. The
// reader under test then gets whatever root holds, which is how the unreadable cases reach
// ReadAzureLocations.
Value Parse(const std::string& text) {
  Value root;
  kelvane::jsonlib::Reader reader;
  reader.parse(text, root);
  return root;
}

std::string FixtureText(const std::string& name) {
  return aerotile::test::TestData("azure/" + name);
}

// The answer body of a sample file, in either of its two layouts.
Value FixtureBody(const std::string& name) {
  // A recorded call keeps its answer under response_body; the other layout nests it under
  // responses, then the status "200", then body. The first is looked for by name, so a sample
  // holding neither would fall through to the second lookup.
  Value file = Parse(FixtureText(name));
  if (file.isMember(L"response_body")) return file[L"response_body"];
  return file[L"responses"][L"200"][L"body"];
}

// Runs four samples through ReadAzureLocations and compares the fields one by one. The box columns
// stand in the order west, south, east, north, while the point columns put latitude first, so a
// new row must follow the struct and not the coordinate order of the JSON.
TEST(ReadAzureLocations, SampleAnswersGiveBingsRecords) {
  const struct {
    const char* file;
    double latitude, longitude;
    double west, south, east, north;
    // Compared twice below: the reader puts the same formatted address into the record's name and
    // into address.formattedAddress.
    const wchar_t* name;
    const wchar_t* adminDistrict;
    const wchar_t* adminDistrict2;
    const wchar_t* countryRegion;
    const wchar_t* locality;
    const wchar_t* postalCode;
    const wchar_t* confidence;
  } cases[] = {
      {"migration-guide-geocode-query-redmond.json", 47.630356, -122.138679, -122.14632082377759,
       47.62649328242932, -122.1310371762224, 47.634218717570675,
       L"15127 NE 24th St, Redmond, WA 98052", L"WA", L"King County", L"United States", L"Redmond",
       L"98052", L"High"},
      {"migration-guide-reverse-geocode-paris.json", 48.8303974, 2.3381577, 2.330334564829834,
       48.826534682429326, 2.345980835170166, 48.83426011757068,
       L"30 Rue Cabanis, 75014 Paris, France", L"Île-de-France", L"Paris", L"France", L"Paris",
       L"75014", L"High"},
      {"search-geocode-2026-01-01-query.json", 47.630358, -122.138681, -122.14632282407,
       47.626495282429325, -122.13103917593001, 47.63422071757068,
       L"15127 NE 24th St, Redmond, WA 98052", L"WA", L"King County", L"United States", L"Redmond",
       L"98052", L"High"},
      // adminDistricts with both names: the state's short name, the county's full name.
      {"search-reverse-geocode-2025-01-01.json", 47.630358, -122.138681, -122.14632282407,
       47.626495282429325, -122.13103917593001, 47.63422071757068,
       L"15127 NE 24th St, Redmond, Washington 98052", L"WA", L"King County", L"United States",
       L"Redmond", L"98052", L"Medium"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Value body = FixtureBody(c.file);
    const auto response = ReadAzureLocations(body);
    // ASSERT leaves the whole test function, not just this turn of the loop. That protects
    // resources[0] below from an empty list, at the price that later samples aren't tried.
    ASSERT_EQ(response->resources.size(), 1u);
    EXPECT_EQ(response->estimatedTotal, 1);
    const auto& place = *response->resources[0];
    EXPECT_DOUBLE_EQ(place.latitude, c.latitude);
    EXPECT_DOUBLE_EQ(place.longitude, c.longitude);
    EXPECT_DOUBLE_EQ(place.west, c.west);
    EXPECT_DOUBLE_EQ(place.south, c.south);
    EXPECT_DOUBLE_EQ(place.east, c.east);
    EXPECT_DOUBLE_EQ(place.north, c.north);
    EXPECT_EQ(place.name, c.name);
    EXPECT_EQ(place.address.formattedAddress, c.name);
    EXPECT_EQ(place.address.adminDistrict, c.adminDistrict);
    EXPECT_EQ(place.address.adminDistrict2, c.adminDistrict2);
    EXPECT_EQ(place.address.countryRegion, c.countryRegion);
    EXPECT_EQ(place.address.locality, c.locality);
    EXPECT_EQ(place.address.postalCode, c.postalCode);
    EXPECT_EQ(place.confidence, c.confidence);
    EXPECT_EQ(place.entityType, L"Address");
    // The street line has no column in the table, so just its presence is checked.
    EXPECT_FALSE(place.address.addressLine.empty());
  }
}

// Features with unusable coordinates are dropped one by one and the rest are kept; an unusable box
// or property costs no feature; an answer without a features array throws. The three parts of this
// test cover those outcomes in that order.
TEST(ReadAzureLocations, BrokenFeaturesAreLeftOutNeverSwapped) {
  // The first argument is the raw JSON of the coordinates member, not a whole geometry object. The
  // second is pasted after the geometry's closing brace, so it has to begin with a comma. For
  // example, "[2.3, 95]" gives a Point feature whose coordinates are 2.3 and 95.
  const auto feature = [](const std::string& geometry, const std::string& rest = "") {
    return R"({"type":"Feature","geometry":{"type":"Point","coordinates":)" + geometry + "}" +
           rest + "}";
  };
  const struct {
    const char* what;
    std::string features;
    // Number of features that survive. In the row with four entries both points are in range, [1,
    // 2] being longitude 1 and latitude 2, while 7 and null aren't objects, so 2 remain.
    std::size_t kept;
  } cases[] = {
      {"no coordinates", feature("null"), 0},
      {"one number", feature("[2.3]"), 0},
      {"strings", feature(R"(["2.3","48.8"])"), 0},
      // Latitude first, as Bing writes it: the second number is out of range, not swapped.
      {"latitude first", feature("[47.6, -122.1]"), 0},
      {"latitude past the pole", feature("[2.3, 95]"), 0},
      {"longitude past 180", feature("[190, 48]"), 0},
      {"huge", feature("[1e308, 48]"), 0},
      {"one good among bad", feature("[1, 2]") + "," + feature("[2.3, 48.8]") + ",7,null", 2},
      {"altitude is ignored", feature("[2.3, 48.8, 35]"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value root = Parse(R"({"type":"FeatureCollection","features":[)" + c.features + "]}");
    const auto response = ReadAzureLocations(root);
    EXPECT_EQ(response->resources.size(), c.kept);
    // The total is the number of features kept, not the number received: the row with four entries
    // and two usable ones reports 2.
    EXPECT_EQ(response->estimatedTotal, static_cast<int>(c.kept));
    for (const auto& place : response->resources) {
      EXPECT_LE(std::abs(place->latitude), 90.0);
      EXPECT_LE(std::abs(place->longitude), 180.0);
    }
  }
  // A box that is mistyped, out of range or upside down is the point itself; strings that are
  // not strings read as empty.
  for (const char* bbox : {R"("bbox":[1,2,3])", R"("bbox":[1,"2",3,4])", R"("bbox":[1,95,3,4])",
                           R"("bbox":[1,50,3,40])", R"("bbox":{})"}) {
    SCOPED_TRACE(bbox);
    // This root carries no "type" member, so the features array alone is enough for the reader.
    // The box cases fail in different ways: [1,95,3,4] has a south edge past 90, and [1,50,3,40]
    // has its south edge 50 above its north edge 40. All must collapse to west = east = 2.5 and
    // south = north = 48.5, both exact in binary, so plain EXPECT_EQ works.
    Value root = Parse(R"({"features":[)" +
                       feature("[2.5, 48.5]", std::string(",") + bbox +
                                                  R"(,"properties":{"type":7,"confidence":[],)"
                                                  R"("address":{"locality":{"x":1}}})") +
                       "]}");
    const auto response = ReadAzureLocations(root);
    ASSERT_EQ(response->resources.size(), 1u);
    const auto& place = *response->resources[0];
    EXPECT_EQ(place.west, 2.5);
    EXPECT_EQ(place.east, 2.5);
    EXPECT_EQ(place.south, 48.5);
    EXPECT_EQ(place.north, 48.5);
    EXPECT_EQ(place.entityType, L"");
    EXPECT_EQ(place.confidence, L"");
    EXPECT_EQ(place.address.locality, L"");
  }
  // No features array: an unreadable answer, not an empty result.
  for (const char* text : {"{}", R"({"features":{}})", "[]", "not json", R"({"error":{}})"}) {
    SCOPED_TRACE(text);
    Value root = Parse(text);
    // Returning normally reaches ADD_FAILURE, which marks the test failed but lets the remaining
    // texts run. An exception of another type isn't caught here and ends the test.
    try {
      (void)ReadAzureLocations(root);
      ADD_FAILURE() << "no exception";
    } catch (const RestError& e) {
      EXPECT_EQ(e.Kind(), ServiceErrorKind::UnreadableAnswer);
    }
  }
}

// The rows fix the order of work: tags are removed first and references decoded afterwards, so
// "&lt;script&gt;" comes out as literal "<script>". The result must therefore not be passed
// through again, or that text would be taken for a tag. A "<" followed by a space is ordinary
// text, and an unclosed tag swallows the rest. Unknown names stay as written, while code 0, the
// surrogate D800 and numbers beyond Unicode become U+FFFD.
TEST(PlainAttribution, TagsGoAndReferencesAreDecoded) {
  const struct {
    const wchar_t* html;
    const wchar_t* text;
  } cases[] = {
      {L"<a data-azure-maps-attribution-tileset=\"microsoft.base\">&copy;2022 TomTom</a>",
       L"\u00a92022 TomTom"},
      {L"&copy; 2027 Microsoft Corporation, &amp; Earthstar&nbsp;Geographics",
       L"\u00a9 2027 Microsoft Corporation, & Earthstar Geographics"},
      {L"<b>Vexcel</b>\n  <br/>Imaging &#169; &#xA9; &#X263a;",
       L"Vexcel Imaging \u00a9 \u00a9 \u263a"},
      {L"a < b &unknown; &#0; &#xD800; &#99999999;", L"a < b &unknown; \ufffd \ufffd \ufffd"},
      {L"text <unterminated tag and more", L"text"},
      {L"&lt;script&gt;", L"<script>"},
      {L"  \t spaced \x01 out  ", L"spaced out"},
      {L"<img src=x onerror=alert(1)>", L""},
      {L"Zürich &auml;", L"Zürich ä"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ktxt::narrow(c.html));
    EXPECT_EQ(PlainAttribution(c.html), c.text);
  }
  Value body = FixtureBody("render-get-map-attribution-2024-04-01.json");
  EXPECT_EQ(ReadAzureAttributions(body), std::vector<std::wstring>{L"\u00a92022 TomTom"});
  // Entries that aren't strings are skipped, and so are strings with nothing left after cleaning:
  // "<i></i>" loses both tags and is dropped like the empty one, which leaves "x".
  Value odd = Parse(R"({"copyrights":[7,"","<i></i>","x",null]})");
  EXPECT_EQ(ReadAzureAttributions(odd), std::vector<std::wstring>{L"x"});
}

// Points the library at a loopback server for one test and records what it logs and how long it
// would wait. Service, URL, key, message sink and retry sleep are set through free functions and
// outlive the fixture, so whatever SetUp changes there has to be put back in TearDown.
class AzureRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    SetService(MapService::Azure);
    SetAzureMapsUrl(server_.Base());
    SetApplicationKey(kKey);
    ResetConnectionWarning();
    // The lambda captures this, so the sink must be taken out again before the fixture is
    // destroyed. TearDown runs before the destructor and does that.
    previousSink_ = kerr_SetMessageSink(
        [this](int, const std::wstring& text) { messages_.push_back(ktxt::narrow(text)); });
    // The replacement notes the seconds and returns at once, so retries cost no real time and
    // sleeps_ shows the delays asked for.
    previousSleep_ = SetRetrySleep([this](double seconds) { sleeps_.push_back(seconds); });
  }
  // Runs even when an ASSERT has ended the test body early. Service, URL and key go to fixed
  // values, whereas the sink and the sleep function go back to what SetUp saved.
  void TearDown() override {
    SetService(MapService::Bing);
    SetAzureMapsUrl(kDefaultAzureMapsUrl);
    SetApplicationKey(L"");
    kerr_SetMessageSink(previousSink_);
    SetRetrySleep(previousSleep_);
  }
  // Nothing the library said or the server stored holds the key.
  void ExpectNoKeyIn(const std::string& text) {
    // Both spellings are searched because the key can leak in two ways: raw, as a service message
    // quotes it, or percent-encoded, as it stands in a URL.
    EXPECT_EQ(text.find(ktxt::narrow(kKey)), std::string::npos) << text;
    EXPECT_EQ(text.find(kKeyEncoded), std::string::npos) << text;
  }

  ScriptedServer server_;
  kerr_MessageSink previousSink_;
  RetrySleep previousSleep_;
  std::vector<std::string> messages_;
  std::vector<double> sleeps_;
};

// Compares whole URLs, so parameter order and encoding are part of the contract: a space becomes
// %20, the apostrophe %27, and É its two UTF-8 bytes %C3%89. Coordinates are written with six
// significant digits, which turns -122.1386 into -122.139.
TEST_F(AzureRequests, UrlsCarryTheKeyOnlyAsSubscriptionKey) {
  const std::wstring base = ktxt::twiden(server_.Base()) + L"/";
  EXPECT_EQ(LocationQueryRequest(L"Rue de l'Église 3").BuildURL(),
            base + L"geocode?api-version=2026-01-01&query=Rue%20de%20l%27%C3%89glise%203" +
                L"&subscription-key=" + ktxt::twiden(kKeyEncoded));
  // Latitude and longitude change places: Azure Maps takes longitude first.
  EXPECT_EQ(LocationPointRequest(-122.1386, 47.6303).BuildURL(),
            base + L"reverseGeocode?api-version=2026-01-01&coordinates=-122.139,47.6303" +
                L"&subscription-key=" + ktxt::twiden(kKeyEncoded));
  EXPECT_EQ(ImageryMetadataRequest(Road).BuildURL(),
            base + L"map/tileset?api-version=2024-04-01&tilesetId=microsoft.base.road" +
                L"&subscription-key=" + ktxt::twiden(kKeyEncoded));
  // What Azure Maps lacks is a typed error, never a Bing URL or a guess.
  for (int which = 0; which < 2; ++which) {
    // The two calls fail at different stages: the static map already in BuildURL, the metadata for
    // a point when it is sent. Both must give NotOffered.
    SCOPED_TRACE(which);
    try {
      if (which == 0) {
        (void)StaticMapRequest(2, 48, 3, 49, 400, 300, false).BuildURL();
      } else {
        (void)ImageryMetadataRequestForPoint(Aerial, 48.8, 2.3, 12).SendRequestToServer();
      }
      ADD_FAILURE() << "no exception";
    } catch (const RestError& e) {
      EXPECT_EQ(e.Kind(), ServiceErrorKind::NotOffered);
      EXPECT_NE(e.Describe().find("Azure Maps has no"), std::string::npos) << e.Describe();
    }
  }
  // Building URLs sends nothing, and the refused metadata request must throw before it opens a
  // connection, so the server has seen no path at all.
  EXPECT_TRUE(server_.Paths().empty());
}

TEST_F(AzureRequests, LocationsByQueryAndPointOverHttp) {
  server_.Answer(
      "/geocode",
      ktxt::narrow(ktxt::twiden(FixtureBody("search-geocode-2026-01-01-query.json").toJson())));
  server_.Answer("/reverseGeocode",
                 FixtureBody("migration-guide-reverse-geocode-paris.json").toJson());
  LocationQueryRequest query(L"15127 NE 24th Street Redmond WA");
  // A culture parameter in Bing's form, added by the caller. The Azure request has to leave it
  // out, which the count of "c" in the received query confirms below.
  query.queryParameters.push_back(L"c=fr-FR");
  const auto found = query.SendRequestToServer();
  ASSERT_EQ(found->resources.size(), 1u);
  EXPECT_DOUBLE_EQ(found->resources[0]->latitude, 47.630358);
  EXPECT_DOUBLE_EQ(found->resources[0]->longitude, -122.138681);
  const auto paris = LocationPointRequest(2.338166, 48.830345).SendRequestToServer();
  ASSERT_EQ(paris->resources.size(), 1u);
  EXPECT_EQ(paris->resources[0]->address.locality, L"Paris");
  // Taken before the last request of this test, so it holds two entries in sending order: the
  // address query, then the point. The values arrive decoded, which is why the key is compared in
  // its raw form.
  const auto queries = server_.Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].find("query")->second, "15127 NE 24th Street Redmond WA");
  EXPECT_EQ(queries[0].find("subscription-key")->second, ktxt::narrow(kKey));
  EXPECT_EQ(queries[0].count("c"), 0u);
  // Six significant digits again: 2.338166 rounds to 2.33817 and 48.830345 to 48.8303, longitude
  // first.
  EXPECT_EQ(queries[1].find("coordinates")->second, "2.33817,48.8303");
  // No match is an empty list.
  server_.Answer("/geocode", R"({"type":"FeatureCollection","features":[]})");
  // An empty features array is a valid answer with no places; a missing array would throw
  // UnreadableAnswer instead.
  EXPECT_TRUE(LocationQueryRequest(L"nowhere").SendRequestToServer()->resources.empty());
}

TEST_F(AzureRequests, FailuresAreTheSameTypedErrors) {
  using Reply = ScriptedServer::Reply;
  // The service quotes the key back in its own error message, so the check on Describe fails
  // unless the key is removed from text that came from outside, too.
  const std::string keyEcho = R"({"error":{"code":"Unauthorized","message":"Key )" +
                              ktxt::narrow(kKey) +
                              R"( is not valid.","target":null,"details":[]}})";
  const struct {
    Reply reply;
    ServiceErrorKind kind;
    // Expected errorCode, taken from error.code in the body. It is empty when the body isn't JSON
    // or when "error" is plain text, as in the 502 row; the kind then follows from the status
    // alone. With status 200 the kind comes from the unusable body.
    const char* code;
  } cases[] = {
      {Reply{401, keyEcho, "application/json", {}}, ServiceErrorKind::KeyRefused, "Unauthorized"},
      {Reply{403,
             R"({"error":{"code":"403 Forbidden","message":"Permission."}})",
             "application/json",
             {}},
       ServiceErrorKind::KeyRefused, "403 Forbidden"},
      {Reply{400, R"({"error":{"code":"InvalidRequest","message":"bad"}})", "application/json", {}},
       ServiceErrorKind::BadRequest, "InvalidRequest"},
      {Reply{500, "<html>oops</html>", "text/html", {}}, ServiceErrorKind::ServiceFailure, ""},
      {Reply{502, R"({"error":"text"})", "application/json", {}}, ServiceErrorKind::ServiceFailure,
       ""},
      {Reply{404, R"({"error":{"code":"NotFound","message":"no"}})", "application/json", {}},
       ServiceErrorKind::NotFound, "NotFound"},
      {Reply{200, "not json", "application/json", {}}, ServiceErrorKind::UnreadableAnswer, ""},
      // Past the depth bound of every answer, as for Bing.
      {Reply{200,
             R"({"features":)" + std::string(100, '[') + std::string(100, ']') + "}",
             "application/json",
             {}},
       ServiceErrorKind::UnreadableAnswer, ""},
      {Reply{200, "[1,2]", "application/json", {}}, ServiceErrorKind::UnreadableAnswer, ""},
      {Reply{200, R"({"type":"FeatureCollection"})", "application/geo+json", {}},
       ServiceErrorKind::UnreadableAnswer, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    server_.Answer("/geocode", c.reply);
    try {
      (void)LocationQueryRequest(L"x").SendRequestToServer();
      ADD_FAILURE() << "no exception";
    } catch (const RestError& e) {
      EXPECT_EQ(e.Kind(), c.kind);
      EXPECT_EQ(ktxt::narrow(e.Answer().errorCode), c.code);
      ExpectNoKeyIn(e.Describe());
    }
  }
  for (const std::string& message : messages_) ExpectNoKeyIn(message);
  // None of these failures may be retried, not even 500 and 502: a single recorded sleep fails the
  // test.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(AzureRequests, ThrottledAnswersAreRetriedAfterRetryAfter) {
  using Reply = ScriptedServer::Reply;
  const Reply throttled{429,
                        R"({"error":{"code":"TooManyRequests","message":"slow down"}})",
                        "application/json",
                        {{"Retry-After", "3"}}};
  // Script hands out its replies in order, so the first request and the first retry get 429 and
  // the second retry gets the answer. That makes two waits of 3 seconds, read from the Retry-After
  // header.
  server_.Script("/reverseGeocode",
                 {throttled, throttled,
                  Reply{200,
                        FixtureBody("search-reverse-geocode-2025-01-01.json").toJson(),
                        "application/geo+json",
                        {}}});
  const auto found = LocationPointRequest(-122.138681, 47.630358).SendRequestToServer();
  EXPECT_EQ(found->resources.size(), 1u);
  EXPECT_EQ(sleeps_, (std::vector<double>{3.0, 3.0}));
  // Throttled to the end: Throttled with the service's delay, after the retries.
  server_.Answer("/reverseGeocode", throttled);
  // Without this the two waits of the first half would be counted into the size checked at the
  // end.
  sleeps_.clear();
  try {
    (void)LocationPointRequest(1, 2).SendRequestToServer();
    ADD_FAILURE() << "no exception";
  } catch (const RestError& e) {
    EXPECT_EQ(e.Kind(), ServiceErrorKind::Throttled);
    EXPECT_EQ(e.Answer().retryAfterSeconds, 3.0);
    EXPECT_EQ(e.Answer().errorCode, L"TooManyRequests");
    EXPECT_EQ(e.Answer().reason, "gave up after 3 retries");
  }
  // Three retries mean four requests with a wait before each retry, hence 3 sleeps; no wait
  // follows the last refusal.
  EXPECT_EQ(sleeps_.size(), 3u);
}

}  // namespace
