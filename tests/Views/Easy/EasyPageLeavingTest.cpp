// The Easy page over stand-in managers on the manual clock, leaving its
// window and not leaving it: the clean-up after the root showed another page
// takes the PIN panel down once the receiver has stopped and leaves the
// tutorial alone; a minimised window keeps its page, its receivers and the
// size the user gave it; the header logo turns flat when the pointer leaves
// or the window is made anew.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QTest>

#include "App/Easy/EasyModeLifecycle.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyModelGround.h"
#include "Views/Controls/VelmoraMirrorLogo.h"
#include "Views/Easy/EasyModeView.h"
#include "Views/WidgetTestSupport.h"
#include "support/LogCapture.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

QWidget* visiblePanel(const char* objectName) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == objectName && w->isVisible()) return w;
  return nullptr;
}

bool contains(const std::vector<std::string>& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Runs `onHide` when the watched window is hidden.
class HideWatch : public QObject {
 public:
  explicit HideWatch(std::function<void()> onHide) : onHide_(std::move(onHide)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Hide) onHide_();
    return false;
  }

 private:
  std::function<void()> onHide_;
};

class EasyPageLeaving : public ::testing::Test, protected test::EasyModelGround {
 protected:
  VelmoraLaunchMode mode_ = VelmoraLaunchMode::easy;
  test::LogCapture logs_;
  QMainWindow window_;
  EasyModeView* page_ = nullptr;

  void SetUp() override {
    page_ = new EasyModeView(
        appState_, [this](VelmoraLaunchMode m) { mode_ = m; },
        EasyModeView::Environment{
            .services = fakes_.services(), .defaults = &defaults_, .mainQueue = &main_, .selectedMode = [this] {
              return mode_;
            }});
    window_.setCentralWidget(page_);
    window_.resize(390, 844);
    window_.show();
    advance(EasyModeLifecycle::startupDelay);
    // The deferred start has run: it hands the quality to the receiver.
    ASSERT_TRUE(contains(fakes_.airPlay->calls,
                         "refreshAdvertisedReceiverInfoPreferences EasyModeView AirPlay quality changed"));
  }
  void advance(Duration by) {
    test::settle();
    time_->advance(by);
    main_.runPending();
    test::settle();
  }
};

TEST_F(EasyPageLeaving, TheCleanUpHidesThePINPanelAfterTheReceiverStopsAndLeavesTheTutorial) {
  fakes_.airPlay->setPIN("4821");
  advance(0ms);
  advance(100ms);  // the tutorial's deferred sync
  QWidget* pin = visiblePanel("easy-airplay-pin-panel-window");
  ASSERT_NE(pin, nullptr);
  QWidget* tutorial = visiblePanel("easy-connection-tutorial-panel-window");
  ASSERT_NE(tutorial, nullptr);
  bool receiverStopped = false, gateClosed = false;
  HideWatch watch([&] {
    receiverStopped = contains(fakes_.airPlay->calls, "stop");
    gateClosed = contains(fakes_.hid->calls, "gate closed EasyModeView disappeared");
  });
  pin->installEventFilter(&watch);

  // The root shows another page; this one stays built until its clean-up.
  mode_ = VelmoraLaunchMode::home;
  page_->hide();
  advance(349ms);
  EXPECT_TRUE(pin->isVisible()) << "the grace period keeps everything";
  advance(1ms);
  EXPECT_FALSE(pin->isVisible());
  EXPECT_TRUE(receiverStopped) << "hidden before the receiver stopped";
  EXPECT_FALSE(gateClosed) << "hidden after the input gate closed";
  EXPECT_TRUE(logs_.has(
      {.category = "EasyMode", .tag = "EasyAirPlayPINPanelWindow", .fields = {{"reason", "EasyModeView disappeared"}}}))
      << logs_.dump();
  EXPECT_TRUE(tutorial->isVisible()) << "the clean-up leaves the tutorial panel alone";
  pin->removeEventFilter(&watch);
}

TEST_F(EasyPageLeaving, AMinimisedWindowKeepsItsPageAndTheSizeTheUserGaveIt) {
  // The user makes the window larger than the launch size.
  const QSize launchSize = window_.size();
  window_.resize(window_.width() + 60, window_.height() + 130);
  advance(1s);
  const QSize userSize = window_.size();
  ASSERT_GT(userSize.width(), launchSize.width() + 20) << "still at the launch size";

  window_.showMinimized();
  advance(1s);  // well past the clean-up's grace period
  ASSERT_TRUE(window_.isMinimized());
  EXPECT_FALSE(page_->testAttribute(Qt::WA_Mapped));
  EXPECT_TRUE(page_->model().state().isEasyModeVisible);
  EXPECT_FALSE(page_->model().lifecycle().isCleanupPending());

  window_.showNormal();
  advance(1s);
  ASSERT_FALSE(window_.isMinimized());
  EXPECT_EQ(window_.size(), userSize) << "the restore made it " << window_.width() << "x" << window_.height()
                                      << " from " << userSize.width() << "x" << userSize.height();
  EXPECT_FALSE(contains(fakes_.airPlay->calls, "stop"));
}

// A tilt left as the pointer goes would stay until the pointer comes back:
// edge-on after a stale position from a remade window.
TEST_F(EasyPageLeaving, TheLogoTurnsFlatWhenThePointerLeavesOrTheWindowIsRemade) {
  auto* logo = page_->findChild<VelmoraMirrorLogo*>();
  ASSERT_NE(logo, nullptr);
  const auto rotationIs = [&](bool flat) {
    return test::waitUntil(
        [&] {
          advance(0ms);
          return (logo->currentRotation() == VelmoraMirrorLogo::Rotation{}) == flat;
        },
        10s);
  };
  const auto pointTo = [&](QPoint at) { QTest::mouseMove(window_.windowHandle(), page_->mapTo(&window_, at)); };

  pointTo({20, 20});
  ASSERT_TRUE(rotationIs(false)) << "the pointer did not tilt the logo";
  // The offscreen platform has no pointer to leave with; the page gets the
  // Leave the window system would send.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(page_, &leave);
  EXPECT_TRUE(rotationIs(true)) << "still tilted after the pointer left";

  // Right after the window is made anew its origin can be stale: a position
  // off the page would turn the logo edge-on.
  window_.setWindowFlag(Qt::FramelessWindowHint);
  window_.show();
  QHoverEvent stale(QEvent::HoverMove, QPointF(-900, 1500), QPointF(-900, 1500), QPointF(20, 20));
  QApplication::sendEvent(page_, &stale);
  EXPECT_TRUE(rotationIs(true)) << "tilted by a position off the page";
}

}  // namespace
