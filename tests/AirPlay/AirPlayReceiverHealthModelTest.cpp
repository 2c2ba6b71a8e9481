/*
 * Feeds the health model the times of frames and mirror packets, then asks for its judgement at a
 * chosen moment. The tests pass in every time themselves, so ages are exact and nothing waits. The
 * age of the last frame decides whether the video has a problem, and the age of the last packet
 * whether that counts as idle or stale.
 */
#include <gtest/gtest.h>

#include "AirPlay/AirPlayReceiverHealthModel.h"

using namespace velmora;
using Health = AirPlayStreamHealth;
using namespace std::chrono_literals;

namespace {

// Fractions finer than the clock's tick are cut off; whole values such as 3.0 stay exact, which
// the row on the limit depends on.
TimePoint secondsAgo(TimePoint now, double seconds) {
  return now - std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

TEST(AirPlayReceiverHealthModel, StaleCheckFollowsFrameAndMirrorPacketAges) {
  struct Case {
    Health before;
    std::optional<double> frameAge;
    std::optional<double> packetAge;
    std::optional<Health> after;  // when the health moves
    std::optional<std::string> status;
  };
  // A frame age of exactly 3.0 is still fine. Beyond it, packets 1.0 s old keep the stream alive:
  // silent at 3.5, idle at 60. With packets missing or 3.2 s old, the same 3.5 is stale. An idle
  // stream that stays idle repeats its status without a new health, and states such as pairing are
  // left alone.
  const std::vector<Case> cases = {
      {Health::receivingVideo(), 2.9, std::nullopt, std::nullopt, std::nullopt},
      {Health::receivingVideo(), 3.0, std::nullopt, std::nullopt, std::nullopt},
      {Health::receivingVideo(), 3.5, 1.0, std::nullopt, std::nullopt},
      {Health::receivingVideo(), 60, 1.0, Health::videoIdle(60), "AirPlay idle"},
      {Health::videoIdle(61), 75, 1.0, std::nullopt, "AirPlay idle"},
      {Health::receivingVideo(), 3.5, std::nullopt, Health::stale(3.5), "AirPlay video stale"},
      {Health::receivingVideo(), 3.5, 3.2, Health::stale(3.5), "AirPlay video stale"},
      {Health::videoIdle(70), 80, 4.0, Health::stale(80), "AirPlay video stale"},
      {Health::receivingVideo(), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {Health::stale(9), 20, std::nullopt, std::nullopt, std::nullopt},
      {Health::pairing(), 20, std::nullopt, std::nullopt, std::nullopt},
      {Health::settingUp(), 20, std::nullopt, std::nullopt, std::nullopt},
  };
  const TimePoint now = TimePoint{} + 1000s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.diagnosticDescription() + " frame=" + std::to_string(c.frameAge.value_or(-1)) +
                 " packet=" + std::to_string(c.packetAge.value_or(-1)));
    AirPlayReceiverHealthModel model;
    // A missing age means the model never hears of a frame or packet, which is different from an
    // old one.
    if (c.frameAge) model.frameShown(secondsAgo(now, *c.frameAge));
    if (c.packetAge) model.mirrorPacketsArrived(secondsAgo(now, *c.packetAge));
    auto change = model.checkStaleness(c.before, now);
    ASSERT_EQ(change.has_value(), c.status.has_value());
    // Needed because the checks below read through the optional.
    if (!change) continue;
    EXPECT_EQ(change->health, c.after) << (change->health ? change->health->diagnosticDescription() : "none");
    EXPECT_EQ(change->statusMessage, *c.status);
  }
}

TEST(AirPlayReceiverHealthModel, ForgettingTheStreamEndsTheStaleJudgement) {
  const TimePoint now = TimePoint{} + 1000s;
  AirPlayReceiverHealthModel model;
  model.frameShown(secondsAgo(now, 90));
  model.mirrorPacketsArrived(secondsAgo(now, 1));
  // The health carries the frame's age, 90, not the packet's.
  ASSERT_EQ(model.checkStaleness(Health::receivingVideo(), now)->health, Health::videoIdle(90));
  // Without packets the old frame alone makes the stream stale.
  model.forgetMirrorActivity();
  EXPECT_FALSE(model.lastMirrorPacketAt());
  EXPECT_EQ(model.checkStaleness(Health::receivingVideo(), now)->health, Health::stale(90));
  // Without a frame there is nothing to judge.
  model.forgetFrames();
  EXPECT_FALSE(model.lastFrameAt());
  EXPECT_FALSE(model.checkStaleness(Health::receivingVideo(), now));
}

TEST(AirPlayReceiverHealthModel, FrameRateCountsTheLastSecond) {
  TimePoint now = TimePoint{} + 1000s;
  AirPlayReceiverHealthModel model;
  for (int i = 0; i < 60; ++i) {
    model.frameShown(now);
    now += 16ms;
  }
  // The frames lie 16 ms apart, so the first is 60 * 16 = 960 ms old here and all 60 fall within
  // the second.
  EXPECT_EQ(model.framesPerSecond(now), 60);
  EXPECT_EQ(model.lastFrameAt(), now - 16ms);
  now += 1010ms;
  // The newest frame is now 16 + 1010 = 1026 ms old, just outside the second, and its sample is no
  // longer kept either.
  EXPECT_EQ(model.framesPerSecond(now), 0);
  EXPECT_EQ(model.frameSampleCount(), 0u);
  // A fresh frame goes in first, so the zero rate that follows comes from the reset and not from
  // age.
  model.frameShown(now);
  model.reset();
  EXPECT_EQ(model.framesPerSecond(now), 0);
  EXPECT_FALSE(model.lastFrameAt());
}
