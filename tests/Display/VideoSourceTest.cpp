/*
 * Checks that the cable capture health and the broadcast stream health both translate, through
 * videoSourceHealth, into one shared set of kinds. Two tables pair a source health with its
 * expected kind, and a loop over each converts the row and compares both the kind and the detail
 * text.
 */
#include <gtest/gtest.h>

#include "Display/BroadcastStreamHealth.h"
#include "Display/IOSScreenCaptureHealth.h"
#include "Display/VideoSource.h"

using namespace velmora;
using Kind = VideoSourceHealth::Kind;

TEST(VideoSourceHealth, CableAndBroadcastHealthsMapOntoTheCommonKinds) {
  using Cable = IOSScreenCaptureHealth;
  struct CableCase {
    Cable health;
    Kind kind;
  } cable[] = {
      {Cable::idle(), Kind::idle},
      {{Cable::Kind::discovering, {}, 0}, Kind::waiting},
      {Cable::starting("iPhone"), Kind::starting},
      {Cable::live(), Kind::live},
      {Cable::stale(4.5), Kind::stale},
      {Cable::interrupted("session"), Kind::interrupted},
      {Cable::disconnected("unplugged"), Kind::disconnected},
      {Cable::failed("no format"), Kind::failed},
  };
  for (const auto& c : cable) {
    auto common = videoSourceHealth(c.health);
    // The description is streamed so that a failing row names itself, since the loop adds no trace
    // of its own.
    EXPECT_EQ(common.kind, c.kind) << c.health.diagnosticDescription();
    // The detail is what the source's own log lines print.
    EXPECT_EQ(common.detail, c.health.diagnosticDescription());
  }

  using Broadcast = BroadcastStreamHealth;
  // Several source kinds may share one common kind: broadcastEnded and disconnected both give
  // disconnected, so the source kind cannot be recovered from the common one.
  struct BroadcastCase {
    Broadcast health;
    Kind kind;
  } broadcast[] = {
      {Broadcast::idle(), Kind::idle},
      {Broadcast::of(Broadcast::Kind::listening), Kind::waiting},
      {Broadcast::of(Broadcast::Kind::connecting), Kind::starting},
      {Broadcast::of(Broadcast::Kind::live), Kind::live},
      {Broadcast::of(Broadcast::Kind::broadcastPaused), Kind::interrupted},
      {Broadcast::stale({}, 3.2), Kind::stale},
      {Broadcast::broadcastEnded(std::nullopt), Kind::disconnected},
      {Broadcast::disconnected("closed"), Kind::disconnected},
      {Broadcast::failed("bad frame"), Kind::failed},
  };
  for (const auto& c : broadcast) {
    auto common = videoSourceHealth(c.health);
    EXPECT_EQ(common.kind, c.kind) << c.health.diagnosticDescription();
    EXPECT_EQ(common.detail, c.health.diagnosticDescription());
  }
}
