// The home page offscreen: its width rules, its two layouts, the connection
// rows, the quick settings over the defaults, the palette and the symbols.
#include <gtest/gtest.h>

#include <set>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <QScrollArea>
#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/Easy/EasyModeFakes.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Home/QVMHomeActionButtonStyle.h"
#include "Views/Home/QVMProductLinks.h"
#include "Views/Home/QVMUI.h"

#include "Views/Home/SidebarActionButton.h"
#include "Views/Home/VelmoraHomeLayout.h"
#include "Views/Home/VelmoraHomeView.h"
#include "Views/Style/VelmoraSymbols.h"
#include "Views/Style/VelmoraTextStyle.h"
#include "WidgetTestSupport.h"
#include "support/LogCapture.h"

using namespace velmora;

namespace {

using velmora::test::settle;
using velmora::test::shown;

// UserDefaults::standard() is one store shared by the whole process, so a preference written by
// one test would still be there for the next page. Removing the key, rather than writing a value,
// lets a page show what it falls back to when nothing is stored. A preference that a test here
// writes has to be in this list.
void clearHomeDefaults() {
  for (const char* key : {"appAppearanceMode", "bluetoothAutoConnect", "autoReconnect", "easyAirPlayQuality",
                          "easyLiveMouse", "easyHideLocalCursor"})
    UserDefaults::standard().removeObject(key);
}

// gtest builds a new fixture for each test, so the counters begin at zero and no page is carried
// over. The page is not built in SetUp(): a test can store preferences or start a log capture
// first and then call open().
class HomePage : public ::testing::Test {
 protected:
  // Member order matters here: state_ is constructed from center_, and page_, declared last, is
  // destroyed first, while the state and the counters its callbacks write to still exist.
  NotificationCenter center_;
  AppState state_{center_};
  // Raised by the two callbacks that open() hands to the page, so a click can be checked by its
  // effect without starting anything real.
  int starts_ = 0, settingsOpened_ = 0;
  std::unique_ptr<VelmoraHomeView> page_;

  // Cleared before as well as after, so values left by other tests in the same process don't
  // count. TearDown() runs before the members are destroyed, so an open page is still alive while
  // its keys are removed.
  void SetUp() override { clearHomeDefaults(); }
  void TearDown() override { clearHomeDefaults(); }

  // The returned reference holds until the next open() or the end of the test. A second call
  // builds the new page before the old one is destroyed, since the assignment to page_ comes last.
  VelmoraHomeView& open(int width, int height = 700) {
    page_ = std::make_unique<VelmoraHomeView>(
        state_, [this] { ++starts_; }, [this] { ++settingsOpened_; });
    page_->resize(width, height);
    page_->show();
    settle();
    return *page_;
  }
};

}  // namespace

TEST(HomeLayout, WidthRules) {
  // The limit itself belongs to the wide layout, and fractions count: 859.9 is not rounded up to
  // 860.
  EXPECT_TRUE(VelmoraHomeLayout::isCompact(859.9));
  EXPECT_FALSE(VelmoraHomeLayout::isCompact(860));
  // The steps lie 274 apart, which fits columns of at least 260 with gaps of 14: two need 260 + 14
  // + 260 = 534, three 808, four 1082 and five 1356, so 1400 gives five. Below 260 the count stays
  // at one, even for width 0.
  const std::pair<double, int> columns[] = {{0, 1},   {259, 1},  {533, 1},  {534, 2}, {807, 2},
                                            {808, 3}, {1081, 3}, {1082, 4}, {1400, 5}};
  for (auto [width, n] : columns) EXPECT_EQ(VelmoraHomeLayout::gridColumnCount(width), n) << width;
  // 12 + 198 + text + 12: the wide form fits at exactly that width.
  EXPECT_TRUE(VelmoraHomeLayout::actionRowFitsWide(24 + 198 + 300, 120, 300));
  EXPECT_FALSE(VelmoraHomeLayout::actionRowFitsWide(24 + 198 + 299.5, 120, 300));
  // The wider of the two texts decides. Here the first needs 24 + 198 + 301 = 523 of the 522
  // available, though the second is just 10 wide.
  EXPECT_FALSE(VelmoraHomeLayout::actionRowFitsWide(24 + 198 + 300, 301, 10));
}

TEST(HomeControls, SidebarIdentifiersAndSupportAddress) {
  // The identifier is built from the visible title, so rewording a title also changes the name by
  // which the page tests look up its button.
  EXPECT_EQ(SidebarActionButton::derivedIdentifier("sidebar-link-", "Email support"), "sidebar-link-email-support");
  EXPECT_EQ(SidebarActionButton::derivedIdentifier("sidebar-action-", "Settings"), "sidebar-action-settings");
  // Only blanks become hyphens; everything else is just lower-cased.
  EXPECT_EQ(SidebarActionButton::derivedIdentifier("sidebar-action-", "Wi-Fi  & USB"), "sidebar-action-wi-fi--&-usb");
  // This build was given no support address: no link to a placeholder.
  EXPECT_TRUE(QVMProductLinks::supportEmail().isEmpty());
}

TEST(HomeControls, PaletteAndButtonStyleFollowTheAppearance) {
  for (bool light : {true, false}) {
    const QPalette palette = AppSettings::appearancePalette(light);
    EXPECT_EQ(QVMUI::isLight(palette), light);
    // rgb() leaves out the alpha, so the two must differ in colour itself and not merely in
    // opacity.
    EXPECT_NE(QVMUI::panel(palette).rgb(), QVMUI::pageBackground(palette).rgb()) << light;
    // The tolerance leaves room for an alpha kept in 8 bits: 31/255 is about 0.1216 and 30/255
    // about 0.1176, both within 0.005 of 0.12.
    EXPECT_NEAR(QVMUI::border(palette).alphaF(), 0.12, 0.005);
    const QVMHomeActionButtonStyle style{light};
    EXPECT_EQ(style.backgroundColor(), light ? QColor(Qt::black) : QColor(Qt::white));
    EXPECT_EQ(style.labelColor(), light ? QColor(Qt::white) : QColor(Qt::black));
  }
}

TEST(HomeControls, EverySymbolHasAPicture) {
  std::set<std::string> seen;
  for (const auto& entry : VelmoraSymbols::table()) {
    const std::string name(entry.symbol);
    // A second entry of a name would never be looked up.
    EXPECT_TRUE(seen.insert(name).second) << name << " is listed twice";
    // An entry may have no theme icon. It skips the theme lookup but must still produce a picture
    // below.
    if (!entry.themeIcon.empty()) {
      EXPECT_TRUE(VelmoraSymbols::fromTheme(name)) << name << " missing from the icon theme";
    }
    // Drawn in red so that the count below can tell a tinted pixel from a black one: a picture
    // that ignored the colour asked for and came out black would count as empty.
    const QImage image = VelmoraSymbols::pixmap(name, 24, Qt::red).toImage();
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 0 && qRed(image.pixel(x, y)) > 0;
    EXPECT_GT(inked, 12) << name;
  }
  // An unknown name gives a null pixmap, not a substitute picture, so a mistyped symbol can be
  // detected.
  EXPECT_TRUE(VelmoraSymbols::pixmap("no.such.symbol", 24, Qt::red).isNull());
}

// The phone is drawn as a phone, taller than wide, not as the icon theme's
// desk-telephone handset.
TEST(HomeControls, ThePhoneSymbolsAreUprightPhones) {
  for (const char* name : {"iphone", "iphone.gen3", "iphone.gen3.radiowaves.left.and.right"}) {
    const QImage image = VelmoraSymbols::pixmap(name, 48, Qt::red).toImage();
    // Starts as a null rectangle, which a union ignores, so the box begins at the first inked
    // pixel and not at the corner of the image.
    QRect inked;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (qAlpha(image.pixel(x, y)) > 0) inked |= QRect(x, y, 1, 1);
    ASSERT_FALSE(inked.isEmpty()) << name;
    // The waves widen the third; its phone is still upright in the middle.
    const int middle = image.width() / 2;
    // With no ink in the middle column these start values survive, and bottom - top is negative,
    // so the check below fails as it should.
    int top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y)
      if (qAlpha(image.pixel(middle, y)) > 0) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    EXPECT_GT(bottom - top, image.height() / 2) << name << " is not upright";
    if (std::string(name) != "iphone.gen3.radiowaves.left.and.right") {
      // Integer arithmetic: a phone 20 pixels wide must be more than 30 high. The symbol with
      // waves is left out because they count towards the width of its box.
      EXPECT_GT(inked.height(), inked.width() * 3 / 2) << name << " " << inked.width() << "x" << inked.height();
    }
  }
}

TEST(HomeControls, TextStylesAreOneTable) {
  EXPECT_EQ(textStyleFont(VelmoraTextStyle::headline).pixelSize(), 13);
  EXPECT_EQ(textStyleFont(VelmoraTextStyle::callout, QFont::DemiBold).weight(), QFont::DemiBold);
  EXPECT_GT(textStyleMetrics(VelmoraTextStyle::largeTitle).pixelSize,
            textStyleMetrics(VelmoraTextStyle::title2).pixelSize);
  EXPECT_GT(textStyleMetrics(VelmoraTextStyle::title3).pixelSize,
            textStyleMetrics(VelmoraTextStyle::caption).pixelSize);
}

TEST_F(HomePage, LayoutSwitchesAt860Points) {
  VelmoraHomeView& page = open(859);
  EXPECT_TRUE(page.isCompactLayout());
  EXPECT_TRUE(shown(page, "compact-settings"));
  EXPECT_FALSE(shown(page, "home-overview"));
  EXPECT_FALSE(shown(page, "sidebar-link-email-support"));

  // The same page is resized, not opened again, so this covers the live switch between layouts as
  // well as the limit.
  page.resize(860, 700);
  settle();
  EXPECT_FALSE(page.isCompactLayout());
  EXPECT_TRUE(shown(page, "home-overview"));
  EXPECT_FALSE(shown(page, "sidebar-link-email-support"));  // no support address built in
  EXPECT_TRUE(shown(page, "sidebar-action-settings"));
  EXPECT_FALSE(shown(page, "compact-settings"));
  EXPECT_EQ(shown(page, "home-sidebar")->width(), 260);
}

// The content column takes the scroll area's width beside the sidebar, up to
// 940, whatever its texts' own widths.
TEST_F(HomePage, TheContentColumnTakesTheWidthBesideTheSidebar) {
  for (const int window : {860, 1040, 1400}) {
    VelmoraHomeView& page = open(window);
    ASSERT_FALSE(page.isCompactLayout());
    // The viewport is measured, not the window, because a visible scroll bar may take some of the
    // width. The next check allows up to 20 for that beyond the sidebar's 260.
    const int room = page.findChild<QScrollArea*>("home-overview-scroll")->viewport()->width();
    EXPECT_GT(room, window - 260 - 20) << window;
    // 44 is what the column loses to its margins: a room of 600 gives 556, while at 1400 the room
    // is above 1120, so the cap applies and the result is 940 - 44 = 896.
    EXPECT_EQ(page.findChild<QWidget*>("home-overview")->width(), std::min(room, 940) - 44) << window;
  }
}

// Tab goes from control to control: no stop on a scroll area, none without a name.
TEST_F(HomePage, EveryTabStopIsANamedControl) {
  VelmoraHomeView& page = open(1040);
  page.activateWindow();
  // Without an active window QApplication::focusWidget() is null, and the walk below would find no
  // stops.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  std::vector<QWidget*> stops;
  // The walk ends when focus returns to the first stop or is lost. The bound of 80 keeps it finite
  // if focus circles without ever reaching the first stop again.
  for (int i = 0; i < 80; ++i) {
    QWidget* at = QApplication::focusWidget() ? QApplication::focusWidget() : &page;
    QTest::keyClick(at, Qt::Key_Tab);
    QWidget* next = QApplication::focusWidget();
    if (!next || (!stops.empty() && next == stops.front())) break;
    stops.push_back(next);
  }
  ASSERT_FALSE(stops.empty());
  for (QWidget* w : stops) {
    const auto* button = qobject_cast<QAbstractButton*>(w);
    // A button without an accessible name of its own is judged by its text, which Qt offers to
    // assistive tools in its place.
    const QString name = !w->accessibleName().isEmpty() ? w->accessibleName() : button ? button->text() : QString();
    EXPECT_FALSE(qobject_cast<QAbstractScrollArea*>(w)) << w->objectName().toStdString();
    EXPECT_FALSE(name.isEmpty()) << w->metaObject()->className() << " " << w->objectName().toStdString();
  }
}

TEST_F(HomePage, StartRowsTakeTheFormThatFitsAndBothStartMirroring) {
  VelmoraHomeView& page = open(1040);
  auto* usb = shown<QAbstractButton>(page, "home-usb-start-horizontal");
  auto* wifi = shown<QAbstractButton>(page, "home-wifi-start-horizontal");
  ASSERT_TRUE(usb && wifi);
  EXPECT_EQ(usb->accessibleName(), "Start USB setup");
  EXPECT_EQ(wifi->toolTip(), "Start AirPlay mirroring");
  EXPECT_GE(usb->width(), 116);
  usb->click();
  EXPECT_EQ(starts_, 1);

  // Narrow enough for the compact form, which is a separate button with its own name, so it is
  // looked up again. Both rows share one start callback, hence the count of 2 after one click on
  // each.
  page.resize(360, 700);
  settle();
  EXPECT_FALSE(shown(page, "home-usb-start-horizontal"));
  auto* compactWifi = shown<QAbstractButton>(page, "home-wifi-start-compact");
  ASSERT_TRUE(compactWifi);
  compactWifi->click();
  EXPECT_EQ(starts_, 2);
  // Nothing else was chosen for Easy mode.
  EXPECT_EQ(state_.activeVideoSource(), VelmoraVideoSourceKind::none);
}

TEST_F(HomePage, SettingsEntriesLogTheirSource) {
  // Begun before the page opens, because the line with "redesigned" checked at the end is logged
  // without any click.
  test::LogCapture log;
  VelmoraHomeView& page = open(1040);
  shown<QAbstractButton>(page, "sidebar-action-settings")->click();
  page.resize(500, 700);
  settle();
  shown<QAbstractButton>(page, "compact-settings")->click();
  EXPECT_EQ(settingsOpened_, 2);
  for (const char* source : {"sidebar", "compact-header"})
    EXPECT_TRUE(log.has({.category = "UI", .tag = "HomeView", .fields = {{"source", source}}})) << source << "\n"
                                                                                                << log.dump();
  EXPECT_TRUE(log.has({.tag = "HomeView", .fields = {{"redesigned", "true"}, {"activeSource", "none"}}}));
}

TEST_F(HomePage, QuickSettingsShowAndWriteTheStoredPreferences) {
  VelmoraHomeView& page = open(1100);
  // Nothing is stored at this point, so these are the page's fallbacks: dark, high quality and
  // every switch on except the hidden cursor. The clicks below toggle from there.
  EXPECT_TRUE(shown<QPushButton>(page, "home-theme-dark")->isChecked());
  EXPECT_TRUE(shown<QCheckBox>(page, "home-auto-connect-bluetooth")->isChecked());
  EXPECT_TRUE(shown<QCheckBox>(page, "home-auto-reconnect")->isChecked());
  EXPECT_TRUE(shown<QPushButton>(page, "home-airplay-quality-high")->isChecked());
  EXPECT_TRUE(shown<QCheckBox>(page, "home-live-mouse")->isChecked());
  EXPECT_FALSE(shown<QCheckBox>(page, "home-hide-mac-cursor")->isChecked());

  shown<QCheckBox>(page, "home-hide-mac-cursor")->click();
  shown<QCheckBox>(page, "home-auto-reconnect")->click();
  shown<QPushButton>(page, "home-airplay-quality-balanced")->click();
  UserDefaults& d = UserDefaults::standard();
  EXPECT_TRUE(d.boolForKey("easyHideLocalCursor"));
  EXPECT_FALSE(d.boolForKey("autoReconnect"));
  EXPECT_EQ(d.stringForKey("easyAirPlayQuality"), "balanced");

  // A change made elsewhere shows at once; a value outside the segments marks none.
  d.set("easyLiveMouse", PlistValue(false));
  d.set("easyAirPlayQuality", PlistValue(std::string("ultra")));
  settle();
  EXPECT_FALSE(shown<QCheckBox>(page, "home-live-mouse")->isChecked());
  EXPECT_FALSE(shown<QPushButton>(page, "home-airplay-quality-high")->isChecked());
  EXPECT_FALSE(shown<QPushButton>(page, "home-airplay-quality-balanced")->isChecked());
}

TEST_F(HomePage, ThemeReadsUnknownAsDarkAndAppliesAChoiceTwice) {
  // Stored before the page opens, so the page meets an unknown mode at its first look. It shows
  // dark but leaves the stored "system" alone until the user chooses.
  UserDefaults::standard().set("appAppearanceMode", PlistValue(std::string("system")));
  test::LogCapture log;
  VelmoraHomeView& page = open(1100);
  EXPECT_TRUE(shown<QPushButton>(page, "home-theme-dark")->isChecked());
  EXPECT_FALSE(shown<QPushButton>(page, "home-theme-light")->isChecked());
  EXPECT_EQ(UserDefaults::standard().stringForKey("appAppearanceMode"), "system");
  EXPECT_FALSE(QVMUI::isLight(shown(page, "home-sidebar")->palette()));
  // Names the fields without their values, so it picks out every application of the appearance
  // whatever its source. The two patterns further down then check the values and the order.
  const test::LogLine applied{.tag = "Appearance", .keys = {"source", "mode"}};
  EXPECT_TRUE(log.has({.tag = applied.tag, .fields = {{"source", "home-appear"}, {"mode", "dark"}}})) << log.dump();

  // Drops the "home-appear" application, which would otherwise make the count below three.
  log.clear();
  shown<QPushButton>(page, "home-theme-light")->click();
  settle();
  EXPECT_EQ(UserDefaults::standard().stringForKey("appAppearanceMode"), "light");
  // Applied twice, by the picker and then by the stored preference.
  std::vector<test::LogCapture::Line> applications;
  for (const auto& line : log.lines())
    if (applied.matches(line.category, line.message)) applications.push_back(line);
  ASSERT_EQ(applications.size(), 2u) << log.dump();
  const test::LogLine byPicker{.fields = {{"source", "home-theme-picker"}, {"mode", "light"}}};
  const test::LogLine byPreferences{.fields = {{"source", "home-preferences"}, {"mode", "light"}}};
  EXPECT_TRUE(byPicker.matches(applications[0].category, applications[0].message)) << applications[0].message;
  EXPECT_TRUE(byPreferences.matches(applications[1].category, applications[1].message)) << applications[1].message;
  EXPECT_TRUE(QVMUI::isLight(shown(page, "home-sidebar")->palette()));
}

namespace {

// The title says a phone is mirroring while its picture is shown, and is
// ready again once the picture has gone.
TEST_F(HomePage, TheTitleSaysWhenThePhoneIsMirroring) {
  VelmoraHomeView& page = open(1040);
  // Reads the label afresh on each call. No settle() comes between a change and its check, so the
  // title has to follow within the call that makes the change.
  auto title = [&] { return page.findChild<QLabel*>("home-title")->text().toStdString(); };
  const std::string idle = title();
  EXPECT_NE(idle, "Your iPhone is mirroring in the Easy window");
  auto phone = std::make_shared<test::FakeAirPlayStream>();
  state_.setActiveSource(phone);
  state_.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
  EXPECT_EQ(title(), idle) << "waiting, no picture yet";
  QImage frame(39, 84, QImage::Format_RGB32);
  frame.fill(Qt::red);
  // The frame is published before the health reports video, and removed before the health returns
  // to idle, so at each health change the picture already agrees with the new state.
  phone->publish(frame);
  phone->setHealth(AirPlayStreamHealth::receivingVideo());
  EXPECT_EQ(title(), "Your iPhone is mirroring in the Easy window");
  phone->frame.reset();
  phone->setHealth(AirPlayStreamHealth::idle());
  EXPECT_EQ(title(), idle);
}

}  // namespace
