// The Easy page's picture over the page model and stand-in managers: it is
// there exactly while the active source has a frame, shows that source's
// frames, follows their size into the phone screen size and blurs with the
// privacy command. A frame of another size rebinds the pointer surface of
// the HID controller over its loopback back-end and is in the event log.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMainWindow>
#include <QTest>

#include "App/AppState.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeModel.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/HIDLinkFixtures.h"
#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Views/Easy/EasyBluetoothAutoConnectOverlay.h"
#include "Views/Easy/EasyLocalCursorVisibilityBridge.h"
#include "Views/Easy/EasyModeView.h"
#include "Views/Easy/EasyPhoneSurfaceStack.h"
#include "Views/Easy/EasyRotationMismatchOverlay.h"
#include "Views/Easy/EasyVideoFrameLayerView.h"
#include "Views/Easy/EasyWaitingView.h"
#include "Views/Setup/VelmoraSetupTutorialWindowController.h"
#include "Views/Tutorial/InteractiveTutorialOverlay.h"
#include "Views/WidgetTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::settle;

namespace {

QImage filled(QSize size, QColor colour) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

class EasyPagePicture : public ::testing::Test {
 protected:
  test::TempDir folder{"velmora-easy-picture"};
  UserDefaults defaults{folder / "defaults.plist"};
  AppState state;
  test::FakeEasyModeServices fakes;
  QMainWindow window;
  EasyModeView* page = nullptr;

  EasyModeModel& model() { return page->model(); }

  void SetUp() override {
    page = new EasyModeView(state, {}, EasyModeView::Environment{.services = fakes.services(), .defaults = &defaults});
    window.setCentralWidget(page);
    window.resize(390, 844);
    window.show();
    settle();
  }
};

}  // namespace

TEST_F(EasyPagePicture, ShowsTheActiveSourcesFramesWhileItHasOne) {
  state.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
  fakes.airPlay->setHealth(AirPlayStreamHealth::receivingVideo());
  settle();
  EXPECT_EQ(page->picture(), nullptr);  // no frame yet: the waiting view

  fakes.airPlay->publish(filled({1170, 2532}, QColor(200, 30, 40)));
  settle();
  EasyVideoFrameLayerView* picture = page->picture();
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->sourceID(), "airplay");
  EXPECT_EQ(page->phoneScreenSize(), QSizeF(1170, 2532));
  const QImage shown = picture->grab().toImage();
  EXPECT_EQ(QColor(shown.pixel(shown.width() / 2, shown.height() / 2)), QColor(200, 30, 40));

  // The next frames are drawn by the same picture; another size is followed.
  fakes.airPlay->publish(filled({1206, 2622}, QColor(20, 160, 60)));
  settle();
  EXPECT_EQ(page->picture(), picture);
  EXPECT_EQ(page->phoneScreenSize(), QSizeF(1206, 2622));
  EXPECT_EQ(picture->frame().size(), QSize(1206, 2622));

  // Frames of a source that is not the active one do not reach it.
  fakes.capture->frame = filled({1170, 2532}, Qt::blue);
  emit fakes.capture->framePublished(*fakes.capture->frame);
  settle();
  EXPECT_EQ(picture->frame().size(), QSize(1206, 2622));

  // The privacy command blurs the picture, and only while it is on.
  model().updateState([](EasyModeViewState& s) { s.mirrorPrivacyBlurEnabled = true; });
  settle();
  EXPECT_EQ(picture->privacyBlurRadius(), 28);
  model().updateState([](EasyModeViewState& s) { s.mirrorPrivacyBlurEnabled = false; });
  settle();
  EXPECT_EQ(picture->privacyBlurRadius(), 0);

  // A stale receiver has no frame to show: the picture goes.
  fakes.airPlay->setHealth(AirPlayStreamHealth::stale(4));
  settle();
  EXPECT_EQ(page->picture(), nullptr);
}

// The waiting view says so as soon as a phone that was mirroring stops,
// whichever way the receiver learns it, and not for a phone that never
// mirrored or one that is coming back.
TEST(EasyPageStoppedMirroring, TheWaitingViewSaysThePhoneStoppedOnlyAfterAPicture) {
  using H = AirPlayStreamHealth;
  struct Case {
    const char* name;
    std::vector<H> healths;
    bool said;
  };
  const std::vector<Case> cases{
      {"silence", {H::receivingVideo(), H::stale(4)}, true},
      {"teardown while advertising", {H::receivingVideo(), H::waitingForPhone()}, true},
      {"dropped after an idle spell", {H::receivingVideo(), H::videoIdle(61), H::disconnected("closed")}, true},
      {"never mirrored", {H::advertising(), H::pairing(), H::waitingForPhone()}, false},
      {"pairing again", {H::receivingVideo(), H::stale(4), H::pairing()}, false},
      {"failed says its own reason", {H::receivingVideo(), H::failed("decoder")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder{"velmora-easy-stopped"};
    UserDefaults defaults{folder / "defaults.plist"};
    AppState state;
    test::FakeEasyModeServices fakes;
    QMainWindow window;
    window.setCentralWidget(
        new EasyModeView(state, {}, EasyModeView::Environment{.services = fakes.services(), .defaults = &defaults}));
    auto* page = static_cast<EasyModeView*>(window.centralWidget());
    window.resize(390, 844);
    window.show();
    settle();
    for (const H& health : c.healths) {
      fakes.airPlay->setHealth(health);
      settle();
    }
    EasyWaitingView* waiting = page->waitingView();
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->noticeLabel()->isVisible(), c.said);
    EXPECT_EQ(waiting->noticeLabel()->accessibleName(), c.said ? "The iPhone stopped mirroring." : "");
  }
}

namespace {

class EasyPagePictureOnHIDLink : public test::hid::HIDLink {
 protected:
  AppState state;
  test::FakeEasyModeServices fakes;
  QMainWindow window;
  EasyModeView* page = nullptr;

  void SetUp() override {
    HIDLink::SetUp();
    page = new EasyModeView(
        state, {},
        EasyModeView::Environment{
            .services = fakes.services(), .bluetoothHIDPanel = controller.get(), .defaults = defaults.get()});
    window.setCentralWidget(page);
    window.resize(390, 844);
    window.show();
    settle();
  }
  void TearDown() override { delete window.takeCentralWidget(); }

  std::size_t controllerLogCount(std::string_view text) const {
    return std::count_if(controller->logBuffer().begin(), controller->logBuffer().end(),
                         [&](const std::string& e) { return e.find(text) != std::string::npos; });
  }
};

}  // namespace

TEST_F(EasyPagePictureOnHIDLink, AFrameOfAnotherSizeIsRecordedAndRebindsThePointerSurfaceOnce) {
  state.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
  fakes.airPlay->setHealth(AirPlayStreamHealth::receivingVideo());
  fakes.airPlay->publish(filled({1170, 2532}, Qt::red));
  settle();
  ASSERT_NE(page->picture(), nullptr);
  ASSERT_EQ(controller->input().surface.pointerSurfaceSize(), QSizeF(1170, 2532));

  test::LogCapture logs;
  fakes.airPlay->publish(filled({1206, 2622}, Qt::green));
  settle();
  fakes.airPlay->publish(filled({1206, 2622}, Qt::blue));  // the same size again changes nothing
  settle();
  EXPECT_EQ(page->phoneScreenSize(), QSizeF(1206, 2622));
  EXPECT_EQ(controller->input().surface.pointerSurfaceSize(), QSizeF(1206, 2622));
  EXPECT_EQ(controllerLogCount("[Pointer] Bound phone surface width=1206.0 height=2622.0"), 1u);
  // The layout is sampled for the new frame; the size change itself is the event log's record below.
  EXPECT_TRUE(logs.has({.category = "EasyMode",
                        .tag = "EasyAirPlayFrameLayout",
                        .fields = {{"rawFrameWidth", "1206.000000"}, {"rawFrameHeight", "2622.000000"}},
                        .keys = {"trigger"}}))
      << logs.dump();

  FrameDropDiagnostics::shared().flush();
  auto read = test::runCommand({test::python(), test::sourcePath("tests/peers/read_event_log.py"),
                                FrameDropDiagnostics::shared().logURL().string()});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  const QJsonObject summary = QJsonDocument::fromJson(QByteArray::fromStdString(read.out)).object();
  EXPECT_TRUE(summary["problems"].toArray().isEmpty());
  int changes = 0, binds = 0;
  for (const auto& value : summary["records"].toArray()) {
    const QJsonObject record = value.toObject();
    const QJsonObject details = record["details"].toObject();
    if (record["event"] == "activeVideoFrameSizeChanged" && details["previousFrameWidth"] == "1170" &&
        details["nextFrameWidth"] == "1206") {
      ++changes;
      EXPECT_EQ(record["source"].toString(), "easyInputSurface");
      EXPECT_EQ(details["reason"].toString(), "active-frame-size-change");
      EXPECT_EQ(details["activeSource"].toString(), "airPlay");
      EXPECT_EQ(details["nextFrameHeight"].toString(), "2622");
      EXPECT_EQ(details["orientationChanged"].toString(), "false");
    }
    if (record["event"] == "bindPointerSurface" && details["reason"] == "easy-active-frame-size-changed" &&
        details["nextPhoneSurface"].toString().contains("1206"))
      ++binds;
  }
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(binds, 1);
}

// The overlays follow the page's managers and preferences.
TEST_F(EasyPagePicture, OverlaysFollowTheLinkAndTheCursorSetting) {
  using Layer = EasyPhoneSurfaceStack::Layer;
  auto* bridge = qobject_cast<EasyLocalCursorVisibilityBridge*>(page->phoneSurface()->layerWidget(Layer::cursorBridge));
  ASSERT_NE(bridge, nullptr);
  EXPECT_FALSE(bridge->hideCursor());
  defaults.set("easyHideLocalCursor", PlistValue(true));
  settle();
  EXPECT_TRUE(bridge->hideCursor());

  fakes.hid->overlay = BluetoothAutoConnectOverlayState{BluetoothAutoConnectOverlayPhase::connecting,
                                                        "Bluetooth connecting", "Looking for paired app device", 1, 1};
  emit fakes.hid->overlayChanged();
  settle();
  auto* card = qobject_cast<EasyBluetoothAutoConnectOverlay*>(page->phoneSurface()->layerWidget(Layer::autoConnect));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->setupButton(), nullptr);
  // A refused channel asks for the pairing again: the same setup action.
  fakes.hid->overlay =
      BluetoothAutoConnectOverlayState{BluetoothAutoConnectOverlayPhase::setupRequired, "Refresh Bluetooth pairing",
                                       "Forget Velmora on the iPhone, then pair again", 1, 2};
  emit fakes.hid->overlayChanged();
  settle();
  ASSERT_NE(card->setupButton(), nullptr);
  EXPECT_EQ(card->state().phase, BluetoothAutoConnectOverlayPhase::setupRequired);
  card->setupButton()->click();
  ASSERT_NE(page->setupTutorial().window(), nullptr);
  EXPECT_EQ(page->setupTutorial().window()->windowTitle(), "Velmora Setup");
  fakes.hid->overlay.reset();
  emit fakes.hid->overlayChanged();
  settle();
  EXPECT_EQ(page->phoneSurface()->layerWidget(Layer::autoConnect), nullptr);
}

// The cable reports landscape while the page shows portrait: the warning
// card sits at the top until the user dismisses it.
TEST_F(EasyPagePicture, RotationWarningCardUntilDismissed) {
  using Layer = EasyPhoneSurfaceStack::Layer;
  // After the page's deferred start-up has picked its source (it may have
  // run already, within the set-up's event processing).
  ASSERT_TRUE(QTest::qWaitFor([&] { return model().lifecycle().needsCleanup(); }, 10000));
  CableCaptureVideoOrientationSnapshot orientation;
  orientation.frameWidth = 1080;
  orientation.frameHeight = 1920;
  orientation.videoRotationAngleDegrees = 90;
  fakes.capture->frame = filled({1080, 1920}, QColor(10, 200, 10));
  fakes.capture->orientation = orientation;
  state.setActiveVideoSource(VelmoraVideoSourceKind::iosScreenCaptureUSB);
  fakes.capture->setHealth(IOSScreenCaptureHealth::live());
  settle();
  ASSERT_TRUE(model().visibleRotationMismatchWarning());
  auto* card = qobject_cast<EasyRotationMismatchOverlay*>(page->phoneSurface()->layerWidget(Layer::rotationWarning));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->warning(), *model().visibleRotationMismatchWarning());
  EXPECT_EQ(card->mapTo(page->phoneSurface(), QPoint(0, 0)).y(), 12);
  card->dismissButton()->click();
  settle();
  EXPECT_FALSE(model().visibleRotationMismatchWarning());
  EXPECT_EQ(page->phoneSurface()->layerWidget(Layer::rotationWarning), nullptr);
}

// An Easy page of 390x844 on screen, with its own tutorial and settings.
class EasyPageTutorial : public ::testing::Test {
 protected:
  EasyPageTutorial() {
    window.setCentralWidget(page);
    window.resize(390, 844);
    window.show();
    settle();
  }
  test::TempDir folder{"velmora-easy-tutorial"};
  UserDefaults defaults{folder / "defaults.plist"};
  InteractiveTutorialCoordinator tutorial{defaults};
  AppState state;
  test::FakeEasyModeServices fakes;
  QMainWindow window;
  EasyModeView* page = new EasyModeView(
      state, {}, EasyModeView::Environment{.services = fakes.services(), .tutorial = &tutorial, .defaults = &defaults});
};

// The pairing tutorial's dimming covers the phone's outline only: outside
// it the window's corners look as they do once the tutorial has gone.
TEST_F(EasyPageTutorial, DimmingStaysInsideThePhoneOutline) {
  tutorial.startAutomaticallyIfNeeded("test");
  settle();
  ASSERT_TRUE(tutorial.currentStep());
  // The step eases in: the picture is taken once it has.
  auto* overlay = page->findChild<InteractiveTutorialOverlay*>();
  ASSERT_NE(overlay, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return !overlay->stepChangeRunning(); }));
  settle();
  const QImage dimmed = page->grab().toImage();
  tutorial.dismissActiveTutorialFromEscape("test");
  settle();
  ASSERT_FALSE(tutorial.currentStep());
  const QImage clear = page->grab().toImage();
  for (const QPoint corner : {QPoint(1, 1), QPoint(clear.width() - 2, 1), QPoint(1, clear.height() - 2),
                              QPoint(clear.width() - 2, clear.height() - 2)})
    EXPECT_EQ(dimmed.pixel(corner), clear.pixel(corner)) << corner.x() << "," << corner.y();
  EXPECT_NE(dimmed, clear) << "no tutorial drawn";
}

// The picture takes the place of the waiting view: the spotlight on Connect
// Keyboard waits for the button instead of lighting the picture where it was.
TEST_F(EasyPageTutorial, TheSpotlightWaitsWhileThePictureHidesItsButton) {
  tutorial.startAutomaticallyIfNeeded("test");
  tutorial.recordEvent(InteractiveTutorialEvent{InteractiveTutorialEvent::Kind::primaryAction}, "test");
  tutorial.recordEvent(InteractiveTutorialEvent{InteractiveTutorialEvent::Kind::primaryAction}, "test");
  settle();
  ASSERT_TRUE(tutorial.currentStep());
  ASSERT_EQ(tutorial.currentStep()->kind.target, InteractiveTutorialTarget::easyConnectKeyboard);
  auto* overlay = page->findChild<InteractiveTutorialOverlay*>();
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->layout(), InteractiveTutorialOverlay::Layout::spotlight);

  state.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
  fakes.airPlay->setHealth(AirPlayStreamHealth::receivingVideo());
  fakes.airPlay->publish(filled({1170, 2532}, QColor(200, 30, 40)));
  settle();
  ASSERT_NE(page->picture(), nullptr);
  EXPECT_FALSE(tutorial.widgetTargetFrames().contains(InteractiveTutorialTarget::easyConnectKeyboard));
  EXPECT_EQ(overlay->layout(), InteractiveTutorialOverlay::Layout::waiting);

  // The picture goes, the button is back and lit again.
  fakes.airPlay->setHealth(AirPlayStreamHealth::stale(4));
  settle();
  ASSERT_EQ(page->picture(), nullptr);
  EXPECT_TRUE(test::waitUntil([&] { return overlay->layout() == InteractiveTutorialOverlay::Layout::spotlight; }));
}

// The step after the welcome lights the AirPlay card and is passed by the
// picture: its first frame, or one already showing when the step begins.
TEST(EasyPagePictureStep, IsPassedByThePictureArrivingOrAlreadyShowing) {
  for (const bool showingFirst : {false, true}) {
    SCOPED_TRACE(showingFirst ? "picture already showing" : "picture arrives");
    test::TempDir folder{"velmora-easy-picture-step"};
    UserDefaults fresh{folder / "defaults.plist"};
    InteractiveTutorialCoordinator coordinator{fresh};
    AppState appState;
    test::FakeEasyModeServices services;
    QMainWindow host;
    auto* view = new EasyModeView(
        appState, {},
        EasyModeView::Environment{.services = services.services(), .tutorial = &coordinator, .defaults = &fresh});
    host.setCentralWidget(view);
    host.resize(390, 844);
    host.show();
    settle();
    auto stream = [&] {
      appState.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
      services.airPlay->setHealth(AirPlayStreamHealth::receivingVideo());
      services.airPlay->publish(filled({1170, 2532}, QColor(200, 30, 40)));
      settle();
      ASSERT_NE(view->picture(), nullptr);
    };
    auto stepIs = [&](InteractiveTutorialStepID id) {
      return coordinator.currentStep() && coordinator.currentStep()->id == id;
    };
    coordinator.startAutomaticallyIfNeeded("test");
    if (showingFirst) {
      ASSERT_NO_FATAL_FAILURE(stream());
    }
    coordinator.recordEvent(InteractiveTutorialEvent{InteractiveTutorialEvent::Kind::primaryAction}, "test");
    settle();
    if (!showingFirst) {
      ASSERT_TRUE(stepIs(InteractiveTutorialStepID::seeIPhoneScreen));
      auto* overlay = view->findChild<InteractiveTutorialOverlay*>();
      ASSERT_NE(overlay, nullptr);
      EXPECT_TRUE(test::waitUntil([&] { return overlay->layout() == InteractiveTutorialOverlay::Layout::spotlight; }));
      EXPECT_TRUE(coordinator.widgetTargetFrames().contains(InteractiveTutorialTarget::easyAirPlayCard));
      ASSERT_NO_FATAL_FAILURE(stream());
      EXPECT_FALSE(coordinator.widgetTargetFrames().contains(InteractiveTutorialTarget::easyAirPlayCard));
    }
    EXPECT_TRUE(stepIs(InteractiveTutorialStepID::openKeyboardPanel))
        << (coordinator.currentStep() ? toString(coordinator.currentStep()->id) : std::string("none"));
  }
}

// The press the HID side reports is drawn over the picture only while the
// pointer experiment is off; it is on for a new user and after the pointer
// migration, so only a user who turned it off sees the feedback.
TEST(EasyPageGestureFeedback, APostedPressIsDrawnOnlyWithThePointerExperimentOff) {
  using Layer = EasyPhoneSurfaceStack::Layer;
  const struct {
    std::optional<bool> experiment;
    bool drawn;
  } cases[] = {{std::nullopt, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.experiment ? (*c.experiment ? "on" : "off") : "unset");
    test::TempDir folder{"velmora-easy-feedback"};
    UserDefaults defaults{folder / "defaults.plist"};
    defaults.set("easyPointerDefaultsMigrated", PlistValue(true));
    defaults.set("easyPerformanceDefaultsVersion", PlistValue(2));
    if (c.experiment) defaults.set("easyPointerSpikeEnabled", PlistValue(*c.experiment));
    AppState state;
    test::FakeEasyModeServices fakes;
    QMainWindow window;
    auto* page =
        new EasyModeView(state, {}, EasyModeView::Environment{.services = fakes.services(), .defaults = &defaults});
    window.setCentralWidget(page);
    window.resize(390, 844);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->model().lifecycle().needsCleanup(); }, 10000));
    state.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
    fakes.airPlay->setHealth(AirPlayStreamHealth::receivingVideo());
    fakes.airPlay->publish(filled({1170, 2532}, Qt::black));
    settle();
    ASSERT_NE(page->picture(), nullptr);
    EXPECT_EQ(page->phoneSurface()->layerWidget(Layer::gestureFeedback) != nullptr, c.drawn);

    auto centre = [&] {
      const QImage shown = page->phoneSurface()->grab().toImage();
      return QColor(shown.pixel(shown.width() / 2, shown.height() / 2));
    };
    auto feedback = [](const char* kind) {
      NotificationCenter::defaultCenter().post(
          NotificationName::easyBluetoothPointerFeedback, nullptr,
          {{"kind", std::string(kind)}, {"x", 585.0}, {"y", 1266.0}, {"width", 1170.0}, {"height", 2532.0}});
      settle();
    };
    EXPECT_EQ(centre(), QColor(Qt::black));
    feedback("clutchStart");
    // The blue dot at 0.35 over black.
    EXPECT_EQ(centre().blue() > 60, c.drawn) << centre().name().toStdString();
    feedback("clutchEnd");
    EXPECT_EQ(centre(), QColor(Qt::black));
    delete window.takeCentralWidget();
  }
}
