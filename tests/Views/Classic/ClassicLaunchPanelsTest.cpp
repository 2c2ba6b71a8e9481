// The USB connection screen's panels and the classic window's floating
// pieces, offscreen: what each shows for its state, what its presses do,
// and pictures of each state in build/screenshots/ for review.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "App/ClassicBringUpStandIns.h"
#include "App/SoftwareUpdateController.h"
#include "Device/AutoLaunchManager.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Classic/AutoLaunchProgressView.h"
#include "Views/Classic/ForceUpdateView.h"
#include "Views/Classic/OnboardingWelcomeView.h"
#include "Views/Classic/PulsingDot.h"
#include "Views/Classic/ReconnectBannerView.h"
#include "Views/Classic/USBLaunchFailureView.h"
#include "Views/Controls/ActivitySpinner.h"
#include "Views/WidgetTestSupport.h"
#include "support/LogCapture.h"
#include "support/ManualEventLoop.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Phase = AutoLaunchManager::LaunchPhase;
using Kind = Phase::Kind;
using Row = AutoLaunchProgressView::RowState;

namespace {

const std::filesystem::path kShots = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";

// Waits for fades to end, then writes what the widget shows now to name.png under kShots. Callers
// put the widget in its final state first.
void save(QWidget& widget, const std::string& name) {
  std::filesystem::create_directories(kShots);
  // Items that just appeared finish fading in first.
  const auto faded = std::chrono::steady_clock::now() + 400ms;
  // The condition comes true after 400 ms, well inside the 1 s limit. The wait is there to keep
  // events running, since a plain sleep would stop the fades too.
  waitUntil([&] { return std::chrono::steady_clock::now() > faded; }, 1s);
  widget.grab().save(QString::fromStdString((kShots / (name + ".png")).string()));
}

// A manager whose bring-up nothing starts; its polls reach a closed port.
struct Launcher {
  // Declared before manager, so it is destroyed after it: the manager is given a pointer to
  // loop.main.
  ManualEventLoop loop;
  bool phoneListed = false;
  bool firstBuild = false;
  int attempts = 0;
  std::unique_ptr<AutoLaunchManager> manager;
  Launcher() {
    auto t = tools(phoneListed, attempts);
    // Reads the field at each call, so a test can change firstBuild after the manager has been
    // made. The lambda holds this, so a Launcher has to stay where it was built.
    t.isFirstBuild = [this] { return firstBuild; };
    // One closed port stands in for all four endpoints.
    const int closed = closedLoopbackPort();
    manager = std::make_unique<AutoLaunchManager>(ClassicEndpoints::withLocalPorts(closed, closed, closed, closed), t,
                                                  &loop.main);
  }
  // Stops the manager while the loop and the fields its tools read still exist.
  ~Launcher() { manager->stopAll(); }
};

// isVisibleTo(&root) tells whether a spinner would show if root did, so a spinner inside a hidden
// row is not counted, while root itself need not be on screen.
int visibleSpinners(QWidget& root) {
  int n = 0;
  for (auto* s : root.findChildren<ActivitySpinner*>())
    if (s->isVisibleTo(&root)) ++n;
  return n;
}

// Gives one state per row, top to bottom, taken from the accessible description of the row's
// label. Labels without text are passed over; a second label with text would add an entry and
// break the comparison with five states. Each step's row must exist under its numbered object
// name, because the pointer is used unchecked.
std::vector<std::string> rowStates(QWidget& root) {
  std::vector<std::string> states;
  for (int i = 0; i < AutoLaunchProgressView::stepCount; ++i) {
    auto* row = root.findChild<QWidget*>(QString("usb-auto-launch-step-%1").arg(i));
    for (auto* label : row->findChildren<QLabel*>())
      if (!label->text().isEmpty()) states.push_back(label->accessibleDescription().toStdString());
  }
  return states;
}

}  // namespace

// The step is the index of the row in progress, from 0 to 4. Ready gives 5, one past the last row,
// so every row counts as done; a failure gives -1, below the first row, so every row counts as
// pending.
TEST(ClassicLaunchChecklist, CurrentStepPerPhaseAndElapsedText) {
  struct Case {
    Phase phase;
    int step;
  } cases[] = {{Phase::of(Kind::idle), 0},
               {Phase::of(Kind::detectingDevice), 0},
               {Phase::of(Kind::startingTunnel), 1},
               {Phase::of(Kind::buildingWDA), 2},
               {Phase::of(Kind::launchingWDA), 3},
               {Phase::of(Kind::waitingForWDA), 4},
               {Phase::of(Kind::ready), 5},
               {Phase::of(Kind::externallyManaged), 5},
               {Phase::failed("x"), -1},
               {Phase::failed(""), -1}};
  for (const auto& c : cases) EXPECT_EQ(AutoLaunchProgressView::currentStep(c.phase), c.step) << toString(c.phase);

  EXPECT_EQ(AutoLaunchProgressView::rowState(1, 2), Row::done);
  EXPECT_EQ(AutoLaunchProgressView::rowState(2, 2), Row::active);
  EXPECT_EQ(AutoLaunchProgressView::rowState(3, 2), Row::pending);
  EXPECT_EQ(AutoLaunchProgressView::rowState(4, 5), Row::done);
  EXPECT_EQ(AutoLaunchProgressView::rowState(0, -1), Row::pending);

  // Below 60 the text is plain seconds, from 60 on minutes and two-digit seconds. Minutes are
  // never folded into hours: 3661 is 61 * 60 + 1 and reads 61:01.
  struct Elapsed {
    int seconds;
    const char* text;
  } elapsed[] = {{0, "0s elapsed"},      {7, "7s elapsed"},       {59, "59s elapsed"},    {60, "1:00 elapsed"},
                 {725, "12:05 elapsed"}, {3600, "60:00 elapsed"}, {3661, "61:01 elapsed"}};
  for (const auto& e : elapsed) EXPECT_EQ(AutoLaunchProgressView::formattedElapsed(e.seconds), e.text) << e.seconds;
}

TEST(ClassicLaunchChecklist, ThePanelFollowsEveryPhase) {
  Launcher l;
  int cancels = 0;
  // The view takes its time from the launcher's manual clock, so elapsed texts do not depend on
  // how fast the test runs.
  AutoLaunchProgressView view(
      *l.manager, [&] { ++cancels; }, l.loop.time);
  view.resize(420, 320);
  view.show();
  struct Case {
    Phase phase;
    std::vector<std::string> rows;
    // At most one of these is true in a case. While building, the elapsed text sits inside the
    // build details, which is why elapsedLine is false there.
    bool elapsedLine, buildDetails, connected;
    std::string shot;
  } cases[] = {
      {Phase::of(Kind::idle), {"in progress", "pending", "pending", "pending", "pending"}, false, false, false, "idle"},
      {Phase::of(Kind::detectingDevice),
       {"in progress", "pending", "pending", "pending", "pending"},
       false,
       false,
       false,
       "detecting-device"},
      {Phase::of(Kind::startingTunnel),
       {"done", "in progress", "pending", "pending", "pending"},
       true,
       false,
       false,
       "starting-tunnel"},
      {Phase::of(Kind::buildingWDA),
       {"done", "done", "in progress", "pending", "pending"},
       false,
       true,
       false,
       "building-wda"},
      {Phase::of(Kind::launchingWDA),
       {"done", "done", "done", "in progress", "pending"},
       true,
       false,
       false,
       "launching-wda"},
      {Phase::of(Kind::waitingForWDA),
       {"done", "done", "done", "done", "in progress"},
       true,
       false,
       false,
       "waiting-for-wda"},
      {Phase::of(Kind::ready), {"done", "done", "done", "done", "done"}, false, false, true, "ready"},
      {Phase::of(Kind::externallyManaged),
       {"done", "done", "done", "done", "done"},
       false,
       false,
       true,
       "externally-managed"},
      {Phase::failed("No iOS device connected via USB."),
       {"pending", "pending", "pending", "pending", "pending"},
       false,
       false,
       false,
       "failed"},
  };
  // One view goes through all the phases, so each case also checks that what the phase before had
  // shown is gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.phase));
    l.manager->setPhase(c.phase);
    // The view is read after the event loop has run, so that it has caught up with the new phase.
    settle();
    EXPECT_EQ(rowStates(view), c.rows);
    const bool active = std::count(c.rows.begin(), c.rows.end(), "in progress") > 0;
    // A spinner shows exactly when some row is in progress. Idle counts, as its first row is in
    // progress; ready and failed have none.
    EXPECT_EQ(visibleSpinners(view), active ? 1 : 0);
    EXPECT_EQ(shown(view, "usb-auto-launch-elapsed") != nullptr, c.elapsedLine);
    EXPECT_EQ(shown(view, "usb-auto-launch-build-details") != nullptr, c.buildDetails);
    EXPECT_EQ(shown(view, "usb-auto-launch-connected") != nullptr, c.connected);
    // No phase brings up the trust card by itself; that takes setAwaitingTrust(), which this test
    // never calls.
    EXPECT_EQ(shown(view, "usb-trust-guidance"), nullptr);
    ASSERT_NE(shown<QPushButton>(view, "usb-auto-launch-cancel"), nullptr);
    save(view, "auto-launch-" + c.shot);
  }
  // The last case is a failure, so this also shows that Cancel still answers once the launch has
  // failed.
  shown<QPushButton>(view, "usb-auto-launch-cancel")->click();
  EXPECT_EQ(cancels, 1);
}

TEST(ClassicLaunchChecklist, HintTrustCardBuildDetailsAndTheClock) {
  Launcher l;
  AutoLaunchProgressView view(*l.manager, {}, l.loop.time);
  view.resize(420, 420);
  view.show();

  // Building from the cache with no activity: only the elapsed text.
  l.manager->setPhase(Phase::of(Kind::buildingWDA));
  settle();
  // The same block is read again after the clock has moved, so refreshElapsed() must update it in
  // place and not replace it.
  auto* details = shown(view, "usb-auto-launch-build-details");
  ASSERT_NE(details, nullptr);
  // Hidden labels are left out, so the list holds what a person would read. The indexes used
  // further down follow the order of the labels inside the block.
  std::vector<QString> texts;
  for (auto* label : details->findChildren<QLabel*>())
    if (label->isVisibleTo(details)) texts.push_back(label->text());
  EXPECT_EQ(texts, std::vector<QString>{"0s elapsed"});
  // A first build and its activity; the first-build flag is caught up by the clock.
  l.firstBuild = true;
  l.manager->setBuildActivity("CompileSwift normal arm64 /very/long/path/WebDriverAgentLib/Routing/FBRoute.m");
  // The phase began at 0 on this clock, so 61 s also takes the text over the minute, to 1:01.
  l.loop.time->advance(61s);
  view.refreshElapsed();
  texts.clear();
  for (auto* label : details->findChildren<QLabel*>())
    if (label->isVisibleTo(details)) texts.push_back(label->text());
  // The first-build note comes first and the elapsed text last. The line between them is counted
  // but its wording is not compared.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "First-time build — subsequent launches will be faster");
  EXPECT_EQ(texts[2], "1:01 elapsed");
  EXPECT_EQ(view.formattedElapsed(), "1:01 elapsed");
  save(view, "auto-launch-building-wda-first-build");

  // The hint gives way to the trust card and comes back after it.
  l.manager->setPhase(Phase::of(Kind::waitingForWDA));
  l.manager->setConnectionHint("Trust the developer profile on your iPhone after the first setup.");
  settle();
  EXPECT_NE(shown(view, "usb-auto-launch-hint"), nullptr);
  l.manager->setAwaitingTrust(true);
  settle();
  EXPECT_EQ(shown(view, "usb-auto-launch-hint"), nullptr);
  ASSERT_NE(shown(view, "usb-trust-guidance"), nullptr);
  save(view, "auto-launch-awaiting-trust");

  // "Check Again" polls again: the card goes, the last row is active.
  shown<QPushButton>(view, "usb-trust-check-again")->click();
  settle();
  // The press has to clear the flag in the manager, not just hide the card. The phase is
  // waitingForWDA before and after, so the flag alone decides between card and hint.
  EXPECT_FALSE(l.manager->awaitingTrust());
  EXPECT_EQ(l.manager->phase(), Phase::of(Kind::waitingForWDA));
  EXPECT_EQ(shown(view, "usb-trust-guidance"), nullptr);
  EXPECT_NE(shown(view, "usb-auto-launch-hint"), nullptr);
  EXPECT_EQ(rowStates(view).back(), "in progress");
}

TEST(OnboardingWelcome, EveryPressCallsGetStartedAndTheRowsNeverChange) {
  // Set up before the view is made, so that it catches what the view logs while it is built and
  // shown.
  LogCapture logs;
  int presses = 0;
  OnboardingWelcomeView view([&] { ++presses; });
  view.resize(460, 320);
  view.show();
  settle();
  // Exactly one line is expected, so logging it again on a later repaint or press would need a
  // change here.
  EXPECT_EQ(logs.countLines({.tag = "OnboardingWelcomeView", .fields = {{"usingSharedPrimaryButton", "true"}}}), 1u)
      << logs.dump();
  std::vector<QString> texts;
  for (auto* label : view.findChildren<QLabel*>())
    if (!label->text().isEmpty()) texts.push_back(label->text());
  // Labels without text are skipped. What remains is the title, one line that is counted but not
  // compared, and the three rows.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "Welcome to Velmora");
  EXPECT_EQ(texts[2], "Required Apple components installed");
  EXPECT_EQ(texts[3], "Your Apple account is ready");
  EXPECT_EQ(texts[4], "Your iPhone connected via USB for the first setup");
  auto* button = shown<QAbstractButton>(view, "onboarding-get-started");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->accessibleName(), "Get Started");
  button->click();
  // The button stays live after the first press, so the callback has to stand being called more
  // than once.
  button->click();
  EXPECT_EQ(presses, 2);
  save(view, "onboarding-welcome");
}

TEST(USBLaunchFailure, TheMessageVerbatimAnOptionalFixAndRetry) {
  USBLaunchFailureView view;
  view.resize(420, 120);
  view.show();
  int retries = 0, fixes = 0;
  QObject::connect(&view, &USBLaunchFailureView::retryPressed, [&] { ++retries; });
  QObject::connect(&view, &USBLaunchFailureView::fixPressed, [&] { ++fixes; });
  // The tags are there on purpose. With its default text format a QLabel would take this for rich
  // text and show bold words without the tags.
  view.setFailure("<b>No signing certificate</b> found", QString("Open Developer Settings"));
  settle();
  EXPECT_EQ(shown<QLabel>(view, "usb-error-message")->text(), "<b>No signing certificate</b> found");
  EXPECT_EQ(shown<QLabel>(view, "usb-error-message")->textFormat(), Qt::PlainText);
  auto* fix = shown<QPushButton>(view, "usb-error-fix-button");
  ASSERT_NE(fix, nullptr);
  EXPECT_EQ(fix->text(), "Open Developer Settings");
  save(view, "usb-launch-failure-with-fix");
  fix->click();
  EXPECT_EQ(fixes, 1);
  // Leaving out the fix clears the earlier one: each call replaces the whole state, so a button
  // from an older failure cannot stay behind.
  view.setFailure("");
  settle();
  EXPECT_EQ(shown(view, "usb-error-fix-button"), nullptr);
  EXPECT_EQ(view.fixLabel(), std::nullopt);
  // Retry is offered even when the message is empty and there is no fix.
  shown<QPushButton>(view, "usb-retry-button")->click();
  EXPECT_EQ(retries, 1);
}

TEST(ForceUpdateScreen, UpdateNowAsksTheUpdaterAndNothingBehindTakesInput) {
  // Holds the preferences file and is declared first, so the folder outlives the defaults and the
  // updater built on it.
  TempDir dir;
  UserDefaults defaults(dir / "defaults.plist");
  SoftwareUpdater updater(defaults);
  // Declared after the updater, so the window and the screen it owns are gone before the updater
  // is.
  QWidget window;
  window.resize(520, 460);
  auto* behind = new QPushButton("Behind", &window);
  behind->setGeometry(10, 10, 120, 30);
  int behindPresses = 0;
  QObject::connect(behind, &QPushButton::clicked, [&] { ++behindPresses; });
  LogCapture logs;
  // Made after the button, because Qt puts a later sibling on top. No layout sizes it here, so the
  // next line stretches it over the window by hand.
  auto* screen = new ForceUpdateView("A newer Velmora is required.", updater, &window);
  screen->setGeometry(window.rect());
  window.show();
  settle();
  EXPECT_TRUE(
      logs.has({.tag = "ForceUpdateView", .fields = {{"asset", "VelmoraLogo"}, {"width", "80"}, {"height", "80"}}}))
      << logs.dump();
  EXPECT_EQ(shown<QLabel>(*screen, "force-update-message")->text(), "A newer Velmora is required.");

  // A click, a key and the wheel meant for the content behind go nowhere.
  QTest::mouseClick(behind, Qt::LeftButton);
  // Space presses a push button that has the focus. QTest hands its events straight to the widget
  // named, whatever lies above it, so covering the button is not enough: the screen has to keep
  // the input from it.
  behind->setFocus();
  QTest::keyClick(behind, Qt::Key_Space);
  settle();
  EXPECT_EQ(behindPresses, 0);

  int asks = 0;
  // Connected right before the press, so that the one answer counted belongs to that press.
  QObject::connect(&updater, &SoftwareUpdater::checkFinished, [&] { ++asks; });
  auto* updateNow = shown<QPushButton>(*screen, "force-update-now");
  ASSERT_NE(updateNow, nullptr);
  QTest::mouseClick(updateNow, Qt::LeftButton);
  settle();
  EXPECT_EQ(asks, 1);
  // The answer depends on where the program lies, so the expected value is worked out from this
  // test's own path and holds in any build folder.
  EXPECT_EQ(screen->updaterAnswer(), SoftwareUpdater::checkResultFor(QCoreApplication::applicationFilePath()));
  save(window, "force-update-screen");

  // An empty message is an empty line, not the default text.
  screen->setMessage("");
  // The text changes at once, without a turn of the event loop.
  EXPECT_EQ(shown<QLabel>(*screen, "force-update-message")->text(), "");
  // The document's text is shown as it stands, never as markup.
  EXPECT_EQ(shown<QLabel>(*screen, "force-update-message")->textFormat(), Qt::PlainText);

  // Once the screen is gone the content takes input again.
  screen->hide();
  // There is no settle() after hide(), so input must be let through at once. The count is 1 and
  // not more because the earlier click and key were dropped, not held back for later.
  QTest::mouseClick(behind, Qt::LeftButton);
  EXPECT_EQ(behindPresses, 1);
}

TEST(ReconnectBanner, SymbolOrSpinnerPlacedAtTheTopAndGone) {
  QWidget window;
  window.resize(500, 300);
  // Made without a message, so it stays hidden even though its parent window is shown.
  auto* banner = new ReconnectBannerView({}, false, &window);
  window.show();
  settle();
  EXPECT_FALSE(banner->isVisible());
  // The banner has to know the area it belongs to before it is given a text, since its resting
  // place is worked out from that area.
  banner->place(window.rect());
  banner->setBanner(QString("USB disconnected — waiting for the cable…"), true);
  // The banner may take several turns of the event loop to reach its place, so the test waits for
  // the top edge to arrive before it checks the rest.
  ASSERT_TRUE(waitUntil(
      [&] {
        settle(1);
        return banner->geometry().top() == ReconnectBannerView::topPadding;
      },
      5s));
  EXPECT_TRUE(banner->isVisible());
  // One pixel is allowed for rounding: a rectangle 500 wide has its centre at (0 + 499) / 2, which
  // is 249 in whole numbers.
  EXPECT_NEAR(banner->geometry().center().x(), window.rect().center().x(), 1);
  EXPECT_EQ(visibleSpinners(*banner), 1);
  save(window, "reconnect-banner-reconnecting");

  // The same banner changes over while it is shown: the new text replaces the old one and the
  // spinner goes.
  banner->setBanner(QString("USB reconnected"), false);
  settle();
  EXPECT_EQ(visibleSpinners(*banner), 0);
  EXPECT_EQ(banner->message(), "USB reconnected");
  save(window, "reconnect-banner-reconnected");

  banner->setBanner(std::nullopt, false);
  // isPresented() follows the request at once, while the widget is given time to disappear, hence
  // the wait for isVisible() below.
  EXPECT_FALSE(banner->isPresented());
  ASSERT_TRUE(waitUntil(
      [&] {
        settle(1);
        return !banner->isVisible();
      },
      5s));
}

TEST(PulsingDotView, PulsesFromTheMomentItAppears) {
  // Until it is shown, the dot rests at its plain size.
  PulsingDot dot(QColor(52, 199, 89));
  EXPECT_FALSE(dot.isPulsing());
  EXPECT_DOUBLE_EQ(dot.currentScale(), 1.0);
  dot.show();
  EXPECT_TRUE(dot.isPulsing());
  // Waits until the pulse is clearly away from rest, so that scale and opacity have both moved.
  ASSERT_TRUE(waitUntil(
      [&] {
        settle(1);
        return dot.pulse() > 0.2;
      },
      5s));
  EXPECT_GT(dot.currentScale(), 1.0);
  EXPECT_LT(dot.currentOpacity(), 1.0);
  // Limits are checked, not exact values, because the moment of reading within the pulse is not
  // fixed. The scale grows up to pulsedScale while the opacity sinks down to pulsedOpacity.
  EXPECT_LE(dot.currentScale(), PulsingDot::pulsedScale);
  EXPECT_GE(dot.currentOpacity(), PulsingDot::pulsedOpacity);
  // Hidden it rests; shown again it goes on pulsing by itself.
  dot.hide();
  EXPECT_FALSE(dot.isPulsing());
  dot.show();
  EXPECT_TRUE(dot.isPulsing());
}
