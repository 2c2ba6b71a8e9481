/*
 * Checks row by row that a receiver health turns into the expected common kind and that its
 * diagnostic description is carried over as the detail.
 */
#include <gtest/gtest.h>

#include "AirPlay/AirPlayVideoSourceHealth.h"

using namespace velmora;

TEST(AirPlayVideoSourceHealth, ReceiverHealthsMapOntoTheCommonKinds) {
  using Kind = VideoSourceHealth::Kind;
  using Receiver = AirPlayStreamHealth;
  struct Case {
    Receiver health;
    Kind kind;
  } cases[] = {
      {Receiver::idle(), Kind::idle},
      {Receiver::advertising(), Kind::waiting},
      {Receiver::waitingForPhone(), Kind::waiting},
      {Receiver::pairing(), Kind::starting},
      {Receiver::settingUp(), Kind::starting},
      {Receiver::receivingVideo(), Kind::live},
      // A still phone screen sends no frames: the session still delivers its picture.
      {Receiver::videoIdle(8), Kind::live},
      {Receiver::stale(12), Kind::stale},
      {Receiver::disconnected("teardown"), Kind::disconnected},
      {Receiver::failed("bind"), Kind::failed},
  };
  // Several healths share a kind, as pairing and settingUp both give starting, so a failed kind
  // check prints the receiver's own description to tell the rows apart.
  for (const auto& c : cases) {
    auto common = videoSourceHealth(c.health);
    EXPECT_EQ(common.kind, c.kind) << c.health.diagnosticDescription();
    EXPECT_EQ(common.detail, c.health.diagnosticDescription());
  }
}
