// The tutorial layer over the Easy content: which layout a step gets, where
// clicks land, and the message card's buttons.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>

#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Tutorial/InteractiveTutorialOverlay.h"
#include "support/TestPaths.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

using Ev = InteractiveTutorialEvent;
using T = InteractiveTutorialTarget;
using Layout = InteractiveTutorialOverlay::Layout;

struct Page {
  Page() {
    content.resize(800, 600);
    keyboard = new QPushButton("Connect Keyboard", &content);
    keyboard->setGeometry(5, 5, 100, 30);
    overlay = new InteractiveTutorialOverlay(coordinator, true, &content);
    overlay->setGeometry(content.rect());
    overlay->raise();
    content.show();
  }
  QPushButton* buttonNamed(const QString& text) const {
    for (auto* b : content.findChildren<QPushButton*>())
      if (b->text() == text && b->isVisible()) return b;
    return nullptr;
  }

  TempDir folder{"velmora-overlay"};
  UserDefaults defaults{folder / "defaults.plist"};
  ManualQueue main;
  NotificationCenter center;
  InteractiveTutorialCoordinator coordinator{defaults, main, center};
  QWidget content;
  QPushButton* keyboard;
  InteractiveTutorialOverlay* overlay;
};

// Skip is on the card itself, ends the tutorial and keeps it from coming back.
TEST(InteractiveTutorialOverlay, SkipEndsTheTutorialForGood) {
  Page page;
  page.coordinator.startAutomaticallyIfNeeded("test");
  ASSERT_EQ(page.overlay->layout(), Layout::message);
  QPushButton* skip = page.buttonNamed("Skip tutorial");
  ASSERT_TRUE(skip);
  QTest::mouseClick(skip, Qt::LeftButton);
  EXPECT_FALSE(page.coordinator.currentStep());
  EXPECT_EQ(page.overlay->layout(), Layout::none);
  EXPECT_EQ(page.coordinator.persistedPhase(), InteractiveTutorialPhase::completed);
  // The next launch: no tutorial.
  InteractiveTutorialCoordinator next{page.defaults, page.main, page.center};
  next.startAutomaticallyIfNeeded("next launch");
  EXPECT_FALSE(next.currentStep());
}

TEST(InteractiveTutorialOverlay, LayoutsAndWhereClicksLand) {
  Page page;
  EXPECT_EQ(page.overlay->layout(), Layout::none);
  EXPECT_EQ(page.content.childAt(50, 20), page.keyboard);
  EXPECT_EQ(page.content.childAt(400, 400), nullptr);

  page.coordinator.startAutomaticallyIfNeeded("test");
  EXPECT_EQ(page.overlay->layout(), Layout::message);
  QPushButton* primary = page.buttonNamed("Let's do it");
  ASSERT_TRUE(primary);
  EXPECT_EQ(page.content.childAt(50, 20), page.overlay->shield());  // the dim takes the click
  QTest::mouseClick(primary, Qt::LeftButton);
  ASSERT_EQ(page.coordinator.currentStep()->id, InteractiveTutorialStepID::seeIPhoneScreen);

  // The picture step: with its card missing, the wait still offers the way on beside Skip.
  EXPECT_EQ(page.overlay->layout(), Layout::waiting);
  EXPECT_EQ(page.overlay->accessibleDescription(), "Waiting for the AirPlay card");
  for (const char* name : {"Skip tutorial", "Continue to keyboard setup"}) {
    const QPushButton* button = page.buttonNamed(name);
    ASSERT_TRUE(button) << name;
    EXPECT_EQ(page.content.childAt(button->mapTo(&page.content, button->rect().center())), button) << name;
  }
  // Lit, its card carries the same way on, and nothing lets the keyboard step through early.
  page.coordinator.updateWidgetTargetFrames({{T::easyAirPlayCard, QRectF(5, 300, 300, 80)}}, "test");
  ASSERT_EQ(page.overlay->layout(), Layout::spotlight);
  page.coordinator.recordEvent(Ev::targetAction(T::easyConnectKeyboard), "test");
  EXPECT_EQ(page.coordinator.currentStep()->id, InteractiveTutorialStepID::seeIPhoneScreen);
  QPushButton* onward = page.buttonNamed("Continue to keyboard setup");
  ASSERT_TRUE(onward);
  QTest::mouseClick(onward, Qt::LeftButton);
  ASSERT_EQ(page.coordinator.currentStep()->id, InteractiveTutorialStepID::openKeyboardPanel);
  EXPECT_FALSE(page.buttonNamed("Continue to keyboard setup"));

  // No frame yet: waiting, everything blocked; the card names the button as it reads.
  EXPECT_EQ(page.overlay->layout(), Layout::waiting);
  EXPECT_EQ(page.content.childAt(50, 20), page.overlay->shield());
  EXPECT_EQ(page.overlay->accessibleName().toStdString(), page.coordinator.currentStep()->title);
  EXPECT_EQ(page.overlay->accessibleDescription(), "Waiting for the Connect Keyboard button");

  page.coordinator.updateWidgetTargetFrames({{T::easyConnectKeyboard, QRectF(5, 5, 100, 30)}}, "test");
  EXPECT_EQ(page.overlay->layout(), Layout::spotlight);
  EXPECT_EQ(page.overlay->hole(), QRectF(0, 0, 120, 50));
  EXPECT_EQ(page.content.childAt(50, 20), page.keyboard);  // the hole is open
  EXPECT_EQ(page.content.childAt(400, 400), page.overlay->shield());
  EXPECT_EQ(page.content.childAt(115, 45), nullptr);  // inside the hole, off the button: the page itself
  EXPECT_FALSE(page.buttonNamed("Let's do it"));

  // A frame outside the content is no frame.
  page.coordinator.updateWidgetTargetFrames({{T::easyConnectKeyboard, QRectF(900, 5, 100, 30)}}, "test");
  EXPECT_EQ(page.overlay->layout(), Layout::waiting);

  page.coordinator.recordEvent(Ev::targetAction(T::easyConnectKeyboard), "test");
  page.coordinator.recordEvent(Ev{Ev::Kind::bluetoothPrepared}, "test");
  page.coordinator.recordEvent(Ev::targetAction(T::bluetoothChooseIPhoneButton), "test");
  EXPECT_EQ(page.overlay->layout(), Layout::external);
  EXPECT_EQ(page.content.childAt(50, 20), page.overlay->shield());

  page.coordinator.dismissActiveTutorialFromEscape("test");
  EXPECT_EQ(page.overlay->layout(), Layout::none);
  EXPECT_EQ(page.content.childAt(50, 20), page.keyboard);
  EXPECT_FALSE(page.overlay->shield()->isVisible());
}

// A change of step eases in over 0.18 s: the dim and the card come up from
// the last step's look, then nothing keeps running. Frames within one step
// change nothing of the kind.
TEST(InteractiveTutorialOverlay, AChangeOfStepIsAnimatedAndThenStops) {
  Page page;
  EXPECT_FALSE(page.overlay->stepChangeRunning());  // the first look is not a change
  auto dimAt = [&](QPoint at) { return page.content.grab().toImage().pixelColor(at); };
  const QColor undimmed = dimAt(QPoint(400, 580));

  QElapsedTimer clock;
  clock.start();
  page.coordinator.startAutomaticallyIfNeeded("test");
  ASSERT_EQ(page.overlay->layout(), Layout::message);
  EXPECT_TRUE(page.overlay->stepChangeRunning());
  EXPECT_EQ(page.overlay->stepChangeProgress(), 0.0);
  // At its start the page is as it was, the new card not yet seen.
  EXPECT_EQ(dimAt(QPoint(400, 580)), undimmed);
  QFrame* card = page.content.findChild<QFrame*>("interactive-tutorial-card");
  ASSERT_TRUE(card);
  ASSERT_TRUE(card->graphicsEffect());

  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.overlay->stepChangeRunning(); }, 5000));
  EXPECT_GE(clock.elapsed(), InteractiveTutorialOverlay::stepChangeMilliseconds);
  EXPECT_EQ(page.overlay->stepChangeProgress(), 1.0);
  EXPECT_EQ(card->graphicsEffect(), nullptr);  // nothing left to cost a frame
  EXPECT_LT(dimAt(QPoint(400, 580)).lightness(), undimmed.lightness());

  QTest::mouseClick(page.buttonNamed("Let's do it"), Qt::LeftButton);
  EXPECT_TRUE(page.overlay->stepChangeRunning());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.overlay->stepChangeRunning(); }, 5000));
  page.coordinator.updateWidgetTargetFrames({{T::easyAirPlayCard, QRectF(5, 5, 100, 30)}}, "test");
  ASSERT_EQ(page.overlay->layout(), Layout::spotlight);
  EXPECT_FALSE(page.overlay->stepChangeRunning()) << "a new target frame is no change of step";
}

// A short window puts the spotlight card over the lit control: the card,
// which takes clicks for its Skip, leaves the control's place to it.
TEST(InteractiveTutorialOverlay, ALitControlUnderTheCardStillTakesTheClick) {
  Page page;
  page.content.resize(400, 200);
  page.overlay->setGeometry(page.content.rect());
  page.keyboard->setGeometry(150, 120, 100, 30);
  page.coordinator.startAutomaticallyIfNeeded("test");
  QTest::mouseClick(page.buttonNamed("Let's do it"), Qt::LeftButton);
  page.coordinator.recordEvent(Ev{Ev::Kind::primaryAction}, "test");
  page.coordinator.updateWidgetTargetFrames({{T::easyConnectKeyboard, QRectF(150, 120, 100, 30)}}, "test");
  ASSERT_EQ(page.overlay->layout(), Layout::spotlight);
  const QPushButton* skip = page.buttonNamed("Skip tutorial");
  ASSERT_TRUE(skip);
  ASSERT_TRUE(skip->parentWidget()->geometry().intersects(page.keyboard->geometry()));
  EXPECT_EQ(page.content.childAt(200, 135), page.keyboard);
}

// The cards as a person sees them after the restart: the chip and bullets
// of each step, the spotlight card clear of the hole, keeping clicks from
// the page, its Skip the one thing on it that answers.
// Each layout is photographed into build/screenshots/ for review.
TEST(InteractiveTutorialOverlay, CardsAfterTheRestartAndTheFourLayouts) {
  Page page;
  auto* mouse = new QPushButton("Setup Mouse Control", &page.content);
  mouse->setGeometry(300, 500, 200, 40);
  mouse->show();
  const auto shots = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
  std::filesystem::create_directories(shots);
  auto shoot = [&](const char* name) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page.overlay->stepChangeRunning(); }, 5000));
    page.content.grab().save(QString::fromStdString((shots / name).string()));
  };
  auto card = [&]() -> QFrame* {
    for (auto* f : page.content.findChildren<QFrame*>("interactive-tutorial-card"))
      if (f->isVisible()) return f;
    return nullptr;
  };
  auto labels = [&] {
    QStringList texts;
    if (card())
      for (auto* l : card()->findChildren<QLabel*>()) texts << l->text();
    return texts;
  };

  page.coordinator.setPersistedPhase(InteractiveTutorialPhase::bluetoothRestartPending, "test");
  page.coordinator.startAutomaticallyIfNeeded("test");
  ASSERT_EQ(page.overlay->layout(), Layout::message);
  EXPECT_TRUE(labels().contains(QString(QChar(0x2714)) + " Setup complete"));
  EXPECT_TRUE(labels().contains("Velmora will show the mouse setup video next."));
  shoot("easy-tutorial-message.png");
  // Frames that change nothing on the card leave the card itself alone.
  QFrame* shown = card();
  page.coordinator.updateWidgetTargetFrames({{T::easyConnectKeyboard, QRectF(5, 5, 100, 30)}}, "test");
  EXPECT_EQ(card(), shown);

  QTest::mouseClick(page.buttonNamed("Continue"), Qt::LeftButton);
  ASSERT_EQ(page.overlay->layout(), Layout::waiting);
  shoot("easy-tutorial-waiting.png");
  // What it waits for may never come: its Skip takes the click through the dim.
  if (QPushButton* skip = page.buttonNamed("Skip tutorial")) {
    EXPECT_EQ(page.content.childAt(skip->mapTo(&page.content, skip->rect().center())), skip);
  } else {
    ADD_FAILURE() << "no Skip under the waiting card";
  }

  page.coordinator.updateWidgetTargetFrames({{T::easySetupMouseControl, QRectF(300, 500, 200, 40)}}, "test");
  ASSERT_EQ(page.overlay->layout(), Layout::spotlight);
  ASSERT_TRUE(card());
  EXPECT_TRUE(labels().contains(QString(QChar(0x26A0)) + " Important"));
  EXPECT_FALSE(QRectF(card()->geometry()).intersects(*page.overlay->hole()));
  const QWidget* under = page.content.childAt(card()->geometry().center());
  EXPECT_TRUE(under == card() || card()->isAncestorOf(under));
  EXPECT_EQ(page.content.childAt(400, 520), mouse);
  shoot("easy-tutorial-spotlight.png");
  QTest::mouseClick(page.buttonNamed("Skip tutorial"), Qt::LeftButton);
  EXPECT_FALSE(page.coordinator.currentStep());

  // A step that happens elsewhere: a light dim over everything.
  Page other;
  other.coordinator.startAutomaticallyIfNeeded("test");
  other.coordinator.recordEvent(Ev{Ev::Kind::primaryAction}, "test");
  other.coordinator.recordEvent(Ev{Ev::Kind::primaryAction}, "test");
  other.coordinator.recordEvent(Ev::targetAction(T::easyConnectKeyboard), "test");
  other.coordinator.recordEvent(Ev{Ev::Kind::bluetoothPrepared}, "test");
  other.coordinator.recordEvent(Ev::targetAction(T::bluetoothChooseIPhoneButton), "test");
  ASSERT_EQ(other.overlay->layout(), Layout::external);
  other.content.grab().save(QString::fromStdString((shots / "easy-tutorial-external.png").string()));
}

// The welcome card in a narrow Easy window: each wrapped label gets the
// height its lines need at the width it has, and no label is drawn over
// the next.
TEST(InteractiveTutorialOverlay, WelcomeCardGivesEachWrappedLineItsRoom) {
  Page page;
  page.content.resize(300, 650);
  page.overlay->setGeometry(page.content.rect());
  page.coordinator.startAutomaticallyIfNeeded("test");
  ASSERT_EQ(page.overlay->layout(), Layout::message);
  QFrame* card = nullptr;
  for (auto* f : page.content.findChildren<QFrame*>("interactive-tutorial-card"))
    if (f->isVisible()) card = f;
  ASSERT_TRUE(card);
  std::vector<QLabel*> labels;
  for (auto* l : card->findChildren<QLabel*>())
    if (l->isVisible() && l->wordWrap()) labels.push_back(l);
  ASSERT_GE(labels.size(), 4u);
  auto top = [&](QWidget* w) { return w->mapTo(card, QPoint()).y(); };
  std::sort(labels.begin(), labels.end(), [&](QLabel* a, QLabel* b) { return top(a) < top(b); });
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(labels[i]->text().toStdString());
    EXPECT_GE(labels[i]->height(), labels[i]->heightForWidth(labels[i]->width()));
    if (i + 1 < labels.size()) {
      EXPECT_LE(top(labels[i]) + labels[i]->height(), top(labels[i + 1]));
    }
    EXPECT_LE(top(labels[i]) + labels[i]->height(), card->height());
  }
  EXPECT_TRUE(page.content.rect().contains(card->geometry()));
  const auto shots = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
  std::filesystem::create_directories(shots);
  page.content.grab().save(QString::fromStdString((shots / "easy-tutorial-welcome.png").string()));
}

}  // namespace
