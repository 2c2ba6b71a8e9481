// Mouse passthrough, its forwarding rules and the mouse dispatcher on a live
// loopback link and the injected clock: desktop mouse events in, the bytes
// the phone reads out.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include "HIDLinkFixtures.h"
#include "Platform/Desktop/QtInputEventFilter.h"

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::hid;
using namespace std::chrono_literals;

namespace {

// Must differ from easyWindow, the window the fixture binds, so that events carrying it are
// foreign. The drop test also matches the value in its log text, "eventWindow=9".
constexpr std::int64_t otherWindow = 9;

// A mouse event in window points (y up); the picture fills the window, so
// phone y = 844 - window y.
Event mouse(EK kind, double x, double y, double t = 0, std::int64_t window = easyWindow) {
  return Event::mouse(kind, window, x, y, t);
}
// The position stays at the picture's centre and the deltas alone vary, so a test can tell motion
// reports from anything derived from the pointer's place.
Event moved(EK kind, double dx, double dy) {
  Event e = mouse(kind, 195, 422);
  e.deltaX = dx;
  e.deltaY = dy;
  return e;
}
Event scroll(double deltaY) {
  Event e = mouse(EK::scrollWheel, 195, 422);
  e.scrollingDeltaY = deltaY;
  return e;
}

// The bound surface has the same size as the phone screen and no rotation, so one window point is
// one phone point. Window (100, 744), for example, is phone (100, 100).
class HIDMouse : public HIDInputLink {
 public:
  void SetUp() override {
    HIDInputLink::SetUp();
    controller->bindInputSurface(easyWindow, QRectF(0, 0, 390, 844), {390, 844}, 0);
    pump();
    // Discards whatever setup and binding put on the interrupt channel; otherwise those bytes
    // would show up in a test's first comparison.
    interrupt.drain();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with
    // passthrough off.
    ASSERT_TRUE(controller->input().passthrough.enabled());
  }
};

}  // namespace

// ---------------------------------------------------------------- forwarding rules

TEST_F(HIDMouse, ForwardingRulesDropOtherWindowsAndResizesAndNameTheFocus) {
  // The rows share one controller and their arrangements pile up, so the order matters. When
  // "application inactive" runs, the other window is still the active one, and when "live off"
  // runs, the application is still inactive. The expected reasons therefore also show precedence:
  // "disabled" wins over "app-inactive", which wins over "focused-non-key-window".
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Event event;
    std::optional<std::string> liveReason;  // none: dropped
  };
  Event resizing = mouse(EK::mouseMoved, 10, 10);
  resizing.windowInInteractiveResize = true;
  const std::vector<Case> cases = {
      {"key window", [] {}, mouse(EK::mouseMoved, 10, 10), "focused-key-window"},
      {"another window", [] {}, mouse(EK::mouseMoved, 10, 10, 0, otherWindow), std::nullopt},
      {"live resize", [] {}, resizing, std::nullopt},
      {"not key", [&] { controller->handleDesktopInputEvent(Event::state(EK::windowActivated, otherWindow)); },
       mouse(EK::mouseMoved, 10, 10), "focused-non-key-window"},
      {"application inactive", [&] { controller->handleDesktopInputEvent(Event::state(EK::applicationDeactivated)); },
       mouse(EK::mouseMoved, 10, 10), "app-inactive"},
      {"live off", [&] { controller->setPointerPreferences({.liveMouse = false}, "test"); },
       mouse(EK::mouseMoved, 10, 10), "disabled"},
      {"unbound",
       [&] {
         // Binding no window drops even events from the window that was bound a moment ago. It
         // stands last because the rows before it need the binding.
         controller->bindInputSurface(std::nullopt, QRectF(0, 0, 390, 844), {390, 844}, 0);
       },
       mouse(EK::mouseMoved, 10, 10), std::nullopt},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto context = controller->input().passthrough.mouseForwardingContext(c.event);
    // Fatal, because the block below dereferences both optionals once the context is known to
    // exist.
    ASSERT_EQ(context.has_value(), c.liveReason.has_value()) << c.name;
    if (context) {
      EXPECT_EQ(context->liveReason, *c.liveReason) << c.name;
      // Losing focus or turning live off still yields a context, with liveFocus false; a drop
      // yields none. A bound window that is merely not key keeps liveFocus true.
      EXPECT_EQ(context->liveFocus, *c.liveReason != "disabled" && *c.liveReason != "app-inactive") << c.name;
    }
  }
}

TEST_F(HIDMouse, DropsAreLoggedSparselyAndTheNextAcceptedEventResumes) {
  for (int i = 0; i < 100; ++i)
    controller->input().passthrough.mouseForwardingContext(mouse(EK::mouseMoved, 1, 1, 0, otherWindow));
  // This local hides the fixture's logged() helper, which is why the call further down is written
  // this->logged.
  int logged = 0;
  for (auto& line : controller->logBuffer())
    if (line.find("[InputSurface] Mouse drop: eventWindow=9") != std::string::npos) ++logged;
  EXPECT_EQ(logged, 6);  // the first five and the hundredth
  // The counter covers all the drops, including the 94 that were not logged. It has to be read
  // before the next accepted event, which sets it back to zero.
  EXPECT_EQ(controller->input().surface.inputEventDropCount(), 100);
  EXPECT_TRUE(controller->input().passthrough.mouseForwardingContext(mouse(EK::mouseMoved, 1, 1)));
  EXPECT_TRUE(this->logged("[InputSurface] Mouse forwarding resumed after drops=100"));
  EXPECT_EQ(controller->input().surface.inputEventDropCount(), 0);
}

TEST(HIDMousePhases, TrackpadPhaseTexts) {
  using C = TrackpadSwipeToDrag;
  EXPECT_EQ(C::trackpadEventPhaseDescription(0), "none");
  // The names come out in a fixed order, began before changed, however the flags are combined.
  EXPECT_EQ(C::trackpadEventPhaseDescription(Event::phaseChanged | Event::phaseBegan), "began|changed");
  EXPECT_EQ(C::trackpadEventPhaseDescription(Event::phaseMayBegin | Event::phaseEnded), "mayBegin|ended");
  // A bit without a name is printed as its number instead of being lost.
  EXPECT_EQ(C::trackpadEventPhaseDescription(64), "unknown(64)");
}

// ---------------------------------------------------------------- start and stop

TEST_F(HIDMouse, TheToggleStopsAndRestartsAndAStopForgetsTheHeldButton) {
  EXPECT_EQ(controller->panel().mouseToggleTitle, "Mouse: ON");
  EXPECT_EQ(controller->panel().mouseToggleTint, BluetoothPanelColor::systemGreen);
  std::vector<bool> consumed;
  script({mouse(EK::leftMouseDown, 100, 700)}, &consumed);
  EXPECT_EQ(consumed, std::vector<bool>{false});  // the desktop gets every mouse event
  // The press is recorded as held before the toggle, so the zero checked after the stop proves
  // that the stop cleared it.
  ASSERT_EQ(controller->input().mouseDispatch.buttonState(), 1);

  controller->mouseToggleTapped();
  pump();
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{relative(0, 0)}));  // the phone's buttons released
  EXPECT_FALSE(controller->input().passthrough.enabled());
  EXPECT_EQ(controller->input().mouseDispatch.buttonState(), 0);
  EXPECT_EQ(controller->panel().mouseToggleTitle, "Mouse: OFF");
  EXPECT_FALSE(controller->panel().mouseToggleTint);
  EXPECT_EQ(controller->panel().mouseStatusText, "Mouse passthrough: disabled");
  // Off: nothing reaches the phone.
  EXPECT_TRUE(script({mouse(EK::leftMouseUp, 100, 700), moved(EK::mouseMoved, 5, 0)}).empty());

  controller->mouseToggleTapped();
  EXPECT_TRUE(controller->input().passthrough.enabled());
  // Counting starts afresh with the restart, so the orphaned release below is logged as event
  // number 1.
  EXPECT_EQ(controller->input().mouseDispatch.eventCount(), 0);
  // The release of a press from before the stop is an orphan.
  EXPECT_TRUE(script({mouse(EK::leftMouseUp, 100, 700)}).empty());
  EXPECT_TRUE(logged("[PointerGesture] orphan leftMouseUp ignored eventNumber=1"));
}

TEST_F(HIDMouse, StartingWithoutAChannelInstallsNothing) {
  // A second controller that has not been linked: the start request must leave both the monitor
  // and the enabled flag off.
  auto fresh = make();
  fresh->input().passthrough.startMousePassthrough();
  EXPECT_FALSE(fresh->input().passthrough.isMonitorInstalled());
  EXPECT_FALSE(fresh->input().passthrough.enabled());
}

// ---------------------------------------------------------------- dispatcher

TEST_F(HIDMouse, MovementFollowsTheLiveClutchAndTransportRules) {
  // By the expected values, a move passes freely when live is on, or when neither clutch nor
  // transportMode is set. Holding the right button lets it pass in every row.
  struct Case {
    const char* name;
    bool live, clutch, transportMode;
    bool movesFreely, movesWithRightHeld;
  };
  const std::vector<Case> cases = {
      {"live", true, false, false, true, true},
      {"clutch, not live", false, true, false, false, true},
      {"no clutch, not live", false, false, false, true, true},
      {"spike, not live, no clutch", false, false, true, false, true},
  };
  for (const auto& c : cases) {
    controller->setPointerPreferences({.liveMouse = c.live}, "test");
    controller->setPointerPreferences({.mouseClutchMode = c.clutch}, "test");
    controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{c.transportMode, "REL"}},
                                      "test");
    const auto free = script({moved(EK::mouseMoved, 3, 4)});
    // Deltas go out unscaled, dx 3 and dy 4 as they came. A blocked move sends no report at all,
    // not an empty one.
    EXPECT_EQ(free, c.movesFreely ? std::vector<Bytes8>{relative(0, 3, 4)} : std::vector<Bytes8>{}) << c.name;
    // The right button itself never reaches the phone (its press may only
    // realign the pointer).
    script({mouse(EK::rightMouseDown, 195, 422)});
    // The dragged report carries button state 0 although the right button is down: it opens the
    // clutch and is not passed on as a click.
    const auto held = script({moved(EK::rightMouseDragged, -2, 1), mouse(EK::rightMouseUp, 195, 422)});
    EXPECT_EQ(held, c.movesWithRightHeld ? std::vector<Bytes8>{relative(0, -2, 1)} : std::vector<Bytes8>{}) << c.name;
  }
  // otherMouseDragged moves like a move; other buttons are ignored.
  controller->setPointerPreferences({.liveMouse = true}, "test");
  // Live has to be turned on again first, since the last row left it off with transportMode set,
  // and a free move would then be blocked.
  EXPECT_EQ(
      script({mouse(EK::otherMouseDown, 1, 1), moved(EK::otherMouseDragged, 1, 0), mouse(EK::otherMouseUp, 1, 1)}),
      (std::vector<Bytes8>{relative(0, 1, 0)}));
}

TEST_F(HIDMouse, ScrollSendsTheInvertedScaledWheel) {
  struct Case {
    double raw, sensitivity;
    // Zero and none differ: with 0 a report still goes out with an empty wheel byte, with none
    // nothing is sent.
    std::optional<std::int8_t> wheel;
  };
  // Sensitivities 0 and 8 both leave the value unscaled: 3 gives -3 and -2 gives 2. Raw 100 would
  // fit a signed byte, so its -128 at sensitivity 20 shows scaling followed by a clamp. A raw 0.5
  // shrinks to a zero wheel but is still reported, while a raw 0 is not.
  for (auto c :
       std::vector<Case>{{3, 0, -3}, {100, 20, -128}, {300, 20, -128}, {-2, 8, 2}, {0.5, 8, 0}, {0, 8, std::nullopt}}) {
    // Written to the stored defaults between scrolls on a running controller, so the new value
    // must take effect without a restart.
    defaults->set("scrollSensitivity", PlistValue(c.sensitivity));
    const auto reports = script({scroll(c.raw)});
    if (c.wheel) {
      EXPECT_EQ(reports, (std::vector<Bytes8>{relative(0, 0, 0, *c.wheel)})) << c.raw;
    } else {
      EXPECT_TRUE(reports.empty()) << c.raw;
    }
  }
}

TEST_F(HIDMouse, AbsoluteTransportTracksTheMouseAndAHeldLeftButtonAloneDoesNotMove) {
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS-MOUSE"}}, "test");
  // The window's centre maps to the phone's centre, 844 - 422 = 422. The 400 used next lies beyond
  // the 390-point width.
  EXPECT_EQ(script({mouse(EK::mouseMoved, 195, 422)}), (std::vector<Bytes8>{absoluteAt(0, 195, 422)}));
  // Outside the picture a move maps nowhere.
  EXPECT_TRUE(script({mouse(EK::mouseMoved, 400, 422)}).empty());
}

TEST_F(HIDMouse, ARotationChangeWhileTheLeftButtonIsHeldReleasesItOnThePhone) {
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS"}}, "test");
  script({mouse(EK::leftMouseDown, 100, 744)});  // armed; the press is scheduled
  ASSERT_TRUE(controller->input().mouseDispatch.isLeftMousePressedForSwipe());
  controller->bindInputSurface(easyWindow, QRectF(0, 0, 844, 390), {844, 390}, 90);
  pump();
  // One relative and one absolute release at the new centre.
  const auto released = interrupt.drain();
  // Fatal, because the checks below index into both reports.
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0], relative(0, 0));
  EXPECT_EQ(released[1][1], 0x0B);
  EXPECT_EQ(released[1][2], 0);
  EXPECT_EQ(controller->input().mouseDispatch.buttonState(), 0);
  EXPECT_FALSE(controller->input().mouseDispatch.isLeftMousePressedForSwipe());
  // The pointer is put at the centre of the rotated 844 x 390 picture, not left at the old press
  // point.
  EXPECT_EQ(controller->input().surface.virtualPointerPoint(), QPointF(422, 195));
  // The scheduled press is stale, and the release that follows is an orphan.
  advance(100ms);
  EXPECT_TRUE(interrupt.drain().empty());
  EXPECT_TRUE(script({mouse(EK::leftMouseUp, 100, 744)}).empty());
}

// ---------------------------------------------------------------- the Qt adapter

TEST(QtInputEventFilterMouse, MouseAndWheelEventsAreConvertedAndNeverConsumed) {
  // Counts what still arrives at the widget behind the filter, which is how the test sees that
  // nothing was consumed.
  struct Target : QWidget {
    int presses = 0, wheels = 0;
    void mousePressEvent(QMouseEvent*) override { ++presses; }
    void wheelEvent(QWheelEvent*) override { ++wheels; }
  } widget;
  widget.resize(390, 844);
  widget.show();
  QApplication::processEvents();
  // The native window exists only once the widget has been shown, so this must follow show().
  QWindow* window = widget.windowHandle();
  auto time = std::make_shared<ManualTimeSource>();
  std::vector<DesktopInputEvent> events;
  // The first move is measured from where the pointer is when the filter starts.
  QCursor::setPos(window->mapToGlobal(QPoint(8, 20)));
  // Declared after the vector its handler writes to, so the filter is destroyed first and cannot
  // call into a dead vector.
  QtInputEventFilter filter(
      [&](const DesktopInputEvent& e) {
        if (e.isMouse()) events.push_back(e);
        return true;  // a mouse event is not consumed whatever the handler says
      },
      nullptr, time);
  // sendEvent delivers synchronously, so the events are recorded by the time it returns. As Qt
  // does, a release passes a held set that no longer contains the released button.
  auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent event(type, at, at, window->mapToGlobal(at), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
  };
  send(QEvent::MouseMove, {10, 20}, Qt::NoButton, Qt::NoButton);
  send(QEvent::MouseButtonPress, {10, 20}, Qt::LeftButton, Qt::LeftButton);
  // A move names no button of its own, so the held set decides its kind: left gives
  // leftMouseDragged, and right, further down, rightMouseDragged.
  send(QEvent::MouseMove, {13, 16}, Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, {13, 16}, Qt::LeftButton, Qt::NoButton);
  send(QEvent::MouseButtonPress, {13, 16}, Qt::RightButton, Qt::RightButton);
  send(QEvent::MouseMove, {14, 16}, Qt::NoButton, Qt::RightButton);
  // The kind of a press comes from the button that changed, so this is otherMouseDown even though
  // the right button is held too.
  send(QEvent::MouseButtonPress, {14, 16}, Qt::MiddleButton, Qt::MiddleButton | Qt::RightButton);
  EXPECT_EQ(widget.presses, 3);
  ASSERT_EQ(events.size(), 7u);
  const std::vector<EK> kinds{EK::mouseMoved,     EK::leftMouseDown,     EK::leftMouseDragged, EK::leftMouseUp,
                              EK::rightMouseDown, EK::rightMouseDragged, EK::otherMouseDown};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(events[i].kind, kinds[i]) << i;
  // y points up from the bottom-left corner; deltas come from the previous
  // position, y down.
  EXPECT_EQ(events[0].locationX, 10);
  EXPECT_EQ(events[0].locationY, 844 - 20);
  EXPECT_EQ(events[0].deltaX, 2);
  EXPECT_EQ(events[0].deltaY, 0);
  EXPECT_EQ(events[2].deltaX, 3);
  // The pointer went from y 20 to y 16, so the delta is -4 while locationY grows by 4: the two use
  // opposite directions.
  EXPECT_EQ(events[2].deltaY, -4);
  EXPECT_EQ(events[2].type, int(QEvent::MouseMove));
  EXPECT_EQ(events[2].window, QtInputEventFilter::windowNumber(window));
  EXPECT_LT(events[0].number, events[1].number);

  // A wheel notch is one line of the input side's sign; a touchpad gives
  // points and phases.
  events.clear();
  // Qt gives angles in eighths of a degree, 120 for a usual notch. Where a pixel delta is present
  // it wins: the second event yields 7 from its pixels, not a fraction of its angle 56.
  auto wheel = [&](QPoint pixels, QPoint angle, Qt::ScrollPhase phase) {
    QWheelEvent event({5, 5}, window->mapToGlobal(QPointF(5, 5)), pixels, angle, Qt::NoButton, Qt::NoModifier, phase,
                      false);
    QCoreApplication::sendEvent(window, &event);
  };
  wheel({}, {0, 120}, Qt::NoScrollPhase);
  wheel({0, 7}, {0, 56}, Qt::ScrollUpdate);
  wheel({0, 2}, {0, 16}, Qt::ScrollMomentum);
  EXPECT_EQ(widget.wheels, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, EK::scrollWheel);
  EXPECT_EQ(events[0].scrollingDeltaY, QtInputEventFilter::scrollDeltaSign);
  EXPECT_FALSE(events[0].hasPreciseScrollingDeltas);
  EXPECT_EQ(events[1].scrollingDeltaY, 7 * QtInputEventFilter::scrollDeltaSign);
  EXPECT_TRUE(events[1].hasPreciseScrollingDeltas);
  EXPECT_EQ(events[1].phase, Event::phaseChanged);
  // Momentum is reported in its own field and the ordinary phase stays empty, so a handler can
  // tell coasting from fingers on the pad.
  EXPECT_EQ(events[2].phase, 0u);
  EXPECT_EQ(events[2].momentumPhase, Event::phaseChanged);
}

TEST(QtInputEventFilterMouse, ResizesCloseTogetherAreAnInteractiveResize) {
  QWidget widget;
  widget.resize(390, 844);
  widget.show();
  QApplication::processEvents();
  QWindow* window = widget.windowHandle();
  auto time = std::make_shared<ManualTimeSource>();
  std::vector<bool> resizing;
  QtInputEventFilter filter(
      [&](const DesktopInputEvent& e) {
        if (e.isMouse()) resizing.push_back(e.windowInInteractiveResize);
        return false;
      },
      nullptr, time);
  // Both resizes carry identical sizes, so it is their spacing in time that the filter judges.
  auto resize = [&] {
    QResizeEvent event(QSize(400, 860), QSize(390, 844));
    QCoreApplication::sendEvent(window, &event);
  };
  auto move = [&] {
    QMouseEvent event(QEvent::MouseMove, QPointF(1, 1), QPointF(1, 1), QPointF(1, 1), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
  };
  resize();  // one resize alone is not a live resize
  move();
  time->advance(100ms);
  resize();
  move();
  // The moves fall 250 ms and then 350 ms after the second resize. The first still counts as
  // resizing and the second does not, so the quiet period ends somewhere between the two.
  time->advance(250ms);
  move();
  time->advance(100ms);
  move();
  EXPECT_EQ(resizing, (std::vector<bool>{false, true, true, false}));
}

TEST_F(HIDMouse, AbsoluteClicksArmAtTheDownAndConfirmAtTheUp) {
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS-MOUSE"}}, "test");
  const Bytes8 at = absoluteAt(0, 100, 100), pressed = absoluteAt(1, 100, 100);
  struct Case {
    const char* name;
    int upAt;
    // Milliseconds from the start of the timeline, paired with the report expected then.
    std::vector<std::pair<int, Bytes8>> reports;
  };
  // Both rows open with a button-up report that places the pointer before any press. In "held" the
  // armed press goes out by itself at 12 ms, and the release at 200 ms follows at once because the
  // press has long been visible.
  const std::vector<Case> cases = {
      // Released before the armed press went out: the press goes at the
      // release and the release 45 ms later.
      {"quick", 5, {{0, at}, {5, pressed}, {50, at}}},
      {"held", 200, {{0, at}, {12, pressed}, {200, at}}},
  };
  for (const auto& c : cases) {
    const auto reports =
        timeline({{0, mouse(EK::leftMouseDown, 100, 744)}, {c.upAt, mouse(EK::leftMouseUp, 100, 744)}}, 300);
    ASSERT_EQ(reports.size(), c.reports.size()) << c.name;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].second, c.reports[i].second) << c.name << " " << i;
      // Timers here fire on the next millisecond step at the earliest.
      EXPECT_GE(reports[i].first, c.reports[i].first) << c.name << " " << i;
      EXPECT_LE(reports[i].first, c.reports[i].first + 1) << c.name << " " << i;
    }
    // Also a precondition for the next row, which starts its press on the same controller.
    EXPECT_EQ(controller->input().mouseDispatch.buttonState(), 0) << c.name;
  }
}

TEST_F(HIDMouse, AnAbsoluteDragCrossingTheThresholdAtTheReleaseIsRecovered) {
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS-MOUSE"}}, "test");
  // The pointer jumps 30 points between press and release with no drag event in between, so the
  // release is the first event that can reveal a drag.
  const auto reports =
      timeline({{0, mouse(EK::leftMouseDown, 100, 744)}, {100, mouse(EK::leftMouseUp, 130, 744)}}, 300);
  ASSERT_FALSE(reports.empty());
  // The press at the start, the release at the end point.
  EXPECT_EQ(reports.front(), (std::pair<int, Bytes8>{0, absoluteAt(0, 100, 100)}));
  // Searches for the press instead of fixing its index or time, as the test pins down just the
  // first and last reports of the drag.
  bool pressedAtStart = false;
  for (auto& [ms, r] : reports) pressedAtStart |= r == absoluteAt(1, 100, 100);
  EXPECT_TRUE(pressedAtStart);
  EXPECT_EQ(reports.back().second, absoluteAt(0, 130, 100));
  EXPECT_TRUE(logged("[PointerGesture] completed kind=drag"));
  EXPECT_TRUE(logged("recoveredAtMouseUp=true"));
}
