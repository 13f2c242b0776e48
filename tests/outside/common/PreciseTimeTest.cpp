/*
 * Checks ktim_PreciseTime with the real clock, with substituted clocks, and while clocks are
 * swapped under reading threads. The clock set by ktim_SetClock is shared state, so the fixture
 * restores the real one after each test.
 */
#include <gtest/gtest.h>
#include <ktim/PreciseTime.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class PreciseTime : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so a lambda that captured a local of one test is not left
  // installed for the next.
  void TearDown() override { ktim_SetClock(nullptr); }
};

TEST_F(PreciseTime, RealClockStartsAboveThirtySecondsAndNeverGoesBack) {
  double previous = ktim_PreciseTime();
  EXPECT_GT(previous, 30.0);
  EXPECT_GE(previous, 3600.0);
  for (int i = 0; i < 10000; ++i) {
    const double now = ktim_PreciseTime();
    ASSERT_GE(now, previous);
    previous = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double later = ktim_PreciseTime();
  // The lower bound leaves 5 ms of slack under the 20 ms sleep; the upper one is wide because a
  // loaded machine may oversleep.
  EXPECT_GE(later - previous, 0.015);
  EXPECT_LT(later - previous, 5.0);
}

TEST_F(PreciseTime, SubstitutedClockIsReadAndCanBeRestored) {
  const double real = ktim_PreciseTime();
  double fake = 12.5;
  EXPECT_FALSE(ktim_SetClock([&] { return fake; }));
  EXPECT_EQ(ktim_PreciseTime(), 12.5);
  fake = -3.0;  // a clock that goes backwards, as a test may want
  EXPECT_EQ(ktim_PreciseTime(), -3.0);

  ktim_Clock previous = ktim_SetClock([] { return 100.0; });
  ASSERT_TRUE(previous);
  // The replaced clock comes back still callable and still reads fake by reference.
  EXPECT_EQ(previous(), -3.0);
  EXPECT_EQ(ktim_PreciseTime(), 100.0);

  EXPECT_TRUE(ktim_SetClock(nullptr));
  const double again = ktim_PreciseTime();
  EXPECT_GE(again, real);  // the real clock kept its epoch
  EXPECT_LT(again - real, 60.0);
}

TEST_F(PreciseTime, ClockCanBeReplacedWhileOtherThreadsRead) {
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const double v = ktim_PreciseTime();
        // Readers may meet either substitute or the real clock, which is above 30; another value
        // would mean a half-replaced clock.
        if (!(v == 1.0 || v == 2.0 || v > 30.0)) ++bad;
      }
    });
  }
  for (int i = 0; i < 5000; ++i) {
    ktim_SetClock([] { return 1.0; });
    ktim_SetClock([] { return 2.0; });
    ktim_SetClock(nullptr);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
