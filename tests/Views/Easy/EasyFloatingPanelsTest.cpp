// The Easy page's floating panels without a window manager: their frame
// arithmetic, when they show (on the manual clock, over recording stand-ins
// of both controllers) and their content's controls.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDesktopServices>
#include <QLabel>
#include <QScrollArea>
#include <QUrl>

#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/TimeSource.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Easy/EasyConnectionTutorialPanelController.h"
#include "Views/Easy/EasyFloatingPanelPlacement.h"
#include "Views/Easy/EasyPanelOrchestration.h"
#include "Views/WidgetTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

using P = EasyFloatingPanelPlacement;

// The origin is the reference's centre less half the panel, then held 18 inside the screen. The
// first row gives 600 - 180 = 420 and 500 - 129 = 371; in the bottom margin row the centred y
// would be 850 - 129 = 721, so 875 - 258 - 18 = 599 replaces it.
TEST(EasyFloatingPanelPlacement, PinPanelIsCentredOnTheWholeFrameWithinEighteenPoints) {
  struct Case {
    const char* name;
    std::optional<QRectF> reference;
    QRectF screen;
    QPointF expected;
  };
  const QSizeF panel(360, 258);  // 360 x 230 content and its title bar
  const Case cases[] = {
      {"centred on the host", QRectF(100, 100, 1000, 800), QRectF(0, 0, 1440, 875), {420, 371}},
      // The host's centre 50 from the left edge: the left margin holds.
      {"left margin", QRectF(-450, 100, 1000, 800), QRectF(0, 0, 1440, 875), {18, 371}},
      // Narrower than panel + 36: the far bound is applied last and wins.
      {"narrow area", QRectF(0, 0, 300, 800), QRectF(0, 0, 380, 875), {380 - 360 - 18, 271}},
      {"no reference: the screen", std::nullopt, QRectF(0, 0, 1440, 900), {540, 321}},
      {"bottom margin", QRectF(100, 700, 400, 300), QRectF(0, 0, 1440, 875), {120, 875 - 258 - 18}},
  };
  for (const Case& c : cases) {
    // The reference is passed as a pointer into the case, so it lives as long as the call; null
    // stands for no reference and makes the screen itself the rectangle to centre on.
    const QPointF origin = P::pinPanelOrigin(c.reference ? &*c.reference : nullptr, panel, c.screen);
    EXPECT_EQ(origin, c.expected) << c.name;
  }
}

// The host's height leads: 1000 is cut to the screen's 876 - 24 = 852, and the width follows as
// 852 * 390 / 844, about 393.7. Where the screen allows only 300 - 24 = 276 of width, the height
// is worked out again from that width, about 597.3. The lower bounds of 260 and 420 take
// precedence over the proportion, as the short host shows.
TEST(EasyFloatingPanelPlacement, TutorialSizeFollowsTheHostAtThePhoneProportion) {
  struct Case {
    const char* name;
    QSizeF host;
    QRectF screen;
    QSizeF expected;
  };
  const Case cases[] = {
      {"tall host", {400, 1000}, QRectF(0, 0, 1440, 876), {852 * 390.0 / 844, 852}},
      {"short host", {300, 300}, QRectF(0, 0, 1440, 876), {260, 420}},
      {"narrow screen", {400, 1000}, QRectF(0, 0, 300, 876), {276, 276 * 844.0 / 390}},
      {"no screen", {400, 1000}, QRectF(), {260, 420}},
  };
  for (const Case& c : cases) {
    const QSizeF size = P::tutorialContentSize(c.host, c.screen);
    // The expected sizes are themselves quotients of doubles, so they are compared within a
    // tolerance and not for exact equality.
    EXPECT_NEAR(size.width(), c.expected.width(), 1e-9) << c.name;
    EXPECT_NEAR(size.height(), c.expected.height(), 1e-9) << c.name;
  }
}

TEST(EasyFloatingPanelPlacement, TutorialStandsRightOfTheHostElseLeftWithinTwelvePoints) {
  // With this screen the panel's x may run from 12 to 1440 - 300 - 12 = 1128. A host ending at
  // 1400 would put it at 1412, which is past that, so the left side is tried: 1000 - 12 - 300 =
  // 688.
  const QRectF screen(0, 0, 1440, 900);
  const QSizeF panel(300, 600);
  // Room on the right: 12 right of the host, centred on it.
  EXPECT_EQ(P::tutorialPanelOrigin(QRectF(100, 100, 400, 700), panel, screen), QPointF(512, 150));
  // At the right edge: 12 left of the host.
  EXPECT_EQ(P::tutorialPanelOrigin(QRectF(1000, 100, 400, 700), panel, screen), QPointF(688, 150));
  // No room either side: 12 inside the left edge, over the host.
  EXPECT_EQ(P::tutorialPanelOrigin(QRectF(100, 100, 1300, 700), panel, screen), QPointF(12, 150));
  // Centre near the top: the top margin; near the bottom: the bottom one, applied last.
  EXPECT_EQ(P::tutorialPanelOrigin(QRectF(100, 0, 400, 200), panel, screen).y(), 12);
  EXPECT_EQ(P::tutorialPanelOrigin(QRectF(100, 700, 400, 200), panel, screen).y(), 900 - 600 - 12);
  // A panel taller than the screen cannot keep both margins. The bottom one wins, so y becomes
  // -112 and it is the panel's top that leaves the screen.
  EXPECT_EQ(P::tutorialPanelOrigin(QRectF(100, 0, 400, 200), QSizeF(300, 1000), screen).y(), 900 - 1000 - 12);
}

// Records what the page asked of its panels.
struct RecordingPINPanel : EasyAirPlayPINPanelPort {
  // Calls are kept as flat strings in order of arrival, so one comparison checks the kind of call,
  // its arguments, its reason and that nothing else was asked.
  std::vector<std::string> calls;
  void show(const std::string& pin, const std::string& source, bool) override {
    // The PIN is recorded exactly as received, so any trimming on the way would show up in the
    // expected strings. The boolean is left out of the record.
    calls.push_back("show " + pin + " " + source);
  }
  void hide(const std::string& reason) override { calls.push_back("hide " + reason); }
  void keepVisibleUntilVideoConnection(const std::string& reason) override { calls.push_back("keep " + reason); }
  void attachHostWindow(QWindow* window, const std::string& reason) override {
    calls.push_back(std::string("attach ") + (window ? "window " : "none ") + reason);
  }
};

struct RecordingTutorialPanel : EasyConnectionTutorialPanelPort {
  std::vector<std::string> calls;
  // The callbacks from the latest show, through which a test plays the user pressing a button in
  // the panel. A hide does not reset them, so they stay callable afterwards.
  Actions last;
  void show(EasyConnectionTutorialStage stage, const std::optional<TutorialVideoAsset>& asset,
            const std::string& source, bool, Actions actions) override {
    // Besides the stage and the reason, the record ends in " asset" when a video was supplied; the
    // expected strings here without that ending therefore also state that none was.
    calls.push_back("show " + toString(stage) + " " + source + (asset ? " asset" : ""));
    last = std::move(actions);
  }
  void hide(const std::string& reason) override { calls.push_back("hide " + reason); }
  void attachHostWindow(QWindow* window, const std::string& reason) override {
    calls.push_back(std::string("attach ") + (window ? "window " : "none ") + reason);
  }
};

// One orchestration wired to both recorders, a clock moved by hand and defaults in a temporary
// directory. The order of members matters: panels comes last because it is built from the others,
// and so it is also destroyed before them. The bindings capture this, so an Orchestra must stay
// where it was created.
struct Orchestra {
  TempDir dir;
  UserDefaults defaults{dir.path() / "defaults.plist"};
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue queue{"main", time};
  RecordingPINPanel pin;
  RecordingTutorialPanel tutorial;
  // This and the next two fields are what the bindings return. They are read when the
  // orchestration asks, so setting one announces nothing: a test changes the field and then calls
  // the matching method on panels.
  std::optional<std::string> currentPIN;
  AirPlayStreamHealth health = AirPlayStreamHealth::advertising();
  bool frame = false;
  EasyPanelOrchestration panels{pin,
                                tutorial,
                                {[this] { return currentPIN; }, [this] { return health; }, [] { return true; },
                                 [this] { return frame; }, [] { return false; }, [] { return std::string("airPlay"); }},
                                defaults,
                                queue};
  // Both steps are needed: moving the clock only makes delayed work due, and runPending then runs
  // it on the test's own thread. No real time passes, so 49 ms and 50 ms can be told apart
  // exactly.
  void advance(std::chrono::milliseconds by) {
    time->advance(by);
    queue.runPending();
  }
  // Empties the records only. The stage, the stored preference, the last actions and any sync
  // still queued carry over into the next part of a test.
  void clear() {
    pin.calls.clear();
    tutorial.calls.clear();
  }
};

using Calls = std::vector<std::string>;

TEST(EasyPanelOrchestration, PublishedPINShowsThePINAtOnceAndTheTutorialAfterFiftyMilliseconds) {
  Orchestra o;
  o.currentPIN = " 1234\n";
  o.panels.pairingPINChanged(o.currentPIN);
  EXPECT_EQ(o.panels.stage(), EasyConnectionTutorialStage::airPlayStart);
  // The two spaces and the line break come from the PIN itself, \" 1234\\n\", which reaches the
  // panel untrimmed. The PIN panel has its call before the clock has moved at all.
  EXPECT_EQ(o.pin.calls, Calls{"show  1234\n AirPlay PIN requested"});
  EXPECT_TRUE(o.tutorial.calls.empty());
  o.advance(49ms);
  EXPECT_TRUE(o.tutorial.calls.empty());
  o.advance(1ms);
  // The stage change and the request each scheduled a sync of the same stage.
  EXPECT_EQ(o.tutorial.calls,
            (Calls{"show airPlayStart stage changed-deferred", "show airPlayStart AirPlay PIN requested-deferred"}));
}

// The clock never advances in this test, so the deferred syncs stay queued and the recorded calls
// are those made directly by the methods.
TEST(EasyPanelOrchestration, StageMachine) {
  Orchestra o;
  o.panels.presentMouseSetupTutorial("Setup Mouse Control button");
  EXPECT_EQ(o.panels.stage(), EasyConnectionTutorialStage::mouseSetup);
  // A PIN while the mouse tutorial shows: back to the AirPlay start.
  o.currentPIN = "1234";
  o.panels.pairingPINChanged(o.currentPIN);
  EXPECT_EQ(o.panels.stage(), EasyConnectionTutorialStage::airPlayStart);
  // Troubleshooting already belongs to the AirPlay stages, so the request that follows must not
  // throw the user back to the start. The mouse stage above was replaced because it is not one of
  // them.
  o.panels.showAirPlayTroubleshootingTutorial("x");
  o.panels.presentAirPlayConnectionTutorialIfNeeded("again");
  EXPECT_EQ(o.panels.stage(), EasyConnectionTutorialStage::airPlayTroubleshooting) << "an AirPlay stage stays";
  o.health = AirPlayStreamHealth::receivingVideo();
  o.clear();
  // Video arriving ends the whole guide: the stage is cleared and both panels are hidden within
  // this call, without waiting for a deferred sync.
  o.panels.airPlayHealthChanged(o.health);
  EXPECT_EQ(o.panels.stage(), std::nullopt);
  EXPECT_EQ(o.tutorial.calls, Calls{"hide AirPlay receiving video"});
  EXPECT_EQ(o.pin.calls, Calls{"hide AirPlay receiving video"});
  // Already receiving video: a request dismisses instead.
  o.clear();
  o.panels.presentAirPlayConnectionTutorialIfNeeded("late");
  EXPECT_EQ(o.panels.stage(), std::nullopt);
  // The reason gains a suffix because the stage was already empty. The PIN panel is not part of
  // this path, only the tutorial is told to hide.
  EXPECT_EQ(o.tutorial.calls, Calls{"hide AirPlay already receiving video while state already hidden"});
  // Failures and the PIN's clearing keep the PIN panel.
  o.clear();
  o.panels.airPlayHealthChanged(AirPlayStreamHealth::failed("timeout"));
  o.panels.airPlayHealthChanged(AirPlayStreamHealth::disconnected("peer left"));
  o.panels.pairingPINChanged(std::nullopt);
  // The panel is asked to stay through a failure, a disconnect and the loss of the PIN, since
  // video has not yet made it needless. The extra parentheses keep the commas inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(o.pin.calls, (Calls{"keep AirPlay failed: timeout", "keep AirPlay disconnected: peer left",
                                "keep AirPlay PIN state cleared before video"}));
  o.clear();
  o.panels.disappeared();
  EXPECT_EQ(o.pin.calls, Calls{"hide EasyModeView disappeared"});
  EXPECT_TRUE(o.tutorial.calls.empty()) << "the tutorial is not hidden when the page goes";
}

TEST(EasyPanelOrchestration, DeferredSyncOfAStageThatChangedIsDropped) {
  Orchestra o;
  o.panels.presentMouseSetupTutorial("mouse");
  // The stage changes before the 50 ms are over, so four syncs are waiting when the clock moves:
  // two for the mouse stage and two for troubleshooting.
  o.panels.showAirPlayTroubleshootingTutorial("cannot find");
  o.advance(60ms);
  // Both syncs scheduled for the mouse stage are dropped.
  for (const std::string& call : o.tutorial.calls) EXPECT_EQ(call.rfind("show airPlayTroubleshooting", 0), 0u) << call;
  // The count matters as well as the loop above, which would also pass if no call had been
  // recorded.
  EXPECT_EQ(o.tutorial.calls.size(), 2u);
}

TEST(EasyPanelOrchestration, ALivePictureHidesThePanelButKeepsTheStage) {
  Orchestra o;
  o.panels.presentMouseSetupTutorial("mouse");
  // Set after the request but before its syncs are due. The picture is looked at when a sync runs,
  // so both of them turn into hides.
  o.frame = true;
  o.advance(60ms);
  EXPECT_EQ(o.tutorial.calls,
            (Calls{"hide stage changed-deferred active frame present", "hide mouse-deferred active frame present"}));
  EXPECT_EQ(o.panels.stage(), EasyConnectionTutorialStage::mouseSetup);
  o.frame = false;
  o.clear();
  // Reporting a window acts at once, with no deferral: the panels get the window first, and then
  // the stage kept from before is shown again now that no picture is in the way. A null window is
  // passed on as well.
  o.panels.hostWindowReported(nullptr, "viewDidMoveToWindow");
  EXPECT_EQ(o.tutorial.calls,
            (Calls{"attach none viewDidMoveToWindow", "show mouseSetup host-window-viewDidMoveToWindow"}));
  EXPECT_EQ(o.pin.calls, Calls{"attach none viewDidMoveToWindow"}) << "no PIN published: nothing shown";
}

TEST(EasyPanelOrchestration, PanelActionsBackHideAndClose) {
  Orchestra o;
  o.panels.presentAirPlayConnectionTutorialIfNeeded("card");
  o.advance(60ms);
  ASSERT_TRUE(o.tutorial.last.cannotFind);
  // Runs the callback the panel would call for its own button. It was handed over by the deferred
  // show, hence the advance before it.
  o.tutorial.last.cannotFind();
  EXPECT_EQ(o.panels.stage(), EasyConnectionTutorialStage::airPlayTroubleshooting);
  o.advance(60ms);
  // Back shows the start at once, then once more after the deferred sync.
  o.clear();
  o.tutorial.last.back();
  EXPECT_EQ(o.tutorial.calls, Calls{"show airPlayStart AirPlay troubleshooting returned to start"});
  o.advance(60ms);
  EXPECT_EQ(o.tutorial.calls.size(), 2u);
  // Don't show again: dismissed and stored; a later PIN no longer brings it, the mouse tutorial still opens.
  o.tutorial.last.hide();
  EXPECT_EQ(o.panels.stage(), std::nullopt);
  EXPECT_TRUE(o.defaults.boolForKey("easyAirPlayConnectionTutorialHidden"));
  o.clear();
  o.currentPIN = "9876";
  o.panels.pairingPINChanged(o.currentPIN);
  EXPECT_EQ(o.panels.stage(), std::nullopt);
  EXPECT_EQ(o.tutorial.calls, Calls{"hide AirPlay tutorial hidden preference"});
  // The preference covers only the tutorial; the PIN itself must still reach the user, who needs
  // it to pair.
  EXPECT_EQ(o.pin.calls, Calls{"show 9876 AirPlay PIN requested"});
  o.panels.presentMouseSetupTutorial("mouse");
  o.advance(60ms);
  // The user's close clears the stage; the next deferred sync finds nothing to show.
  o.tutorial.last.close();
  EXPECT_EQ(o.panels.stage(), std::nullopt);
  o.clear();
  o.advance(60ms);
  // Clearing the stage is a stage change too, so it schedules a sync of its own, and that one
  // reports a hide instead of reopening what the user closed.
  EXPECT_EQ(o.tutorial.calls, Calls{"hide stage changed-deferred no active stage"});
}

// The queue outlives the orchestration here, and the work it holds comes due after the destructor
// has run. That work has to notice this and leave the panels alone.
TEST(EasyPanelOrchestration, DeferredSyncsDoNothingOnceTheOrchestrationIsGone) {
  TempDir dir;
  UserDefaults defaults(dir.path() / "d.plist");
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue queue("main", time);
  RecordingPINPanel pin;
  RecordingTutorialPanel tutorial;
  {
    EasyPanelOrchestration panels(
        pin, tutorial,
        {[] { return std::optional<std::string>(); }, [] { return AirPlayStreamHealth::idle(); }, [] { return false; },
         [] { return false; }, [] { return true; }, [] { return std::string("none"); }},
        defaults, queue);
    panels.presentMouseSetupTutorial("mouse");
  }
  // 100 ms is well past the 50 ms delay, so the empty record means the syncs were dropped and not
  // merely still waiting.
  time->advance(100ms);
  queue.runPending();
  EXPECT_TRUE(tutorial.calls.empty());
}

TEST(EasyConnectionTutorialPanel, VideoHeightAndShortcutIdentifiers) {
  TutorialVideoAsset asset;
  asset.preferredDisplayHeight = 360;
  EXPECT_EQ(EasyConnectionTutorialPanel::videoDisplayHeight(asset, 700), 360);
  // The same asset loses height in a shorter panel, from 360 to 240, while the 200 below is not
  // stretched by a panel 900 high. Without an asset no room is taken.
  EXPECT_EQ(EasyConnectionTutorialPanel::videoDisplayHeight(asset, 420), 240);
  asset.preferredDisplayHeight = 200;
  EXPECT_EQ(EasyConnectionTutorialPanel::videoDisplayHeight(asset, 900), 200);
  EXPECT_EQ(EasyConnectionTutorialPanel::videoDisplayHeight(std::nullopt, 900), 0);
  // The name is lower-cased, its spaces become hyphens and a fixed prefix goes in front, which
  // gives the object names the later tests look up.
  EXPECT_EQ(EasyConnectionTutorialPanel::shortcutIdentifier("Mouse On Shortcut"),
            "easy-connection-shortcut-mouse-on-shortcut");
  // This build was given no shortcut links.
  EXPECT_TRUE(EasyConnectionTutorialPanel::mouseOnShortcutURL().isEmpty());
  EXPECT_TRUE(EasyConnectionTutorialPanel::mouseOffShortcutURL().isEmpty());
}

// Receives the links the shortcut buttons open.
class LinkSink : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> opened;
 public slots:
  // QDesktopServices calls this by its name through the meta-object, so it has to remain a slot
  // taking one QUrl. Q_OBJECT in a source file is also why the .moc is included at the end.
  void open(const QUrl& url) { opened.push_back(url); }
};

TEST(EasyConnectionTutorialPanel, StagesShowTheirControlsAndNoShortcutsWithoutLinks) {
  int cannotFind = 0, back = 0, hide = 0;
  // Builds, shows and settles a panel for one stage. The caller owns it, and the callbacks count
  // into the locals above, which therefore have to outlive it.
  auto make = [&](EasyConnectionTutorialStage stage) {
    auto panel = std::make_unique<EasyConnectionTutorialPanel>(
        stage, std::nullopt, QSizeF(300, 640), false, [&] { ++cannotFind; }, [&] { ++back; }, [&] { ++hide; });
    panel->show();
    settle();
    return panel;
  };
  auto has = [](QWidget& root, const char* id) { return root.findChild<QAbstractButton*>(id) != nullptr; };
  {
    auto start = make(EasyConnectionTutorialStage::airPlayStart);
    EXPECT_EQ(start->findChild<QLabel*>("easy-connection-tutorial-title")->text(), "Start AirPlay on your iPhone");
    EXPECT_TRUE(has(*start, "easy-connection-tutorial-hide"));
    EXPECT_TRUE(has(*start, "easy-connection-tutorial-cannot-find"));
    EXPECT_FALSE(has(*start, "easy-connection-tutorial-back"));
    // click() does nothing on a disabled button, so the count also proves that the button was
    // enabled.
    start->findChild<QAbstractButton*>("easy-connection-tutorial-cannot-find")->click();
    EXPECT_EQ(cannotFind, 1);
  }
  {
    auto trouble = make(EasyConnectionTutorialStage::airPlayTroubleshooting);
    EXPECT_EQ(trouble->findChild<QLabel*>("easy-connection-tutorial-title")->text(), "Can't find Velmora?");
    EXPECT_TRUE(has(*trouble, "easy-connection-tutorial-back"));
    EXPECT_FALSE(has(*trouble, "easy-connection-tutorial-cannot-find"));
    EXPECT_NE(trouble->findChild<QWidget*>("easy-connection-tutorial-persistence-card"), nullptr);
    trouble->findChild<QAbstractButton*>("easy-connection-tutorial-back")->click();
    trouble->findChild<QAbstractButton*>("easy-connection-tutorial-hide")->click();
    EXPECT_EQ(back, 1);
    EXPECT_EQ(hide, 1);
  }
  {
    LinkSink sink;
    QDesktopServices::setUrlHandler("https", &sink, "open");
    // The capture starts before the panel is made, because the line it waits for is logged while
    // the mouse stage is being built and shown.
    LogCapture log;
    auto mouse = make(EasyConnectionTutorialStage::mouseSetup);
    EXPECT_EQ(mouse->findChild<QLabel*>("easy-connection-tutorial-title"), nullptr);
    EXPECT_FALSE(has(*mouse, "easy-connection-tutorial-hide"));
    EXPECT_TRUE(log.has({.category = "EasyMode",
                         .tag = "EasyConnectionTutorialMouseSetup",
                         .fields = {{"order", "required-shortcuts-manual"}}}))
        << log.dump();
    for (int i = 1; i <= 4; ++i)
      EXPECT_EQ(mouse->findChild<QLabel*>(QString("easy-connection-mouse-step-%1").arg(i))->text(), QString::number(i));
    // Without links the shortcuts are left out rather than pointing nowhere.
    EXPECT_FALSE(has(*mouse, "easy-connection-shortcut-mouse-on-shortcut"));
    EXPECT_FALSE(has(*mouse, "easy-connection-shortcut-mouse-off-shortcut"));
    for (QLabel* label : mouse->findChildren<QLabel*>()) {
      EXPECT_NE(label->text(), "Shortcuts");
      EXPECT_NE(label->text(), "Or do it manually");
    }
    EXPECT_TRUE(sink.opened.empty());
    // The handler is registered for the whole process, so it is removed before the sink goes out
    // of scope and cannot affect later tests.
    QDesktopServices::unsetUrlHandler("https");
  }
}

// With both links built in, the shortcut rows do not wrap: the guide is as
// wide as they need at the phone-proportioned widths of short screens
// (266 at 1366x768), so nothing is cut at the edge of its column, which
// never scrolls sideways; the rows open their links.
TEST(EasyConnectionTutorialPanel, MouseSetupWithLinksIsNeverNarrowerThanItsRows) {
  const EasyConnectionTutorialPanel::MouseShortcuts links{QUrl("https://links.test/mouse-on"),
                                                          QUrl("https://links.test/mouse-off")};
  // 260 is the least width tutorialContentSize gives, so the hardest case comes first.
  for (const double width : {260.0, 266.0, 333.0}) {
    SCOPED_TRACE(width);
    EasyConnectionTutorialPanel panel(EasyConnectionTutorialStage::mouseSetup, std::nullopt,
                                      QSizeF(width, width * 844 / 390), false, {}, {}, {}, nullptr, links);
    const QSizeF fitted = panel.fitToContent(420);
    EXPECT_GE(fitted.width(), width);
    // fitToContent resizes the panel as well as returning the size; toSize rounds, since a widget
    // has whole pixels.
    EXPECT_EQ(panel.size(), fitted.toSize());
    panel.show();
    settle();
    auto* scroll = panel.findChild<QScrollArea*>("easy-connection-tutorial-mouse-setup");
    ASSERT_NE(scroll, nullptr);
    const QRect column = scroll->viewport()->rect();
    for (QWidget* child : scroll->widget()->findChildren<QWidget*>()) {
      // Hidden children may keep any geometry, so only those that would appear with the panel are
      // measured.
      if (!child->isVisibleTo(&panel)) continue;
      // Positions are mapped into the viewport because a child's own coordinates are relative to
      // its parent, and the viewport's edge is where cutting happens.
      const QRect at(child->mapTo(scroll->viewport(), QPoint(0, 0)), child->size());
      EXPECT_LE(at.right(), column.right())
          << child->metaObject()->className() << " " << child->objectName().toStdString() << " is cut";
    }
    // The links do not depend on the width, so they are tried once, at 260.
    if (width > 260) continue;
    LinkSink sink;
    QDesktopServices::setUrlHandler("https", &sink, "open");
    for (const char* id : {"easy-connection-shortcut-mouse-on-shortcut", "easy-connection-shortcut-mouse-off-shortcut"})
      panel.findChild<QAbstractButton*>(id)->click();
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ(sink.opened, (std::vector<QUrl>{links.on, links.off}));
  }
}

}  // namespace

#include "EasyFloatingPanelsTest.moc"
