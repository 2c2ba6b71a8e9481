// The phone's screen size follows the frames, rebinds the pointer surface and
// records the change; the AirPlay fit is written once per geometry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "App/Easy/EasyPhoneScreenSize.h"
#include "Utilities/FrameDropDiagnostics.h"

namespace velmora {
namespace {

struct Bind {
  QSizeF size;
  std::string reason;
};

std::optional<nlohmann::json> lastSizeRecord(const std::string& nextWidth) {
  FrameDropDiagnostics::shared().flush();
  std::optional<nlohmann::json> found;
  for (const auto& line : FrameDropDiagnostics::recentLines("activeVideoFrameSizeChanged", 50)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j["details"]["nextFrameWidth"] == nextWidth) found = j;
  }
  return found;
}

TEST(EasyPhoneScreenSize, AdoptsNewSizesAndRebindsThePointerSurface) {
  std::vector<Bind> binds;
  EasyPhoneScreenSize phone([&](QSizeF size, const std::string& reason) { binds.push_back({size, reason}); });
  EasyPhoneScreenSize::Context context{"airPlay", 0, {390, 844.5}, {390, 844}, std::nullopt};
  EXPECT_EQ(phone.phoneScreenSize(), QSizeF(390, 844));

  EXPECT_TRUE(phone.updatePhoneScreenSize({1170, 2532}, context));
  // The same size again changes nothing.
  EXPECT_FALSE(phone.updatePhoneScreenSize({1170, 2532}, context));
  context.rotationDegrees = -90;
  EXPECT_TRUE(phone.updatePhoneScreenSize({2532, 1170}, context));
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].size, QSizeF(1170, 2532));
  EXPECT_EQ(binds[0].reason, "easy-active-frame-size-changed");
  EXPECT_EQ(binds[1].reason, "easy-active-frame-orientation-changed");
  EXPECT_EQ(phone.phoneScreenSize(), QSizeF(2532, 1170));
  EXPECT_EQ(phone.displayedPhoneScreenSize(90), QSizeF(1170, 2532));

  auto record = lastSizeRecord("2532");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["source"], "easyInputSurface");
  const auto& details = (*record)["details"];
  EXPECT_EQ(details["previousFrameWidth"], "1170");
  EXPECT_EQ(details["previousOrientation"], "portrait");
  EXPECT_EQ(details["nextOrientation"], "landscape");
  EXPECT_EQ(details["orientationChanged"], "true");
  EXPECT_EQ(details["displayRotation"], "270");
  EXPECT_EQ(details["measuredSurfaceHeight"], "845");  // halves away from zero
  EXPECT_EQ(details["availableSurfaceWidth"], "390");
  EXPECT_EQ(details.size(), 14u);  // thirteen and the reason the log adds

  // A size that is not positive is adopted; what is displayed falls back to the default phone.
  EXPECT_TRUE(phone.updatePhoneScreenSize({0, 0}, context));
  EXPECT_EQ(binds.back().reason, "easy-active-frame-orientation-changed");
  EXPECT_EQ(phone.displayedPhoneScreenSize(0), QSizeF(390, 844));
}

TEST(EasyPhoneScreenSize, AirPlayRenderGeometry) {
  auto g = EasyPhoneScreenSize::renderGeometry({1170, 2532}, 0, {390, 844.5}, {390, 844});
  ASSERT_TRUE(g.valid);
  EXPECT_EQ(g.signature, "1170x2532|390x845|0|0.00|0.25");
  EXPECT_NEAR(g.fitted.width(), 390, 1e-9);
  EXPECT_NEAR(g.fitted.height(), 844, 1e-9);

  g = EasyPhoneScreenSize::renderGeometry({1170, 2532}, 90, {0, 0}, {844, 390});
  ASSERT_TRUE(g.valid);
  EXPECT_STREQ(g.surfaceSource, "state-fallback");
  EXPECT_EQ(g.displayedFrame, QSizeF(2532, 1170));
  EXPECT_EQ(g.signature, "1170x2532|844x390|90|0.00|0.00");

  // An image without pixels is taken as the default phone; a bad surface fails.
  g = EasyPhoneScreenSize::renderGeometry({0, 0}, 0, {-1, 10}, {0, 844});
  EXPECT_FALSE(g.valid);
  EXPECT_EQ(g.displayedFrame, QSizeF(390, 844));
}

TEST(EasyPhoneScreenSize, AirPlayLineOncePerGeometryAndOnlyForAirPlay) {
  EasyPhoneScreenSize phone;
  EasyPhoneScreenSize::Context context{"airPlay", 0, {390, 844.5}, {390, 844}, QSizeF(390, 844)};
  EXPECT_TRUE(phone.logAirPlayRenderGeometryIfNeeded({1170, 2532}, "airplay-frame-size-change", context));
  EXPECT_FALSE(phone.logAirPlayRenderGeometryIfNeeded({1170, 2532}, "surface-measured", context));
  context.phoneSurfaceSize = {390, 846};
  EXPECT_TRUE(phone.logAirPlayRenderGeometryIfNeeded({1170, 2532}, "surface-measured", context));

  context.activeSource = "iosScreenCaptureUSB";
  context.phoneSurfaceSize = {500, 900};
  EXPECT_FALSE(phone.logAirPlayRenderGeometryIfNeeded({1170, 2532}, "active-frame-appear", context));
  // Back on AirPlay with the same geometry as last logged: nothing new.
  context.activeSource = "airPlay";
  context.phoneSurfaceSize = {390, 846};
  EXPECT_FALSE(phone.logAirPlayRenderGeometryIfNeeded({1170, 2532}, "active-frame-appear", context));
}

}  // namespace
}  // namespace velmora
