/*
 * Steps a change engine through its passes by hand and checks when watched values are compared and
 * in which order handlers run. Each test changes plain members, signals the engine and then runs
 * the manual main queue. Handlers append text to one shared list, so the order across watches can
 * be compared as a whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/Easy/EasyChangeEngine.h"
#include "Platform/Queues/ManualQueue.h"

using namespace velmora;

class EasyChangeEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualTimeSource> time_ = std::make_shared<ManualTimeSource>();
  ManualQueue main_{"main", time_};
  EasyChangeEngine engine_{main_};
  std::vector<std::string> calls_;
  int a_ = 0, b_ = 0;
  std::string c_ = "x";

  // Reads the value through a reference, so a test changes the member itself after the watch is
  // added; the name is copied because the handler uses it later. With a_ going from 5 to 7 under
  // the name "a" the entry is "a 5->7".
  void watchInt(EasyChangeGroup group, const std::string& name, int& value) {
    engine_.watch<int>(
        group, name, [&value] { return value; },
        [this, name](const int& old, const int& now) {
          calls_.push_back(name + " " + std::to_string(old) + "->" + std::to_string(now));
        });
  }
};

TEST_F(EasyChangeEngineTest, TheFirstValueAndUnchangedValuesCallNothingAndSignalsOnlySchedule) {
  a_ = 5;  // already so when the watches start
  watchInt(EasyChangeGroup::stream, "a", a_);
  engine_.changeSignalled();  // before attach: nothing to compare with yet
  EXPECT_EQ(main_.pendingCount(), 0u);
  engine_.attach();
  int passes = 0;
  engine_.onPassFinished = [&] { ++passes; };

  engine_.changeSignalled();  // nothing changed
  main_.runPending();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(passes, 1);

  a_ = 6;
  engine_.changeSignalled();
  EXPECT_TRUE(calls_.empty()) << "compared on the next main-queue turn, not in the signal";
  a_ = 7;  // a second change before the turn: one pass sees the latest value
  engine_.changeSignalled();
  engine_.changeSignalled();
  // Three signals since the last pass share one queued turn. The baseline is still the 5 from the
  // start, so the handler gets 5->7 and the 6 in between is not reported.
  EXPECT_EQ(main_.pendingCount(), 1u);
  main_.runPending();
  EXPECT_EQ(calls_, (std::vector<std::string>{"a 5->7"}));
  EXPECT_EQ(passes, 2);

  a_ = 5;
  a_ = 7;  // changed and back between passes: no change
  engine_.changeSignalled();
  main_.runPending();
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(EasyChangeEngineTest, HandlersRunInGroupOrderThenWatchOrderAndAWriteLeadsToOneMorePass) {
  // Added out of group order on purpose.
  watchInt(EasyChangeGroup::stream, "stream-1", a_);
  engine_.watch<std::string>(
      EasyChangeGroup::framePreferences, "frame", [this] { return c_; },
      [this](const std::string& old, const std::string& now) {
        calls_.push_back("frame " + old + "->" + now);
        // This write lands before stream-2 is compared, so the same pass already reports 0->42 for
        // it. The signal below still queues a second pass, which finds no difference and adds just
        // its "refresh".
        b_ = 42;  // a handler's write
        engine_.changeSignalled();
      });
  watchInt(EasyChangeGroup::stream, "stream-2", b_);
  watchInt(EasyChangeGroup::lifecycle, "lifecycle", a_);
  engine_.attach();
  int passes = 0;
  engine_.onPassFinished = [&] {
    ++passes;
    calls_.push_back("refresh");
  };

  a_ = 1;
  c_ = "y";
  engine_.changeSignalled();
  main_.runPending();  // runs the pass and the one the handler's write scheduled
  EXPECT_EQ(calls_, (std::vector<std::string>{"lifecycle 0->1", "frame x->y", "stream-1 0->1", "stream-2 0->42",
                                              "refresh", "refresh"}));
  EXPECT_EQ(passes, 2);
  EXPECT_FALSE(engine_.isPassPending());
}

TEST_F(EasyChangeEngineTest, AWatchAddedLaterTakesItsFirstValueAsBaselineAndAGoneEngineRunsNothing) {
  engine_.attach();
  a_ = 3;
  // The engine is attached and a_ is already 3, so a baseline of 0 here would show up as "late
  // 0->3".
  watchInt(EasyChangeGroup::inputPreferences, "late", a_);
  engine_.changeSignalled();
  main_.runPending();
  EXPECT_TRUE(calls_.empty());

  auto gone = std::make_unique<EasyChangeEngine>(main_);
  bool called = false;
  gone->watch<int>(
      EasyChangeGroup::stream, "x", [this] { return a_; }, [&](const int&, const int&) { called = true; });
  gone->attach();
  a_ = 4;
  gone->changeSignalled();
  gone.reset();
  main_.runPending();
  EXPECT_FALSE(called);
}

TEST_F(EasyChangeEngineTest, AHandlerThatEndsThePageEndsThePass) {
  auto owned = std::make_unique<EasyChangeEngine>(main_);
  bool laterCalled = false, refreshed = false;
  // Destroys the engine from inside its own pass. What is left of that pass, the second watch and
  // onPassFinished, must then be skipped, since both belong to the destroyed engine.
  owned->watch<int>(
      EasyChangeGroup::lifecycle, "leaves", [this] { return a_; },
      [&](const int&, const int&) { owned.reset(); });  // the page goes away
  owned->watch<int>(
      EasyChangeGroup::stream, "later", [this] { return a_; }, [&](const int&, const int&) { laterCalled = true; });
  owned->onPassFinished = [&] { refreshed = true; };
  owned->attach();
  a_ = 1;
  owned->changeSignalled();
  main_.runPending();
  EXPECT_FALSE(owned);
  EXPECT_FALSE(laterCalled);
  EXPECT_FALSE(refreshed);
}
