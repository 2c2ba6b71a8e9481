// Keyboard focus as a person sees it, offscreen in both appearances: each
// control reached with Tab looks different from itself unfocused by a ring
// that stands out from what was there, and an unchecked check box shows its
// box. Each look is saved in build/screenshots/ for review.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>

#include "App/AppSettings.h"
#include "App/AppState.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Easy/EasyAutomationToolbar.h"
#include "Views/Easy/EasyBluetoothAutoConnectOverlay.h"
#include "Views/Home/VelmoraHomeView.h"
#include "Views/Style/VelmoraStyle.h"
#include "WidgetTestSupport.h"
#include "support/TestPaths.h"

using namespace velmora;

namespace {

using velmora::test::settle;
using velmora::test::shown;

double focusChannel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double focusLuminance(QColor c) {
  return 0.2126 * focusChannel(c.redF()) + 0.7152 * focusChannel(c.greenF()) + 0.0722 * focusChannel(c.blueF());
}
double focusContrast(QColor a, QColor b) {
  const double x = focusLuminance(a), y = focusLuminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

std::filesystem::path focusShots() {
  const auto dir = std::filesystem::path(velmora::test::binaryDir()) / "screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

// Pixels that changed on focus to something 3:1 apart from what was there
// (the contrast asked of a control's own marks).
int focusRingPixels(const QImage& before, const QImage& after) {
  if (before.size() != after.size()) return 0;
  int count = 0;
  for (int y = 0; y < before.height(); ++y)
    for (int x = 0; x < before.width(); ++x)
      if (focusContrast(before.pixelColor(x, y), after.pixelColor(x, y)) >= 3) ++count;
  return count;
}

class FocusLook : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    UserDefaults::standard().set("appAppearanceMode", PlistValue(std::string(light() ? "light" : "dark")));
    AppSettings::setStyleMaker(&VelmoraStyle::create);
    AppSettings::applyAppAppearanceMode(light() ? "light" : "dark", "test");
  }
  void TearDown() override {
    UserDefaults::standard().removeObject("appAppearanceMode");
    AppSettings::setStyleMaker(nullptr);
    AppSettings::applyAppAppearanceMode("dark", "test");
  }
  bool light() const { return GetParam(); }
  const char* name() const { return light() ? "light" : "dark"; }

  // Tabs through the window until `target` has focus; false when it never does.
  static bool tabTo(QWidget& window, QWidget* target) {
    for (int i = 0; i < 60 && QApplication::focusWidget() != target; ++i) {
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Tab);
      settle(1);
    }
    return QApplication::focusWidget() == target;
  }
  // Each control of the window, reached with Tab, against itself before.
  void expectRings(QWidget& window, const std::vector<QWidget*>& controls, const std::string& what) {
    ASSERT_TRUE(velmora::test::activateWindow(window));
    for (QWidget* control : controls) {
      ASSERT_TRUE(control);
      const QString id = control->objectName().isEmpty() ? control->accessibleName() : control->objectName();
      if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
      settle();
      ASSERT_FALSE(control->hasFocus()) << id.toStdString();
      const QImage before = control->grab().toImage();
      before.save(QString::fromStdString((focusShots() / ("unfocused-" + what + "-" + name() + "-")).string()) + id +
                  ".png");
      ASSERT_TRUE(tabTo(window, control)) << id.toStdString();
      settle();
      const QImage after = control->grab().toImage();
      after.save(QString::fromStdString((focusShots() / ("focus-" + what + "-" + name() + "-")).string()) + id +
                 ".png");
      // At least a line round a square of the control's height.
      EXPECT_GE(focusRingPixels(before, after), 4 * control->height()) << id.toStdString() << " in " << name();
    }
  }
};

TEST_P(FocusLook, HomePageButtonsShowARingWhenTabbedTo) {
  NotificationCenter center;
  AppState state{center};
  VelmoraHomeView page(
      state, [] {}, [] {});
  page.resize(1040, 700);
  page.show();
  settle();
  expectRings(page, {shown(page, "home-usb-start-horizontal"), shown(page, "sidebar-action-settings")}, "home");
  page.resize(500, 700);
  settle();
  expectRings(page, {shown(page, "compact-settings")}, "home");
}

// The card that is a button, over the picture: its ring is not hidden under the card.
TEST_P(FocusLook, TheSetupTutorialCardShowsARing) {
  QWidget window;
  window.setStyleSheet("background: black;");
  auto* column = new QVBoxLayout(&window);
  auto* overlay = new EasyBluetoothAutoConnectOverlay(
      {.phase = BluetoothAutoConnectOverlayPhase::setupRequired, .message = "Setup required", .detail = "Pair once"},
      [] {}, light(), &window);
  column->addWidget(overlay);
  window.resize(360, 120);
  window.show();
  // Once its fade-in is over.
  QAbstractButton* button = overlay->setupButton();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !button->graphicsEffect(); }, 10000));
  expectRings(window, {button}, "autoconnect");
}

// The automation toolbar's buttons are drawn by a style sheet of their own.
TEST_P(FocusLook, TheAutomationToolbarButtonsShowARing) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* toolbar = new EasyAutomationToolbar(&window);
  column->addWidget(toolbar);
  window.resize(284, 44);
  window.show();
  settle();
  expectRings(window, {toolbar->recordToggle(), toolbar->replayMenuButton(), toolbar->agentToggle()}, "automation");
}

TEST_P(FocusLook, StandardControlsShowARingAndCheckBoxesTheirBox) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* button = new QPushButton("Copy Logs");
  auto* box = new QCheckBox("Hide the desktop cursor");
  auto* field = new QLineEdit;
  auto* tool = new QToolButton;
  tool->setText("More");
  tool->setAutoRaise(true);
  for (QWidget* w : std::initializer_list<QWidget*>{button, box, field, tool}) column->addWidget(w);
  button->setObjectName("push-button");
  box->setObjectName("check-box");
  field->setObjectName("line-edit");
  tool->setObjectName("tool-button");
  window.resize(320, 200);
  window.show();
  settle();

  // The unchecked box, unfocused, stands out from the window by 3:1.
  QStyleOptionButton option;
  option.initFrom(box);
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  const QImage look = box->grab().toImage();
  look.save(QString::fromStdString((focusShots() / ("checkbox-unchecked-" + std::string(name()) + ".png")).string()));
  const QColor background = window.palette().color(QPalette::Window);
  double best = 1;
  for (int y = indicator.top(); y <= indicator.bottom(); ++y)
    for (int x = indicator.left(); x <= indicator.right(); ++x)
      best = std::max(best, focusContrast(look.pixelColor(x, y), background));
  EXPECT_GE(best, 3.0) << name();

  expectRings(window, {button, box, field, tool}, "controls");
}

INSTANTIATE_TEST_SUITE_P(Appearances, FocusLook, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Light" : "Dark"); });

}  // namespace
