/*
 * Pins the raw strings of two enums in both directions, along with the order of the display modes,
 * so that renaming an enumerator cannot quietly change a string.
 */
#include <gtest/gtest.h>

#include "Shared/DisplayMode.h"
#include "Shared/VelmoraVideoSourceKind.h"

using namespace velmora;

TEST(VelmoraVideoSourceKind, RawValuesAreExactAndCaseSensitive) {
  // Raw values need not follow the enumerators' names: broadcast is written as replayKit.
  const std::pair<VelmoraVideoSourceKind, const char*> table[] = {
      {VelmoraVideoSourceKind::broadcast, "replayKit"},
      {VelmoraVideoSourceKind::airPlay, "airPlay"},
      {VelmoraVideoSourceKind::iosScreenCaptureUSB, "iosScreenCaptureUSB"},
      {VelmoraVideoSourceKind::screenshot, "screenshot"},
      {VelmoraVideoSourceKind::mjpeg, "mjpeg"},
      {VelmoraVideoSourceKind::h264, "h264"},
      {VelmoraVideoSourceKind::none, "none"}};
  for (auto [kind, raw] : table) {
    EXPECT_EQ(toString(kind), raw);
    EXPECT_EQ(videoSourceKindFromRawValue(raw), kind);
  }
  EXPECT_EQ(videoSourceKindFromRawValue("AirPlay"), std::nullopt);
  EXPECT_EQ(videoSourceKindFromRawValue(" airPlay"), std::nullopt);
}

TEST(DisplayMode, RawValuesAndCaseOrder) {
  // Here too the strings differ from the names, and a lower-case auto is refused.
  EXPECT_EQ(displayModeFromRawValue("Auto"), DisplayMode::automatic);
  EXPECT_EQ(displayModeFromRawValue("Screen"), DisplayMode::screenshot);
  EXPECT_EQ(displayModeFromRawValue("Lite"), DisplayMode::accessibility);
  EXPECT_EQ(displayModeFromRawValue("auto"), std::nullopt);
  // Position matters as well: automatic comes first and accessibility third.
  EXPECT_EQ(allDisplayModes[0], DisplayMode::automatic);
  EXPECT_EQ(allDisplayModes[2], DisplayMode::accessibility);
}
