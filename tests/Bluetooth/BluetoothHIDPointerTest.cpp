// Pointer operations, relative motion, pointer-transport mode and the agent and
// replay commands on a live loopback link, on the injected clock: what the
// phone reads and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <set>

#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/PointerTransportVariant.h"
#include "HIDLinkFixtures.h"
#include "Shared/EasyAutomationRecorderActivity.h"

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::hid;
using namespace std::chrono_literals;
using Mapping = PointerInputMapping;
using Origin = HIDPointerOperations::PointerMoveOrigin;

namespace {

using Details = std::map<std::string, std::string>;
// Builds a mapping whose local point also serves as the event's window location. The surface frame
// starts at (0, 0) with the 390 by 844 size that the fixture binds. Without a local point both
// window-side points stay (0, 0), which is enough for tests that only look at the phone point.
Mapping mappingAt(QPointF phone, QPointF local = {}) {
  Mapping m;
  m.phonePoint = phone;
  m.localPoint = local;
  m.eventLocationInWindow = local;
  m.surfaceFrameInWindow = QRectF(0, 0, 390, 844);
  return m;
}

// Fixture for a link that is already connected. Tests call the operations under
// controller->input() or the controller's agent and replay commands, then read the raw reports at
// the phone's interrupt end. Nothing here waits on real time for the pointer timers: run() moves
// the injected clock, and sent() only lets queued work finish.
class HIDPointer : public HIDLink {
 public:
  void SetUp() override {
    HIDLink::SetUp();
    connectLive(control, interrupt, easyWindow);
    controller->bindPointerSurface({390, 844}, "test");  // the virtual pointer at the centre
    // Drops whatever connecting and binding sent. Tests compare complete report lists, so a
    // leftover report here would break their first expectation.
    interrupt.drain();
  }
  // The recorder activity is one object shared by the whole process. A test that switches it on
  // would otherwise leave it on for the tests that follow.
  void TearDown() override { EasyAutomationRecorderActivity::shared().setActive(false); }
  void absoluteTransport() {
    controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS-MOUSE"}}, "test");
    pump();
  }
  // Pointer operations over this link whose desktop left button is `held`:
  // the link's own dispatcher holds it only while a real press lasts.
  HIDPointerOperations pointerWithLeftButton(const DesktopMouseState& held) {
    // The returned object shares the link's transport mode, reports, remainders and scroll state,
    // so its reports come out at the same phone end. Only the button state differs. Tests change
    // `held` after this call and rely on the object seeing the change, so `held` has to outlive
    // it.
    auto& in = controller->input();
    return HIDPointerOperations(in.context, {.transportMode = in.transportMode,
                                             .pointerReports = in.pointerReports,
                                             .relativeMotion = in.relativeMotion,
                                             .scrollGesture = in.trackpad,
                                             .defaults = *defaults,
                                             .mouse = held});
  }
  // Reports that go out while the clock runs `ms` more milliseconds, in
  // 1 ms steps, stamped with the milliseconds since `start`.
  std::vector<std::pair<int, Bytes8>> run(int ms) {
    std::vector<std::pair<int, Bytes8>> out;
    // Advancing by zero fires timers that are already due, and their reports get the current
    // stamp. Without this step they would be counted under the first millisecond of the loop.
    time->advance(0ms);  // timers due now
    pump();
    for (auto& r : interrupt.drain()) out.emplace_back(elapsed, r);
    for (int i = 0; i < ms; ++i) {
      time->advance(1ms);
      // Counted before the drain, so a report sent by a timer due at 12 ms is stamped 12. The
      // counter is a member and is not reset here: a second run() continues the first one's
      // stamps, and a test that wants a new origin sets it to 0 itself.
      ++elapsed;
      pump();
      for (auto& r : interrupt.drain()) out.emplace_back(elapsed, r);
    }
    return out;
  }
  // Counts log lines containing the text; a line that contains it twice still counts once.
  std::size_t count(std::string_view text) const {
    return std::count_if(controller->logBuffer().begin(), controller->logBuffer().end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  std::vector<Bytes8> sent() {
    // Pumping first lets queued writes reach the socket. Tests that need reports to stay queued
    // call interrupt.drain() directly instead.
    pump();
    return interrupt.drain();
  }

  int elapsed = 0;
  PhoneEnd control, interrupt;
};

using Timeline = std::vector<std::pair<int, Bytes8>>;

}  // namespace

// ---------------------------------------------------------------- relative motion

TEST_F(HIDPointer, RemaindersCarryFractionsWithTheSignOfTheMotion) {
  struct Case {
    const char* name;
    std::vector<QPointF> deltas;
    std::vector<Bytes8> reports;
    QPointF remainder;
  };
  // Fractions are cut off, not rounded. Three moves of 0.4 add up to 0.4, 0.8 and 1.2, so a single
  // count leaves at the third and 0.2 stays. In the mixed row, (1.5, -2.25) sends (1, -2) and
  // keeps (0.5, -0.25); adding (0.5, 0.25) then gives exactly (1, 0). A NaN on one axis clears the
  // stored remainder of both.
  const std::vector<Case> cases = {
      {"three 0.4", {{0.4, 0}, {0.4, 0}, {0.4, 0}}, {relative(0, 1)}, {0.2, 0}},
      {"two -0.6", {{-0.6, 0}, {-0.6, 0}}, {relative(0, -1)}, {-0.2, 0}},
      {"mixed axes", {{1.5, -2.25}, {0.5, 0.25}}, {relative(0, 1, -2), relative(0, 1, 0)}, {0, 0}},
      {"non-finite drops and resets", {{0.7, 0.7}, {NAN, 0}}, {}, {0, 0}},
  };
  for (const auto& c : cases) {
    for (auto d : c.deltas) controller->input().relativeMotion.sendMouseDeltaWithRemainder(d.x(), d.y(), 0, "liveMove");
    EXPECT_EQ(sent(), c.reports) << c.name;
    EXPECT_NEAR(controller->input().relativeMotion.remainderX(), c.remainder.x(), 1e-9) << c.name;
    EXPECT_NEAR(controller->input().relativeMotion.remainderY(), c.remainder.y(), 1e-9) << c.name;
    auto& motion = controller->input().relativeMotion;
    // The cases share one accumulator. Sending the negated remainder brings it back to zero
    // without producing a whole count, so the next case starts clean and sees no extra report.
    motion.sendMouseDeltaWithRemainder(-motion.remainderX(), -motion.remainderY(), 0, "liveMove");
  }
}

TEST_F(HIDPointer, WholeDeltasGoOutInStepsOfAtMost127) {
  struct Case {
    QPointF delta;
    std::vector<Bytes8> reports;
  };
  // An axis that needs fewer steps is used up early: for (300, 10) the x part goes as 127, 127 and
  // 46, while all of y travels in the first report. This path rounds halves away from zero, so 2.5
  // becomes 3 and -2.5 becomes -3, and it keeps no fraction. One infinite axis discards the finite
  // one as well.
  const std::vector<Case> cases = {
      {{300, 10}, {relative(0, 127, 10), relative(0, 127, 0), relative(0, 46, 0)}},
      {{-300, 0}, {relative(0, -127), relative(0, -127), relative(0, -46)}},
      {{2.5, -2.5}, {relative(0, 3, -3)}},
      {{0.4, 0.4}, {}},
      {{INFINITY, 1}, {}},
  };
  for (const auto& c : cases) {
    controller->input().relativeMotion.sendRelativePointerDelta(c.delta.x(), c.delta.y(), 0);
    EXPECT_EQ(sent(), c.reports) << c.delta.x();
  }

  // Past five events only the unusual cases are logged.
  const DesktopMouseState seventh{.eventCount = 7};
  RelativePointerMotion seventhEvent(controller->input().context, controller->input().pointerReports, seventh);
  // Taken as a baseline because the cases above may already have logged lines with the same text.
  const auto before = count("[Pointer] relative delta sent");
  seventhEvent.sendRelativePointerDelta(0.4, 0.4, 0);
  seventhEvent.sendRelativePointerDelta(5, 0, 0);
  EXPECT_EQ(count("[Pointer] relative delta sent"), before);
  // 200 does not fit in one step of 127, and such a split is logged even after the fifth event.
  // The 0.4 that rounds to nothing and the plain 5 were not.
  seventhEvent.sendRelativePointerDelta(200, 0, 0);
  EXPECT_EQ(count("[Pointer] relative delta sent"), before + 1);
}

TEST_F(HIDPointer, StepsGoThroughTheGateAndTheCoalescingWithTheirButtons) {
  // Six writes in flight: the steps merge into one pending report, which
  // keeps the whole sum and leaves in 127-count reports.
  for (int i = 0; i < 6; ++i) controller->input().pointerReports.sendMouseReport(0, 1, 0, 0, 0);
  // Empties the socket without pumping. With sent() the six writes would be completed, the gate
  // would open and the next report would leave at once instead of waiting.
  interrupt.drain();
  controller->input().relativeMotion.sendRelativePointerDelta(200, 0, 0);
  // The steps of 127 and 73 were added together again, so the pending report holds a value larger
  // than a single report can carry. It is split once more when it is sent.
  ASSERT_TRUE(controller->input().pointerReports.pendingRelative());
  EXPECT_EQ(controller->input().pointerReports.pendingRelative()->dx, 200);
  // Other buttons first send the waiting motion, before this one queues.
  controller->input().relativeMotion.sendRelativePointerDelta(3, 0, 1);
  // Still no pump: the change of buttons alone pushes the 200 counts out, as 127 and 73 with no
  // button. The 3 counts with button 1 take their place as the pending report and leave only when
  // sent() pumps.
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{relative(0, 127), relative(0, 73)}));
  EXPECT_EQ(controller->input().pointerReports.pendingRelative()->buttons, 1);
  EXPECT_EQ(sent(), (std::vector<Bytes8>{relative(1, 3)}));

  // A closed gate refuses each step; the remainders still accumulate.
  controller->setMirrorInputForwardingEnabled(false, "picture lost");
  // Discards anything that closing the gate sent, so the next check sees only what the refused
  // motion produces.
  interrupt.drain();
  // The 130 whole counts are taken out of the accumulator although both steps, 127 and 3, are
  // refused. Only 0.5 is left, so the refused motion does not arrive later as a jump when the gate
  // opens again.
  controller->input().relativeMotion.sendMouseDeltaWithRemainder(130.5, 0, 0, "liveMove");
  EXPECT_TRUE(sent().empty());
  EXPECT_NEAR(controller->input().relativeMotion.remainderX(), 0.5, 1e-9);
}

TEST_F(HIDPointer, DeltasTurnWithTheSurfaceRotation) {
  struct Case {
    int rotation;
    QPointF delta, rotated;
  };
  // At 90 degrees (x, y) becomes (y, -x), so (5, 0) turns into (0, -5). At -90 and 270 it becomes
  // (-y, x), and at 180 both signs flip. An angle that is no quarter turn, such as 45, leaves the
  // delta as it is.
  const std::vector<Case> cases = {
      {0, {5, 2}, {5, 2}},     {90, {5, 0}, {0, -5}},  {-90, {5, 0}, {0, 5}}, {90, {0, 3}, {3, 0}},
      {180, {5, 2}, {-5, -2}}, {270, {0, 3}, {-3, 0}}, {45, {5, 2}, {5, 2}},
  };
  for (const auto& c : cases) {
    controller->bindInputSurface(easyWindow, QRectF(0, 0, 390, 844), {390, 844}, c.rotation);
    EXPECT_EQ(controller->input().relativeMotion.rotatedRelativePointerDelta(c.delta), c.rotated) << c.rotation;
  }
}

// ---------------------------------------------------------------- plain pointer operations

TEST_F(HIDPointer, RelativeMovesScaleTheirDeltaAndDropUnusableScales) {
  // From the centre (195, 422) by (10, -4) at scale 2: five and minus two counts.
  controller->input().transportMode.setTransportScale(2, 2);
  // The report carries the distance divided by the scale, (10, -4) / 2 = (5, -2), while the
  // virtual pointer moves the whole distance to the target. Later moves measure their delta from
  // that point.
  controller->input().pointer.movePointer({205, 418}, "test", 0, Origin::predicted);
  EXPECT_EQ(sent(), (std::vector<Bytes8>{relative(0, 5, -2)}));
  EXPECT_EQ(controller->input().surface.lastPointerReportDelta(), QPointF(5, -2));
  EXPECT_EQ(controller->input().surface.virtualPointerPoint(), QPointF(205, 418));

  // Without an observed pointer an authoritative move starts from the
  // virtual one; targets are clamped to the surface.
  controller->input().transportMode.setTransportScale(1, 1);
  // The target x of 500 is clamped to the surface's 390. From 205 that leaves 185 counts at scale
  // 1, sent as 127 and 58.
  controller->input().pointer.movePointer({500, 418}, "test", 0, Origin::authoritativeActual);
  EXPECT_EQ(sent(), (std::vector<Bytes8>{relative(0, 127), relative(0, 58)}));
  EXPECT_EQ(controller->input().surface.virtualPointerPoint(), QPointF(390, 418));

  // One zero axis is enough to drop the move. The virtual pointer has to stay where it is too,
  // since the phone's pointer did not move; otherwise the next delta would start from a wrong
  // point.
  controller->input().transportMode.setTransportScale(0, 1);
  controller->input().pointer.movePointer({10, 10}, "test", 0, Origin::predicted);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(controller->input().surface.virtualPointerPoint(), QPointF(390, 418));
}

TEST_F(HIDPointer, PressDragAndReleaseUnderEitherTransport) {
  // No button is down yet, so this drag is ignored and leaves the virtual pointer at the centre.
  // The 5 counts of the press below, from 195 to 200, depend on that.
  controller->input().pointer.dragPointer({10, 10});
  EXPECT_TRUE(sent().empty());

  controller->input().pointer.beginPointerInteraction({200, 422});
  controller->input().pointer.dragPointer({210, 420});
  controller->input().pointer.endPointerInteraction({212, 420}, true);
  // A relative press cannot name a position, so the pointer first moves with the button up and
  // then presses in place. The release works the other way round: the last 2 counts go out with
  // the button held, then a report without motion lets it go.
  EXPECT_EQ(sent(), (std::vector<Bytes8>{relative(0, 5), relative(1, 0), relative(1, 10, -2), relative(1, 2, 0),
                                         relative(0, 0)}));
  EXPECT_FALSE(controller->input().pointer.isPointerButtonDown());

  absoluteTransport();
  controller->input().pointer.beginPointerInteraction({100, 200});
  EXPECT_TRUE(controller->input().pointer.isSwipeButtonDownOnPhone());
  controller->input().pointer.dragPointer({120, 200});
  controller->input().pointer.endPointerInteraction({130, 200}, false);
  // Absolute reports carry their own position, so press, drag and release take one report each,
  // with no separate move before the press or the release.
  EXPECT_EQ(sent(),
            (std::vector<Bytes8>{absoluteAt(1, {100, 200}), absoluteAt(1, {120, 200}), absoluteAt(0, {130, 200})}));
  EXPECT_FALSE(controller->input().pointer.isSwipeButtonDownOnPhone());
  EXPECT_FALSE(controller->input().pointer.absoluteTapDownSentAt());
}

TEST_F(HIDPointer, ScrollScalesBySensitivityAndInvertsTheSign) {
  struct Case {
    std::optional<double> sensitivity;
    double deltaY;
    std::optional<std::int8_t> wheel;
  };
  // The rows agree with minus deltaY times sensitivity divided by 8, cut to a whole number and
  // clamped to -128..127. An unset sensitivity acts like 8, and 0.5 acts like 1: 16 gives -2. At
  // 20, a delta of 100 gives -250 and is clamped to -128. The unset row has to stay first, because
  // a sensitivity once written stays in the defaults for later rows.
  const std::vector<Case> cases = {
      {std::nullopt, 3, -3}, {20.0, 100, -128}, {20.0, -100, 127},
      {0.5, 16, -2},         {8.0, 0.5, 0},     {8.0, NAN, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.sensitivity) defaults->set("scrollSensitivity", PlistValue(*c.sensitivity));
    controller->input().pointer.scrollPointer(c.deltaY);
    const auto reports = sent();
    // No wheel value means no report at all. That differs from 0, where a delta too small for one
    // notch still sends a report with an empty wheel.
    if (!c.wheel) {
      EXPECT_TRUE(reports.empty()) << c.deltaY;
      continue;
    }
    EXPECT_EQ(reports, (std::vector<Bytes8>{relative(0, 0, 0, *c.wheel)})) << c.deltaY;
  }
}

// ---------------------------------------------------------------- armed absolute tap and drags

TEST_F(HIDPointer, ArmedAbsoluteTapsKeepTheirDelaysOnTheClock) {
  absoluteTransport();
  DesktopMouseState leftHeld;
  auto pointer = pointerWithLeftButton(leftHeld);
  const QPointF p(100, 300);
  const Mapping m = mappingAt(p);
  // A click released 5 ms after the press: the press at the release, the
  // release 45 ms after it.
  leftHeld.leftPressedForSwipe = true;
  pointer.armAbsoluteTapDown(m, controller->input().surface.virtualPointerPoint(), "tap-armed");
  // Arming sends the position at once with the button up, so the phone's pointer is already in
  // place when the press follows. The stamps of both run() calls form one timeline, since
  // `elapsed` is not reset between them.
  auto quick = run(5);
  leftHeld.leftPressedForSwipe = false;
  pointer.finishArmedAbsoluteTap(m, controller->input().surface.virtualPointerPoint(), "tap-confirmed");
  auto rest = run(60);
  quick.insert(quick.end(), rest.begin(), rest.end());
  // The step due at 12 ms falls between the press at 5 ms and the release at 50 ms. It adds no
  // second press, because the finish has already dealt with the armed one.
  EXPECT_EQ(quick, (Timeline{{0, absoluteAt(0, p)}, {5, absoluteAt(1, p)}, {50, absoluteAt(0, p)}}));
  EXPECT_FALSE(pointer.isSwipeButtonDownOnPhone());

  // Held 200 ms: the press 12 ms after the mouse went down, the release at
  // mouse-up.
  elapsed = 0;
  leftHeld.leftPressedForSwipe = true;
  pointer.armAbsoluteTapDown(m, controller->input().surface.virtualPointerPoint(), "tap-armed");
  auto held = run(200);
  leftHeld.leftPressedForSwipe = false;
  // The press went out at 12 ms and has been down for 188 ms, so no further hold is needed and the
  // release leaves at once, at 200 ms.
  pointer.finishArmedAbsoluteTap(m, controller->input().surface.virtualPointerPoint(), "tap-confirmed");
  rest = run(5);
  held.insert(held.end(), rest.begin(), rest.end());
  EXPECT_EQ(held, (Timeline{{0, absoluteAt(0, p)}, {12, absoluteAt(1, p)}, {200, absoluteAt(0, p)}}));

  // A press let go before its 12 ms step: the step finds the button up.
  elapsed = 0;
  leftHeld.leftPressedForSwipe = true;
  // Without a mapping the position comes from the second argument, here (50, 60).
  pointer.armAbsoluteTapDown(std::nullopt, {50, 60}, "tap-armed");
  leftHeld.leftPressedForSwipe = false;
  EXPECT_EQ(run(20), (Timeline{{0, absoluteAt(0, {50, 60})}}));
}

TEST_F(HIDPointer, ADragBeforeTheArmedPressPressesWhereTheMouseWentDown) {
  absoluteTransport();
  DesktopMouseState leftHeld;
  auto pointer = pointerWithLeftButton(leftHeld);
  std::vector<Notification> observed;
  auto token = center.addObserver(NotificationName::easyAutomationInputObserved,
                                  [&](const Notification& n) { observed.push_back(n); });
  EasyAutomationRecorderActivity::shared().setActive(true);
  const Mapping down = mappingAt({100, 300}, {50, 150}), moved = mappingAt({110, 300}, {55, 150});
  leftHeld.leftPressedForSwipe = true;
  pointer.armAbsoluteLeftPress(down);
  // The result is dropped on purpose: whatever arming sent in these 3 ms is not part of the
  // timeline compared below, which starts at 3 ms.
  run(3);
  // The drag starts before the 12 ms step, so it has to send the press itself. It uses the armed
  // point (100, 300) and not the point the mouse has reached, so the phone sees the drag begin
  // where the user pressed. It sends no move, which is why the test sends one on the next line.
  pointer.beginAbsoluteLeftDragIfNeeded(moved, "leftMouseDragged");
  controller->input().pointerReports.sendAbsolutePointerReport(moved.phonePoint, 1, "dragMoveAbsolute");
  const auto timeline = run(30);  // the 12 ms step is stale by now
  EXPECT_EQ(timeline, (Timeline{{3, absoluteAt(1, {100, 300})}, {3, absoluteAt(1, {110, 300})}}));
  ASSERT_EQ(observed.size(), 1u);
  const auto details = std::any_cast<std::map<std::string, std::string>>(observed[0].userInfo.at("details"));
  // Marks a press that the drag start had to make up for, because the armed step had not run yet.
  EXPECT_EQ(details.at("recoveredButtonDown"), "true");
  EXPECT_EQ(std::any_cast<std::string>(observed[0].userInfo.at("source")), "human-mouse-absolute:leftMouseDragged");
  EXPECT_TRUE(pointer.isDragGestureInProgress());

  // A final point within 0.74 points of the last one is not sent again.
  EXPECT_FALSE(pointer.sendFinalDragPositionIfNeeded(mappingAt({110.74, 300}), "leftMouseUp"));
  EXPECT_TRUE(pointer.sendFinalDragPositionIfNeeded(mappingAt({111, 300}), "leftMouseUp"));
  pointer.finishDragGestureIfNeeded("leftMouseUp", mappingAt({111, 300}));
  EXPECT_EQ(sent(), (std::vector<Bytes8>{absoluteAt(1, {111, 300}), absoluteAt(0, {111, 300})}));
  EXPECT_FALSE(pointer.isSwipeButtonDownOnPhone());

  // A second drag start while one runs is refused; a finish without a
  // button down sends nothing and still ends the drag.
  leftHeld.leftPressedForSwipe = false;
  // Two starts produce one press. It lands at (111, 300), where the previous drag left the virtual
  // pointer, and not at the (110, 300) of `moved`.
  pointer.beginAbsoluteLeftDragIfNeeded(moved, "leftMouseDragged");
  pointer.startDragGestureIfNeeded(std::nullopt, "movement-both-buttons");
  EXPECT_EQ(sent(), (std::vector<Bytes8>{absoluteAt(1, {111, 300})}));  // at the virtual pointer
  // Lets the button go without ending the drag, which sets up the finish below that has nothing
  // left to release.
  pointer.endPointerInteraction({111, 300}, false);
  sent();
  pointer.finishDragGestureIfNeeded("rightMouseUp", std::nullopt);
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(pointer.isDragGestureInProgress());
}

TEST_F(HIDPointer, RelativeDragsPressWithButtonReportsAndMoveTheFinalPoint) {
  controller->input().pointer.startDragGestureIfNeeded(mappingAt({200, 422}), "leftMouseDown");
  EXPECT_EQ(sent(), (std::vector<Bytes8>{relative(1, 0)}));  // no realignment outside transport mode
  // The delta is (10, -2), counted from the centre (195, 422). The press at (200, 422) sent no
  // motion and so did not move the virtual pointer either; had it done so, the delta would be (5,
  // -2) and the phone would end up 5 counts short.
  controller->input().pointer.sendFinalDragPositionIfNeeded(mappingAt({205, 420}), "leftMouseUp");
  controller->input().pointer.finishDragGestureIfNeeded("leftMouseUp", mappingAt({205, 420}));
  EXPECT_EQ(sent(), (std::vector<Bytes8>{relative(1, 10, -2), relative(0, 0)}));
  EXPECT_FALSE(controller->input().pointer.isPointerButtonDown());
  EXPECT_FALSE(controller->input().pointer.sendFinalDragPositionIfNeeded(std::nullopt, "leftMouseUp"));
}

// The panel's diagnostic mouse actions: relative reports through the gate,
// the click's release and the jiggle's steps on the clock.
TEST_F(HIDPointer, DiagnosticMouseActionsSendTheirReportsOnTime) {
  using Action = void (BluetoothHIDPanelController::*)();
  // Left and up are the negative directions. These actions send fixed counts without any target
  // point, so they need no mapping.
  const std::vector<std::pair<Action, Bytes8>> moves = {
      {&BluetoothHIDPanelController::testMouseMoveLeft, relative(0, -20)},
      {&BluetoothHIDPanelController::testMouseMoveRight, relative(0, 20)},
      {&BluetoothHIDPanelController::testMouseMoveUp, relative(0, 0, -20)},
      {&BluetoothHIDPanelController::testMouseMoveDown, relative(0, 0, 20)},
      {&BluetoothHIDPanelController::testMouseScroll, relative(0, 0, 0, -3)},
  };
  for (const auto& [action, report] : moves) {
    (controller.get()->*action)();
    EXPECT_EQ(sent(), std::vector<Bytes8>{report});
  }
  controller->testMouseClick();
  EXPECT_EQ(run(60), (Timeline{{0, relative(1, 0)}, {50, relative(0, 0)}}));
  elapsed = 0;
  controller->testMouseJiggle();
  // The first four steps cancel out in pairs, and the last one leaves the pointer 5 counts right
  // and down of where it started.
  EXPECT_EQ(run(450), (Timeline{{0, relative(0, 10)},
                                {100, relative(0, -10)},
                                {200, relative(0, 0, 10)},
                                {300, relative(0, 0, -10)},
                                {400, relative(0, 5, 5)}}));
}

// ---------------------------------------------------------------- agent and replay commands

TEST_F(HIDPointer, AgentClicksAndKeysHoldForTheClampedTime) {
  struct Case {
    int requested, applied;
  };
  // The hold time is clamped to 20..2000 ms, and the result reports the applied value, not the
  // requested one.
  for (auto c : std::vector<Case>{{0, 20}, {20, 20}, {5000, 2000}}) {
    elapsed = 0;
    const auto result = controller->agentClick({195, 422}, c.requested, "click");
    EXPECT_EQ(result.message, "Click scheduled");
    EXPECT_EQ(result.details, (Details{{"holdMs", std::to_string(c.applied)}}));
    // The click lands on the virtual pointer's own position, the centre, so no motion report comes
    // before the press. Running 5 ms past the release shows that nothing follows it.
    EXPECT_EQ(run(c.applied + 5), (Timeline{{0, relative(1, 0)}, {c.applied, relative(0, 0)}})) << c.requested;
  }
  elapsed = 0;
  const auto key = controller->agentPressKey(0x28, 0x01, 5000, "key");
  // Keys have a lower ceiling than clicks: 5000 ms becomes 1000 here and 2000 there.
  EXPECT_EQ(key.details, (Details{{"holdMs", "1000"}}));
  EXPECT_EQ(run(1001), (Timeline{{0, keyboard(0x01, {0x28})}, {1000, keyboard(0)}}));
  EXPECT_EQ(controller->agentPressKey(0, 0, 50, "key").message, "HID usage cannot be zero");
}

TEST_F(HIDPointer, AgentTypingSchedulesEachSupportedCharacter) {
  const auto typed = controller->agentTypeText("Ab", "type");
  EXPECT_TRUE(typed.accepted);
  EXPECT_EQ(typed.details,
            (Details{{"requestedCharacters", "2"}, {"scheduledCharacters", "2"}, {"unsupportedCharacters", "0"}}));
  // Each character is held for 30 ms and the next starts 80 ms after the previous one, leaving a
  // gap of 50 ms. The capital letter sends the shift modifier 0x02 together with its key, and the
  // release clears both.
  EXPECT_EQ(run(200),
            (Timeline{{0, keyboard(0x02, {0x04})}, {30, keyboard(0)}, {80, keyboard(0, {0x05})}, {110, keyboard(0)}}));

  struct Case {
    const char* text;
    bool accepted;
    const char* message;
    Details details;
  };
  // Characters are counted, not bytes: the euro sign takes three bytes in UTF-8 but counts as one,
  // so the first text has 3. Unsupported characters are skipped as long as at least one can be
  // typed; otherwise the whole text is refused, without details.
  const std::vector<Case> cases = {
      {"a\u20ACb",
       true,
       "Typing scheduled",
       {{"requestedCharacters", "3"}, {"scheduledCharacters", "2"}, {"unsupportedCharacters", "1"}}},
      {"\u20AC", false, "Text contains no supported HID characters", {}},
      {"", false, "Text is empty", {}},
  };
  for (const auto& c : cases) {
    const auto result = controller->agentTypeText(c.text, "type");
    EXPECT_EQ(result.accepted, c.accepted) << c.text;
    EXPECT_EQ(result.message, c.message) << c.text;
    EXPECT_EQ(result.details, c.details) << c.text;
  }
}

// A long text keeps one step scheduled at a time; a new text, or the input
// gate closing, ends what is left of it.
TEST_F(HIDPointer, AgentTypingRunsOneStepAtATimeAndStopsForANewTextOrTheClosedGate) {
  // Other timers may already be pending on the link, so the test compares against this number and
  // not against zero.
  const std::size_t timersBefore = time->pendingTimerCount();
  ASSERT_TRUE(controller->agentTypeText(std::string(4000, 'a'), "long").accepted);
  // One timer for 4000 characters: each step schedules the next one. Scheduling the whole text up
  // front would show up here as thousands of timers.
  EXPECT_EQ(time->pendingTimerCount(), timersBefore + 1);
  EXPECT_EQ(run(100), (Timeline{{0, keyboard(0, {0x04})}, {30, keyboard(0)}, {80, keyboard(0, {0x04})}}));
  EXPECT_LE(time->pendingTimerCount(), timersBefore + 1);

  // Mid-press: the held key goes up, and only the new text is typed.
  elapsed = 0;
  ASSERT_TRUE(controller->agentTypeText("b", "next").accepted);
  // The long text was stopped at 100 ms, with its second key down since 80 ms. That key is
  // released before the new one is pressed, or the phone would see both held. The run of 1000 ms
  // is long enough for any left-over step, one every 80 ms, to show.
  EXPECT_EQ(run(1000), (Timeline{{0, keyboard(0)}, {0, keyboard(0, {0x05})}, {30, keyboard(0)}}));

  elapsed = 0;
  ASSERT_TRUE(controller->agentTypeText("aaaa", "gated").accepted);
  // Stops while the first key is down, 20 ms before its release is due, so the gate closes with a
  // step still scheduled.
  EXPECT_EQ(run(10), (Timeline{{0, keyboard(0, {0x04})}}));
  controller->setMirrorInputForwardingEnabled(false, "test");
  sent();  // the gate's own release reports
  controller->setMirrorInputForwardingEnabled(true, "test");
  // Opening the gate again does not resume the text. The three remaining characters are gone for
  // good.
  EXPECT_TRUE(run(1000).empty());
}

TEST_F(HIDPointer, GatesRunBeforeArgumentChecksAndOnlyTheAgentNeedsASurface) {
  // A zero-height surface refuses even the agent's keyboard command; a
  // replayed keyboard report in the same state goes out.
  controller->input().surface.setPointerSurfaceSizeUnchecked({390, 0});
  EXPECT_EQ(controller->agentPressKey(0x04, 0, 50, "key").message, "Bluetooth HID input is not ready");
  EXPECT_EQ(controller->automationReplayKeyboardReport(0, {0x04}, "replay").message, "Keyboard report replayed");
  EXPECT_EQ(controller->automationReplayPointer("move", {1, 1}, 0, "replay").message,
            "Bluetooth HID input is not ready");
  EXPECT_EQ(sent(), (std::vector<Bytes8>{keyboard(0, {0x04})}));
  // The checks further down need a usable surface again, or they would read as not ready instead
  // of reaching the argument checks.
  controller->input().surface.setPointerSurfaceSizeUnchecked({390, 844});

  // Without a channel a non-finite point still reads as not ready.
  auto unconnected = make();
  const auto result = unconnected->agentMovePointer({INFINITY, 1}, "move");
  EXPECT_EQ(result.message, "Bluetooth HID input is not ready");
  EXPECT_TRUE(result.details.empty());
  // The same infinite point on the connected controller gets past the readiness gate and is
  // refused for its value. Together with the unconnected case this fixes the order of the two
  // checks.
  EXPECT_EQ(controller->agentMovePointer({INFINITY, 1}, "move").message, "Pointer point is not finite");
  EXPECT_EQ(controller->agentScroll(NAN, "scroll").message, "Scroll deltaY is not finite");
}

TEST_F(HIDPointer, ReplayedPointerPhasesClampTheirButtonsAndRecoverMissingPresses) {
  struct Case {
    std::string phase;
    QPointF point;
    std::optional<int> buttons;
    const char* message;
    std::vector<Bytes8> reports;
  };
  // From the centre (195, 422).
  const std::vector<Case> cases = {
      {"move", {196, 422}, 300, "Pointer move replayed", {relative(255, 1)}},
      {"move", {197, 422}, -1, "Pointer move replayed", {relative(0, 1)}},
      {"move", {198, 422}, std::nullopt, "Pointer move replayed", {relative(0, 1)}},
      {"Down", {198, 422}, 1, "Unsupported pointer phase", {}},
      // No button down: the drag move presses first, at its point.
      {"dragMove", {200, 422}, 1, "Pointer drag move replayed", {relative(0, 2), relative(1, 0)}},
      {"dragMove", {203, 422}, 1, "Pointer drag move replayed", {relative(1, 3)}},
      {"dragEnd", {203, 422}, 0, "Pointer drag end replayed", {relative(0, 0)}},
      // No button down: the drag end releases everything.
      {"dragEnd", {203, 422}, 0, "Pointer drag end replayed", {relative(0, 0)}},
      {"dragStart", {203, 422}, 1, "Pointer drag start replayed", {relative(1, 0)}},
      {"dragStart", {203, 422}, 1, "Pointer drag start replayed", {}},  // reuses the held button
      {"up", {203, 422}, 0, "Pointer up replayed", {relative(0, 0)}},
  };
  // The rows share one controller, so each starts from the point and button the previous one left,
  // and their order matters. Buttons are clamped to 0..255: 300 becomes 255, -1 becomes 0, and a
  // missing value counts as 0. The 255 of a plain move does not count as a held button, since the
  // first dragMove still has to press. Phase names must match in case, so "Down" is refused and
  // moves nothing.
  for (const auto& c : cases) {
    const auto result = controller->automationReplayPointer(c.phase, c.point, c.buttons, "r");
    EXPECT_EQ(result.message, c.message) << c.phase;
    EXPECT_EQ(sent(), c.reports) << c.phase << " " << c.point.x();
  }
  EXPECT_EQ(controller->automationReplayMouseWheel(-3, "r").message, "Mouse wheel replayed");
  EXPECT_EQ(controller->automationReplayConsumerControlValue(0x00E9, "r").message, "Consumer control replayed");
  // The 16-bit consumer value goes out low byte first, so 0x00E9 ends the report as E9 00.
  EXPECT_EQ(sent(), (std::vector<Bytes8>{relative(0, 0, 0, -3), {0xA1, 0x02, 0xE9, 0x00}}));
}

// ---------------------------------------------------------------- pointer-transport mode

TEST(PointerTransportVariantTest, LabelsReadAsAbsoluteOnlyInTheirThreeForms) {
  using V = PointerTransportVariant;
  // Surrounding blanks and line ends are ignored, and so is case.
  for (const char* label : {" abs ", "ABS-MOUSE", "absolute\n", "Abs-Mouse"})
    EXPECT_EQ(pointerTransportVariant(label), V::absoluteMouse) << label;
  // Every other label falls back to relative, so an unknown or mistyped one, such as "ABS MOUSE"
  // with a space, does not raise an error.
  for (const char* label : {"REL", "relative", "", "ABS MOUSE", "REL-CL"})
    EXPECT_EQ(pointerTransportVariant(label), V::relativeClosedLoop) << label;
  EXPECT_EQ(canonicalLabel(V::absoluteMouse), "ABS-MOUSE");
  EXPECT_EQ(canonicalLabel(V::relativeClosedLoop), "REL-CL");
}

TEST_F(HIDPointer, ModeChangesResetAndAnnounceOnlyWhenSomethingChanged) {
  std::vector<std::map<std::string, std::any>> metrics;
  auto token = center.addObserver(NotificationName::easyPointerTransportMetrics,
                                  [&](const Notification& n) { metrics.push_back(n.userInfo); });
  // The first call changes the label "REL" even with the mode off.
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{false, "relative"}}, "test");
  pump();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].size(), 2u);
  EXPECT_EQ(std::any_cast<bool>(metrics[0].at("reset")), true);
  EXPECT_EQ(std::any_cast<std::string>(metrics[0].at("variant")), "REL-CL");
  // "REL" and "relative" mean the same variant, and the mode is still off, so this call changes
  // nothing and posts nothing.
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{false, "REL"}}, "test");
  pump();
  EXPECT_EQ(metrics.size(), 1u);

  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, " abs "}}, "test");
  EXPECT_EQ(controller->input().transportMode.variant(), "ABS-MOUSE");
  EXPECT_TRUE(controller->input().transportMode.isAbsolutePointerTransport());
  const Mapping m = mappingAt({100, 200}, {50, 100});
  DesktopInputEvent press;
  press.type = 2;
  controller->input().transportMode.capturePointerTransportAttemptIfNeeded(press, m);
  controller->input().transportMode.capturePointerTransportAttemptIfNeeded(press, m);  // drops the first as stale
  ASSERT_EQ(controller->input().transportMode.pendingAttempts().size(), 1u);
  // The first capture took number 1 and was dropped, yet its number is not used again. The one
  // that remains is 2 and the next will be 3.
  EXPECT_EQ(controller->input().transportMode.pendingAttempts()[0].sequence, 2);
  EXPECT_EQ(controller->input().transportMode.nextSequence(), 3);
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS"}},
                                    "test");  // the same mode: nothing is reset
  EXPECT_EQ(controller->input().transportMode.pendingAttempts().size(), 1u);
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "REL-CL"}}, "test");
  EXPECT_TRUE(controller->input().transportMode.pendingAttempts().empty());
  EXPECT_FALSE(controller->input().transportMode.isAbsolutePointerTransport());
  pump();
  // One post for the first label change, one for the switch to absolute and one for the switch
  // back. The call with "ABS" in between added none.
  EXPECT_EQ(metrics.size(), 3u);
}

TEST_F(HIDPointer, AttemptsCompleteAtTheReleaseAndEndWhenADragBegins) {
  controller->bindInputSurface(easyWindow, QRectF(0, 0, 390, 844), {390, 844}, 0);
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "REL-CL"}}, "test");
  DesktopInputEvent up;
  up.window = easyWindow;
  up.locationX = 100;
  // Window coordinates run upwards from the bottom edge while phone coordinates run downwards, so
  // phone y 300 is window y 844 - 300 = 544.
  up.locationY = 844 - 300;
  // A release with nothing pending changes nothing.
  controller->input().transportMode.updatePendingPointerTransportAttemptOnMouseUpIfNeeded(up);
  EXPECT_TRUE(controller->input().transportMode.pendingAttempts().empty());

  controller->input().transportMode.capturePointerTransportAttemptIfNeeded(up, mappingAt({100, 300}));
  controller->input().transportMode.updatePendingPointerTransportAttemptOnMouseUpIfNeeded(up);
  ASSERT_EQ(controller->input().transportMode.pendingAttempts().size(), 1u);
  // A reference into the list of pending attempts. The drag start below empties that list, so it
  // must not be used after that point.
  const auto& attempt = controller->input().transportMode.pendingAttempts()[0];
  ASSERT_TRUE(attempt.mappingAtUp);
  EXPECT_EQ(attempt.mappingAtUp->phonePoint, QPointF(100, 300));
  EXPECT_EQ(attempt.virtualPointAtUp, QPointF(195, 422));
  EXPECT_GT(attempt.createdAt, 1.6e9);  // seconds since 1970

  // A drag start clears it; the realignment it runs moves the phone's pointer.
  controller->input().pointer.startDragGestureIfNeeded(mappingAt({150, 300}), "leftMouseDown");
  EXPECT_TRUE(controller->input().transportMode.pendingAttempts().empty());
  // With transport mode on, the drag start first moves the pointer from the centre (195, 422) to
  // (150, 300), a delta of (-45, -122), and then presses. Both parts fit in one report.
  EXPECT_EQ(sent(), (std::vector<Bytes8>{relative(0, -45, -122), relative(1, 0)}));
}

TEST_F(HIDPointer, VisualizationsCarryOnlyTheirGivenPointsAndSkipNonFiniteOnes) {
  std::vector<std::map<std::string, std::any>> posted;
  auto token = center.addObserver(NotificationName::easyPointerTransportVisualization,
                                  [&](const Notification& n) { posted.push_back(n.userInfo); });
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS"}}, "test");
  auto& transportMode = controller->input().transportMode;
  transportMode.postPointerTransportVisualization("tapPrealign", 4, {10, 20}, std::nullopt, std::nullopt, std::nullopt,
                                                  "note");
  // A single non-finite point cancels the whole post, even though the target is valid. That is why
  // two posts arrive from three calls.
  transportMode.postPointerTransportVisualization("tapPrealign", 5, {10, 20}, QPointF(NAN, 1), std::nullopt,
                                                  std::nullopt, "n");
  transportMode.postPointerTransportVisualization("manualRealign", 6, {1, 2}, QPointF(3, 4), QPointF(5, 6),
                                                  QPointF(7, 8), "all");
  pump();
  ASSERT_EQ(posted.size(), 2u);
  std::set<std::string> keys;
  for (auto& [key, value] : posted[0]) keys.insert(key);
  // Points that were not given leave no key at all, so a receiver has to check for a key before
  // reading it.
  EXPECT_EQ(keys, (std::set<std::string>{"phase", "sequence", "variant", "targetX", "targetY", "surfaceWidth",
                                         "surfaceHeight", "note"}));
  // std::any_cast needs the exact stored type, so the sequence is read as std::int64_t; asking for
  // int would throw.
  EXPECT_EQ(std::any_cast<std::int64_t>(posted[0].at("sequence")), 4);
  EXPECT_EQ(std::any_cast<std::string>(posted[0].at("variant")), "ABS-MOUSE");
  EXPECT_EQ(std::any_cast<double>(posted[1].at("actualY")), 8.0);
  EXPECT_EQ(std::any_cast<double>(posted[1].at("mappedX")), 3.0);
  // The eight keys of the first post plus an x and a y for each of the three optional points: 8 +
  // 6 = 14.
  EXPECT_EQ(posted[1].size(), 14u);
}

// ---------------------------------------------------------------- back-pressure

TEST_F(HIDPointer, AFullSocketHoldsReportsBackInsteadOfDroppingThem) {
  // Alternating presses and releases, far more than the socket holds while
  // the phone reads nothing.
  constexpr int count = 320;
  // The buttons change with each report, so no two neighbours can be merged the way plain motion
  // is. All 320 have to arrive, each on its own.
  for (int i = 0; i < count; ++i) controller->input().pointerReports.sendMouseReport(i % 2 ? 0 : 1, 0, 0, 0, 0);
  std::vector<Bytes8> received;
  // Each round makes room by reading, then pumps so that waiting reports move into the socket. The
  // limit of 50 rounds turns a stalled link into a failed check instead of an endless loop.
  for (int round = 0; round < 50 && static_cast<int>(received.size()) < count; ++round) {
    auto batch = interrupt.drain();
    received.insert(received.end(), batch.begin(), batch.end());
    pump();
  }
  ASSERT_EQ(received.size(), std::size_t(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(received[i], relative(i % 2 ? 0 : 1, 0)) << i;
  EXPECT_EQ(controller->input().context.reports.interruptWritesInFlight(), 0);
}

TEST_F(HIDPointer, ReportsHeldForAClosedChannelNeverReachTheNextOne) {
  for (int i = 0; i < 320; ++i) controller->input().pointerReports.sendMouseReport(i % 2 ? 0 : 1, 0, 0, 0, 0);
  interrupt.reset();  // the phone goes away with the socket full
  // The controller learns that the phone is gone only while its events are being processed, so the
  // wait pumps until the channel is dropped.
  ASSERT_TRUE(waitUntil([&] {
    pump();
    return !controller->hasInterruptChannel();
  }));
  // Several turns, so the old channel is released and its memory free for
  // the next one.
  for (int i = 0; i < 5; ++i) pump();
  // Only the interrupt channel, PSM 19, is opened again; the control channel stays up throughout.
  PhoneEnd again = phone.connectIn(19, phoneAddress);
  pump();
  ASSERT_TRUE(controller->isBluetoothHIDConnected());
  // A new channel starts with an empty report. It has to be read here, or it would turn up in the
  // comparison at the end.
  EXPECT_EQ(again.receive(), emptyReport);
  controller->setMirrorInputForwardingEnabled(true, "live picture");
  controller->input().pointerReports.sendMouseReport(0, 3, 0, 0, 0);
  pump();
  // Exactly one report, the one just sent. Any of the 320 button reports held for the old channel
  // would appear in front of it.
  EXPECT_EQ(again.drain(), std::vector<Bytes8>{relative(0, 3)});
}

// The Easy window's preferences arrive as one value: what is set is
// applied, and what is left unset keeps its state.
TEST_F(HIDPointer, PointerPreferencesApplyWhatIsSetAndKeepTheRest) {
  auto& in = controller->input();
  // Gives every preference a known value first, so that the second call, which sets only one of
  // them, would reveal any other being reset.
  controller->setPointerPreferences({.mouseClutchMode = true,
                                     .liveMouse = false,
                                     .pointerTransport = HIDPointerTransportPreference{true, "ABS-MOUSE"},
                                     .trackpadSwipeToDragMode = "delayed",
                                     .trackpadSwipeToDrag = true},
                                    "startup");
  pump();
  EXPECT_TRUE(in.mouseDispatch.clutchModeEnabled());
  EXPECT_FALSE(in.passthrough.liveMouseEnabled());
  EXPECT_TRUE(in.transportMode.isAbsolutePointerTransport());
  EXPECT_EQ(in.trackpad.mode(), "delayed");
  EXPECT_TRUE(in.trackpad.enabled());

  controller->setPointerPreferences({.liveMouse = true}, "changed");
  pump();
  EXPECT_TRUE(in.passthrough.liveMouseEnabled());
  EXPECT_TRUE(in.mouseDispatch.clutchModeEnabled());
  EXPECT_TRUE(in.transportMode.isAbsolutePointerTransport());
  EXPECT_EQ(in.trackpad.mode(), "delayed");
  EXPECT_TRUE(in.trackpad.enabled());
}
