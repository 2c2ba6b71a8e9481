// The sizing controller over a real top-level widget (offscreen), on a
// manual queue and clock: the latest frame request wins, the user's moves
// hold automatic changes back for 0.75 s, rotations turn the window around
// its centre or the user's corner, and corner-only resizing keeps the aspect.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QWidget>
#include <QtTest/QTest>
#include <QtTest/qtestspontaneevent.h>
#include <any>
#include <memory>

#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/TimeSource.h"
#include "Views/Easy/EasyWindowSizingController.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Inputs = EasyWindowSizingController::Inputs;
constexpr double portraitAspect = 390.0 / 844.0;

struct FrameChange {
  const void* window;
  std::string source, reason;
};

class EasyWindowSizingControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue queue{"main", time};
  QWidget window;
  std::unique_ptr<EasyWindowSizingController> controller = std::make_unique<EasyWindowSizingController>(queue);
  std::vector<FrameChange> changes;
  ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
      easyModeProgrammaticWindowFrameDidChange, [this](const Notification& n) {
        changes.push_back({n.object, std::any_cast<std::string>(n.userInfo.at("source")),
                           std::any_cast<std::string>(n.userInfo.at("reason"))});
      });

  // A shown window, attached, the turn run and the showing's grace over.
  void attachAt(const QRect& geometry, const Inputs& inputs = {}) {
    // Frameless, as the Easy window is.
    window.setWindowFlag(Qt::FramelessWindowHint);
    window.setGeometry(geometry);
    window.show();
    controller->update(withContent(inputs), "makeCoordinator");
    controller->attach(&window, "viewDidMoveToWindow");
    turn();
    // The chrome remade the native window: mapped again, it is placed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    time->advance(1s);
    changes.clear();
  }
  Inputs withContent(Inputs inputs) const {
    inputs.contentSize = window.size();
    inputs.phoneSurfaceAvailableSize = window.size();
    return inputs;
  }
  static Inputs video(int rotation) {
    Inputs in;
    in.rotationDegrees = rotation;
    const bool sideways = rotation % 180 != 0;
    in.displayedPhoneSize = sideways ? QSizeF(844, 390) : QSizeF(390, 844);
    in.videoFrameSize = in.displayedPhoneSize;
    return in;
  }
  void turn() { queue.runPending(); }
  // The window system moved the window, as a ConfigureNotify reports it:
  // the widget is at its new place, then hears of it.
  void systemMovesTo(QPoint topLeft) {
    QObject& tracker = controller->frameTracker();
    const QPoint old = window.pos();
    qApp->removeEventFilter(&tracker);
    window.move(topLeft);
    qApp->installEventFilter(&tracker);
    QMoveEvent moved(topLeft, old);
    QSpontaneKeyEvent::setSpontaneous(&moved);
    tracker.eventFilter(&window, &moved);
  }
  double aspect() const { return double(window.width()) / window.height(); }
};

TEST_F(EasyWindowSizingControllerTest, TheLatestRequestOfATurnWinsAndIsPostedOnce) {
  attachAt({300, 40, 231, 500});
  controller->applyContentSize({200, 400}, "first", "aspect-enforce");
  controller->applyContentSize({180, 390}, "second", "rotation");
  EXPECT_TRUE(controller->hasPendingProgrammaticFrame());
  turn();
  EXPECT_EQ(window.size(), QSize(180, 390));
  // Around the old centre.
  EXPECT_LE((QRectF(window.geometry()).center() - QRectF(300, 40, 231, 500).center()).manhattanLength(), 1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].window, &window);
  EXPECT_EQ(changes[0].source, "rotation");
  EXPECT_EQ(changes[0].reason, "second");
  // The window system's report of the controller's own move is not the user's.
  systemMovesTo(window.pos() + QPoint(1, 0));
  EXPECT_FALSE(controller->userPreferredWindowTopLeft());
  controller->applyContentSize({200, 400}, "third", "aspect-enforce");
  EXPECT_TRUE(controller->hasPendingProgrammaticFrame());
}

TEST_F(EasyWindowSizingControllerTest, AUserMoveCancelsAPendingChangeAndHoldsChangesBackFor750ms) {
  attachAt({300, 40, 231, 500});
  controller->applyContentSize({200, 400}, "pending", "aspect-enforce");
  systemMovesTo({350, 100});
  turn();
  EXPECT_EQ(window.size(), QSize(231, 500));
  EXPECT_EQ(controller->userPreferredWindowTopLeft(), QPointF(350, 100));

  time->advance(700ms);
  controller->applyContentSize({200, 400}, "held-back", "aspect-enforce");
  EXPECT_FALSE(controller->hasPendingProgrammaticFrame());
  // Each move pushes the wait forward.
  systemMovesTo({360, 100});
  time->advance(700ms);
  controller->applyContentSize({200, 400}, "still-held-back", "aspect-enforce");
  EXPECT_FALSE(controller->hasPendingProgrammaticFrame());

  time->advance(60ms);
  controller->applyContentSize({200, 400}, "resumed", "aspect-enforce");
  turn();
  // The frame's top-left stays where the user put it.
  EXPECT_EQ(window.geometry(), QRect(360, 100, 200, 400));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].reason, "resumed");
}

TEST_F(EasyWindowSizingControllerTest, RotationKeepsTheCentreBeforeAnyUserMoveAndTheTopLeftAfterOne) {
  attachAt({300, 40, 231, 500}, video(0));
  const QPoint centre = window.geometry().center();
  controller->update(withContent(video(90)), "updateWidget");
  turn();
  EXPECT_NEAR(window.width(), 500, 1);
  EXPECT_NEAR(window.height(), 500 / (844.0 / 390.0), 1);
  EXPECT_LE((window.geometry().center() - centre).manhattanLength(), 2);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].source, "rotation");

  time->advance(1s);
  systemMovesTo({120, 80});
  time->advance(1s);
  controller->update(withContent(video(180)), "updateWidget");
  turn();
  EXPECT_EQ(window.pos(), QPoint(120, 80));
  EXPECT_NEAR(window.height(), 500, 1);
  EXPECT_NEAR(aspect(), portraitAspect, 0.01);
  // The user's corner follows the controller's own change.
  EXPECT_EQ(controller->userPreferredWindowTopLeft(), QPointF(120, 80));
}

TEST_F(EasyWindowSizingControllerTest, ARotationThatComesWithTheFirstVideoFrameIsStillApplied) {
  attachAt({300, 40, 231, 500});
  controller->update(withContent(video(90)), "updateWidget");
  turn();
  EXPECT_GT(window.width(), window.height());
  EXPECT_NEAR(aspect(), 844.0 / 390.0, 0.01);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].source, "rotation");
}

TEST_F(EasyWindowSizingControllerTest, VideoLessUpdatesEnforceTheDefaultAspectOnceAndVideoKeepsTheHeight) {
  attachAt({300, 40, 300, 500});
  // The attachment already brought the window to the phone's aspect.
  EXPECT_NEAR(aspect(), portraitAspect, 0.01);
  window.resize(300, 500);
  controller->update(withContent({}), "updateWidget");
  turn();
  EXPECT_EQ(window.size(), QSize(300, 500));
  // The first video frame keeps the window's height and gives it the
  // picture's proportions: no band beside or under the picture.
  controller->update(withContent(video(0)), "updateWidget");
  turn();
  EXPECT_EQ(window.height(), 500);
  EXPECT_NEAR(aspect(), portraitAspect, 0.01);
  const QSize withPhone = window.size();
  // The phone leaves: the window keeps the size it had with it.
  controller->update(withContent({}), "updateWidget");
  turn();
  EXPECT_EQ(window.size(), withPhone);
  EXPECT_FALSE(controller->hasPendingProgrammaticFrame());
}

TEST_F(EasyWindowSizingControllerTest, NoFrameChangeWithoutAValidTarget) {
  attachAt({300, 40, 300, 500});
  Inputs broken;
  broken.displayedPhoneSize = {0, 844};
  window.resize(300, 500);
  controller->update(withContent(broken), "updateWidget");
  controller->enforceCurrentAspectIfNeeded("broken-phone", EasyWindowResizeDriver::width);
  EXPECT_FALSE(controller->hasPendingProgrammaticFrame());
  controller->applyContentSize({0, 0}, "zero", "aspect-enforce");
  controller->applyContentSize({-10, 400}, "negative", "aspect-enforce");
  EXPECT_FALSE(controller->hasPendingProgrammaticFrame());
  turn();
  EXPECT_EQ(window.size(), QSize(300, 500));
  EXPECT_TRUE(changes.empty());
}

TEST_F(EasyWindowSizingControllerTest, OnlyCornerResizesChangeTheSizeAndKeepTheAspect) {
  attachAt({300, 40, 231, 500});
  EasyWindowCornerResize& resize = controller->cornerResize();
  // A frameless window's frame is its content.
  const QRectF frame = window.geometry();
  const QSizeF start = frame.size();
  // 20 points from the left edge at mid height: every proposal keeps the start size.
  const QPointF edge(frame.left() + 20, frame.center().y());
  resize.begin(edge);
  EXPECT_EQ(resize.propose(start + QSizeF(40, 10), edge), start);
  resize.end();
  turn();
  EXPECT_FALSE(controller->hasPendingProgrammaticFrame());

  // From the bottom-right corner, +40 and +10: the width leads.
  const QPointF corner(frame.right() - 4, frame.bottom() - 4);
  resize.begin(corner);
  QSizeF answer = resize.propose(start + QSizeF(40, 10), corner + QPointF(40, 10));
  EXPECT_EQ(answer.width(), 271);
  EXPECT_NEAR(answer.height(), 271 / portraitAspect, 0.01);
  // Equal amounts in portrait: the height leads.
  answer = resize.propose(start + QSizeF(20, 20), corner + QPointF(20, 20));
  EXPECT_EQ(answer.height(), 520);
  EXPECT_NEAR(answer.width(), 520 * portraitAspect, 0.01);
  // A rotation during the resize waits for its end.
  controller->update(withContent(video(0)), "updateWidget");
  resize.end();
  EXPECT_FALSE(resize.isActive());

  // A proposal without a start decides the corner from the pointer then, and keeps it.
  EXPECT_EQ(resize.propose(start + QSizeF(50, 20), frame.center()), start);
  EXPECT_EQ(resize.propose(start + QSizeF(60, 30), corner), start);
  resize.end();
}

// Shown again and not mapped yet, the window can be framed at the size it
// was made with: that size is the window manager's, not a user's drag, so
// the size Velmora gave the window comes back, even with the pointer at a corner.
TEST_F(EasyWindowSizingControllerTest, ASizeGivenBeforeTheWindowIsMappedAgainIsAnsweredWithVelmorasOwn) {
  attachAt({300, 40, 231, 500});
  window.hide();
  window.show();
  QCursor::setPos(window.geometry().bottomRight() - QPoint(4, 4));
  ASSERT_EQ(QCursor::pos(), window.geometry().bottomRight() - QPoint(4, 4));
  // The window manager's configure: the size changes, then the widget hears of it.
  QObject& tracker = controller->frameTracker();
  qApp->removeEventFilter(&tracker);
  window.resize(1040, 700);
  qApp->installEventFilter(&tracker);
  QResizeEvent framed(QSize(1040, 700), QSize(231, 500));
  QSpontaneKeyEvent::setSpontaneous(&framed);
  tracker.eventFilter(&window, &framed);
  EXPECT_EQ(window.size(), QSize(231, 500));
}

TEST_F(EasyWindowSizingControllerTest, LaunchSizeShrinksAnOversizedWindowOncePerWindow) {
  // Taller than the screen allows and far wider than a phone.
  attachAt({10, 10, 700, 560});
  const QRectF visible = window.screen()->availableGeometry();
  EXPECT_LE(window.height(), visible.height() - 64 + 1);
  EXPECT_NEAR(aspect(), portraitAspect, 0.01);
  EXPECT_LT(window.width(), 334);
  // Made wide again by someone else, the window is not shrunk for launch a second time.
  window.resize(700, 300);
  controller->update(withContent({}), "updateWidget");
  turn();
  EXPECT_EQ(window.size(), QSize(700, 300));
  // A new window gets its own launch decision.
  QWidget other;
  other.setWindowFlag(Qt::FramelessWindowHint);
  other.setGeometry(10, 10, 700, 500);
  other.show();
  controller->attach(&other, "updateWidget");
  turn();
  EXPECT_EQ(window.size(), QSize(700, 300));
  EXPECT_LT(other.width(), 334);
  controller->detachWindow("test");
}

}  // namespace
}  // namespace velmora
