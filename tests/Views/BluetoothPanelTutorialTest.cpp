// The pairing tutorial over the real Bluetooth panel on the loopback stack:
// where clicks land in each step, what the spotlight draws, and the
// instruction panel beside the panel and its selector.
#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "Views/Bluetooth/BluetoothDeviceSelectorDialog.h"
#include "Views/Bluetooth/BluetoothHIDPanelWindow.h"
#include "Views/Bluetooth/InteractiveTutorialBluetoothPanelOverlay.h"
#include "Views/BluetoothPanelWindowFixture.h"
#include "Views/Tutorial/InteractiveTutorialSystemInstructionView.h"

using namespace velmora;
using namespace velmora::test::hid;
using namespace std::chrono_literals;

namespace {

using Ev = InteractiveTutorialEvent;
using ID = InteractiveTutorialStepID;

class PanelTutorial : public PanelWindow {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PanelWindow::SetUp());
    window->move(100, 100);
    pump();
  }
  BluetoothPanelSpotlightView* spotlight() const { return window->tutorialOverlay().spotlightView(); }
  BluetoothSystemInstructionPanel& instructions() const { return window->tutorialOverlay().instructionPanel(); }
  ID step() const { return tutorial.currentStep() ? tutorial.currentStep()->id : ID::welcome; }
  static QPoint middle(QWidget* w, QWidget* in) { return w->mapTo(in, w->rect().center()); }
  // A person's click at the button's place: it goes to whatever is on top there.
  void clickAt(QWidget* button) {
    const QPoint at = middle(button, window);
    QWidget* target = window->childAt(at);
    ASSERT_TRUE(target);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, at));
    pump();
  }
  void startAtPrepare() {
    tutorial.startAutomaticallyIfNeeded("test");
    tutorial.recordEvent(Ev{Ev::Kind::primaryAction}, "test");  // welcome
    tutorial.recordEvent(Ev{Ev::Kind::primaryAction}, "test");  // on without the picture
    tutorial.recordEvent(Ev::targetAction(InteractiveTutorialTarget::easyConnectKeyboard), "test");
    ASSERT_EQ(step(), ID::prepareBluetooth);
  }
};

TEST_F(PanelTutorial, SpotlightLetsOnlyTheRingedButtonThrough) {
  // No tutorial: the overlay takes nothing.
  EXPECT_EQ(window->childAt(middle(window->prepareButton(), window)), window->prepareButton());
  EXPECT_FALSE(spotlight()->layoutForDrawing());

  // A step whose target is in the Easy window: nothing drawn, every click blocked.
  tutorial.startAutomaticallyIfNeeded("test");
  tutorial.recordEvent(Ev{Ev::Kind::primaryAction}, "test");
  tutorial.recordEvent(Ev{Ev::Kind::primaryAction}, "test");
  ASSERT_EQ(step(), ID::openKeyboardPanel);
  EXPECT_FALSE(spotlight()->layoutForDrawing());
  EXPECT_EQ(window->childAt(middle(window->prepareButton(), window)), spotlight());
  EXPECT_FALSE(instructions().window() && instructions().window()->isVisible());

  tutorial.recordEvent(Ev::targetAction(InteractiveTutorialTarget::easyConnectKeyboard), "test");
  ASSERT_EQ(step(), ID::prepareBluetooth);
  const auto layout = spotlight()->layoutForDrawing();
  ASSERT_TRUE(layout);
  const QRect prepare(window->prepareButton()->mapTo(window, QPoint(0, 0)), window->prepareButton()->size());
  EXPECT_EQ(layout->ring, QRectF(prepare).adjusted(-10, -10, 10, 10));
  // Flipped once: the card clear of the ring, its rows read top to bottom.
  EXPECT_FALSE(layout->card.intersects(layout->ring));
  EXPECT_LT(layout->rows.title.bottom(), layout->rows.body.top());
  EXPECT_FALSE(layout->rows.failure);
  EXPECT_GE(layout->arrow.left(), layout->ring.right());

  clickAt(window->chooseButton());  // blocked
  EXPECT_EQ(window->childAt(middle(window->chooseButton(), window)), spotlight());
  clickAt(window->prepareButton());  // through the ring
  EXPECT_TRUE(controller->connection().preparation.adapterReady());
  ASSERT_EQ(step(), ID::chooseIPhone);
  EXPECT_TRUE(spotlight()->layoutForDrawing()->ring.contains(middle(window->chooseButton(), window)));
}

TEST_F(PanelTutorial, InstructionPanelBesideTheSelectorThroughTheRestartWait) {
  startAtPrepare();
  clickAt(window->prepareButton());
  ASSERT_EQ(step(), ID::chooseIPhone);
  // The phone forgot this computer, as the guide asks: picking it starts a
  // first pairing, and the restart alert is still to come.
  backend->forgetPairing();
  clickAt(window->chooseButton());
  ASSERT_EQ(step(), ID::macBluetoothSelector);

  QWidget* panel = instructions().window();
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->windowTitle(), "Velmora Onboarding");
  EXPECT_TRUE(panel->isWindow());
  EXPECT_FALSE(panel->parentWidget());
  for (auto flag : {Qt::Tool, Qt::WindowStaysOnTopHint}) EXPECT_TRUE(panel->windowFlags().testFlag(flag)) << flag;
  // Its buttons can be reached from the keyboard once it is clicked into.
  EXPECT_FALSE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(panel->size(),
            BluetoothSystemInstructionPanel::resolvedContentSize(*tutorial.currentStep(), window).toSize());
  EXPECT_FALSE(spotlight()->layoutForDrawing());
  EXPECT_EQ(window->childAt(middle(window->prepareButton(), window)), window->prepareButton());

  // The selector opens on the next turn; the panel stays out of its way.
  BluetoothDeviceSelectorDialog* selector = nullptr;
  ASSERT_TRUE(velmora::test::waitUntil([&] {
    pump();
    selector = window->findChild<BluetoothDeviceSelectorDialog*>();
    return selector && selector->isVisible();
  }));
  const QRectF host = BluetoothSystemInstructionPanel::hostFrame(window);
  EXPECT_TRUE(host.contains(QRectF(selector->frameGeometry())));
  const QRectF screen = window->screen()->availableGeometry();
  EXPECT_EQ(QPointF(panel->frameGeometry().topLeft()),
            tutorial_geometry::instructionPanelOrigin(host, QSizeF(panel->frameGeometry().size()), screen));

  // Paging while the selector is open; a rebuild keeps the place.
  auto* content = instructions().content();
  ASSERT_TRUE(content->showsSequence());
  EXPECT_FALSE(content->backButton());
  content->continueButton()->click();
  content->continueButton()->click();
  EXPECT_EQ(content->continueButton()->text(), "I understand");
  content->backButton()->click();
  EXPECT_EQ(instructions().selectorSequenceState().activeIndex(), 1);
  tutorial.recordEvent(Ev{Ev::Kind::primaryAction}, "test");  // ignored, but published: a rebuild
  pump();
  EXPECT_NE(instructions().content(), content);
  EXPECT_EQ(instructions().selectorSequenceState().activeIndex(), 1);

  // The device chosen: the restart wait, standard layout, guide back at its start.
  ASSERT_GT(selector->deviceList()->count(), 0);
  selector->deviceList()->setCurrentRow(0);
  selector->selectButton()->click();
  pump();
  ASSERT_EQ(step(), ID::restartAlert);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_FALSE(instructions().content()->showsSequence());
  EXPECT_FALSE(instructions().content()->retryButton());
  EXPECT_EQ(instructions().selectorSequenceState().activeIndex(), 0);

  advance(9s);  // no restart alert came
  ASSERT_TRUE(tutorial.failureMessage());
  ASSERT_TRUE(instructions().content()->retryButton());
  instructions().content()->retryButton()->click();
  pump();
  EXPECT_EQ(step(), ID::chooseIPhone);
  EXPECT_FALSE(panel->isVisible());
  EXPECT_TRUE(spotlight()->layoutForDrawing());
  // Choosing again brings the same window back, its guide at the start.
  tutorial.recordEvent(Ev::targetAction(InteractiveTutorialTarget::bluetoothChooseIPhoneButton), "test");
  ASSERT_EQ(step(), ID::macBluetoothSelector);
  EXPECT_EQ(instructions().window(), panel);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(instructions().selectorSequenceState().activeIndex(), 0);

  // Dismissed: nothing drawn, nothing taken, the panel stays hidden.
  tutorial.dismissActiveTutorialFromEscape("test");
  EXPECT_FALSE(spotlight()->layoutForDrawing());
  EXPECT_EQ(window->childAt(middle(window->chooseButton(), window)), window->chooseButton());
}

const InteractiveTutorialStep& stepWithID(const InteractiveTutorialFlow& flow, ID id) {
  for (const auto& step : flow.steps)
    if (step.id == id) return step;
  throw std::logic_error("no such step");
}

QStringList labelTexts(const QWidget& view) {
  QStringList texts;
  for (auto* l : view.findChildren<QLabel*>()) texts << l->text();
  return texts;
}

TEST(InteractiveTutorialSystemInstructionView, SequenceEndsAndStandardLayouts) {
  const auto& first = InteractiveTutorialFlow::firstBluetoothSetup();
  InteractiveTutorialSelectorSequenceState state;
  int retries = 0;
  auto retry = [&] { ++retries; };
  const auto& selector = stepWithID(first, ID::macBluetoothSelector);

  state.setActiveIndex(9, selector, "test");
  InteractiveTutorialSystemInstructionView last(selector, {400, 700}, std::nullopt, state, retry);
  EXPECT_FALSE(last.continueButton());
  EXPECT_TRUE(last.backButton());
  EXPECT_TRUE(labelTexts(last).contains("Now press Select in the Bluetooth selector."));
  EXPECT_TRUE(labelTexts(last).contains("Guided step 7 of 7"));
  // Paging stays inside the ten items and follows the shared state.
  last.backButton()->click();
  EXPECT_EQ(state.activeIndex(), 8);
  ASSERT_TRUE(last.continueButton());
  EXPECT_EQ(last.continueButton()->text(), "Continue");

  // Red for the required slide and for "Important", plain for the others.
  for (auto [index, red] : {std::pair{4, true}, {5, false}, {6, true}}) {
    state.setActiveIndex(index, selector, "test");
    InteractiveTutorialSystemInstructionView view(selector, {400, 700}, "Selector failed", state, retry);
    bool alert = false;
    for (auto* frame : view.findChildren<QFrame*>("selector-card")) alert = alert || frame->property("alert").toBool();
    EXPECT_EQ(alert, red) << index;
    ASSERT_TRUE(view.retryButton());
    view.retryButton()->click();
    EXPECT_EQ(state.activeIndex(), index);  // a retry leaves the guide where it is
  }
  EXPECT_EQ(retries, 3);

  // Any other step: title, chip, body and numbered bullets.
  const auto& wait = stepWithID(first, ID::restartAlert);
  InteractiveTutorialSystemInstructionView standard(wait, wait.systemInstructionPanelSize(), std::nullopt, state,
                                                    retry);
  EXPECT_FALSE(standard.showsSequence());
  const QStringList texts = labelTexts(standard);
  EXPECT_TRUE(texts.contains(QString(QChar(0x26A0)) + " Important"));
  for (const char* n : {"1", "2", "3", "4"}) EXPECT_TRUE(texts.contains(n)) << n;
  EXPECT_FALSE(texts.contains("5"));
  EXPECT_FALSE(standard.retryButton());
  const auto& done = stepWithID(InteractiveTutorialFlow::postBluetoothRestart(), ID::postBluetoothRestart);
  InteractiveTutorialSystemInstructionView celebrated(done, {380, 500}, std::nullopt, state, retry);
  EXPECT_TRUE(labelTexts(celebrated).contains(QString(QChar(0x26A0)) + " Setup complete"));
}

}  // namespace
