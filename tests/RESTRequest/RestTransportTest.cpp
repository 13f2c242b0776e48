// What a REST request makes of the service's answers, replayed over loopback HTTP with their
// real statuses and headers: typed errors, the service's own words, throttling and its
// retries, answers that cannot be read, and the message log.
#include <aerotile/LocationResponse.h>
#include <aerotile/RestRequest.h>
#include <aerotile/ServiceError.h>
#include <aerotile/Settings.h>
#include <gtest/gtest.h>
#include <kerr/MessageLog.h>
#include <ktim/PreciseTime.h>
#include <ktxt/Text.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RESTRequest/RestTransport.h"
#include "support/Files.h"
#include "support/Gzip.h"
#include "support/RawAnswer.h"
#include "support/ScriptedServer.h"

namespace {

using namespace kelvane::aerotile;
using aerotile::test::ScriptedServer;
using Reply = ScriptedServer::Reply;

// 64 characters, as real keys have.
const std::wstring kKey = L"Transport_Test_Key_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
const std::string kKeyNarrow = ktxt::narrow(kKey);

const std::string kLocations = "/REST/v1/Locations";
const std::string kAerial = "/REST/v1/Imagery/Metadata/Aerial";

std::string Fixture(const std::string& name) { return aerotile::test::TestData("service/" + name); }

Reply Json(int status, std::string body,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Reply{status, std::move(body), "application/json; charset=utf-8", std::move(headers)};
}

std::string GzipOfZeros(std::size_t inflated) {
  return aerotile::test::GzipOfRepeated(inflated, '0');
}

// Each test talks to a loopback server with a clock, a sleep function and a message sink under its
// control. These hooks capture this, so TearDown replaces them before the members they write to
// are destroyed.
class RestTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRestRootUrl(ktxt::twiden(server_.Root()));
    SetApplicationKey(kKey);
    ResetConnectionWarning();
    // The lambda reads now_ on each call, so a test moves time by adding to now_; nothing else
    // advances it, not even the recorded waits.
    ktim_SetClock([this] { return now_; });
    previousSink_ = kerr_SetMessageSink([this](int level, const std::wstring& text) {
      // Notices of waits (level 1) apart from the warnings.
      (level == 1 ? notices_ : messages_).push_back({level, text});
    });
    previousSleep_ = SetRetrySleep([this](double seconds) { waits_.push_back(seconds); });
    savedRetries_ = ThrottleRetries();
    // Starts each test from the default policy, whose waits are 1, 2 and 4 s, so expected waits do
    // not depend on earlier settings.
    SetThrottleRetries(ThrottleRetry{});
  }
  void TearDown() override {
    SetThrottleRetries(savedRetries_);
    SetRetrySleep(previousSleep_);
    kerr_SetMessageSink(previousSink_);
    ktim_SetClock({});
  }

  // Sends a query for locations and returns the error it throws.
  RestError LocateFails() {
    // The request is built here, so it takes the key and root in force at the time of the call;
    // tests change settings before calling.
    LocationQueryRequest request(L"anything");
    try {
      (void)request.SendRequestToServer();
    } catch (const RestError& e) {
      EXPECT_STREQ(e.what(), "SendRestRequest");
      return e;
    }
    ADD_FAILURE() << "no RestError";
    // Reached only after the failure is recorded; the value just lets the caller go on to its own
    // checks.
    return RestError(ServiceErrorKind::CannotConnect, {});
  }

  struct Logged {
    int level;
    std::wstring text;
  };

  ScriptedServer server_;
  // Starts well above 30 because a reset connection warning counts its 30 s window from 0; a first
  // failure at 30 or less would log nothing.
  double now_ = 1000.0;
  std::vector<Logged> messages_;
  std::vector<Logged> notices_;
  std::vector<double> waits_;
  kerr_MessageSink previousSink_;
  RetrySleep previousSleep_;
  ThrottleRetry savedRetries_;
};

TEST_F(RestTransport, RealErrorAnswersBecomeTypedErrorsWithTheServicesWords) {
  struct Case {
    const char* file;
    int status;
    const wchar_t* code;
    const wchar_t* description;
    const wchar_t* detailStart;
  };
  const Case cases[] = {
      {"error-401.json", 401, L"InvalidCredentials", L"Unauthorized", L"Access was denied."},
      {"error-403.json", 403, L"DeniedCredentials", L"Forbidden", L"The request was forbidden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    server_.Answer(kLocations, Json(c.status, Fixture(c.file)));
    messages_.clear();
    // The clock does not move between the rows, so the warning state is reset too; otherwise the
    // first row's warning could suppress the second's.
    ResetConnectionWarning();
    const RestError e = LocateFails();
    EXPECT_EQ(e.Kind(), ServiceErrorKind::KeyRefused);
    EXPECT_EQ(e.Status(), c.status);
    EXPECT_EQ(e.Answer().authenticationResultCode, c.code);
    EXPECT_EQ(e.Answer().statusDescription, c.description);
    ASSERT_EQ(e.Answer().errorDetails.size(), 1u);
    EXPECT_EQ(e.Answer().errorDetails[0].rfind(c.detailStart, 0), 0u);
    const std::string line = e.Describe();
    EXPECT_NE(line.find("refused the application key"), std::string::npos) << line;
    EXPECT_NE(line.find(std::to_string(c.status) + " " + ktxt::narrow(c.code)), std::string::npos)
        << line;
    EXPECT_NE(line.find(ktxt::narrow(c.detailStart)), std::string::npos) << line;
    // The log names the cause in the service's words, never as a connection problem.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].level, 2);
    EXPECT_NE(messages_[0].text, kConnectionWarning);
    EXPECT_NE(messages_[0].text.find(L"refused the application key"), std::wstring::npos);
    EXPECT_NE(messages_[0].text.find(c.code), std::wstring::npos);
    EXPECT_EQ(ktxt::narrow(messages_[0].text).find(kKeyNarrow), std::string::npos);
    EXPECT_TRUE(waits_.empty()) << "a refused key is not retried";
  }
  EXPECT_EQ(server_.Paths().size(), 2u);
}

TEST_F(RestTransport, EveryStatusHasItsKind) {
  struct Case {
    int status;
    ServiceErrorKind kind;
    std::size_t attempts;
  };
  // Of these statuses only 429 and 503 are retried: one attempt plus the three default retries
  // makes 4. Statuses without a kind of their own, such as 300 and 410, count as ServiceFailure.
  const Case cases[] = {
      {400, ServiceErrorKind::BadRequest, 1},     {401, ServiceErrorKind::KeyRefused, 1},
      {403, ServiceErrorKind::KeyRefused, 1},     {404, ServiceErrorKind::NotFound, 1},
      {429, ServiceErrorKind::Throttled, 4},      {500, ServiceErrorKind::ServiceFailure, 1},
      {503, ServiceErrorKind::Throttled, 4},      {502, ServiceErrorKind::ServiceFailure, 1},
      {300, ServiceErrorKind::ServiceFailure, 1}, {410, ServiceErrorKind::ServiceFailure, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new server for each row starts its path list empty, so the count below is that row's
    // attempts alone. The root must be moved to it before the request is sent.
    ScriptedServer server;
    SetRestRootUrl(ktxt::twiden(server.Root()));
    const std::string body = R"({"statusCode":)" + std::to_string(c.status) +
                             R"(,"statusDescription":"Said so","errorDetails":["one","two"]})";
    server.Answer(kLocations, Json(c.status, body));
    const RestError e = LocateFails();
    EXPECT_EQ(e.Kind(), c.kind);
    EXPECT_EQ(e.Status(), c.status);
    EXPECT_EQ(e.Answer().statusDescription, L"Said so");
    EXPECT_EQ(e.Answer().errorDetails, (std::vector<std::wstring>{L"one", L"two"}));
    EXPECT_EQ(server.Paths().size(), c.attempts);
  }
  // The last row's server is gone by now, so the root goes back to the fixture's.
  SetRestRootUrl(ktxt::twiden(server_.Root()));
  // An error answer that is no JSON document still has its status and kind.
  server_.Answer(kLocations, Reply{502, "<html>Bad gateway</html>", "text/html", {}});
  const RestError e = LocateFails();
  EXPECT_EQ(e.Kind(), ServiceErrorKind::ServiceFailure);
  EXPECT_EQ(e.Status(), 502);
  EXPECT_TRUE(e.Answer().errorDetails.empty());
}

TEST_F(RestTransport, EmptyResultIsAResultUnlessMarkedAsThrottled) {
  const std::string empty = Fixture("locations-empty-200.json");
  for (const char* marker : {"", "0"}) {
    SCOPED_TRACE(marker);
    ScriptedServer server;
    SetRestRootUrl(ktxt::twiden(server.Root()));
    std::vector<std::pair<std::string, std::string>> headers;
    // The empty marker stands for no header at all; the other row sends the header with 0.
    if (*marker != '\0') headers.emplace_back("X-MS-BM-WS-INFO", marker);
    server.Answer(kLocations, Json(200, empty, headers));
    LocationQueryRequest request(L"nowhere");
    const auto found = request.SendRequestToServer();
    EXPECT_EQ(found->estimatedTotal, 0);
    EXPECT_TRUE(found->resources.empty());
    EXPECT_EQ(server.Paths().size(), 1u);
  }
  EXPECT_TRUE(messages_.empty());

  SetRestRootUrl(ktxt::twiden(server_.Root()));
  // The body is the same as in the loop; the header value 1 alone turns it from an empty result
  // into throttling.
  server_.Answer(kLocations, Json(200, empty, {{"X-MS-BM-WS-INFO", "1"}}));
  const RestError e = LocateFails();
  EXPECT_EQ(e.Kind(), ServiceErrorKind::Throttled);
  EXPECT_EQ(e.Status(), 200);
  // The body still calls the credentials valid, so it gives no hint of the throttling itself.
  EXPECT_EQ(e.Answer().authenticationResultCode, L"ValidCredentials");
  EXPECT_EQ(server_.Paths().size(), 4u);  // the first attempt and three retries
  // The wait doubles from 1 s; the total of 7 s stays below the default limit of 20 s.
  EXPECT_EQ(waits_, (std::vector<double>{1.0, 2.0, 4.0}));
  const std::string line = e.Describe();
  EXPECT_NE(line.find("throttling"), std::string::npos) << line;
  EXPECT_NE(line.find("gave up after 3 retries"), std::string::npos) << line;
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].text.find(L"throttling"), std::wstring::npos);

  // A real result under the marker is still a result.
  const std::string found = Fixture("locations-query.json");
  server_.Answer(kLocations, Json(200, found, {{"X-MS-BM-WS-INFO", "1"}}));
  LocationQueryRequest request(L"Madison Square Garden");
  // With a resource in the result the marker is ignored and the first answer is returned.
  EXPECT_EQ(request.SendRequestToServer()->resources.size(), 1u);
}

TEST_F(RestTransport, ThrottledRequestSucceedsOnARetry) {
  const std::string empty = Fixture("locations-empty-200.json");
  // The scripted answers are used in turn, three throttled or unavailable and then a result, which
  // makes four requests. The Retry-After of 3 s does not become the base of the doubling: the
  // second wait is 2 s, not 6.
  server_.Script(kLocations, {Json(429, "{}", {{"Retry-After", "3"}}),
                              Json(200, empty, {{"X-MS-BM-WS-INFO", "1"}}), Json(503, ""),
                              Json(200, Fixture("locations-point.json"))});
  LocationQueryRequest request(L"Ottawa");
  const auto found = request.SendRequestToServer();
  ASSERT_EQ(found->resources.size(), 1u);
  // Retry-After replaces the first wait; then the doubling goes on.
  EXPECT_EQ(waits_, (std::vector<double>{3.0, 2.0, 4.0}));
  EXPECT_EQ(server_.Paths().size(), 4u);
  // A request that ends well logs no warning, even after three failed attempts.
  EXPECT_TRUE(messages_.empty());
  // Each wait is announced; a 503 is unavailability, not throttling.
  std::vector<std::wstring> notices;
  for (const auto& notice : notices_) notices.push_back(notice.text);
  EXPECT_EQ(notices, (std::vector<std::wstring>{L"throttled by the service, waiting 3 s",
                                                L"throttled by the service, waiting 2 s",
                                                L"the service is unavailable (503), waiting 4 s"}));
}

// A raised cancel flag of the thread ends a throttle wait at once and fails the request.
TEST_F(RestTransport, ACancelFlagEndsTheWaitsOfTheThread) {
  SetRetrySleep({});  // real sleeping
  // The wait asked for is far longer than the 200 ms after which the flag goes up, so the flag
  // must interrupt it.
  server_.Answer(kLocations, Json(429, "{}", {{"Retry-After", "10"}}));
  std::atomic<bool> cancel{false};
  // The address is kept, not the value, so the previous flag must be put back before cancel goes
  // out of scope.
  const std::atomic<bool>* previous = SetCancelFlag(&cancel);
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(CancelFlag(), &cancel);
  std::thread raiser([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  const RestError e = LocateFails();
  raiser.join();
  SetCancelFlag(previous);
  EXPECT_EQ(e.Kind(), ServiceErrorKind::Throttled);
  // Cancelling keeps the kind Throttled and shows only in the reason.
  EXPECT_EQ(e.Answer().reason, "the wait for the service was cancelled");
  EXPECT_EQ(server_.Paths().size(), 1u) << "no retry after the cancel";
  // Another thread's flag does not reach this thread's waits.
  std::atomic<bool> other{true};
  // The flag belongs to the thread that sets it: the short-lived thread has set its own, and this
  // one still reads null.
  std::thread([&other] { SetCancelFlag(&other); }).join();
  EXPECT_EQ(CancelFlag(), nullptr);
}

TEST(ThrottleRetryUnits, DurationsAndSecondsAgree) {
  using std::chrono::milliseconds;
  // Of turns milliseconds into seconds, 1500 into 1.5, and raises the negative total of -5 ms to
  // 0.
  const ThrottleRetry policy =
      ThrottleRetry::Of(2, milliseconds(1500), milliseconds(8000), milliseconds(-5));
  EXPECT_EQ(policy.maxRetries, 2);
  EXPECT_DOUBLE_EQ(policy.firstWaitSeconds, 1.5);
  EXPECT_DOUBLE_EQ(policy.maxWaitSeconds, 8.0);
  EXPECT_DOUBLE_EQ(policy.maxTotalWaitSeconds, 0.0);
  EXPECT_EQ(policy.FirstWait(), milliseconds(1500));
  EXPECT_EQ(ThrottleRetry{}.MaxTotalWait(), milliseconds(20000));
}

TEST_F(RestTransport, RetriesAndWaitsAreBoundedByTheSettings) {
  struct Case {
    const char* name;
    ThrottleRetry policy;
    const char* retryAfter;
    std::vector<double> waits;
  };
  // A policy lists retries, first wait, longest single wait and longest total. Capped waits: 3,
  // then 6 cut to 5. Total: 1 + 2 + 4 uses up the 7 s, so the other retries are not made. With
  // Retry-After 30 and a total of 50, the second wait would reach 60, so it is dropped, not
  // shortened.
  const Case cases[] = {
      {"no retries", {0, 1.0, 10.0, 20.0}, nullptr, {}},
      {"doubling", {5, 0.5, 10.0, 100.0}, nullptr, {0.5, 1.0, 2.0, 4.0, 8.0}},
      {"each wait capped", {4, 3.0, 5.0, 100.0}, nullptr, {3.0, 5.0, 5.0, 5.0}},
      {"total capped", {10, 1.0, 10.0, 7.0}, nullptr, {1.0, 2.0, 4.0}},
      {"Retry-After capped", {2, 1.0, 10.0, 100.0}, "3600", {10.0, 10.0}},
      {"Retry-After honoured", {2, 1.0, 10.0, 100.0}, "2", {2.0, 2.0}},
      {"Retry-After past the total", {3, 1.0, 100.0, 50.0}, "30", {30.0}},
      {"negative settings read as none", {-4, -1.0, -1.0, -1.0}, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    SetRestRootUrl(ktxt::twiden(server.Root()));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.retryAfter != nullptr) headers.emplace_back("Retry-After", c.retryAfter);
    server.Answer(kLocations, Json(429, "{}", headers));
    SetThrottleRetries(c.policy);
    waits_.clear();
    const RestError e = LocateFails();
    EXPECT_EQ(e.Kind(), ServiceErrorKind::Throttled);
    EXPECT_EQ(waits_, c.waits);
    // Each wait is followed by one more request, on top of the first attempt.
    EXPECT_EQ(server.Paths().size(), c.waits.size() + 1);
    if (c.retryAfter != nullptr) {
      // The error reports what the service asked for, uncapped: 3600 even where the waits were 10
      // s.
      EXPECT_EQ(e.Answer().retryAfterSeconds, std::stod(c.retryAfter));
    } else {
      // A negative value means that the answer gave no Retry-After.
      EXPECT_LT(e.Answer().retryAfterSeconds, 0.0);
    }
  }
  const ThrottleRetry none = ThrottleRetries();
  EXPECT_EQ(none.maxRetries, 0);
  EXPECT_EQ(none.firstWaitSeconds, 0.0);
  // The defaults a host starts with.
  const ThrottleRetry defaults;
  EXPECT_EQ(defaults.maxRetries, 3);
  EXPECT_EQ(defaults.maxTotalWaitSeconds, 20.0);
}

TEST(RetryAfter, SecondsAndHttpDates) {
  // 1994-11-06 08:49:37 UTC.
  const double now = 784111777.0;
  struct Case {
    const char* text;
    double seconds;
  };
  // A whole number counts as seconds and a date as its distance from now; both are kept between 0
  // and 86400, one day. Text that is neither gives -1, and so do a minus sign or a fraction. For
  // example, 08:50:07 minus 08:49:37 is 30.
  const Case cases[] = {
      {"0", 0.0},
      {"120", 120.0},
      {" 7 ", 7.0},
      {"99999999999", 86400.0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0.0},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30.0},
      {"Mon, 07 Nov 1994 08:49:37 GMT", 86400.0},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0.0},      // in the past: at once
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30.0},    // RFC 850
      {"Sun Nov  6 08:50:37 1994", 60.0},          // asctime
      {"Tue, 06 Nov 2029 08:49:37 GMT", 86400.0},  // years ahead: a day at most
      {"-5", -1.0},
      {"1.5", -1.0},
      {"", -1.0},
      {"soon", -1.0},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1.0},
      {"Sun, 06 Nov 1994 25:49:37 GMT", -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRetryAfter(c.text, now), c.seconds);
  }
}

TEST_F(RestTransport, AnswersThatCannotBeReadAreFailuresNotEmptyResults) {
  // Arrays nested this deep would exhaust the stack of a parser that recurses without a limit.
  std::string deep(100000, '[');
  std::string manyValues = "{\"resourceSets\":[";
  // Makes a list of 300001 zeros with the one added after the loop; it is well-formed and shallow,
  // large in count only.
  for (int i = 0; i < 300000; ++i) manyValues += "0,";
  manyValues += "0]}";
  struct Case {
    const char* name;
    Reply reply;
  };
  // Each answer has status 200, so only its content can fail. The body over the cap is valid JSON,
  // 9 MiB of spaces inside a list, against a limit of 8 MiB. The gzip body is small on the wire
  // but inflates to 64 MiB.
  const std::vector<Case> cases = {
      {"html", Reply{200, "<html><body>Service page</body></html>", "text/html", {}}},
      {"empty body", Json(200, "")},
      {"huge number", Json(200, "1e999")},
      {"100000 [", Json(200, deep)},
      {"cut document", Json(200, Fixture("locations-query.json").substr(0, 300))},
      {"not an object", Json(200, "[1,2,3]")},
      {"no resourceSets", Json(200, R"({"statusCode":200})")},
      {"resourceSets not a list", Json(200, R"({"resourceSets":{"a":1}})")},
      {"too many values", Json(200, manyValues)},
      {"over the body cap", Json(200, "[" + std::string(9 << 20, ' ') + "]")},
      {"compressed bomb", Reply{200,
                                GzipOfZeros(std::size_t{64} << 20),
                                "application/octet-stream",
                                {{"Content-Encoding", "gzip"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer(kAerial, c.reply);
    messages_.clear();
    ResetConnectionWarning();
    ImageryMetadataRequest request(Aerial);
    try {
      (void)request.SendRequestToServer();
      ADD_FAILURE() << "no exception";
    } catch (const RestError& e) {
      EXPECT_EQ(e.Kind(), ServiceErrorKind::UnreadableAnswer);
      // The exchange itself worked, so the HTTP status stays 200 beside the kind UnreadableAnswer.
      EXPECT_EQ(e.Status(), 200);
      EXPECT_FALSE(e.Answer().reason.empty());
      if (std::string(c.name) == "over the body cap") {
        EXPECT_EQ(e.Answer().reason, "the answer is larger than 8 MiB");
      }
      EXPECT_NE(e.Describe().find("cannot be read"), std::string::npos) << e.Describe();
    }
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_NE(messages_[0].text, kConnectionWarning);
  }
  EXPECT_TRUE(waits_.empty());
}

TEST_F(RestTransport, UnreachableServiceKeepsTheConnectionWarning) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused.
  SetRestRootUrl(L"http://127.0.0.1:1/REST/");
  for (int i = 0; i < 3; ++i) {
    const RestError e = LocateFails();
    EXPECT_EQ(e.Kind(), ServiceErrorKind::CannotConnect);
    EXPECT_EQ(e.Status(), 0);
    EXPECT_EQ(e.Answer().reason, "could not connect to the server");
    // The failures come at 1000, 1010 and 1020, and the clock ends at 1030, exactly 30 s after the
    // warning, which is not yet enough for another.
    now_ += 10.0;
  }
  // Three failures within 30 s: one warning, with its exact text.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].level, 2);
  EXPECT_EQ(messages_[0].text, kConnectionWarning);
  EXPECT_TRUE(waits_.empty());
  now_ += 1.0;  // 31 s after the warning
  (void)LocateFails();
  EXPECT_EQ(messages_.size(), 2u);
}

TEST_F(RestTransport, AnswerWarningsAreThrottledPerCause) {
  // The clock reads 1000 for the first 401, 1010 for the second 401 and the 500, and 1035 for the
  // last 401. The 500 is logged because each cause has its own window.
  server_.Answer(kLocations, Json(401, Fixture("error-401.json")));
  (void)LocateFails();
  now_ += 10.0;
  (void)LocateFails();  // the same cause within 30 s: not logged again
  server_.Answer(kLocations, Json(500, R"({"errorDetails":["Internal"]})"));
  (void)LocateFails();  // another cause is
  now_ += 25.0;
  server_.Answer(kLocations, Json(401, Fixture("error-401.json")));
  (void)LocateFails();  // 35 s after the first
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_NE(messages_[0].text.find(L"InvalidCredentials"), std::wstring::npos);
  EXPECT_NE(messages_[1].text.find(L"Internal"), std::wstring::npos);
  EXPECT_NE(messages_[2].text.find(L"InvalidCredentials"), std::wstring::npos);
}

TEST_F(RestTransport, NeitherTheKeyNorRawControlCharactersComeOut) {
  // A service that repeats the request, key and all, and puts terminal escapes in its words.
  const std::string body =
      R"({"authenticationResultCode":"Invalid\u001b[2J","statusDescription":"key=)" + kKeyNarrow +
      R"(","errorDetails":["Bad key )" + kKeyNarrow + R"(\u0007 here\u009b"]})";
  // The JSON escapes in the body turn into real control characters when parsed, so the escaping
  // has something to act on.
  server_.Answer(kLocations, Json(401, body));
  const RestError e = LocateFails();
  const std::string line = e.Describe();
  EXPECT_EQ(line.find(kKeyNarrow), std::string::npos) << line;
  // The cast matters where char is signed: the bytes of a non-ASCII character would be negative
  // and count as below 0x20.
  for (const char c : line) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << line;
  }
  EXPECT_NE(line.find("\\x1b[2J"), std::string::npos) << line;
  EXPECT_NE(line.find("\\x07"), std::string::npos) << line;
  EXPECT_NE(line.find("\\u{009b}"), std::string::npos) << line;
  // The fields of the answer are cleared of the key as well, not just the sentence built from
  // them.
  EXPECT_EQ(ktxt::narrow(e.Answer().statusDescription).find(kKeyNarrow), std::string::npos);
  EXPECT_EQ(ktxt::narrow(e.Answer().errorDetails.at(0)).find(kKeyNarrow), std::string::npos);
  EXPECT_EQ(std::string(e.what()), "SendRestRequest");
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(ktxt::narrow(messages_[0].text).find(kKeyNarrow), std::string::npos);
  EXPECT_EQ(messages_[0].text.find(L'\x1b'), std::wstring::npos);
}

// Keys of any length and any characters, echoed by the service in any case or as they stand
// in the URL, never reach the error, its description or the message log.
TEST_F(RestTransport, KeysOfAnyLengthAndCaseAreDroppedFromTheServicesWords) {
  const struct {
    std::wstring key;
    std::string echo;  // how the service repeats it
  } cases[] = {
      {L"ab1", "AB1"},
      {L"Xy", "xY"},
      {kKey, "TRANSPORT_TEST_KEY_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH"},
      {L"a&b c", "A%26B%20C"},
      {L"a&b c", "a&b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.echo);
    // Must come before LocateFails, because the request copies the key when it is built.
    SetApplicationKey(c.key);
    messages_.clear();
    ResetConnectionWarning();
    const std::string body = R"({"authenticationResultCode":"Code )" + c.echo +
                             R"(","statusDescription":"key=)" + c.echo +
                             R"(","errorDetails":["Bad key )" + c.echo + R"( here"]})";
    server_.Answer(kLocations, Json(401, body));
    const RestError e = LocateFails();
    // Both sides are lowered before searching, since the echo can differ from the key in case. The
    // cast keeps tolower defined for bytes above 0x7f.
    const auto lower = [](std::string text) {
      for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return text;
    };
    const std::string echo = lower(c.echo);
    const std::string line = e.Describe();
    EXPECT_EQ(lower(line).find(echo), std::string::npos) << line;
    // The placeholder shows that the echo was replaced, not that the whole text was lost.
    EXPECT_NE(line.find("(key)"), std::string::npos) << line;
    EXPECT_EQ(lower(ktxt::narrow(e.Answer().authenticationResultCode)).find(echo),
              std::string::npos);
    EXPECT_EQ(lower(ktxt::narrow(e.Answer().statusDescription)).find(echo), std::string::npos);
    EXPECT_EQ(lower(ktxt::narrow(e.Answer().errorDetails.at(0))).find(echo), std::string::npos);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(lower(ktxt::narrow(messages_[0].text)).find(echo), std::string::npos);
  }
}

TEST(RedactKey, EveryFormOfTheKeyGoesAndNothingElse) {
  // A short key is replaced only as a whole word: AbC and ABC go, but abcd stays.
  EXPECT_EQ(RedactKey(L"k=AbC&x=abcd ABC.", L"abc"), L"k=(key)&x=abcd (key).");
  // A long key is replaced even inside a longer word.
  EXPECT_EQ(RedactKey(L"xTransport_Key_Long1y", L"transport_key_long1"), L"x(key)y");
  // Both the encoded and the plain form of one key are replaced in the same text.
  EXPECT_EQ(RedactKey(L"key=a%26b%20c and a&b c", L"a&b c"), L"key=(key) and (key)");
  EXPECT_EQ(RedactKey(L"nothing to hide", L""), L"nothing to hide");
  EXPECT_EQ(RedactKey(L"nothing to hide", L"zz"), L"nothing to hide");
  EXPECT_EQ(RedactKey(L"", L"abc"), L"");
}

// The key is a query value like any other: '&', '=', '#' or a space in it add no parameter and
// still make a URL, and the service receives the key exactly.
TEST_F(RestTransport, KeysWithSpecialCharactersArriveAsOneParameter) {
  server_.Answer(kLocations, Fixture("locations-query.json"));
  for (const std::wstring key : {L"a&b=c", L"two words", L"x#y?z", L"plain_Key_09"}) {
    SCOPED_TRACE(ktxt::narrow(key));
    SetApplicationKey(key);
    LocationQueryRequest request(L"Seattle");
    EXPECT_NO_THROW((void)request.SendRequestToServer());
    // Queries gathers the requests of earlier keys too, so the latest is at the back.
    const auto queries = server_.Queries();
    ASSERT_FALSE(queries.empty());
    const httplib::Params& query = queries.back();
    EXPECT_EQ(query.count("key"), 1u);
    EXPECT_EQ(query.find("key")->second, ktxt::narrow(key));
    // An unencoded ampersand in a&b=c would split the key and add a parameter b, making three
    // instead of two.
    EXPECT_EQ(query.size(), 2u) << "q and key only";
  }
}

// Answers that are no whole HTTP answer are named for what they are, never for a cause they
// are not (a redirect, a body too large, a body that is not JSON).
TEST_F(RestTransport, BrokenAnswersAreNamedForWhatTheyAre) {
  const std::string manyHeaders = aerotile::test::AnswerWithHeadersOver256KiB();
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
    const char* never;
  } cases[] = {
      {"no status line", "hello\r\n", "the server's answer is not HTTP", "redirected"},
      {"headers over 256 KiB", manyHeaders, "the answer's headers are larger than 256 KiB",
       "8 MiB"},
      {"closed in the headers", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
       "the connection closed before the answer's headers ended", "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Reply carries a status, which the first row must not have, so these cases give their bytes
    // as they are.
    aerotile::test::RawAnswer raw(c.bytes);
    SetRestRootUrl(ktxt::twiden(raw.Root()));
    const std::string line = LocateFails().Describe();
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_EQ(line.find(c.never), std::string::npos) << line;
    // No status is reported, even for the row whose 200 line arrived, because its headers never
    // ended.
    EXPECT_EQ(line.find("200"), std::string::npos) << line;
  }
}

// "ValidCredentials" is in every answer to a good key: it says nothing of a failure.
TEST_F(RestTransport, TheAuthenticationCodeIsShownOnlyWhenItIsAboutTheKey) {
  const std::string body = R"({"authenticationResultCode":"ValidCredentials",)"
                           R"("statusDescription":"Internal Server Error",)"
                           R"("errorDetails":["An internal error occurred."]})";
  server_.Answer(kLocations, Json(500, body));
  const std::string failure = LocateFails().Describe();
  // With error details present, they are shown in place of the status description, and
  // ValidCredentials is left out.
  EXPECT_EQ(failure, "the service failed to answer (500: An internal error occurred.)");
  server_.Answer(kLocations, Json(401, Fixture("error-401.json")));
  EXPECT_NE(LocateFails().Describe().find("401 InvalidCredentials"), std::string::npos);
}

TEST(EscapeControlCharacters, OnlyControlCharactersAreEscaped) {
  // Codes below 0x20 and 0x7f are printed as a backslash, x and two digits, and U+009B in the
  // braced form; letters come out as UTF-8. In these literals a hex escape takes in every hex
  // digit that follows, so a new row must end it with another character, as the space after 7f
  // does.
  const struct {
    std::wstring text;
    std::string printed;
  } cases[] = {
      {L"Lake Geneva", "Lake Geneva"},
      {L"\x1b[31mred\a", "\\x1b[31mred\\x07"},
      {L"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {L"del\x7f c1\x9b", "del\\x7f c1\\u{009b}"},
      {L"Z\u00fcrich \u00a9 \u65e5\u672c", "Z\xc3\xbcrich \xc2\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {L"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControlCharacters(c.text), c.printed) << c.printed;
  }
}

TEST_F(RestTransport, ImageryProvidersArriveOverTheWire) {
  server_.Answer("/REST/v1/Imagery/Metadata/AerialWithLabels",
                 Json(200, Fixture("imagery-aerialwithlabels.json")));
  ImageryMetadataRequest request(AerialWithLabels);
  const ImageryMetadataResponse r = request.SendRequestToServer();
  EXPECT_EQ(r.imageUrlSubdomains.size(), 4u);
  // Guards the index below; the whole provider list must survive the trip.
  ASSERT_EQ(r.imageryProviders.size(), 28u);
  EXPECT_EQ(r.imageryProviders[0].coverageAreas[0].west, -179.99);
  EXPECT_NE(r.copyright.find(L"Microsoft"), std::wstring::npos);
}

TEST(ServiceErrorText, DescribeNamesTheCauseForEveryKind) {
  std::set<std::string> names;
  // Walks the kinds by number, which relies on them being numbered without gaps from 0 with
  // NotOffered last; a kind added after it would not be visited.
  for (int k = 0; k <= static_cast<int>(ServiceErrorKind::NotOffered); ++k) {
    const auto kind = static_cast<ServiceErrorKind>(k);
    SCOPED_TRACE(ToString(kind));
    const RestError bare(kind, {});
    // The member second is false for a name already in the set, so two kinds cannot share one.
    EXPECT_TRUE(names.insert(ToString(kind)).second);
    EXPECT_STRNE(ToString(kind), "unknown");
    EXPECT_FALSE(bare.Describe().empty());
    // With nothing in the answer, Describe adds no parentheses.
    EXPECT_EQ(bare.Describe().find('('), std::string::npos) << bare.Describe();
  }
  // The parentheses hold the status, the description and, after a semicolon, the reason; the 5 s
  // asked for follow outside them.
  ServiceAnswer answer;
  answer.status = 429;
  answer.statusDescription = L"Too Many Requests";
  answer.retryAfterSeconds = 5;
  answer.reason = "gave up after 3 retries";
  EXPECT_EQ(RestError(ServiceErrorKind::Throttled, answer).Describe(),
            "the service is throttling requests with this key (429: Too Many Requests; gave up "
            "after 3 retries); it asked to retry after 5 s");
  // The status is left unset, so the reason stands alone in the parentheses.
  ServiceAnswer connect;
  connect.reason = "the server did not answer in time";
  EXPECT_EQ(RestError(ServiceErrorKind::CannotConnect, connect).Describe(),
            "cannot reach the service (the server did not answer in time)");
}

}  // namespace
