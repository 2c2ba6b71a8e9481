// The Easy window's frame tracker over a real top-level widget (offscreen)
// on a manual clock: what the window system reports is told apart as
// Velmora's own change, the user's move or someone else's resize, and a
// window that was activated before it was tracked is reported as active.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QWidget>
#include <QtTest/QTest>
#include <QtTest/qtestspontaneevent.h>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/TimeSource.h"
#include "Views/Easy/EasyWindowFrameTracker.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

class Reports final : public EasyWindowFrameTracker::Listener {
 public:
  std::vector<std::string> seen;
  void frameChanged() override { seen.push_back("frameChanged"); }
  void moved() override { seen.push_back("moved"); }
  void resized(QSize old) override {
    seen.push_back("resized from " + std::to_string(old.width()) + "x" + std::to_string(old.height()));
  }
  void placed(QSize own) override {
    seen.push_back("placed at " + std::to_string(own.width()) + "x" + std::to_string(own.height()));
  }
  void activated() override { seen.push_back("activated"); }
  void deactivated() override { seen.push_back("deactivated"); }
  bool mouseEvent(QMouseEvent*) override { return false; }
};

class EasyWindowFrameTrackerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue queue{"main", time};
  Reports reports;
  EasyWindowFrameTracker tracker{queue, reports};
  QWidget window;

  void SetUp() override {
    window.setWindowFlag(Qt::FramelessWindowHint);
    window.setGeometry(300, 40, 231, 500);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // What a ConfigureNotify brings: the widget has its new geometry, then
  // hears of it.
  void configured(QRect geometry) {
    const QRect old = window.geometry();
    qApp->removeEventFilter(&tracker);
    window.setGeometry(geometry);
    qApp->installEventFilter(&tracker);
    if (old.topLeft() != geometry.topLeft()) {
      QMoveEvent moved(geometry.topLeft(), old.topLeft());
      QSpontaneKeyEvent::setSpontaneous(&moved);
      static_cast<QObject&>(tracker).eventFilter(&window, &moved);
    }
    if (old.size() != geometry.size()) {
      QResizeEvent resized(geometry.size(), old.size());
      QSpontaneKeyEvent::setSpontaneous(&resized);
      static_cast<QObject&>(tracker).eventFilter(&window, &resized);
    }
  }
};

TEST_F(EasyWindowFrameTrackerTest, TellsVelmorasOwnChangesFromTheUsersAndOthers) {
  tracker.track(&window);
  reports.seen.clear();  // its activation, if any
  // Just tracked, the window manager may still be placing it.
  configured({310, 40, 231, 500});
  EXPECT_TRUE(reports.seen.empty());

  time->advance(1s);
  configured({320, 60, 231, 500});
  EXPECT_EQ(reports.seen, std::vector<std::string>{"moved"});

  // Velmora's own frame: its sizes are its own, and so are the moves that
  // follow it for a while.
  reports.seen.clear();
  tracker.setFrame({400, 60, 240, 520});
  EXPECT_EQ(window.geometry(), QRect(400, 60, 240, 520));
  EXPECT_EQ(reports.seen, std::vector<std::string>{"frameChanged"});
  configured({405, 60, 240, 520});
  EXPECT_EQ(reports.seen, std::vector<std::string>{"frameChanged"});

  time->advance(1s);
  reports.seen.clear();
  configured({405, 60, 300, 520});
  EXPECT_EQ(reports.seen, std::vector<std::string>{"resized from 240x520"});
  // While a resize runs its sizes and moves are its own.
  reports.seen.clear();
  tracker.setResizing(true);
  configured({380, 60, 320, 540});
  tracker.setResizing(false);
  EXPECT_EQ(reports.seen, std::vector<std::string>{"frameChanged"});
}

TEST_F(EasyWindowFrameTrackerTest, AWindowActivatedBeforeItIsTrackedIsReportedActive) {
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  tracker.track(&window);
  EXPECT_EQ(reports.seen, std::vector<std::string>{"activated"});
  tracker.stop();

  // Not active: nothing to report.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  reports.seen.clear();
  tracker.track(&window);
  EXPECT_TRUE(reports.seen.empty());
}

}  // namespace
}  // namespace velmora
