/*
 * Checks that AppSettings reads and writes typed settings over a UserDefaults store backed by a
 * plist file. The fixture tests get a store of their own in a temporary directory, so what one
 * writes is not there for the next. They cover the defaults, change signals between two instances
 * on one store, persistence, and the static reconnect helpers that read the store directly. The
 * other tests call static functions that take no store: choice labels, scroll scaling and the
 * palette.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QWidget>
#include <cmath>

#include "App/AppSettings.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using velmora::test::TempDir;

class AppSettingsTest : public ::testing::Test {
 protected:
  // Must stay above defaults_: members are initialised in order of declaration, and the store's
  // path is built from this directory.
  TempDir dir_;
  UserDefaults defaults_{dir_ / "defaults.plist"};
};

TEST_F(AppSettingsTest, FreshDefaultsReadEveryDocumentedDefault) {
  AppSettings s(defaults_);
  EXPECT_EQ(AppSettings::keys().size(), 36u);
  EXPECT_EQ(s.defaultDisplayMode(), "Auto");
  EXPECT_EQ(s.mjpegQuality(), 80);
  EXPECT_FALSE(s.alwaysOnTop());
  EXPECT_DOUBLE_EQ(s.scrollSensitivity(), 8.0);
  EXPECT_TRUE(s.autoReconnect());
  EXPECT_EQ(s.wdaPort(), 8100);
  EXPECT_EQ(s.menuBarThumbnailWidth(), 480);
  EXPECT_EQ(s.selectedTeamID(), "");
  EXPECT_EQ(s.easyPointerTransportVariant(), "ABS-MOUSE");
  EXPECT_EQ(s.easyToolbarVisibleCommandOrder(), "dashboard,volumeDown,volumeUp,mute,home,showCursor");
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // order after controlBarPosition is left open.
  EXPECT_EQ(
      s.easyToolbarCommandOrder().rfind("dashboard,volumeDown,volumeUp,mute,home,showCursor,controlBarPosition", 0),
      0u);
  EXPECT_EQ(s.easyToolbarVisibleCommandLimit(), 6);
  EXPECT_EQ(s.appAppearanceMode(), "dark");
  EXPECT_EQ(s.easyAirPlayQuality(), "high");
  EXPECT_FALSE(s.easyAirPlayConnectionTutorialHidden());
  EXPECT_FALSE(s.easyPointerDefaultsMigrated());
  EXPECT_EQ(s.easyPerformanceDefaultsVersion(), 0);
  EXPECT_FALSE(defaults_.hasObject("alwaysOnTop"));  // reading writes nothing
}

TEST_F(AppSettingsTest, AChangeThroughOneInstanceIsSeenAndAnnouncedByAnother) {
  AppSettings writer(defaults_), reader(defaults_);
  QSignalSpy spy(&reader, &AppSettings::changed);
  writer.setAlwaysOnTop(true);
  writer.setEasyAirPlayQuality("balanced");
  // A key that is not a setting must raise no signal, so the count below stays at two.
  defaults_.set("unrelatedKey", PlistValue(1));
  EXPECT_TRUE(reader.alwaysOnTop());
  EXPECT_EQ(reader.easyAirPlayQuality(), "balanced");
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0).at(0).toString(), "alwaysOnTop");
  // A second store on the same file, opened while the first is still alive, sees the value only if
  // the setter has already written it to disk.
  UserDefaults reopened(dir_ / "defaults.plist");
  EXPECT_TRUE(AppSettings(reopened).alwaysOnTop());  // persisted
}

TEST(AppSettingsChoices, LabelsNormaliseUnknownValuesToTheDefault) {
  EXPECT_EQ(AppSettings::EasyAirPlayQualityChoice().label("HIGH"), "High");
  EXPECT_EQ(AppSettings::EasyAirPlayQualityChoice().label(""), "High");
  EXPECT_EQ(AppSettings::EasyAirPlayQualityChoice().label("balanced"), "Balanced");
  EXPECT_EQ(AppSettings::EasyFloatingToolbarAnchorChoice().label("left"), "Below");
  EXPECT_EQ(AppSettings::EasyToolbarBackgroundStyleChoice().label("Glass"), "Solid");
  EXPECT_EQ(AppSettings::EasyTrackpadSwipeToDragModeChoice().label("delayed"), "Delayed");
  EXPECT_EQ(AppSettings::AppAppearanceModeChoice().label("light"), "Light");
  EXPECT_EQ(AppSettings::EasyToolbarStyleChoice().normalized("docked"), "floating");
}

TEST_F(AppSettingsTest, ReconnectHelpersDefaultToOnAndReadStoredForms) {
  EXPECT_TRUE(AppSettings::autoReconnectEnabled(defaults_));
  defaults_.set("autoReconnect", PlistValue(false));
  EXPECT_FALSE(AppSettings::autoReconnectEnabled(defaults_));

  EXPECT_TRUE(AppSettings::bluetoothAutoConnectEnabled(defaults_));
  defaults_.set("bluetoothAutoConnect", PlistValue(0));
  EXPECT_FALSE(AppSettings::bluetoothAutoConnectEnabled(defaults_));
  // The number 0 and the boolean false switch the helper off, but the string "no" is not taken as
  // a boolean and leaves the default, on.
  defaults_.set("bluetoothAutoConnect", PlistValue("no"));
  EXPECT_TRUE(AppSettings::bluetoothAutoConnectEnabled(defaults_));
  defaults_.set("bluetoothAutoConnect", PlistValue(false));
  EXPECT_FALSE(AppSettings::bluetoothAutoConnectEnabled(defaults_));
}

// The result is delta times sensitivity over 8, the default. The factor stops at 2.5 and 0.125:
// sensitivity 40 would give 50 but gives 25, as 20 does, and 0.5 gives 1.25, as 1 does. A NaN
// sensitivity acts like 8, and a delta that is not finite gives 0.
TEST(AppSettingsScroll, ScaledScrollDeltaTable) {
  const double nan = std::nan("");
  const std::tuple<double, double, double> table[] = {
      {10, 8, 10},   {10, 40, 25},     {10, 20, 25}, {10, 0.5, 1.25}, {10, 1, 1.25},
      {10, nan, 10}, {INFINITY, 8, 0}, {nan, 8, 0},  {-4, 16, -8},
  };
  for (auto [delta, sensitivity, expected] : table)
    EXPECT_DOUBLE_EQ(AppSettings::scaledScrollDelta(delta, sensitivity), expected) << delta << " " << sensitivity;
}

TEST(AppSettingsAppearance, OnlyExactlyLightGivesTheLightPalette) {
  // Created before any mode is applied, so the checks below show that a widget that already exists
  // follows the change.
  QWidget window;
  velmora::test::LogCapture capture;
  const std::pair<std::optional<std::string>, std::string> table[] = {
      {std::nullopt, "Fusion.Dark"}, {"Light", "Fusion.Dark"}, {"", "Fusion.Dark"},
      {"light", "Fusion.Light"},     {"dark", "Fusion.Dark"},
  };
  for (const auto& [mode, expected] : table) {
    AppSettings::applyAppAppearanceMode(mode, "test");
    EXPECT_EQ(AppSettings::effectiveAppearanceName(), expected) << mode.value_or("<absent>");
    // Lightness runs from 0 to 255, so 128 splits dark from light.
    bool darkWindow = window.palette().color(QPalette::Window).lightness() < 128;
    EXPECT_EQ(darkWindow, expected == "Fusion.Dark") << mode.value_or("<absent>");
  }
  EXPECT_TRUE(capture.has({.tag = "Appearance",
                           .fields = {{"source", "test"},
                                      {"mode", "light"},
                                      {"appearance", "Fusion.Light"},
                                      {"effective", "Fusion.Light"}}}))
      << capture.dump();
}
