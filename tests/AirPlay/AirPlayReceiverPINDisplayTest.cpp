#include <gtest/gtest.h>

#include "AirPlay/AirPlayReceiverPINDisplay.h"
#include "Platform/Queues/ManualQueue.h"

using namespace velmora;
using namespace std::chrono_literals;
using Phase = AirPlayPairingSession::Phase;

namespace {

// The display alone on a manual clock whose timers run on a manual main queue.
struct PINDisplayFixture final : AirPlayReceiverPINDisplay::Session {
  void pinChanged() override { ++changes; }
  void showStatus(const std::string& text) override { status = text; }
  WorkItemHandle clearPINAfter(Duration delay, std::int64_t generation, const std::string& trigger) override {
    auto item = std::make_shared<WorkItem>();
    clock->schedule(main, delay, item,
                    [this, generation, trigger] { display.applyDeferredClear(generation, trigger); });
    return item;
  }
  AirPlayPairingSession::Result step(Phase phase, std::optional<std::string> pin = std::nullopt, bool clear = false) {
    AirPlayPairingSession::Result result;
    result.phase = std::move(phase);
    result.visiblePIN = std::move(pin);
    result.shouldClearVisiblePIN = clear;
    return result;
  }

  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", clock};
  int changes = 0;
  std::string status;
  AirPlayReceiverPINDisplay display{clock, *this};
};

}  // namespace

TEST(AirPlayReceiverPINDisplay, APinStaysAtLeastFiveSecondsAndAnOldRemovalNeverHidesANewOne) {
  PINDisplayFixture f;
  auto& d = f.display;
  d.show("1111", "test");
  EXPECT_EQ(f.status, "AirPlay PIN: 1111");
  f.clock->advance(2s);
  d.clear("early", false);
  f.clock->advance(2900ms);
  EXPECT_EQ(d.pin(), "1111");
  f.clock->advance(100ms);
  EXPECT_EQ(d.pin(), std::nullopt);

  // After the minimum a clear applies at once.
  d.show("2222", "test");
  f.clock->advance(6s);
  d.clear("late", false);
  EXPECT_EQ(d.pin(), std::nullopt);

  // A removal scheduled for an older PIN does not hide a newer one.
  d.show("3333", "test");
  f.clock->advance(1s);
  d.clear("deferred", false);
  d.clear("deferred again", false);
  f.clock->advance(1s);
  d.show("4444", "test");
  f.clock->advance(4900ms);
  EXPECT_EQ(d.pin(), "4444");
  d.clear("new", false);
  f.clock->advance(100ms);
  EXPECT_EQ(d.pin(), std::nullopt);

  // A forced clear applies at once; with no PIN a clear does nothing.
  d.show("5555", "test");
  f.clock->advance(1s);
  d.clear("stop", true);
  EXPECT_EQ(d.pin(), std::nullopt);
  const int changes = f.changes;
  d.clear("nothing", false);
  EXPECT_EQ(d.pin(), std::nullopt);
  EXPECT_EQ(f.changes, changes);
  EXPECT_EQ(f.clock->pendingTimerCount(), 0u);
}

// A pairing step shows its PIN, asks for its removal (which still waits for
// the minimum), and names the pairing's progress only when it moved on.
TEST(AirPlayReceiverPINDisplay, APairingStepShowsItsPinAndItsProgress) {
  struct Case {
    const char* name;
    AirPlayPairingSession::Result result;
    std::optional<std::string> pinAtOnce;
    std::string status;
    bool goneAfterMinimum;
  };
  PINDisplayFixture f;
  const std::vector<Case> cases = {
      {"pin started", f.step(Phase::pinStarted(), "0427"), "0427", "AirPlay PIN: 0427", false},
      {"refused proof", f.step(Phase::rejected("wrong PIN"), std::nullopt, true), "0427", "before", true},
      {"pin accepted", f.step(Phase::pinSetupComplete(12)), "0427", "AirPlay PIN accepted; verifying session", true},
      {"verified", f.step(Phase::verified()), "0427", "AirPlay paired; waiting for video setup", true},
      {"challenge", f.step(Phase::pinSetupChallenge(3)), "0427", "before", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PINDisplayFixture g;
    g.display.show("0427", "earlier step");
    g.status = "before";
    g.display.showPairingStep(c.result, "test");
    EXPECT_EQ(g.display.pin(), c.pinAtOnce);
    EXPECT_EQ(g.status, c.status);
    // Whatever asked for the PIN to go takes it away once its time is up.
    g.clock->advance(5s);
    EXPECT_EQ(g.display.pin(), c.goneAfterMinimum ? std::nullopt : c.pinAtOnce);
  }
}
