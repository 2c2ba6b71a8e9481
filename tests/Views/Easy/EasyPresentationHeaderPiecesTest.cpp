// The presentation header's pieces: the native-controls reader, the focus
// observer and the hover tracker, each with the callback a header gives it.
#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QTest>
#include <QWindow>

#include "Platform/Queues/ManualQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Easy/EasyPresentationHeaderHoverTracker.h"
#include "Views/Easy/EasyPresentationHeaderNativeControlsReader.h"
#include "Views/Easy/EasyPresentationWindowFocusObserver.h"
#include "Views/WidgetTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

using Reader = EasyPresentationHeaderNativeControlsReader;

// A window carrying standard buttons at the leading side of its top band.
struct ButtonWindow {
  // The window is declared before band because band's initializer takes its address. It also owns
  // band, and band owns the buttons, so the raw pointers here stay valid until the ButtonWindow is
  // destroyed.
  QWidget window;
  QWidget* band = new QWidget(&window);
  std::vector<QWidget*> buttons;
  ButtonWindow() {
    window.resize(400, 300);
    // The band's offset of 16, 4 is what separates button coordinates from window coordinates: the
    // first button is at 0 in the band but spans x 16 to 28 and y 4 to 16 in the window, as the
    // logged frames show.
    band->setGeometry(16, 4, 200, 20);
    for (int i = 0; i < 3; ++i) {
      auto* b = new QWidget(band);
      b->setObjectName(Reader::standardButtonNames[std::size_t(i)]);
      b->setGeometry(i * 20, 0, 12, 12);  // right edges at 28, 48, 68 in the window
      buttons.push_back(b);
    }
  }
};

TEST(EasyPresentationHeaderNativeControlsReader, PaddingFollowsTheLastVisibleButton) {
  LogCapture log;
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue main("main", time);
  std::vector<std::pair<double, std::string>> reports;
  // Declared after the queue and the reports so that it is destroyed first, taking the reader, its
  // child, along while everything the reader refers to still exists.
  ButtonWindow w;
  auto* reader = new Reader(
      true, [&](double p, const std::string& r) { reports.emplace_back(p, r); }, main, &w.window);
  w.window.show();
  settle();
  // Reports arrive through the queue, so each expectation about them needs the queue run first.
  main.runPending();
  ASSERT_FALSE(reports.empty());
  // Zoom ends at x = 68: 68 + 8 - 12.
  EXPECT_EQ(reports.back().first, 64);
  EXPECT_TRUE(log.contains("buttonCount=3 controlsMaxX=68.000000 headerPadding=12.000000 itemSpacing=8.000000 "
                           "leadingPadding=64.000000 frames=x:16-28 y:4-16;x:36-48 y:4-16;x:56-68 y:4-16"))
      << log.messages().back();
  reports.clear();
  // With the third button hidden the second one, ending at 48, decides: 48 + 8 - 12 = 44.
  // Comparing the whole vector also proves that a single report was made.
  w.buttons[2]->hide();
  reader->measure("test");
  main.runPending();
  EXPECT_EQ(reports, (std::vector<std::pair<double, std::string>>{{44, "test"}}));
  // A fully transparent button counts as absent although Qt still calls it visible, which leaves
  // the first button: 28 + 8 - 12 = 24.
  auto* fade = new QGraphicsOpacityEffect(w.buttons[1]);
  fade->setOpacity(0);
  w.buttons[1]->setGraphicsEffect(fade);
  reader->measure("faded");
  main.runPending();
  EXPECT_EQ(reports.back(), (std::pair<double, std::string>{24, "faded"}));
  // The same padding again: no report.
  reports.clear();
  // A new reason alone does not cause a report; the padding is still 24.
  reader->measure("again");
  main.runPending();
  EXPECT_TRUE(reports.empty());
  // Buttons ending at 4 or less read 0.
  w.band->move(0, 0);
  // The other two buttons are still hidden or faded, so this one decides. Its right edge is 4 only
  // because the band has moved to the origin: 4 + 8 - 12 = 0.
  w.buttons[0]->setGeometry(0, 0, 4, 4);
  reader->measure("left");
  main.runPending();
  EXPECT_EQ(reports.back(), (std::pair<double, std::string>{0, "left"}));
  reports.clear();
  reader->update(false, [&](double p, const std::string& r) { reports.emplace_back(p, r); });
  main.runPending();
  EXPECT_TRUE(reports.empty());  // already within 0.5 of 0
  EXPECT_TRUE(log.contains("visibility changed from=true to=false"));
}

TEST(EasyPresentationHeaderNativeControlsReader, WindowsWithoutButtonsReadZeroAndNoCallbackRecords) {
  LogCapture log;
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue main("main", time);
  QWidget window;
  auto* reader = new Reader(true, nullptr, main, &window);
  window.show();
  settle();
  EXPECT_TRUE(log.contains("branch=no-standard-buttons"));
  EXPECT_TRUE(log.contains("branch=no-callback leadingPadding=0.000000"));
  EXPECT_EQ(reader->lastReportedLeadingPadding(), 0);
  int calls = 0;
  // The padding is still 0, the value already held as last reported, so a callback supplied late
  // is not called to catch up.
  reader->update(true, [&](double, const std::string&) { ++calls; });
  main.runPending();
  EXPECT_EQ(calls, 0);
  Reader loose(true, nullptr, main, nullptr);
  loose.measure("alone");
  EXPECT_TRUE(log.contains("reason=alone branch=no-window"));
}

// ------------------------------------------------------------ focus observer

void activate(QWidget& window) { ASSERT_TRUE(activateWindow(window)); }

TEST(EasyPresentationWindowFocusObserver, ReportsChangesOnceAndFollowsItsWindow) {
  LogCapture log;
  TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  std::vector<std::string> reports;
  auto record = [&](bool key, bool active, const std::string& reason) {
    reports.push_back(std::string(key ? "key" : "not-key") + (active ? " active " : " inactive ") + reason);
  };
  QWidget first, second;
  first.resize(200, 200);
  second.resize(200, 200);
  first.show();
  second.show();
  // The second window takes the focus first, so the observer starts out in a window that is not
  // key.
  activate(second);
  auto* observer = new EasyPresentationWindowFocusObserver(defaults, &first);
  observer->update(false, false, record);
  ASSERT_FALSE(reports.empty());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(reports.front().rfind("not-key", 0), 0u) << reports.front();
  EXPECT_EQ(observer->windowObserverCount(), 2u);
  EXPECT_EQ(observer->applicationObserverCount(), 2u);
  reports.clear();
  // Repeating the update with unchanged focus adds no report.
  observer->update(false, false, record);
  EXPECT_TRUE(reports.empty());

  activate(first);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), "key active window-didBecomeKey");
  activate(second);
  EXPECT_EQ(reports.back(), "not-key active window-didResignKey");

  log.clear();
  // Changing the parent hides a widget, so it has to be shown again. The second window is active
  // by now, hence the key report. Only the two window observers are replaced; the application ones
  // stay until the observer is destroyed.
  observer->setParent(&second);
  observer->show();
  settle();
  EXPECT_EQ(observer->observedWindow(), &second);
  EXPECT_TRUE(
      log.contains("[EasyPresentationFocus] removed observers reason=viewDidMoveToWindow-window-changed count=2"));
  EXPECT_EQ(observer->applicationObserverCount(), 2u);
  EXPECT_EQ(reports.back(), "key active viewDidMoveToWindow-installed");

  // Without a parent no window owns the observer any more, so the test deletes it itself.
  observer->setParent(nullptr);
  settle();
  EXPECT_EQ(reports.back(), "not-key active viewDidMoveToWindow-no-window");
  delete observer;
  EXPECT_TRUE(log.contains("[EasyPresentationFocus] removed app observers reason=deinit count=2"));
}

// ------------------------------------------------------------- hover tracker

TEST(EasyPresentationHeaderHoverTracker, TopLeftLocationsWithTheTopAndRightEdgesOutside) {
  LogCapture log;
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue main("main", time);
  std::vector<std::pair<std::optional<QPointF>, std::string>> reports;
  QWidget window;
  window.resize(300, 200);
  auto* tracker = new EasyPresentationHeaderHoverTracker(main, &window);
  tracker->setGeometry(0, 0, 100, 40);
  tracker->update([&](std::optional<QPointF> at, const std::string& reason) { reports.emplace_back(at, reason); });
  struct Row {
    QPointF at;
    std::optional<QPointF> reported;
  };
  // For bounds of 100 by 40, x counts from 0 up to but not including 100, and y from just above 0
  // up to and including 40. So y = 40 is inside while y = 0 and y = 41 are not.
  for (const Row& r : {Row{{10, 10}, QPointF(10, 10)}, Row{{10, 40}, QPointF(10, 40)}, Row{{0, 20}, QPointF(0, 20)},
                       Row{{10, 0}, std::nullopt}, Row{{100, 20}, std::nullopt}, Row{{10, 41}, std::nullopt}}) {
    // The callback runs within this call, without the queue, and a point outside is reported too,
    // as an empty location.
    tracker->report(r.at, "mouse-moved");
    EXPECT_EQ(reports.back().first, r.reported) << r.at.x() << "," << r.at.y();
    EXPECT_EQ(reports.back().second, "tracking-mouse-moved");
  }
  // A width of 0 makes the bounds themselves invalid, which is logged as a branch of its own.
  tracker->resize(0, 40);
  tracker->report({0, 0}, "mouse-moved");
  EXPECT_FALSE(reports.back().first);
  EXPECT_TRUE(log.contains("report skipped reason=mouse-moved branch=invalid-bounds"));
}

}  // namespace
