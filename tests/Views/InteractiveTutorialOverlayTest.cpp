// The tutorial layer over the Easy content: which layout a step gets, where
// clicks land, and the message card's buttons.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "Onboarding/InteractiveTutorialCoordinator.h"
#include "Platform/ManualQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Views/Tutorial/InteractiveTutorialOverlay.h"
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
  ASSERT_EQ(page.coordinator.currentStep()->id, InteractiveTutorialStepID::openKeyboardPanel);

  // No frame yet: waiting, everything blocked.
  EXPECT_EQ(page.overlay->layout(), Layout::waiting);
  EXPECT_EQ(page.content.childAt(50, 20), page.overlay->shield());

  page.coordinator.updateSwiftUITargetFrames({{T::easyConnectKeyboard, QRectF(5, 5, 100, 30)}}, "test");
  EXPECT_EQ(page.overlay->layout(), Layout::spotlight);
  EXPECT_EQ(page.overlay->hole(), QRectF(0, 0, 120, 50));
  EXPECT_EQ(page.content.childAt(50, 20), page.keyboard);  // the hole is open
  EXPECT_EQ(page.content.childAt(400, 400), page.overlay->shield());
  EXPECT_EQ(page.content.childAt(115, 45), nullptr);  // inside the hole, off the button: the page itself
  EXPECT_FALSE(page.buttonNamed("Let's do it"));

  // A frame outside the content is no frame.
  page.coordinator.updateSwiftUITargetFrames({{T::easyConnectKeyboard, QRectF(900, 5, 100, 30)}}, "test");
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

}  // namespace
