// Trackpad swipe-to-drag through the mouse dispatcher on a live loopback
// link and the injected clock: scripted scroll events in, the phone's
// reports and the event log's "easyTrackpadGesture" records out.
#include <gtest/gtest.h>

#include <QPointingDevice>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include "HIDLinkFixtures.h"
#include "Platform/Desktop/QtInputEventFilter.h"
#include "Utilities/FrameDropDiagnostics.h"

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::hid;
using namespace std::chrono_literals;
using SwipePhase = TrackpadSwipeToDrag::Phase;

namespace {

Bytes8 wheel(std::int8_t value) { return {0xA1, 0x0A, 0, 0, 0, 0, std::uint8_t(value)}; }

// A touchpad scroll at the picture's centre.
Event swipe(double dx, double dy, std::uint32_t phase = Event::phaseChanged) {
  Event e = Event::mouse(EK::scrollWheel, easyWindow, 195, 422);
  e.scrollingDeltaX = dx;
  e.scrollingDeltaY = dy;
  e.hasPreciseScrollingDeltas = true;
  e.phase = phase;
  return e;
}
Event began(double dx = 0) { return swipe(dx, 0, Event::phaseBegan); }
Event ended() { return swipe(0, 0, Event::phaseEnded); }

// The anchors of the 390 x 844 surface.
constexpr double leftAnchor = 54.6, rightAnchor = 335.4, middle = 422;

class HIDSwipe : public HIDLink {
 public:
  void SetUp() override {
    HIDLink::SetUp();
    connectLive(control, interrupt, easyWindow);
    controller->bindInputSurface(easyWindow, QRectF(0, 0, 390, 844), {390, 844}, 0);
    controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS-MOUSE"}},
                                      "test");  // reports that name their points
    controller->setPointerPreferences({.trackpadSwipeToDrag = true}, "test");
    pump();
    interrupt.drain();
  }
  std::vector<Bytes8> script(const std::vector<Event>& events) {
    for (auto& e : events) {
      controller->handleDesktopInputEvent(e);
      pump();
    }
    return interrupt.drain();
  }
  PhoneEnd control, interrupt;
};

using Reports = std::vector<Bytes8>;

}  // namespace

TEST_F(HIDSwipe, LiveSwipeCommitsOnceHorizontalThenFollowsAndReleasesAtTheEnd) {
  // 20 points wait; at 30 the press goes down at the left anchor and the
  // drag follows the fingers one to one, at most 0.72 of the width.
  EXPECT_TRUE(script({began(), swipe(10, 0), swipe(10, 2)}).empty());
  EXPECT_EQ(controller->input().trackpad.phase(), SwipePhase::evaluating);
  EXPECT_EQ(script({swipe(10, 0)}),
            (Reports{absoluteAt(1, leftAnchor, middle), absoluteAt(1, leftAnchor + 30, middle)}));
  EXPECT_EQ(script({swipe(470, 0)}), (Reports{absoluteAt(1, rightAnchor, middle)}));
  // The end releases where the drag got to, then parks the pointer.
  EXPECT_EQ(script({ended()}), (Reports{absoluteAt(0, rightAnchor, middle), absoluteAt(0, 195, middle)}));
  EXPECT_EQ(controller->input().trackpad.phase(), SwipePhase::idle);
  EXPECT_FALSE(controller->input().pointer.isPointerButtonDown());

  // Leftward: from the right anchor, 30 points left.
  EXPECT_EQ(script({began(), swipe(-30, 0)}),
            (Reports{absoluteAt(1, rightAnchor, middle), absoluteAt(1, rightAnchor - 30, middle)}));
  // Momentum ends it as a cancellation: released, not parked.
  Event momentum = swipe(-5, 0, 0);
  momentum.momentumPhase = Event::phaseChanged;
  EXPECT_EQ(script({momentum}), (Reports{absoluteAt(0, rightAnchor - 30, middle)}));
}

TEST_F(HIDSwipe, DelayedSwipeSendsTheWholeDragAtTheEnd) {
  controller->setPointerPreferences({.trackpadSwipeToDragMode = "delayed"}, "test");
  EXPECT_TRUE(script({began(), swipe(30, 10)}).empty());
  EXPECT_EQ(controller->input().trackpad.phase(), SwipePhase::delayedReady);
  EXPECT_EQ(script({ended()}), (Reports{absoluteAt(1, leftAnchor, middle), absoluteAt(1, rightAnchor, middle),
                                        absoluteAt(0, rightAnchor, middle), absoluteAt(0, 195, middle)}));
  // Ended short of the threshold: nothing; cancelled: nothing.
  EXPECT_TRUE(script({began(), swipe(20, 0), ended()}).empty());
  EXPECT_TRUE(script({began(), swipe(30, 0), swipe(0, 0, Event::phaseCancelled)}).empty());
  EXPECT_EQ(controller->input().trackpad.phase(), SwipePhase::idle);
}

TEST_F(HIDSwipe, TurningVerticalOrChangingTheSettingsMidDragReleasesTheButton) {
  // The swipe turns vertical while the phone's button is down: released at
  // the latest point, and the event scrolls as usual.
  script({began(), swipe(30, 0)});
  ASSERT_TRUE(controller->input().trackpad.syntheticButtonDown());
  const auto turned = script({swipe(0, 100)});
  ASSERT_GE(turned.size(), 2u);
  EXPECT_EQ(turned[0], absoluteAt(0, leftAnchor + 30, middle));
  EXPECT_EQ(turned.back()[1], 0x0A);  // the ordinary scroll's wheel report
  EXPECT_NE(turned.back()[6], 0);
  EXPECT_FALSE(controller->input().pointer.isPointerButtonDown());
  EXPECT_EQ(controller->input().trackpad.phase(), SwipePhase::idle);

  script({began(), swipe(30, 0)});
  controller->setPointerPreferences({.trackpadSwipeToDragMode = "Live"}, "test");  // read as "live": no change
  EXPECT_TRUE(controller->input().trackpad.syntheticButtonDown());
  controller->setPointerPreferences({.trackpadSwipeToDragMode = "delayed"}, "test");
  EXPECT_EQ(script({}), (Reports{absoluteAt(0, leftAnchor + 30, middle)}));
  controller->setPointerPreferences({.trackpadSwipeToDragMode = "live"}, "test");
  script({began(), swipe(30, 0)});
  controller->setPointerPreferences({.trackpadSwipeToDrag = false}, "test");
  EXPECT_EQ(script({}), (Reports{absoluteAt(0, leftAnchor + 30, middle)}));
  EXPECT_FALSE(controller->input().pointer.isPointerButtonDown());
}

TEST_F(HIDSwipe, AMouseWheelIsAPlainScrollEvenDuringAGesture) {
  Event notch = Event::mouse(EK::scrollWheel, easyWindow, 195, 422);
  notch.scrollingDeltaY = 1;  // one notch, no precise deltas
  EXPECT_EQ(script({notch}), (Reports{wheel(-1)}));
  script({began(), swipe(10, 0)});
  EXPECT_EQ(script({notch}), (Reports{wheel(-1)}));
  EXPECT_EQ(controller->input().trackpad.phase(), SwipePhase::evaluating);  // unchanged
}

TEST_F(HIDSwipe, WithoutPhasesAPauseEndsTheGesture) {
  // As X servers deliver touchpad scrolls: no phases at all.
  const int gesture = controller->input().trackpad.gestureID();
  EXPECT_TRUE(script({swipe(12, 0, 0)}).empty());
  advance(100ms);
  EXPECT_EQ(script({swipe(12, 0, 0)}),
            (Reports{absoluteAt(1, leftAnchor, middle), absoluteAt(1, leftAnchor + 24, middle)}));
  advance(149ms);
  EXPECT_TRUE(interrupt.drain().empty());
  advance(1ms);
  EXPECT_EQ(interrupt.drain(), (Reports{absoluteAt(0, leftAnchor + 24, middle), absoluteAt(0, 195, middle)}));
  EXPECT_EQ(controller->input().trackpad.phase(), SwipePhase::idle);
  // The next phase-less scroll begins a new gesture.
  script({swipe(5, 0, 0)});
  EXPECT_EQ(controller->input().trackpad.gestureID(), gesture + 2);
}

TEST_F(HIDSwipe, EveryDecisionIsRecordedUnderItsSource) {
  script({began(), swipe(10, 0), swipe(20, 0), ended()});
  FrameDropDiagnostics::shared().flush();
  auto read = runCommand({python(), "-c", R"(
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
rows = [r for r in rows if r["source"] == "easyTrackpadGesture" and r["details"].get("gestureID") == sys.argv[2]]
print(" ".join(r["event"] + ":" + r["details"]["reason"] for r in rows))
commit = [r for r in rows if r["event"] == "gestureCommitted"][0]["details"]
print(commit["resolvedDirection"], commit["anchorStartPoint"], commit["targetPhonePoint"], commit["mappedPhonePoint"])
)",
                          FrameDropDiagnostics::shared().logURL().string(),
                          std::to_string(controller->input().trackpad.gestureID())});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out,
            // The first event is received before its gesture is numbered.
            "evaluationStarted:began evaluationStarted:waiting-for-horizontal-threshold eventReceived:scroll-wheel "
            "evaluationStarted:waiting-for-horizontal-threshold eventReceived:scroll-wheel "
            "gestureCommitted:live-horizontal-threshold-met dragStarted:synthetic-button-down "
            "dragMoved:commit-initial-move eventReceived:scroll-wheel dragEnded:phase-ended "
            "pointerNeutralized:phase-ended\n"
            "right (54,422) (84,422) (195,422)\n");
}

TEST(QtInputEventFilterTouchpad, ATouchpadWithoutPixelDeltasStillScrollsPrecisely) {
  QWidget widget;
  widget.resize(390, 844);
  widget.show();
  std::vector<Event> events;
  QtInputEventFilter filter([&](const Event& e) {
    if (e.kind == EK::scrollWheel) events.push_back(e);
    return false;
  });
  QWindow* window = widget.windowHandle();
  const QPointingDevice touchpad("test touchpad", 1, QInputDevice::DeviceType::TouchPad,
                                 QPointingDevice::PointerType::Finger, QInputDevice::Capability::Position, 2, 0);
  QWheelEvent event({5, 5}, window->mapToGlobal(QPointF(5, 5)), {}, {-240, 0}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false, Qt::MouseEventNotSynthesized, &touchpad);
  QCoreApplication::sendEvent(window, &event);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].hasPreciseScrollingDeltas);
  EXPECT_EQ(events[0].scrollingDeltaX, 30);  // two notches' worth, as points
  EXPECT_EQ(events[0].phase, 0u);
}
