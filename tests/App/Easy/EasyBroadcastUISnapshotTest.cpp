/*
 * Checks how a broadcast shell's state is turned into the badge, detail, overlay texts, frame age
 * and log summary that the snapshot holds. The tests set fields of a fake shell by hand and call
 * `Snapshot::make` after each change, since a snapshot is a value taken at one moment. The health
 * picks the kind and the texts. The age comes from a stale health itself, or else from the shell's
 * own age, or else from the time the last frame was received. Unusable ages are dropped or clamped
 * on the way, and the log tells which of these happened.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QLoggingCategory>
#include "App/Easy/EasyBroadcastUISnapshot.h"
#include "App/Easy/EasyModeFakes.h"

#include "support/LogCapture.h"

using namespace velmora;
using Snapshot = EasyBroadcastUISnapshot;
using Health = BroadcastStreamHealth;

namespace {

// Leaves the second field of the reason without a value, so the message has just the kind to name.
BroadcastStaleReason staleBecause(BroadcastStaleReason::Kind kind) { return {kind, std::nullopt}; }

}  // namespace

TEST(EasyBroadcastUISnapshot, RowsByHealth) {
  // Shared by the ended and disconnected rows, which all send the user through the same steps.
  const std::string waiting = "Wake iPhone · Open companion · Tap Start Screen";
  // The three optional texts belong to the overlay. Without values they mean that no overlay is
  // expected, as in the idle, listening, connecting and live rows.
  struct Row {
    Health health;
    Snapshot::Kind kind;
    std::string badge, detail;
    std::optional<std::string> title, message, guidance;
  };
  // Idle, listening and connecting show the same badge and detail, so only `kind` tells them
  // apart. An ended broadcast without a reason gets a stock sentence, whereas "user stopped" is
  // shown word for word; "peer reset" and "decoder" are passed through in the same way.
  const std::vector<Row> rows{
      {Health::idle(), Snapshot::Kind::idle, "Waiting for broadcast", "Waiting for connection", {}, {}, {}},
      {Health::of(Health::Kind::listening),
       Snapshot::Kind::listening,
       "Waiting for broadcast",
       "Waiting for connection",
       {},
       {},
       {}},
      {Health::of(Health::Kind::connecting),
       Snapshot::Kind::connecting,
       "Waiting for broadcast",
       "Waiting for connection",
       {},
       {},
       {}},
      {Health::of(Health::Kind::live), Snapshot::Kind::live, "Mobile App Live", "streaming", {}, {}, {}},
      {Health::of(Health::Kind::broadcastPaused), Snapshot::Kind::paused, "Paused", "broadcast paused",
       "Mobile App paused", "The companion reported a paused broadcast.", "Wake iPhone · Resume the broadcast"},
      {Health::broadcastEnded(std::nullopt), Snapshot::Kind::ended, "Ended", "broadcast ended", "Broadcast ended",
       "The broadcast ended. Easy is still listening for the next session.", waiting},
      {Health::broadcastEnded("user stopped"), Snapshot::Kind::ended, "Ended", "broadcast ended", "Broadcast ended",
       "user stopped", waiting},
      {Health::disconnected(""), Snapshot::Kind::disconnected, "Waiting for broadcast",
       "receiver listening for reconnect", "App disconnected",
       "The TCP connection closed. Easy is waiting for the next broadcast connection.", waiting},
      {Health::disconnected("peer reset"), Snapshot::Kind::disconnected, "Waiting for broadcast",
       "receiver listening for reconnect", "App disconnected", "peer reset", waiting},
      {Health::failed(""), Snapshot::Kind::failed, "Fail", "receiver error", "Mobile App failed",
       "The mobile app reported a sender or receiver failure.", "Reopen companion · Start Screen again"},
      {Health::failed("decoder"), Snapshot::Kind::failed, "Fail", "receiver error", "Mobile App failed", "decoder",
       "Reopen companion · Start Screen again"},
  };
  // One shell serves all the rows and only its health changes, so differences between the results
  // come from the health alone.
  test::FakeBroadcastShell shell;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.health.diagnosticDescription());
    shell.health = row.health;
    auto s = Snapshot::make(shell);
    EXPECT_EQ(s.kind, row.kind);
    EXPECT_EQ(s.statusBadge, row.badge);
    EXPECT_EQ(s.statusDetail, row.detail);
    EXPECT_EQ(s.overlayTitle, row.title);
    EXPECT_EQ(s.overlayMessage, row.message);
    EXPECT_EQ(s.overlayGuidance, row.guidance);
  }
}

TEST(EasyBroadcastUISnapshot, StaleHealthTellsAFrozenFrameFromNoFrameYet) {
  test::FakeBroadcastShell shell;
  shell.frameAge = 99;  // a stale health takes its own age
  // The age of 12.4 appears as "12s" in the message but stays unrounded in `lastFrameAgeSeconds`.
  shell.health = Health::stale(staleBecause(BroadcastStaleReason::Kind::frameTimeout), 12.4);
  auto frozen = Snapshot::make(shell);
  EXPECT_EQ(frozen.statusBadge, "Stale");
  EXPECT_EQ(frozen.statusDetail, "frozen frame");
  EXPECT_EQ(frozen.overlayTitle, "Video stalled");
  EXPECT_EQ(frozen.overlayMessage,
            "The last frame is still visible. The App stopped sending fresh video (frameTimeout). Last frame 12s.");
  EXPECT_EQ(frozen.overlayGuidance, "Wake iPhone · Open companion · Resume Start Screen");
  EXPECT_DOUBLE_EQ(*frozen.lastFrameAgeSeconds, 12.4);

  // An age that is not a number counts as no age. The shell's 99 is still set, so the missing
  // value below also shows that a stale health does not fall back to the shell's age.
  shell.health = Health::stale(staleBecause(BroadcastStaleReason::Kind::noFramesAfterConnect),
                               std::numeric_limits<double>::quiet_NaN());
  auto none = Snapshot::make(shell);
  EXPECT_EQ(none.statusDetail, "awaiting first frame");
  EXPECT_EQ(none.overlayTitle, "No video frame yet");
  EXPECT_FALSE(none.lastFrameAgeSeconds);
  EXPECT_EQ(none.overlayMessage, "Easy connected to the mobile app, but no video frame has reached this computer yet "
                                 "(noFramesAfterConnect). No frame has reached Easy yet.");
}

TEST(EasyBroadcastUISnapshot, FrameAgeIsSanitizedAndTakenFromTheLastFrameWhenTheShellHasNone) {
  // The accepted age and its origin go out at debug level.
  QLoggingCategory::setFilterRules("com.tamsel.Velmora.EasyMode.debug=true");
  // Filter rules apply to the whole process. A destructor puts them back even when the
  // `ASSERT_TRUE` below leaves the test early.
  struct Restore {
    ~Restore() { QLoggingCategory::setFilterRules({}); }
  } restore;
  test::LogCapture logs;
  test::FakeBroadcastShell shell;
  // Not a number gives no age at all, whereas the negative age further down is clamped to zero and
  // kept.
  shell.frameAge = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Snapshot::make(shell).lastFrameAgeSeconds);
  EXPECT_TRUE(logs.contains("frame age sanitized source=frameAgeSeconds branch=nonFinite raw=nan"));
  shell.frameAge = -1.5;
  EXPECT_EQ(Snapshot::make(shell).lastFrameAgeSeconds, 0.0);
  EXPECT_TRUE(logs.contains("frame age clamped source=frameAgeSeconds branch=negative raw=-1.50"));

  // The shell's own age must be gone before the time of the last frame is used.
  shell.frameAge.reset();
  auto now = std::chrono::system_clock::now();
  shell.receivedAt = now - std::chrono::seconds(10);
  logs.clear();
  // Passing the same `now` that `receivedAt` was derived from makes the age 10 seconds however
  // slowly the test runs. The small tolerance covers the conversion to a double.
  auto s = Snapshot::make(shell, now);
  ASSERT_TRUE(s.lastFrameAgeSeconds);
  EXPECT_NEAR(*s.lastFrameAgeSeconds, 10.0, 1e-6);
  EXPECT_TRUE(logs.contains("frame age accepted source=lastFrameReceivedAt branch=finite age=10.00"));

  // With neither an age nor a time left, there is nothing to derive an age from.
  shell.receivedAt.reset();
  EXPECT_FALSE(Snapshot::make(shell).lastFrameAgeSeconds);
}

TEST(EasyBroadcastUISnapshot, FormatAgeRoundsHalfAwayFromZero) {
  const double inf = std::numeric_limits<double>::infinity();
  // 2.5 becomes "3s", where rounding halves to even would give 2. Negative ages end at "0s" and
  // not at "-3s", and 59.5 becomes "60s" because there is no step up to minutes. 1e30 is finite
  // but still "n/a", like the infinities.
  const std::vector<std::pair<double, std::string>> cases{
      {2.5, "3s"},  {-2.5, "0s"}, {0.49, "0s"},  {59.5, "60s"},
      {0, "0s"},    {inf, "n/a"}, {-inf, "n/a"}, {std::numeric_limits<double>::quiet_NaN(), "n/a"},
      {1e30, "n/a"}};
  for (const auto& [age, text] : cases) EXPECT_EQ(Snapshot::formatAge(age), text) << age;
}

TEST(EasyBroadcastUISnapshot, LogSummaryWritesNaForAMissingAgeAndEvent) {
  test::FakeBroadcastShell shell;
  // Listening is a flag of its own. It sets `isListening`, while the kind stays idle because the
  // health has not changed.
  shell.listening = true;
  auto s = Snapshot::make(shell);
  EXPECT_TRUE(s.isListening);
  EXPECT_EQ(s.logSummary(),
            "kind=idle badge=Waiting for broadcast detail=Waiting for connection frameAge=n/a lifecycle=n/a");
  shell.frameAge = 2.5;
  // The event's name shows up only as the lifecycle. Even "broadcastStarted" leaves the kind and
  // badge idle, as those follow the health.
  shell.event = BroadcastControlEvent();
  shell.event->event = "broadcastStarted";
  EXPECT_EQ(
      Snapshot::make(shell).logSummary(),
      "kind=idle badge=Waiting for broadcast detail=Waiting for connection frameAge=3s lifecycle=broadcastStarted");
  // Equal snapshots compare equal; the age takes part.
  EXPECT_EQ(Snapshot::make(shell), Snapshot::make(shell));
}
