// The floating toolbars without a window manager: where a panel goes
// against the host and the screen, the panel controller's show, size and
// hide rules, and the controls the two contents offer.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QWindow>
#include <filesystem>

#include "App/AppSettings.h"
#include "App/Easy/EasyModeFakes.h"
#include "Automation/EasyAutomationReplaySessionSummary.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Easy/EasyAutomationToolbar.h"
#include "Views/Easy/EasyFloatingPanelPlacement.h"
#include "Views/Easy/EasyFloatingToolbarPanelContent.h"
#include "Views/Easy/EasyFloatingToolbarPanelController.h"
#include "Views/Easy/EasyShortcutHelpPanel.h"
#include "Views/WidgetTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"

#include <QTest>

using namespace velmora;
using C = EasyToolbarCommand;

namespace {

using P = EasyFloatingPanelPlacement;

// The x is the host's centre less half the panel: 800 - 142 = 658. Below means the host's bottom
// plus 8, 900 + 8 = 908; above means its top less 8 and the panel's height, 100 - 8 - 44 = 48.
// With the host's bottom at 980 the y would be 988, so the limit 1000 - 44 - 12 = 944 is taken
// even though it covers the host.
TEST(EasyFloatingToolbarPlacement, CentredEightOffTheHostTwelveInsideTheScreenAndNeverSwitchingSides) {
  const QRectF screen(0, 0, 1600, 1000);
  const QSizeF panel(284, 44);
  struct Case {
    const char* name;
    QRectF host;
    const char* anchor;
    QPointF origin;
    const char* branch;
  } cases[] = {
      {"below", {600, 100, 400, 800}, "below", {658, 908}, "below-host"},
      {"above", {600, 100, 400, 800}, "above", {658, 48}, "above-host"},
      {"other anchor reads below", {600, 100, 400, 800}, "left", {658, 908}, "below-host"},
      {"bottom of the screen: overlaps the host", {600, 150, 400, 830}, "below", {658, 944}, "screen-bottom-clamped"},
      {"top of the screen", {600, 40, 400, 800}, "above", {658, 12}, "screen-top-clamped"},
      {"off the left edge", {-300, 100, 400, 800}, "below", {12, 908}, "below-host"},
      {"off the right edge", {1400, 100, 400, 800}, "below", {1304, 908}, "below-host"},
  };
  for (const auto& c : cases) {
    std::string branch;
    // The branch describes the vertical choice alone: the two rows held at the left and right
    // edges still report below-host, though their x was changed.
    EXPECT_EQ(P::toolbarPanelOrigin(c.host, panel, screen, c.anchor, &branch), c.origin) << c.name;
    EXPECT_EQ(branch, c.branch) << c.name;
  }
  // A screen narrower than the panel plus both margins: 12 from its right edge.
  EXPECT_EQ(P::toolbarPanelOrigin({0, 0, 200, 300}, panel, QRectF(0, 0, 300, 1000), "below").x(), 300 - 284 - 12);
}

// Fills in just the two command lists; a test that needs settings or bindings sets them on the
// returned value before applying it.
EasyFloatingToolbarPanelContentValue content(std::vector<C> visible, std::vector<C> overflow) {
  EasyFloatingToolbarPanelContentValue v;
  v.visibleCommands = std::move(visible);
  v.overflowCommands = std::move(overflow);
  return v;
}

TEST(EasyFloatingToolbarPanelController, ShowsOnlyWithAHostSizesAtLeast44AndReusesItsContent) {
  QWidget host;
  host.resize(390, 844);
  host.show();
  // The host needs a native window before windowHandle() can be handed to the controller, so the
  // test waits until it is exposed.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  EasyFloatingToolbarPanelController controller("Velmora Easy Toolbar");
  controller.update(true, true, false, "below", true, "", content({C::home}, {}), {300, 44}, "no-host");
  // Asking for visibility is not enough: without a host no panel is even created.
  EXPECT_EQ(controller.panel(), nullptr);

  controller.attachHostWindow(host.windowHandle(), "test");
  controller.update(true, true, false, "left", true, "", content({C::home}, {C::mute}), {20, 10}, "first");
  ASSERT_NE(controller.panel(), nullptr);
  EXPECT_TRUE(controller.panel()->isVisible());
  EXPECT_EQ(controller.currentAnchor(), "below");
  // The 20 x 10 asked for is raised to 44 in both directions, and the unknown anchor "left" was
  // stored as below.
  EXPECT_EQ(controller.panel()->size(), QSize(44, 44));
  // The transient parent ties the panel to its host, so that a window manager can keep the two
  // together.
  EXPECT_EQ(controller.panel()->windowHandle()->transientParent(), host.windowHandle());
  QWidget* first = controller.content();

  controller.update(true, true, true, "above", true, "", content({C::home, C::mute}, {}), {300, 44}, "second");
  // Only 0.4 wider than the update before. Such a small difference is not taken over, and the
  // recorded size stays at 300, which spares the panel a resize for rounding noise.
  controller.update(true, true, true, "above", true, "", content({C::home, C::mute}, {}), {300.4, 44}, "third");
  EXPECT_EQ(controller.lastContentSize(), QSizeF(300, 44));
  // The same widget received the new commands by being updated in place, even though the anchor
  // and the window flags changed too.
  EXPECT_EQ(controller.content(), first);
  EXPECT_TRUE(controller.panel()->windowHandle()->flags() & Qt::WindowStaysOnTopHint);
  // The other kind of content replaces the widget.
  controller.update(true, true, false, "above", false, "", EasyAutomationToolbarValue{}, {284, 44}, "automation");
  EXPECT_NE(qobject_cast<EasyAutomationToolbar*>(controller.content()), nullptr);

  controller.update(false, true, false, "above", false, "", EasyAutomationToolbarValue{}, {284, 44}, "hidden");
  // Hiding keeps the panel object, which is why it can still be dereferenced here and after the
  // host is gone.
  EXPECT_FALSE(controller.panel()->isVisible());
  EXPECT_FALSE(controller.desiredVisible());
  controller.attachHostWindow(nullptr, "gone");
  // The request says visible again, but with the host detached the panel has nothing to stand
  // against and stays hidden.
  controller.update(true, true, false, "below", false, "", EasyAutomationToolbarValue{}, {284, 44}, "no-host-again");
  EXPECT_FALSE(controller.panel()->isVisible());
}

TEST(EasyFloatingToolbarPanelContent, RowButtonsOverflowMenuAndActiveStates) {
  QWidget window;
  auto* view = new EasyFloatingToolbarPanelContent(&window);
  test::TempDir dir("velmora-toolbar-content");
  UserDefaults defaults(dir / "defaults.plist");
  AppSettings settings(defaults);
  // The stored anchor decides the button's wording: with the toolbar above, the command offers to
  // move it below, and the button counts as active.
  settings.setEasyFloatingToolbarAnchor("above");
  auto v = content({C::dashboard, C::controlBarPosition, C::appearance}, {C::mute, C::controlBarPosition});
  v.commands.settings = &settings;
  view->apply(v);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  QToolButton* move = view->commandButton(C::controlBarPosition);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->accessibleName(), "Move Toolbar Below");
  EXPECT_TRUE(move->property("easyActive").toBool());
  EXPECT_FALSE(view->commandButton(C::appearance)->property("easyActive").toBool());  // dark
  EXPECT_EQ(view->commandButton(C::dashboard)->objectName(), "easy-toolbar-command-dashboard");
  EXPECT_TRUE(view->overflowButton()->isVisible());
  const auto actions = view->overflowMenu()->actions();
  // The overflow keeps the order it was given. controlBarPosition is in both lists on purpose, so
  // the row and the menu can be seen to use the same title.
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->objectName(), "easy-toolbar-overflow-command-mute");
  EXPECT_EQ(actions[1]->text(), "Move Toolbar Below");

  // Without a phone the commands sent to it are disabled and say why; the
  // toolbar's own stay; a phone that connects enables them.
  bool phone = false;
  // The binding reads the local variable when it is called, so the test can connect the phone
  // later without applying a new value.
  v.commands.phoneInputConnected = [&] { return phone; };
  v.visibleCommands = {C::dashboard, C::home};
  view->apply(v);
  QToolButton* home = view->commandButton(C::home);
  EXPECT_FALSE(home->isEnabled());
  EXPECT_NE(home->toolTip().indexOf("connected over Bluetooth"), -1) << home->toolTip().toStdString();
  // The accessible description is the tool tip without its leading title, so a screen reader that
  // has already read the name does not repeat it.
  EXPECT_EQ(home->accessibleDescription(), home->toolTip().mid(QString("iPhone Home: ").size()));
  EXPECT_TRUE(view->commandButton(C::dashboard)->isEnabled());
  EXPECT_FALSE(view->overflowMenu()->actions()[0]->isEnabled());  // mute
  EXPECT_TRUE(view->overflowMenu()->actions()[1]->isEnabled());
  phone = true;
  // Reads the bindings again and updates the existing buttons. The pointer taken before is still
  // used afterwards, so a refresh must not rebuild the row.
  view->refreshFromBindings();
  EXPECT_TRUE(home->isEnabled());
  EXPECT_EQ(home->toolTip(), "iPhone Home");
  EXPECT_TRUE(view->overflowMenu()->actions()[0]->isEnabled());

  // Without overflow no menu; the unlock feedback pops up at its button.
  std::optional<EasyAutoUnlockFeedback> feedback = EasyAutoUnlockFeedback::started();
  auto w = content({C::autoUnlock}, {});
  w.commands.settings = &settings;
  // A getter and a setter over the same local. The popover opens because the getter returns a
  // value, and closing it writes back through the setter, which leaves the optional empty.
  w.commands.easyAutoUnlockFeedback = {[&] { return feedback; }, [&](const auto& f) { feedback = f; }};
  view->apply(w);
  EXPECT_FALSE(view->overflowButton()->isVisible());
  ASSERT_NE(view->feedbackPopover(), nullptr);
  EXPECT_EQ(view->feedbackPopover()->accessibleName(), "Unlock sequence sent");
  view->feedbackPopover()->close();
  test::settle();
  EXPECT_EQ(feedback, std::nullopt);
}

TEST(EasyAutomationToolbar, StatusAndReplayMenuFollowTheRecorderAndTheEngine) {
  test::FakeEasyModeServices fakes;
  EasyAutomationToolbar toolbar;
  EasyAutomationToolbarValue v;
  v.recorder = fakes.recorder;
  v.replayEngine = fakes.replay;
  v.agentEndpointServer = fakes.agent;
  toolbar.apply(v);
  EXPECT_EQ(toolbar.recordToggle()->accessibleName(), "Record automation");
  // The menu is rebuilt on request, so changes in the fake replay engine show up only after the
  // next such call.
  toolbar.rebuildReplayMenu();
  auto names = [&] {
    std::vector<std::string> out;
    for (QAction* a : toolbar.replayMenu()->actions())
      if (!a->isSeparator()) out.push_back(a->objectName().toStdString());
    return out;
  };
  // With no sessions a placeholder entry fills the list, and refresh remains available. Separators
  // are skipped by names().
  EXPECT_EQ(names(), (std::vector<std::string>{"easy-automation-no-recordings", "easy-automation-refresh-sessions"}));

  for (int i = 0; i < 10; ++i) {
    EasyAutomationReplaySessionSummary s;
    s.id = "s" + std::to_string(i);
    fakes.replay->list.push_back(s);
  }
  fakes.replay->replaying = true;
  fakes.recorder->recording = true;
  fakes.recorder->saved = "/tmp/x";
  // The fakes hold plain fields, so the toolbar learns of a change only through this signal, sent
  // once the fields are set.
  emit fakes.recorder->changed();
  EXPECT_EQ(toolbar.recordToggle()->accessibleName(), "Stop automation recording");
  EXPECT_EQ(toolbar.statusText()->text(), "REC");  // recording wins over the saved check
  toolbar.rebuildReplayMenu();
  const auto listed = names();
  // While a replay runs, stopping it comes first in the menu, ahead of Play Latest. Of the ten
  // sessions eight are listed, which keeps the menu short.
  EXPECT_EQ(listed.front(), "easy-automation-stop-replay");
  EXPECT_EQ(listed[1], "easy-automation-play-latest");
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const auto& n) { return n.rfind("easy-automation-session-", 0) == 0; }),
            8);
  fakes.agent->listening = true;
  emit fakes.agent->changed();
  EXPECT_EQ(toolbar.agentToggle()->accessibleName(), "Automation on — right-click to copy access token");
}

// A recording that stopped on its own says how it ended; a damaged session
// is listed with why it cannot replay, and Play Latest takes the newest one
// that can.
TEST(EasyAutomationToolbar, ARecordingStoppedAtTheLimitAndADamagedSessionSayWhy) {
  test::FakeEasyModeServices fakes;
  EasyAutomationToolbar toolbar;
  EasyAutomationToolbarValue v;
  v.recorder = fakes.recorder;
  v.replayEngine = fakes.replay;
  std::vector<std::string> played;
  v.playSession = [&](const EasyAutomationReplaySessionSummary& s, bool) { played.push_back(s.id); };
  toolbar.apply(v);
  fakes.recorder->saved = "/tmp/x";
  fakes.recorder->status = "Saved";
  emit fakes.recorder->changed();
  // An ordinary "Saved" needs no words of its own, so the text is hidden; other outcomes, like the
  // limit below, are shown as they are. The toolbar itself is never shown, so isVisibleTo asks
  // whether the text would appear if it were.
  EXPECT_FALSE(toolbar.statusText()->isVisibleTo(&toolbar));
  fakes.recorder->status = "Stopped at the 16 MiB limit: saved";
  emit fakes.recorder->changed();
  EXPECT_TRUE(toolbar.statusText()->isVisibleTo(&toolbar));
  EXPECT_EQ(toolbar.statusText()->text(), "Stopped at the 16 MiB limit: saved");

  // The damaged session is the newer of the two, 3000 against 2000, so picking merely the latest
  // start would choose the one that cannot be replayed.
  fakes.replay->list = {{.id = "broken", .startedAt = 3000, .damage = "manifest too large (17.3 MiB, limit 16 MiB)"},
                        {.id = "fine", .startedAt = 2000, .replayableEventCount = 4}};
  toolbar.rebuildReplayMenu();
  QAction* why = toolbar.replayMenu()->findChild<QAction*>("easy-automation-damaged-session-broken");
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->text(), "Cannot replay: manifest too large (17.3 MiB, limit 16 MiB)");
  EXPECT_FALSE(why->isEnabled());
  // The damaged session gets the disabled line with its reason in place of a play action, not in
  // addition to one.
  EXPECT_EQ(toolbar.replayMenu()->findChild<QAction*>("easy-automation-play-session-broken"), nullptr);
  QAction* latest = toolbar.replayMenu()->findChild<QAction*>("easy-automation-play-latest");
  ASSERT_NE(latest, nullptr);
  latest->trigger();
  // Playing may need a turn of the event loop after the trigger, so events are processed until a
  // session arrives. The comparison below then also rules out a second one.
  EXPECT_TRUE(test::waitUntil([&] {
    QCoreApplication::processEvents();
    return !played.empty();
  }));
  EXPECT_EQ(played, std::vector<std::string>{"fine"});
}

}  // namespace

namespace {

// Tab reaches every button of the row in order, and Space sends its command.
TEST(EasyFloatingToolbarPanelContent, TabReachesEachButtonAndSpacePressesIt) {
  test::LogCapture log;
  QWidget window;
  auto* view = new EasyFloatingToolbarPanelContent(&window);
  test::TempDir dir("velmora-toolbar-keys");
  UserDefaults defaults(dir / "defaults.plist");
  AppSettings settings(defaults);
  const std::vector<C> row{C::dashboard, C::search, C::volumeDown, C::volumeUp, C::mute, C::home};
  // One overflow command is enough to bring up the overflow button, the last stop of the Tab
  // order.
  auto v = content(row, {C::screenshot});
  v.commands.settings = &settings;
  view->apply(v);
  window.resize(320, 44);
  window.show();
  // Key focus belongs to the active window, so without activation focusWidget() could be null and
  // the first Tab would lead nowhere.
  ASSERT_TRUE(test::activateWindow(window));
  QTest::keyClick(&window, Qt::Key_Tab);
  for (C command : row) {
    QToolButton* button = view->commandButton(command);
    ASSERT_TRUE(button);
    EXPECT_EQ(QApplication::focusWidget(), button) << EasyToolbarCommands::rawValue(command);
    // The key goes to whichever widget has the focus, not to the button by name, so the press
    // really tests where Tab arrived.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    test::settle();
    // The press is handed on once; the log is where the toolbar reports it.
    EXPECT_EQ(log.countLines({.tag = "EasyToolbarCommand",
                              .fields = {{"source", "floating-toolbar-visible"},
                                         {"command", EasyToolbarCommands::rawValue(command)}}}),
              1u)
        << log.dump();
    // Moves on from the button just pressed, so pressing it must not have taken the focus away.
    // After the last command this leads to the overflow button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(QApplication::focusWidget(), view->overflowButton());
}

// At 420 wide, each title and shortcut is whole, wrapped where it must be,
// and so is the note that says whose shortcuts they are.
TEST(EasyShortcutHelpPanel, EveryLineIsWhole) {
  EasyShortcutHelpPanel panel(false);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  test::settle();
  EXPECT_EQ(panel.width(), 420);
  const auto shots = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
  std::filesystem::create_directories(shots);
  // The picture is for people to look at; no check depends on it having been saved.
  panel.grab().save(QString::fromStdString((shots / "easy-shortcut-help.png").string()));
  // With room for a title bar and a panel on a 768-high screen.
  EXPECT_LE(panel.height(), 680);
  // Measures the text at the label's own width, with wrapping only if the label wraps, and
  // compares that with the room it has. The height of 10000 lets the text run to as many lines as
  // it needs. The last condition keeps the label's right edge clear of the panel's: at 420 wide
  // its x must stay below 397.
  auto whole = [&](QLabel* label) {
    const QRect room = label->contentsRect();
    const int flags = label->wordWrap() ? Qt::TextWordWrap : 0;
    const QRect need = QFontMetrics(label->font()).boundingRect(QRect(0, 0, room.width(), 10000), flags, label->text());
    // A label can have room for its text and still reach beyond the panel, so its far corner is
    // mapped into the panel's coordinates as well.
    const QPoint farCorner = label->mapTo(&panel, room.bottomRight());
    return need.width() <= room.width() && need.height() <= room.height() && farCorner.x() < panel.width() - 23;
  };
  auto* note = panel.findChild<QLabel*>("easy-shortcut-help-note");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->text().contains("act on the iPhone")) << note->text().toStdString();
  EXPECT_TRUE(whole(note));
  // Going through the default order means a command added there without a line in this panel fails
  // at the lookup.
  for (C command : EasyToolbarCommands::defaultOrder()) {
    auto* shortcut =
        panel.findChild<QLabel*>(QString::fromStdString("easy-shortcut-" + EasyToolbarCommands::rawValue(command)));
    ASSERT_TRUE(shortcut);
    EXPECT_TRUE(whole(shortcut)) << shortcut->text().toStdString();
    // Titles are found by their text, not by an object name, so a title shortened in the panel
    // would leave this null. If several labels carry the same text, the last one found is
    // measured.
    QLabel* title = nullptr;
    for (QLabel* l : panel.findChildren<QLabel*>())
      if (l->text() == QString::fromStdString(EasyToolbarCommands::title(command))) title = l;
    ASSERT_TRUE(title) << EasyToolbarCommands::title(command);
    EXPECT_TRUE(whole(title)) << title->text().toStdString();
  }
}

}  // namespace
