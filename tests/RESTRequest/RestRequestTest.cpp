/*
 * Checks the text of request URLs and the settings behind them without sending anything. The
 * fixture pins a root URL and a key that the whole process shares, a test builds a request, and
 * AfterRoot cuts the root off so that the rest can be compared with literal text. A request takes
 * the key when it is constructed but the root only when BuildURL runs, so a test must change a
 * setting before the step that reads it. The fixture puts the old settings back after each of its
 * tests.
 */
#include <aerotile/RestRequest.h>
#include <aerotile/Settings.h>
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <locale>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace kelvane::aerotile;

constexpr wchar_t kRoot[] = L"https://example.test/REST/";
// Holds only letters, digits and underscores, which percent-encoding leaves alone, so a test can
// append the key as it stands to an expected URL.
constexpr wchar_t kKey[] = L"Key_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";

// Keeps the two settings at known values for a test and restores them afterwards.
class RestRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old values must be read before the new ones are set, or TearDown would restore the
    // test's own values.
    savedRoot_ = RestRootUrl();
    savedKey_ = ApplicationKey();
    SetRestRootUrl(kRoot);
    SetApplicationKey(kKey);
  }
  void TearDown() override {
    SetRestRootUrl(savedRoot_);
    SetApplicationKey(savedKey_);
  }
  static std::wstring AfterRoot(const RestRequest& request) {
    const std::wstring url = request.BuildURL();
    // rfind with position 0 can match only at the start, so it gives 0 for a matching prefix and
    // npos otherwise.
    EXPECT_EQ(url.rfind(kRoot, 0), 0u) << "URL does not start with the root";
    return url.substr(std::wstring(kRoot).size());
  }

 private:
  std::wstring savedRoot_;
  std::wstring savedKey_;
};

struct UrlCase {
  const char* name;
  std::function<std::unique_ptr<RestRequest>()> make;
  std::wstring expected;  // after the root, up to and including "key="
};

TEST_F(RestRequestTest, WorkedExamplesBuildTheirExactUrls) {
  // Coordinates are written with six significant digits, not six decimals: 47.6062095 becomes
  // 47.6062 and -122.3320708 becomes -122.332.
  const double lat = 47.6062095;
  const double lon = -122.3320708;
  // The separator is written before key= even when no parameter precedes it, which gives the
  // ?&key= in several rows.
  const UrlCase cases[] = {
      {"plain", [] { return std::make_unique<RestRequest>(); }, L"v1/Imagery/Map?&key="},
      {"imagery", [] { return std::make_unique<ImageryMetadataRequest>(AerialWithLabels); },
       L"v1/Imagery/Metadata/AerialWithLabels?&key="},
      {"imagery aerial", [] { return std::make_unique<ImageryMetadataRequest>(Aerial); },
       L"v1/Imagery/Metadata/Aerial?&key="},
      {"imagery road", [] { return std::make_unique<ImageryMetadataRequest>(Road); },
       L"v1/Imagery/Metadata/Road?&key="},
      {"imagery at point",
       [&] { return std::make_unique<ImageryMetadataRequestForPoint>(Road, lat, lon, 12); },
       L"v1/Imagery/Metadata/Road?centerPoint=47.6062,-122.332&zoomLevel=12&key="},
      {"locations by point", [&] { return std::make_unique<LocationPointRequest>(lon, lat); },
       L"v1/Locations/47.6062,-122.332?&key="},
      {"locations by query",
       [] { return std::make_unique<LocationQueryRequest>(L"Main Street 5, Springfield"); },
       L"v1/Locations?q=Main%20Street%205%2C%20Springfield&key="},
      {"static map",
       [] {
         // Longitude comes before latitude in the arguments, but mapArea lists latitude first:
         // -122.5, 47.5 turns into 47.5,-122.5.
         return std::make_unique<StaticMapRequest>(-122.5, 47.5, -122.0, 47.8, 400, 300, false);
       },
       L"v1/Imagery/Map/Road?mapArea=47.5,-122.5,47.8,-122&mapSize=400,300&key="},
      {"static map escaped",
       [] {
         return std::make_unique<StaticMapRequest>(-122.5, 47.5, -122.0, 47.8, 400, 300, true);
       },
       L"v1/Imagery/Map/Road?mapArea=47.5,-122.5,47.8,-122&amp;mapSize=400,300&amp;key="},
      {"imagery type 3",
       [] { return std::make_unique<ImageryMetadataRequest>(static_cast<Bing_Imagery_Type>(3)); },
       L"v1/Imagery/Metadata?&key="},
      {"tiny and integral numbers",
       [] { return std::make_unique<ImageryMetadataRequestForPoint>(Aerial, 0.00005, -122.0, 0); },
       L"v1/Imagery/Metadata/Aerial?centerPoint=5e-05,-122&zoomLevel=0&key="},
      {"negative zoom and large coordinate",
       [] { return std::make_unique<ImageryMetadataRequestForPoint>(Aerial, 1234567.0, 1e-7, -3); },
       L"v1/Imagery/Metadata/Aerial?centerPoint=1.23457e+06,1e-07&zoomLevel=-3&key="},
      {"empty query", [] { return std::make_unique<LocationQueryRequest>(L""); },
       L"v1/Locations?q=&key="},
      {"reserved characters",
       [] { return std::make_unique<LocationQueryRequest>(L"a&b=c?d#e/f+g"); },
       L"v1/Locations?q=a%26b%3Dc%3Fd%23e%2Ff%2Bg&key="},
      {"unreserved characters", [] { return std::make_unique<LocationQueryRequest>(L"Az09-._~"); },
       L"v1/Locations?q=Az09-._~&key="},
      {"non-ASCII letters", [] { return std::make_unique<LocationQueryRequest>(L"Zürich 東京"); },
       L"v1/Locations?q=Z%C3%BCrich%20%E6%9D%B1%E4%BA%AC&key="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = c.make();
    EXPECT_EQ(AfterRoot(*request), c.expected + kKey);
  }
}

TEST_F(RestRequestTest, ConstructorsFillTheRecord) {
  // The value 3 gets no style name: the constructor keeps the number and leaves resourcePath
  // empty, so the URL ends its path at Metadata without a trailing slash.
  const ImageryMetadataRequest other(static_cast<Bing_Imagery_Type>(3));
  EXPECT_EQ(other.imageryType, 3);
  EXPECT_TRUE(other.resourcePath.empty());
  EXPECT_EQ(other.api, ImageryMetadata);

  const ImageryMetadataRequestForPoint point(Road, 1.0, 2.0, 3);
  EXPECT_EQ(point.imageryType, Road);
  ASSERT_EQ(point.queryParameters.size(), 2u);
  EXPECT_EQ(point.queryParameters[0], L"centerPoint=1,2");
  EXPECT_EQ(point.queryParameters[1], L"zoomLevel=3");

  // This constructor takes longitude first, unlike the point request for imagery above, and still
  // writes latitude first in the path.
  const LocationPointRequest byPoint(10.5, -20.25);
  EXPECT_EQ(byPoint.api, LocationsByPoint);
  EXPECT_EQ(byPoint.resourcePath, L"-20.25,10.5");
  EXPECT_TRUE(byPoint.queryParameters.empty());

  const LocationQueryRequest byQuery(L"x");
  EXPECT_EQ(byQuery.api, LocationsByQuery);
  EXPECT_TRUE(byQuery.resourcePath.empty());

  const StaticMapRequest map(1, 2, 3, 4, 5, 6, true);
  EXPECT_EQ(map.api, ImageryMap);
  EXPECT_EQ(map.resourcePath, L"Road");
  EXPECT_EQ(map.separator, L"&amp;");
  EXPECT_EQ(RestRequest().separator, L"&");
}

TEST_F(RestRequestTest, InvalidEnumerationsThrowLogicErrors) {
  struct Case {
    RestVersion version;
    RestApi api;
    const char* message;
  };
  // Each row breaks one enumeration and keeps the other valid, so its message can come from one
  // check only.
  const Case cases[] = {
      {static_cast<RestVersion>(1), ImageryMap,
       "kelvane::aerotile::RestRequest::BuildURL (Version enum)"},
      {static_cast<RestVersion>(-1), ImageryMap,
       "kelvane::aerotile::RestRequest::BuildURL (Version enum)"},
      {V1, static_cast<RestApi>(4), "kelvane::aerotile::RestRequest::BuildURL (API enum)"},
      {V1, static_cast<RestApi>(-1), "kelvane::aerotile::RestRequest::BuildURL (API enum)"},
  };
  for (const auto& c : cases) {
    RestRequest request;
    request.version = c.version;
    request.api = c.api;
    // The copy shows that a BuildURL that throws leaves the request's parameters and separator as
    // they were.
    const RestRequest before = request;
    try {
      (void)request.BuildURL();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(request.queryParameters, before.queryParameters);
    EXPECT_EQ(request.separator, before.separator);
  }
}

TEST_F(RestRequestTest, BothLocationApisWriteLocations) {
  RestRequest request;
  request.api = LocationsByQuery;
  EXPECT_EQ(AfterRoot(request), std::wstring(L"v1/Locations?&key=") + kKey);
  request.api = LocationsByPoint;
  EXPECT_EQ(AfterRoot(request), std::wstring(L"v1/Locations?&key=") + kKey);
}

TEST_F(RestRequestTest, HostChangesAndAppendedParametersAppear) {
  StaticMapRequest request(-122.5, 47.5, -122.0, 47.8, 400, 300, false);
  // An appended parameter lands after the constructor's own and before the key.
  request.queryParameters.push_back(L"format=png");
  // Clearing the key keeps key= with nothing after it; the parameter is not dropped.
  request.applicationKey = L"";
  EXPECT_EQ(AfterRoot(request),
            L"v1/Imagery/Map/Road?mapArea=47.5,-122.5,47.8,-122&mapSize=400,300&format=png&key=");
  // BuildURL changes nothing and gives the same text again.
  EXPECT_EQ(request.BuildURL(), request.BuildURL());
}

TEST_F(RestRequestTest, KeyIsPercentEncodedAsAQueryValue) {
  // The key is encoded as UTF-8 bytes, so é (U+00E9) becomes C3 A9. The last row has unreserved
  // characters only and must come out unchanged.
  const struct {
    const wchar_t* key;
    const wchar_t* written;
  } cases[] = {
      {L"a&b=c", L"a%26b%3Dc"},
      {L"two words", L"two%20words"},
      {L"x#y?z/+", L"x%23y%3Fz%2F%2B"},
      {L"K\u00e9y", L"K%C3%A9y"},
      {L"Letters_and_digits_09-.~", L"Letters_and_digits_09-.~"},
  };
  for (const auto& c : cases) {
    SetApplicationKey(c.key);
    EXPECT_EQ(AfterRoot(RestRequest()), std::wstring(L"v1/Imagery/Map?&key=") + c.written);
  }
}

TEST_F(RestRequestTest, KeyIsCopiedAtConstructionRootReadAtBuild) {
  const ImageryMetadataRequest request(Aerial);
  SetApplicationKey(L"later");
  SetRestRootUrl(L"http://127.0.0.1:1/REST/");
  EXPECT_EQ(request.BuildURL(),
            std::wstring(L"http://127.0.0.1:1/REST/v1/Imagery/Metadata/Aerial?&key=") + kKey);
  EXPECT_EQ(ImageryMetadataRequest(Aerial).applicationKey, L"later");
}

TEST_F(RestRequestTest, CopiesAreIndependent) {
  LocationQueryRequest original(L"one");
  LocationQueryRequest copy = original;
  copy.queryParameters.push_back(L"x=1");
  copy.separator = L";";
  EXPECT_EQ(original.queryParameters.size(), 1u);
  EXPECT_EQ(original.separator, L"&");
}

TEST_F(RestRequestTest, NumbersIgnoreTheGlobalLocale) {
  // A host running in a locale with a decimal comma must still send '.'.
  std::locale previous;
  try {
    // If the system lacks this locale, its constructor throws before the global locale changes, so
    // previous is assigned in the handler instead.
    previous = std::locale::global(std::locale("de_DE.UTF-8"));
  } catch (const std::runtime_error&) {
    struct Comma : std::numpunct<wchar_t> {
      wchar_t do_decimal_point() const override { return L','; }
    };
    previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
  }
  // The constructor formats the numbers, so the locale needs to be in force only here. With a
  // decimal comma, 47,6062,-122,332 would no longer show where one coordinate ends.
  const ImageryMetadataRequestForPoint request(Road, 47.6062095, -122.3320708, 12);
  std::locale::global(previous);
  EXPECT_EQ(request.queryParameters[0], L"centerPoint=47.6062,-122.332");
}

TEST_F(RestRequestTest, SettingsAreSafeToReadWhileAnotherThreadSetsThem) {
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) {
      // Texts of very different length alternate, so a read that mixed two values would show a
      // wrong size or ending.
      SetApplicationKey(i % 2 ? L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : L"b");
      SetRestRootUrl(i % 2 ? L"http://a/REST/" : L"http://bbbbbbbbbbbbbbbbbbbbbbbbbbbbb/REST/");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::wstring key = ApplicationKey();
    // The fixture's key is accepted too, because this loop can run before the writer's first
    // change.
    EXPECT_TRUE(key == L"b" || key.size() == 48 || key == kKey);
    const std::wstring root = RestRootUrl();
    // 14 is the length of the shorter root the writer sets: 7 for the scheme, 1 for the host and 6
    // for /REST/.
    EXPECT_TRUE(root.size() >= 14 && root.substr(root.size() - 6) == L"/REST/");
  }
  // Joined before TearDown writes the settings; destroying a joinable thread would also end the
  // program.
  writer.join();
}

// A plain TEST, since the fixture's SetUp would overwrite the defaults read here.
TEST(RestSettings, DefaultsArePublicRootAndNoKey) {
  // Runs in its own process under CTest, so nothing has set the settings before.
  EXPECT_EQ(RestRootUrl(), L"https://dev.virtualearth.net/REST/");
  EXPECT_EQ(ApplicationKey(), L"");
}

}  // namespace
