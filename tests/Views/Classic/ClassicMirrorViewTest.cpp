#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QPainter>
#include <QTest>
#include <filesystem>

#include "App/AppState.h"
#include "App/RunningSources.h"
#include "Display/H264StreamManager.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/TimeSource.h"
#include "Views/Classic/AccessibilityDisplay.h"
#include "Views/Classic/InputOverlayView.h"
#include "Views/Classic/LiveStatusBarView.h"
#include "Views/Classic/MirrorView.h"
#include "Views/Classic/ScreenshotSaver.h"
#include "Views/Classic/StatusBarView.h"
#include "Views/WidgetTestSupport.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAStandIn.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using K = VelmoraVideoSourceKind;

namespace {

// Builds one tree node with its frame in phone points. Children and value are taken by value and
// moved in, so nested calls can write out a whole tree in one expression.
AccessibilityElement element(std::string type, AccessibilityElement::Rect frame, bool visible = true,
                             std::vector<AccessibilityElement> children = {}, std::optional<std::string> value = {}) {
  AccessibilityElement e;
  e.type = std::move(type);
  e.frame = frame;
  e.isVisible = visible;
  e.value = std::move(value);
  e.children = std::move(children);
  return e;
}

// The schematic of `root` drawn on a 390×844 phone at `scale`.
QImage schematic(const AccessibilityElement& root, double scale) {
  // Rounding up keeps a fractional last column or row in the picture: at scale 0.25 a width of
  // 97.5 becomes 98, while at 0.5 the size is exactly 195×422.
  QImage image(QSize(std::ceil(390 * scale), std::ceil(844 * scale)), QImage::Format_RGB32);
  image.fill(Qt::magenta);  // anything the display leaves unpainted shows
  QPainter painter(&image);
  AccessibilityDisplay::paintTree(painter, root, {390, 844}, scale);
  return image;
}

// The small tolerance per channel accepts near-black. The magenta that schematic() fills in first
// has full red and blue, so an unpainted pixel does not pass as black background.
bool isBlack(QRgb c) { return qRed(c) < 8 && qGreen(c) < 8 && qBlue(c) < 8; }

}  // namespace

// Latency is cut to whole milliseconds, not rounded, so 42.7 reads 42ms. Negative, NaN and huge
// values have to give 0ms, since converting a double that does not fit an integer is undefined in
// C++. The display mode decides between Lite and Screen when the kind is none; the real kinds
// tried here have labels of their own.
TEST(ClassicStatusBar, SourceLabelsColoursAndLatency) {
  EXPECT_EQ(StatusBarView::latencyText(42.7), "42ms");
  EXPECT_EQ(StatusBarView::latencyText(41.9), "41ms");
  EXPECT_EQ(StatusBarView::latencyText(-0.5), "0ms");
  EXPECT_EQ(StatusBarView::latencyText(std::nan("")), "0ms");
  EXPECT_EQ(StatusBarView::latencyText(1e300), "0ms");
  EXPECT_EQ(StatusBarView::sourceLabel(K::none, DisplayMode::accessibility), "Lite");
  EXPECT_EQ(StatusBarView::sourceLabel(K::none, DisplayMode::screenshot), "Screen");
  EXPECT_EQ(StatusBarView::sourceLabel(K::h264, DisplayMode::screenshot), "Wireless");
  EXPECT_EQ(StatusBarView::sourceLabel(K::iosScreenCaptureUSB, DisplayMode::screenshot), "Cable");
  EXPECT_NE(StatusBarView::sourceColor(K::airPlay), StatusBarView::sourceColor(K::screenshot));
}

// The sources are listed as cable capture, H.264, MJPEG and screenshots, then the display mode and
// the active kind. None of the managers is started, so the cases depend only on which ones are
// present and which kind is active.
TEST(ClassicStatusBar, ChoosesTheSourceItDescribes) {
  auto capture = std::make_shared<IOSScreenCaptureManager>();
  auto h264 = std::make_shared<H264StreamManager>("127.0.0.1", 1);  // never started: not streaming
  auto mjpeg = std::make_shared<MJPEGStreamManager>(QUrl("http://127.0.0.1:1"));
  auto shots = std::make_shared<ScreenshotStreamManager>(QUrl("http://127.0.0.1:1"));
  using V = LiveStatusBarView::Variant;
  // The variant and the source are expected separately because they can differ: with an MJPEG
  // manager present and airPlay active, the variant is mjpeg but the source stays airPlay.
  struct Case {
    LiveStatusBarView::Sources sources;
    V variant;
    K source;
  } cases[] = {
      {{}, V::plain, K::none},
      {{capture, nullptr, nullptr, nullptr, DisplayMode::screenshot, K::iosScreenCaptureUSB},
       V::iosScreenCapture,
       K::iosScreenCaptureUSB},
      // A cable manager that is not the active source is ignored.
      {{capture, nullptr, nullptr, shots, DisplayMode::screenshot, K::none}, V::screenshot, K::screenshot},
      // A stopped H.264 manager is skipped; MJPEG counts streaming or not.
      {{nullptr, h264, mjpeg, shots, DisplayMode::screenshot, K::none}, V::mjpeg, K::mjpeg},
      {{nullptr, h264, nullptr, nullptr, DisplayMode::screenshot, K::none}, V::plain, K::none},
      // The label follows the active source; the fallback is only for none.
      {{nullptr, nullptr, mjpeg, nullptr, DisplayMode::screenshot, K::airPlay}, V::mjpeg, K::airPlay},
  };
  for (const auto& c : cases) {
    const auto choice = LiveStatusBarView::choose(c.sources);
    EXPECT_EQ(choice.variant, c.variant) << toString(c.source);
    EXPECT_EQ(choice.source, c.source);
  }
  // One picture of the bar per source, for review.
  const auto folder = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
  std::filesystem::create_directories(folder);
  for (auto kind : {K::iosScreenCaptureUSB, K::h264, K::mjpeg, K::screenshot, K::airPlay, K::none}) {
    StatusBarView bar;
    bar.setValues(41.9, DisplayMode::accessibility, kind, kind != K::none, false);
    // grab() renders the widget into a pixmap without the bar having to be shown on screen.
    const QImage picture = bar.grab().toImage();
    EXPECT_TRUE(
        picture.save(QString::fromStdString((folder / ("classic-status-bar-" + toString(kind) + ".png")).string())));
  }
  // With no sources at all the live bar has to fall back to neutral values. The label is Screen,
  // not Lite, so the default display mode of an empty Sources is not accessibility.
  LiveStatusBarView bar;
  bar.setSources({});
  EXPECT_EQ(bar.bar()->labelText(), "Screen");
  EXPECT_EQ(bar.bar()->latencyDisplayed(), "0ms");
  EXPECT_FALSE(bar.bar()->showsInputConnected());
  EXPECT_EQ(bar.bar()->dotColor(), StatusBarView::sourceColor(K::none));
}

TEST(ClassicAccessibilityDisplay, DrawsTheTableAtItsScale) {
  // At scale 0.5 this frame covers x 50 to 75 and y 100 to 110. The probes follow from that: (52,
  // 101) lies just inside the top left corner, (48, 105) two pixels left of the box and (62, 112)
  // two below it.
  const auto button = element("XCUIElementTypeButton", {100, 200, 50, 20});
  auto image = schematic(element("Other", {0, 0, 390, 844}, true, {button}), 0.5);
  EXPECT_EQ(image.size(), QSize(195, 422));  // half the phone
  // A 25×10 box centred at (62.5, 105), tinted blue; black around it.
  const QRgb inside = image.pixel(52, 101);
  EXPECT_GT(qBlue(inside), 20);
  // The margin over red tells a blue tint from a plain grey fill, which would pass the brightness
  // check alone.
  EXPECT_GT(qBlue(inside), qRed(inside) + 10);
  EXPECT_TRUE(isBlack(image.pixel(48, 105)));
  EXPECT_TRUE(isBlack(image.pixel(62, 112)));

  // Each tree is drawn at scale 0.5 and judged by one pixel. In the first two the button itself is
  // visible and has a size, so it is the parent that must keep it from being drawn. For the secure
  // field the probe sits on the left edge, x = 100 × 0.5 = 50, where the border runs.
  struct Case {
    const char* what;
    AccessibilityElement root;
    QPoint probe;
    bool drawn;
  } cases[] = {
      {"a button inside an invisible container",
       element("Other", {0, 0, 390, 844}, true, {element("Other", {0, 0, 390, 844}, false, {button})}),
       {52, 101},
       false},
      {"the child of a zero-width element",
       element("Other", {0, 0, 390, 844}, true, {element("Other", {0, 0, 0, 844}, true, {button})}),
       {52, 101},
       false},
      {"a secure text field's border",
       element("Other", {0, 0, 390, 844}, true, {element("XCUIElementTypeSecureTextField", {100, 200, 50, 20})}),
       {50, 105},
       true},
      {"a button that is also an image", element("ImageButton", {100, 200, 50, 20}), {52, 101}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(!isBlack(schematic(c.root, 0.5).pixel(c.probe)), c.drawn) << c.what;

  // Switches: fixed 51×31 whatever the frame, green only for value "1".
  auto pill = [](std::optional<std::string> value) {
    // The frame spans 100 to 300 both ways, so its centre is (200, 200). A 51×31 pill centred
    // there covers about x 174.5 to 225.5 and y 184.5 to 215.5, which is why (110, 110) must stay
    // black although it lies inside the frame.
    return schematic(element("XCUIElementTypeSwitch", {100, 100, 200, 200}, true, {}, value), 1).pixel(200, 200);
  };
  EXPECT_GT(qGreen(pill("1")), 150);
  // A missing value counts as off, just like "0". Nearly equal red and green channels show that
  // the pill is grey and not merely a darker green.
  for (auto grey : {pill("0"), pill(std::nullopt)}) {
    EXPECT_LT(qGreen(grey), 80);
    EXPECT_NEAR(qGreen(grey), qRed(grey), 6);
  }
  EXPECT_TRUE(
      isBlack(schematic(element("XCUIElementTypeSwitch", {100, 100, 200, 200}, true, {}, "1"), 1).pixel(110, 110)));
}

TEST(ClassicAccessibilityDisplay, StopsAtItsDepthLimit) {
  // Deeper than the parser ever builds: the walk must end, not overflow.
  AccessibilityElement root = element("Other", {0, 0, 390, 844});
  // The pointer stays valid because each children vector gets a single push_back, made before tip
  // moves into it. A second child at the same level could reallocate the vector and leave tip
  // dangling.
  AccessibilityElement* tip = &root;
  for (int i = 0; i < 5000; ++i) {
    tip->children.push_back(element("Other", {0, 0, 390, 844}));
    tip = &tip->children.back();
  }
  // The button at the end fills the whole phone, so a walk that reached it would tint the probed
  // pixel.
  tip->children.push_back(element("Button", {0, 0, 390, 844}));
  auto image = schematic(root, 0.25);
  EXPECT_TRUE(isBlack(image.pixel(40, 100)));  // the button lies beyond the limit
  // Tear the chain down one level at a time.
  while (!root.children.empty()) {
    // The grandchildren are moved out into a local first, because they live inside the vector that
    // the next line replaces. Each pass then destroys one node without children; leaving the chain
    // to the destructor would recurse through some 5000 levels.
    auto next = std::move(root.children.front().children);
    root.children = std::move(next);
  }
}

TEST(ClassicScreenshotSaver, FreshNamesPNGAndNoLinks) {
  TempDir dir("velmora-saver");
  QImage frame(39, 84, QImage::Format_RGB32);
  frame.fill(Qt::darkCyan);
  // A fixed time makes both saves want the same name, so the second has to look for a free suffix.
  const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
  auto first = ScreenshotSaver::saveCurrentFrame(frame, dir.path(), when);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->filename(), "QVM-Mirror_2026-03-04_05-06-07.png");
  // A link planted at the next name is passed over, not followed.
  std::filesystem::create_symlink(dir / "elsewhere.png", dir / "QVM-Mirror_2026-03-04_05-06-07-2.png");
  auto second = ScreenshotSaver::saveCurrentFrame(frame, dir.path(), when);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->filename(), "QVM-Mirror_2026-03-04_05-06-07-3.png");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.png"));
  for (const auto& saved : {*first, *second}) {
    auto check = runCommand({"pngcheck", saved.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(QImage(QString::fromStdString(saved.string())).size(), QSize(39, 84));
  }
  // Screenshots can show private content, so other users of the machine get no read permission on
  // the file.
  EXPECT_EQ((std::filesystem::status(*first).permissions() & std::filesystem::perms::others_read),
            std::filesystem::perms::none);
  // A folder that does not exist gives an error result that tests false.
  EXPECT_FALSE(ScreenshotSaver::saveCurrentFrame(frame, dir / "missing", when));
}

// Walks one view through its picture states by changing AppState alone, then saves through the
// notification. Both environment variables point into the temporary home, so that the file lands
// in its Desktop folder and not in the real one.
TEST(ClassicMirrorView, PictureChoiceAndSavingOnTheNotification) {
  TempDir home("velmora-home");
  std::filesystem::create_directories(home / "Desktop");
  ScopedEnvironment homeVariable("HOME", home.path().string());
  ScopedEnvironment desktop("XDG_CONFIG_HOME", (home / ".config").string());
  NotificationCenter center;
  AppState state(center);
  MirrorView view(state, nullptr, {.center = &center, .scrollSensitivity = 8});
  view.resize(390, 844);
  view.show();
  settle();
  EXPECT_EQ(view.picture(), MirrorView::Picture::loading);
  EXPECT_EQ(view.overlay(), nullptr);  // no client, no overlay

  state.setRunningSources(std::make_shared<RunningSources>(nullptr, std::make_shared<IOSScreenCaptureManager>()));
  EXPECT_EQ(view.picture(), MirrorView::Picture::loading);  // not the active source
  // The capture manager was already there; making its kind the active one is what switches the
  // picture from loading to capture.
  state.setActiveVideoSource(K::iosScreenCaptureUSB);
  EXPECT_EQ(view.picture(), MirrorView::Picture::iosScreenCapture);
  auto* waiting = shown(view, "mirror-progress");
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->accessibleName(), "Idle");  // titled with its status
  // The chosen mode outweighs the active cable source: Lite waits for a tree even though the
  // capture manager is still set.
  state.setDisplayMode(DisplayMode::accessibility);
  EXPECT_EQ(view.picture(), MirrorView::Picture::loadingAccessibility);
  EXPECT_FALSE(view.isPolling());  // without a client the loop ends at once
  state.setAccessibilityTree(element("Other", {0, 0, 390, 844}));
  EXPECT_EQ(view.picture(), MirrorView::Picture::accessibility);
  // The width alone would allow a scale of 780 / 390 = 2, but the height allows 844 / 844 = 1. The
  // smaller one has to win, or the schematic would run out of the view.
  view.resize(780, 844);
  settle();
  auto* display = shown<AccessibilityDisplay>(view, "mirror-accessibility");
  ASSERT_NE(display, nullptr);
  EXPECT_DOUBLE_EQ(display->scale(), 1.0);

  // Saving: the last screenshot when no source has a frame.
  LogCapture logs;
  QImage last(10, 20, QImage::Format_RGB32);
  last.fill(Qt::red);
  state.setLastScreenshot(last);
  // The folder is read straight after this call with no wait between, so the save has to finish
  // within post().
  center.post("saveScreenshot");
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::directory_iterator(home / "Desktop")) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].filename().string().starts_with("QVM-Mirror_"));
  EXPECT_EQ(QImage(QString::fromStdString(saved[0].string())).size(), QSize(10, 20));
  // A failure is logged, not dropped.
  std::filesystem::remove_all(home.path());
  center.post("saveScreenshot");
  const auto lines = logs.messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[MirrorView] saving the frame failed: ");
  }));
  std::filesystem::create_directories(home.path());
}

TEST(ClassicMirrorViewStandIn, LitePollsTheTreeWithOneLoop) {
  Peer peer("wda_server.py", {"--source", sourcePath("tests/fixtures/accessibility/settings-page.xml")});
  auto client = std::make_shared<WDAClient>(peer.url());
  client->injectSessionID("S1");
  NotificationCenter center;
  AppState state(center);
  state.wdaClient = client;
  state.setDisplayMode(DisplayMode::accessibility);
  auto time = std::make_shared<ManualTimeSource>();
  MirrorView view(state, nullptr, {.time = time, .center = &center, .scrollSensitivity = 8});
  view.resize(390, 844);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return state.accessibilityTree().has_value(); }));
  EXPECT_EQ(state.accessibilityTree()->children.at(0).type, "XCUIElementTypeNavigationBar");
  EXPECT_EQ(view.picture(), MirrorView::Picture::accessibility);
  ASSERT_NE(view.overlay(), nullptr);  // a client: the overlay lies over the schematic
  EXPECT_EQ(peer.request()["path"], "/source");
  // Reads requests until none arrives for `quiet`, and counts those for /source. Every request
  // starts the wait anew, so a loop polling without a pause would keep this from returning.
  auto sourcesWithin = [&](std::chrono::milliseconds quiet) {
    int n = 0;
    for (auto r = peer.request(quiet); !r.is_null(); r = peer.request(quiet)) n += r["path"] == "/source";
    return n;
  };
  // Screen and back to Lite: the old loop ends, a new one starts at once.
  state.setDisplayMode(DisplayMode::screenshot);
  state.setDisplayMode(DisplayMode::automatic);  // Auto is Screen: no change
  state.setDisplayMode(DisplayMode::accessibility);
  // Two pending timers are the old loop's pause and the new loop's first one. The result is not
  // asserted; the count on the next line decides.
  waitUntil([&] { return time->pendingTimerCount() >= 2; }, 2s);
  EXPECT_EQ(sourcesWithin(300ms), 1);
  for (int round = 0; round < 3; ++round) {
    time->advance(500ms);
    // A single timer left means that the old loop has ended and the survivor has finished its poll
    // and is pausing again. Advancing before that pause is armed would not bring on the next poll.
    ASSERT_TRUE(waitUntil([&] { return time->pendingTimerCount() == 1; }, 5s));
    EXPECT_EQ(sourcesWithin(300ms), 1) << "round " << round;
  }
  // The tree stays when a later poll fails; leaving Lite stops the loop.
  state.setDisplayMode(DisplayMode::screenshot);
  // Lets the remaining pause run out: the loop must then notice that the mode has changed and end
  // without another request. The last tree stays in the state.
  time->advance(500ms);
  EXPECT_EQ(sourcesWithin(300ms), 0);
  EXPECT_TRUE(state.accessibilityTree().has_value());
}

TEST(ClassicInputOverlay, GesturesBecomeTapsDragsPinchesAndScrolls) {
  auto time = std::make_shared<ManualTimeSource>();
  InputOverlayView overlay(time);
  overlay.resize(390, 844);
  overlay.show();
  // The numbers depend on the kind: a drag puts its duration in seconds in `value`, a pinch its
  // scale, and a scroll uses `value` for dx and `extra` for dy. A tap leaves both at zero.
  struct Seen {
    std::string kind;
    std::vector<QPointF> points;
    double value = 0, extra = 0;
  };
  std::vector<Seen> seen;
  overlay.onTap = [&](QPointF p) { seen.push_back({"tap", {p}}); };
  overlay.onDrag = [&](std::vector<QPointF> points, double d) { seen.push_back({"drag", points, d}); };
  overlay.onPinch = [&](QPointF c, double scale) { seen.push_back({"pinch", {c}, scale}); };
  overlay.onScroll = [&](QPointF p, double dx, double dy) { seen.push_back({"scroll", {p}, dx, dy}); };
  // Plays one press, its moves and a release, with 250 ms on the manual clock before the release,
  // and expects exactly one callback. If none came it returns an empty Seen, so the caller's
  // checks fail without reading past the end.
  auto gesture = [&](QPointF from, std::vector<QPointF> moves, QPointF to, Qt::KeyboardModifiers mods = {}) {
    seen.clear();
    QMouseEvent press(QEvent::MouseButtonPress, from, from, Qt::LeftButton, Qt::LeftButton, mods);
    QApplication::sendEvent(&overlay, &press);
    EXPECT_TRUE(overlay.showsPressIndicator());
    for (auto m : moves) {
      QMouseEvent move(QEvent::MouseMove, m, m, Qt::NoButton, Qt::LeftButton, mods);
      QApplication::sendEvent(&overlay, &move);
    }
    time->advance(250ms);
    QMouseEvent release(QEvent::MouseButtonRelease, to, to, Qt::LeftButton, Qt::NoButton, mods);
    QApplication::sendEvent(&overlay, &release);
    EXPECT_FALSE(overlay.showsPressIndicator());
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? Seen{} : seen.front();
  };
  // A movement of 4.9 points is under the limit of 5 and still a tap, reported where the button
  // was released and not where it was pressed.
  auto tap = gesture({100, 100}, {}, {104.9, 100});
  EXPECT_EQ(tap.kind, "tap");
  EXPECT_EQ(tap.points, std::vector<QPointF>{QPointF(104.9, 100)});
  EXPECT_EQ(overlay.runningRipples(), 1);
  EXPECT_EQ(gesture({100, 100}, {}, {105, 100}).kind, "drag");  // exactly 5 is a drag
  // Alt alone does not make a pinch. At exactly 5 points it is still a drag; the distance has to
  // be more than 5.
  EXPECT_EQ(gesture({100, 100}, {}, {105, 100}, Qt::AltModifier).kind, "drag");
  auto pinch = gesture({100, 100}, {}, {105.1, 100}, Qt::AltModifier);
  EXPECT_EQ(pinch.kind, "pinch");
  // The scale is the distance divided by 50: 5.1 / 50 = 0.102 here, and 100 / 50 = 2 below. Values
  // under 1 pinch together, so a short Alt drag shrinks and a long one enlarges.
  EXPECT_NEAR(pinch.value, 0.102, 1e-9);
  EXPECT_DOUBLE_EQ(gesture({100, 100}, {{150, 100}}, {200, 100}, Qt::AltModifier).value, 2);
  // Moves under 3 points are not stored; a release 1 point away is not
  // appended, one further is; points leaving the view follow its edge.
  auto drag = gesture({100, 100}, {{102, 100}, {110, 100}, {111, 101}, {500, 900}}, {500.5, 900});
  EXPECT_EQ(drag.kind, "drag");
  EXPECT_EQ(drag.points, (std::vector<QPointF>{{100, 100}, {110, 100}, {390, 844}}));
  EXPECT_DOUBLE_EQ(drag.value, 0.25);
  auto edge = gesture({-20, 10}, {}, {-20, 200});  // the press point is kept as delivered
  EXPECT_EQ(edge.points, (std::vector<QPointF>{{-20, 10}, {0, 200}}));

  // A burst of wheel events is one scroll at its first point, 80 ms after the last.
  auto wheel = [&](QPointF at, QPoint pixels, QPoint angle = {}) {
    QWheelEvent e(at, at, pixels, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&overlay, &e);
  };
  seen.clear();
  // The events come 50 ms apart, so each one arrives before the 80 ms are over and starts the wait
  // again. After the loop 50 ms have passed since the last event, and 30 more complete the wait.
  // The total is 5 × 3 = 15.
  for (int i = 0; i < 5; ++i) {
    wheel({50.0 + i, 60}, {0, 3});
    time->advance(50ms);
  }
  EXPECT_TRUE(seen.empty());
  time->advance(30ms);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].points.front(), QPointF(50, 60));
  EXPECT_DOUBLE_EQ(seen[0].extra, 15);
  seen.clear();
  wheel({10, 10}, {1, -1});
  time->advance(80ms);
  EXPECT_TRUE(seen.empty());  // within a point either way: nothing
  // Qt counts wheel angles in eighths of a degree, so 120 is one usual notch of 15 degrees.
  // Without pixel deltas the overlay turns the notch into its own fixed distance and keeps the
  // sign.
  wheel({10, 10}, {}, {0, -120});  // a wheel notch without pixel deltas
  time->advance(80ms);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_DOUBLE_EQ(seen[0].extra, -InputOverlayView::pointsPerWheelNotch);
}

TEST(ClassicInputOverlay, KeysAndKeyEquivalents) {
  InputOverlayView overlay;
  overlay.show();
  overlay.activateWindow();
  overlay.setFocus();
  settle();
  std::vector<std::string> keys, commands;
  // Which key presses took the key-equivalent path.
  struct Overrides : QObject {
    int accepted = 0;
    bool eventFilter(QObject* target, QEvent* e) override {
      if (e->type() != QEvent::ShortcutOverride) return false;
      target->event(e);
      accepted += e->isAccepted();
      return true;
    }
  } overrides;
  overlay.installEventFilter(&overrides);
  overlay.onKeyDown = [&](std::string k) { keys.push_back(k); };
  overlay.onKeyCommand = [&](std::string c) { commands.push_back(c); };
  // The application offers the focused overlay each key as a shortcut
  // override before the key press itself.
  auto press = [&](int key, Qt::KeyboardModifiers mods, const QString& text = {}) {
    const int before = overrides.accepted;
    QKeyEvent down(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(&overlay, &down);
    return overrides.accepted > before;
  };
  // `keys` is what onKeyDown must receive and `equivalent` whether the override is accepted.
  // Control becomes CMD and Alt becomes OPT, with SHIFT written before OPT. Shift is dropped for
  // Z, so Ctrl+Shift+Z gives CMD_Z. Escape reports nothing, Return's carriage return becomes a
  // newline, and other text is passed on as it came, even the control character of Ctrl+B.
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    std::vector<std::string> keys;
    bool equivalent;
  } cases[] = {
      {Qt::Key_Left, Qt::ShiftModifier, {}, {"SHIFT_ARROW_LEFT"}, false},
      {Qt::Key_Left, Qt::ControlModifier, {}, {"CMD_ARROW_LEFT"}, true},
      {Qt::Key_Down, Qt::AltModifier | Qt::ShiftModifier, {}, {"SHIFT_OPT_ARROW_DOWN"}, true},
      {Qt::Key_Up, Qt::MetaModifier, {}, {"ARROW_UP"}, false},  // Control on the phone's side adds nothing
      {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "\x1a", {"CMD_Z"}, true},
      {Qt::Key_V, Qt::ControlModifier, "\x16", {"CMD_V"}, true},
      {Qt::Key_B, Qt::ControlModifier, "\x02", {"\x02"}, false},  // not a key equivalent
      {Qt::Key_Escape, {}, "\x1b", {}, false},
      {Qt::Key_Return, {}, "\r", {"\n"}, false},
      {Qt::Key_Backspace, {}, "\b", {"\b"}, false},
      {Qt::Key_A, Qt::AltModifier, QString::fromUtf8("å"), {"å"}, false},
  };
  for (const auto& c : cases) {
    keys.clear();
    EXPECT_EQ(press(c.key, c.mods, c.text), c.equivalent) << c.key;
    EXPECT_EQ(keys, c.keys) << c.key;
  }
  EXPECT_TRUE(press(Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier, "\x08"));
  // `commands` is not cleared between cases, so this also shows that no key in the table above
  // raised a command.
  EXPECT_EQ(commands, std::vector<std::string>{"home"});
}
