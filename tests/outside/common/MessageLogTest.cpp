/*
 * Checks the logging function and the replaceable sink behind it. A message goes to the sink set
 * by the host or, when none is set, as a UTF-8 line to standard error. The sink is shared by the
 * whole process, including its threads, so the tests put the default back after each run. Setting
 * a sink returns the previous one, which stays callable.
 */
#include <gtest/gtest.h>
#include <kerr/MessageLog.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Restores the default sink whatever the test left behind.
class MessageLog : public ::testing::Test {
 protected:
  // The sinks capture locals of the test by reference, and those are gone once its body ends, so a
  // sink left in place would write to dead objects.
  void TearDown() override { kerr_SetMessageSink(nullptr); }
};

TEST_F(MessageLog, DefaultSinkWritesLevelAndUtf8TextToStandardError) {
  struct Case {
    int level;
    std::string line;
  };
  // The wide character U+00E9 comes out as the two bytes C3 A9. Levels outside 0 to 3 are not
  // refused but printed as numbers.
  const std::vector<Case> cases = {
      {0, "aerotile [debug]: caf\xC3\xA9\n"},   {1, "aerotile [info]: caf\xC3\xA9\n"},
      {2, "aerotile [warning]: caf\xC3\xA9\n"}, {3, "aerotile [error]: caf\xC3\xA9\n"},
      {7, "aerotile [level 7]: caf\xC3\xA9\n"}, {-1, "aerotile [level -1]: caf\xC3\xA9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ::testing::internal::CaptureStderr();
    kerr_MessageLog(c.level, L"caf\u00E9");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST_F(MessageLog, HostSinkReceivesMessagesAndSettingReturnsThePreviousSink) {
  std::vector<std::pair<int, std::wstring>> first, second;
  // The default sink is reported as an empty function, which is why the first call returns false.
  EXPECT_FALSE(
      kerr_SetMessageSink([&](int l, const std::wstring& t) { first.emplace_back(l, t); }));
  kerr_MessageLog(2, L"Unable to connect");
  kerr_MessageSink previous =
      kerr_SetMessageSink([&](int l, const std::wstring& t) { second.emplace_back(l, t); });
  ASSERT_TRUE(previous);
  kerr_MessageLog(3, L"second");
  // This calls the old sink directly, so the message lands in first although second is the current
  // sink.
  previous(1, L"through the returned sink");

  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], std::make_pair(2, std::wstring(L"Unable to connect")));
  EXPECT_EQ(first[1], std::make_pair(1, std::wstring(L"through the returned sink")));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], std::make_pair(3, std::wstring(L"second")));

  // An empty sink brings the default back.
  EXPECT_TRUE(kerr_SetMessageSink(nullptr));
  ::testing::internal::CaptureStderr();
  kerr_MessageLog(2, L"back");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "aerotile [warning]: back\n");
  EXPECT_EQ(second.size(), 1u);
}

TEST_F(MessageLog, ThrowingSinkNeverReachesTheCaller) {
  kerr_SetMessageSink([](int, const std::wstring&) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(kerr_MessageLog(2, L"x"));
  // An int is not a std::exception, so a handler for that type alone would let it escape.
  kerr_SetMessageSink([](int, const std::wstring&) { throw 42; });
  EXPECT_NO_THROW(kerr_MessageLog(2, L"x"));
}

TEST_F(MessageLog, SinkMayLogAndReplaceTheSinkFromInside) {
  std::vector<std::wstring> seen;
  kerr_SetMessageSink([&](int, const std::wstring& t) {
    seen.push_back(t);
    // The running sink replaces itself, so its callable has to stay alive until it returns, and a
    // plain mutex held during the call would block here.
    kerr_SetMessageSink([&](int, const std::wstring& inner) { seen.push_back(L"new:" + inner); });
    kerr_MessageLog(1, L"from inside");
  });
  kerr_MessageLog(2, L"outer");
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"outer", L"new:from inside"}));
}

TEST_F(MessageLog, ConcurrentLoggingWhileTheSinkChangesLosesNothing) {
  std::atomic<int> a{0}, b{0};
  kerr_MessageSink countA = [&](int, const std::wstring&) { ++a; };
  kerr_MessageSink countB = [&](int, const std::wstring&) { ++b; };
  kerr_SetMessageSink(countA);
  constexpr int kThreads = 4, kMessages = 2000;
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Even rounds set countB and odd ones countA, until the flag is raised.
    for (int i = 0; !done; ++i) kerr_SetMessageSink(i % 2 ? countA : countB);
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([] {
      for (int i = 0; i < kMessages; ++i) kerr_MessageLog(2, L"message");
    });
  }
  for (auto& t : loggers) t.join();
  // The flag is raised only after the loggers have finished, so the swapping can go on throughout
  // the logging.
  done = true;
  swapper.join();
  // How the messages divide between the counters varies from run to run; only the sum, 4 x 2000 =
  // 8000, is fixed.
  EXPECT_EQ(a + b, kThreads * kMessages);
}

}  // namespace
