/*
 * Exercises a per-thread stack of named contexts and the failures recorded against them.
 * Constructing a KerrException opens a context, destroying it closes that context, and the static
 * Chain prints what the calling thread has open. The static Fail stores a message without
 * throwing, and a later Check on that context turns it into a thrown KerrError. The tests
 * therefore depend on scopes: the order in which locals are built and destroyed is part of what
 * they check.
 */
#include <gtest/gtest.h>
#include <kerr/KerrException.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

TEST(KerrException, ContextsFormAChainOfTheThreadOutermostFirst) {
  EXPECT_EQ(KerrException::Chain(), "");
  {
    KerrException outer("TileDecoder", "kelvane::aerotile::DecodeTile");
    EXPECT_EQ(outer.SourceFile(), std::string("TileDecoder"));
    EXPECT_EQ(outer.FunctionName(), std::string("kelvane::aerotile::DecodeTile"));
    EXPECT_EQ(KerrException::Chain(), "TileDecoder:kelvane::aerotile::DecodeTile");
    {
      KerrException inner("JPEGDecoder", "kelvane::aerotile::DecodeJPEG");
      EXPECT_EQ(
          KerrException::Chain(),
          "TileDecoder:kelvane::aerotile::DecodeTile > JPEGDecoder:kelvane::aerotile::DecodeJPEG");
    }
    EXPECT_EQ(KerrException::Chain(), "TileDecoder:kelvane::aerotile::DecodeTile");
  }
  EXPECT_EQ(KerrException::Chain(), "");
}

TEST(KerrException, CheckReturnsAndRecordsTheCheckpointWhenNothingFailed) {
  KerrException context("JPEGDecoder", "kelvane::aerotile::DecodeJPEG");
  EXPECT_EQ(context.LastCheckpoint(), 0);
  EXPECT_NO_THROW(context.Check(218));
  EXPECT_EQ(context.LastCheckpoint(), 218);
  // A smaller number after 218 is accepted: the checkpoint is the last value passed, not the
  // highest.
  EXPECT_NO_THROW(context.Check(5));
  EXPECT_EQ(context.LastCheckpoint(), 5);
}

TEST(KerrException, CheckThrowsTheFirstFailureOfItsOwnContextOnce) {
  KerrException outer("fileA", "nsA::funcA");
  {
    KerrException inner("fileB", "nsB::funcB");
    KerrException::Fail("bad marker");
    KerrException::Fail("later consequence");
    try {
      inner.Check(7);
      FAIL() << "Check did not throw";
    } catch (const KerrError& e) {
      EXPECT_EQ(std::string(e.what()), "nsB::funcB (fileB, checkpoint 7): bad marker");
    }
    EXPECT_EQ(inner.LastCheckpoint(), 7);
    EXPECT_NO_THROW(inner.Check(8));  // the failure was reported and is gone
  }
  // A failure recorded in the inner context never reaches the outer one.
  EXPECT_NO_THROW(outer.Check(1));
}

TEST(KerrException, FailWithoutContextDoesNothing) {
  EXPECT_NO_THROW(KerrException::Fail("nobody listens"));
  // The context opens after the Fail, so the next Check shows that a failure without a context is
  // dropped, not kept for whichever context comes next.
  KerrException context("f", "g");
  EXPECT_NO_THROW(context.Check(1));
}

TEST(KerrException, FailWithEmptyMessageStillFails) {
  KerrException context("f", "g");
  // An empty message must still count as a failure, so the pending state cannot be judged by
  // whether the text is empty.
  KerrException::Fail("");
  EXPECT_THROW(context.Check(2), KerrError);
}

TEST(KerrException, UnwindingThroughContextsRestoresTheChain) {
  KerrException outer("outer.cpp", "outer");
  auto work = [] {
    KerrException a("a.cpp", "a");
    KerrException b("b.cpp", "b");
    // The failure lands on b, the innermost context. Its Check throws, and unwinding then closes b
    // before a.
    KerrException::Fail("decode failed");
    b.Check(3);
  };
  EXPECT_THROW(work(), KerrError);
  EXPECT_EQ(KerrException::Chain(), "outer.cpp:outer");
  EXPECT_THROW(
      [] {
        KerrException c("c.cpp", "c");
        throw std::runtime_error("something else");
      }(),
      std::runtime_error);
  EXPECT_EQ(KerrException::Chain(), "outer.cpp:outer");
}

TEST(KerrException, EachThreadHasItsOwnChain) {
  KerrException mine("main.cpp", "main");
  std::string seenThere;
  std::thread other([&] {
    seenThere = KerrException::Chain();
    KerrException theirs("thread.cpp", "worker");
    KerrException::Fail("only theirs");
    // Nothing stands before the bar in the expected text because a new thread starts with an empty
    // chain.
    seenThere += '|';  // not "|" + Chain(): GCC 12's -Wrestrict fires, wrongly, in Release
    seenThere += KerrException::Chain();
  });
  other.join();
  EXPECT_EQ(seenThere, "|thread.cpp:worker");
  EXPECT_EQ(KerrException::Chain(), "main.cpp:main");
  EXPECT_NO_THROW(mine.Check(1));
}

TEST(KerrException, ContextEndingOutOfOrderLeavesTheChainIntact) {
  // Held by pointer so that it can end before second does, which plain nested scopes would not
  // allow.
  auto first = std::make_unique<KerrException>("one", "f1");
  KerrException second("two", "f2");
  first.reset();
  EXPECT_EQ(KerrException::Chain(), "two:f2");
}

TEST(KerrException, NullNamesAreEmpty) {
  KerrException context(nullptr, nullptr);
  EXPECT_EQ(KerrException::Chain(), ":");
}

}  // namespace
