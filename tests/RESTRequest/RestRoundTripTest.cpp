// Requests sent over real HTTP to the local emulator of the service, and the connection
// warning that a failed exchange gives.
#include <aerotile/LocationResponse.h>
#include <aerotile/RestRequest.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <gtest/gtest.h>
#include <kerr/MessageLog.h>
#include <ktim/PreciseTime.h>
#include <ktxt/Text.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "RESTRequest/RestTransport.h"
#include "emulator/Emulator.h"
#include "support/EmulatorSuite.h"

namespace {

using namespace kelvane::aerotile;
using aerotile::emulator::Emulator;
using aerotile::emulator::Faults;

struct LoggedMessage {
  int level;
  std::wstring text;
};

// Runs requests against the emulator and redirects the global hooks for messages and retry waits
// into vectors. The hooks capture this, so TearDown must put the previous ones back before the
// fixture is destroyed.
class RestRoundTrip : public aerotile::test::EmulatorSuite {
 protected:
  void SetUp() override {
    EmulatorSuite::SetUp();
    UseEmulator(L"test-key");
    // Forgets earlier warnings, so one logged by a previous test cannot suppress one expected
    // here.
    ResetConnectionWarning();
    previousSink_ = kerr_SetMessageSink([this](int level, const std::wstring& text) {
      // Notices of waits (level 1) apart from the warnings.
      (level == 1 ? notices_ : messages_).push_back({level, text});
    });
    // Waits are recorded instead of slept, so the retry tests take no real waiting time.
    previousSleep_ = SetRetrySleep([this](double seconds) { waits_.push_back(seconds); });
  }
  void TearDown() override {
    SetRetrySleep(previousSleep_);
    kerr_SetMessageSink(previousSink_);
    // Some tests fix the clock; the empty function takes that clock away again.
    ktim_SetClock({});
    emulator_->SetFaults({});
  }

  std::vector<LoggedMessage> messages_;
  std::vector<LoggedMessage> notices_;
  std::vector<double> waits_;
  kerr_MessageSink previousSink_;
  RetrySleep previousSleep_;
};

TEST_F(RestRoundTrip, ImageryMetadataOfEveryStyle) {
  const struct {
    Bing_Imagery_Type style;
    // The letter in the tile path tells the styles apart: a, h and r. The {quadkey} placeholder
    // must reach the caller unfilled.
    const char* letter;
  } cases[] = {{Aerial, "/a{quadkey}"}, {AerialWithLabels, "/h{quadkey}"}, {Road, "/r{quadkey}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter);
    ImageryMetadataRequest request(c.style);
    const ImageryMetadataResponse r = request.SendRequestToServer();
    const std::string url = ktxt::narrow(r.imageUrl);
    EXPECT_EQ(url.rfind(emulator_->TileRoot(), 0), 0u) << url;
    EXPECT_NE(url.find(c.letter), std::string::npos) << url;
    EXPECT_EQ(r.imageUrlSubdomains, (std::vector<std::wstring>{L"t0", L"t1", L"t2", L"t3"}));
    EXPECT_EQ(r.imageWidth, 256);
    EXPECT_EQ(r.imageHeight, 256);
    EXPECT_GE(r.zoomMin, 1);
    EXPECT_GE(r.zoomMax, r.zoomMin);
  }
  const auto log = emulator_->Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/REST/v1/Imagery/Metadata/Aerial");
  EXPECT_EQ(log[1].path, "/REST/v1/Imagery/Metadata/AerialWithLabels");
  EXPECT_EQ(log[2].path, "/REST/v1/Imagery/Metadata/Road");
  // The request carried the key, but the emulator's log is expected to hold the query without it.
  EXPECT_EQ(log[0].query.find("test-key"), std::string::npos);
}

TEST_F(RestRoundTrip, ImageryMetadataAtAPoint) {
  ImageryMetadataRequestForPoint request(Aerial, 40.71455, -74.00712, 15);
  const ImageryMetadataResponse r = request.SendRequestToServer();
  // With a centre point, the answer narrows to the level asked for, so both ends of the zoom range
  // are 15.
  EXPECT_EQ(r.zoomMin, 15);
  EXPECT_EQ(r.zoomMax, 15);
  EXPECT_TRUE(r.imageUrlSubdomains.empty());
  // No placeholder is left because the address names one finished tile. The next check gives 12 of
  // the 15 quadkey digits that a level 15 tile has; those 12 name the level 12 tile around it.
  EXPECT_EQ(r.imageUrl.find(L"{quadkey}"), std::wstring::npos);
  // The concrete tile of that point at level 15.
  EXPECT_NE(r.imageUrl.find(L"/a032010110123"), std::wstring::npos) << ktxt::narrow(r.imageUrl);
  const auto log = emulator_->Requests();
  ASSERT_EQ(log.size(), 1u);
  // Six significant digits again: 40.71455 is sent as 40.7146 and -74.00712 as -74.0071.
  EXPECT_NE(log[0].query.find("centerPoint=40.7146,-74.0071"), std::string::npos) << log[0].query;
  EXPECT_NE(log[0].query.find("zoomLevel=15"), std::string::npos);
}

TEST_F(RestRoundTrip, LocationsByQueryAndByPoint) {
  LocationQueryRequest query(L"paris");
  const auto found = query.SendRequestToServer();
  ASSERT_FALSE(found->resources.empty());
  EXPECT_GE(found->estimatedTotal, 1);
  // A reference into the response, so found must stay alive while paris is used, down to the point
  // request below.
  const auto& paris = *found->resources[0];
  EXPECT_NE(paris.name.find(L"Paris"), std::wstring::npos);
  EXPECT_EQ(paris.address.countryRegion, L"France");
  EXPECT_LT(paris.west, paris.longitude);
  EXPECT_LT(paris.longitude, paris.east);
  EXPECT_LT(paris.south, paris.latitude);
  EXPECT_LT(paris.latitude, paris.north);
  EXPECT_NEAR(paris.latitude, 48.86, 0.1);
  EXPECT_NEAR(paris.longitude, 2.35, 0.1);
  EXPECT_FALSE(paris.confidence.empty());
  EXPECT_FALSE(paris.entityType.empty());

  LocationPointRequest point(paris.longitude, paris.latitude);
  const auto nearby = point.SendRequestToServer();
  ASSERT_FALSE(nearby->resources.empty());
  EXPECT_NE(nearby->resources[0]->name.find(L"Paris"), std::wstring::npos);

  // No match is a normal answer with zero results, not an exception; a throttled empty answer is
  // told apart by its header.
  LocationQueryRequest nothing(L"no such place anywhere zzqx");
  const auto none = nothing.SendRequestToServer();
  EXPECT_EQ(none->estimatedTotal, 0);
  EXPECT_TRUE(none->resources.empty());
}

TEST_F(RestRoundTrip, QueryTextArrivesIntact) {
  LocationQueryRequest query(L"São Paulo & co");
  (void)query.SendRequestToServer();
  const auto log = emulator_->Requests();
  ASSERT_EQ(log.size(), 1u);
  // The letter ã is sent as its UTF-8 bytes C3 A3, and the ampersand as %26; unencoded, it would
  // end q and start another parameter.
  EXPECT_NE(log[0].query.find("q=S%C3%A3o%20Paulo%20%26%20co"), std::string::npos) << log[0].query;
}

TEST_F(RestRoundTrip, ErrorStatusesAreTypedAndWarnedAboutByCause) {
  // The clock stands still, so the failures all fall within one 30 s window. The fourth case
  // repeats the 401 of the first and adds no message: four errors, three warnings.
  ktim_SetClock([] { return 1000.0; });
  const struct {
    int status;
    ServiceErrorKind kind;
  } cases[] = {{401, ServiceErrorKind::KeyRefused},
               {500, ServiceErrorKind::ServiceFailure},
               {503, ServiceErrorKind::Throttled},
               {401, ServiceErrorKind::KeyRefused}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Faults faults;
    faults.status = c.status;
    emulator_->SetFaults(faults);
    ImageryMetadataRequest request(Aerial);
    try {
      (void)request.SendRequestToServer();
      ADD_FAILURE() << "no exception";
    } catch (const RestError& e) {
      // what() is the same fixed text for each case; the cause is in Kind and Status.
      EXPECT_STREQ(e.what(), "SendRestRequest");
      EXPECT_EQ(e.Kind(), c.kind);
      EXPECT_EQ(e.Status(), c.status);
    }
  }
  // One warning per cause at the same clock reading, none of them the connection warning.
  ASSERT_EQ(messages_.size(), 3u);
  for (const auto& message : messages_) {
    EXPECT_EQ(message.level, 2);
    EXPECT_NE(message.text, kConnectionWarning);
  }
  EXPECT_NE(messages_[0].text.find(L"refused the application key"), std::wstring::npos);
  // A 503 is the service being unavailable, not throttling.
  EXPECT_NE(messages_[2].text.find(L"unavailable"), std::wstring::npos);
  EXPECT_EQ(messages_[2].text.find(L"throttling"), std::wstring::npos);
}

TEST_F(RestRoundTrip, WrongKeyAndUnreachableServiceFail) {
  SetApplicationKey(L"");
  LocationQueryRequest noKey(L"paris");
  EXPECT_THROW((void)noKey.SendRequestToServer(), std::runtime_error);

  // A key is set again so that the refused connection is the cause tested here; both settings must
  // be in place before the request is built and sent.
  SetApplicationKey(L"k");
  SetRestRootUrl(L"http://127.0.0.1:1/REST/");
  LocationPointRequest unreachable(0.0, 0.0);
  EXPECT_THROW((void)unreachable.SendRequestToServer(), std::runtime_error);
}

TEST_F(RestRoundTrip, TruncatedAndDroppedAnswersFail) {
  for (const bool truncate : {true, false}) {
    Faults faults;
    faults.truncate = truncate;
    // Exactly one of the two faults is on in each pass: first truncate, then drop.
    faults.drop = !truncate;
    emulator_->SetFaults(faults);
    ImageryMetadataRequest request(Road);
    EXPECT_THROW((void)request.SendRequestToServer(), std::runtime_error) << truncate;
  }
}

TEST_F(RestRoundTrip, InvalidApiThrowsBeforeAnythingIsSent) {
  ImageryMetadataRequest request(Aerial);
  request.api = static_cast<RestApi>(9);
  EXPECT_THROW((void)request.SendRequestToServer(), std::logic_error);
  // The wrong api value fails while the URL is built, which comes before sending, so the emulator
  // has seen nothing.
  EXPECT_TRUE(emulator_->Requests().empty());
  EXPECT_TRUE(messages_.empty());
}

TEST_F(RestRoundTrip, ThrottledAnswerIsRetriedThenThrown) {
  // A throttled key gets 200 with an empty result and the marker header: never "nothing".
  Faults faults;
  faults.throttle = true;
  emulator_->SetFaults(faults);
  ImageryMetadataRequest request(Aerial);
  try {
    (void)request.SendRequestToServer();
    ADD_FAILURE() << "no exception";
  } catch (const RestError& e) {
    EXPECT_EQ(e.Kind(), ServiceErrorKind::Throttled);
    EXPECT_EQ(e.Status(), 200);
  }
  // The first attempt and three retries make four requests with three waits between them. Only
  // giving up logs a warning; the wait notices go to notices_.
  EXPECT_EQ(waits_.size(), 3u);
  EXPECT_EQ(emulator_->Requests().size(), 4u);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].text.find(L"throttling"), std::wstring::npos);
}

// The throttle of the connection warning, driven with chosen clock readings.
TEST(ConnectionWarning, OneMessagePerWindowCountedFromTheLastMessage) {
  std::vector<std::wstring> logged;
  // The sink refers to the local vector, so the previous sink has to be restored before the test
  // ends.
  const auto previous =
      kerr_SetMessageSink([&](int, const std::wstring& text) { logged.push_back(text); });
  ResetConnectionWarning();
  struct Step {
    double now;
    bool logs;
  };
  // Suppressed failures do not move the window: 61.5 logs because it is 30.5 s after the message
  // at 31.0, although a failure came at 61.0.
  const Step steps[] = {
      {31.0, true},   // first failure after start-up
      {41.0, false},  // 10 s later
      {61.0, false},  // exactly 30 s after the message: not more than 30
      {61.5, true},   // 30.5 s: a message, the window restarts here
      {91.0, false},  // 29.5 s after it
      {20.0, false},  // the clock went backwards
      {91.5, false},  // exactly 30 s after 61.5
      {91.6, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.now);
    EXPECT_EQ(NoteConnectionFailure(step.now), step.logs);
  }
  EXPECT_EQ(logged.size(), 3u);
  ResetConnectionWarning();
  // The reset puts the last message at 0, which is why the steps above start at 31.0.
  EXPECT_FALSE(NoteConnectionFailure(30.0)) << "a clock at 30 is not more than 30 past 0";
  kerr_SetMessageSink(previous);
}

}  // namespace
