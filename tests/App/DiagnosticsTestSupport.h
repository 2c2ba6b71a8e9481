#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "App/AppState.h"
#include "App/Diagnostics/DiagnosticsViewModel.h"
#include "Device/FakeDeveloperTools.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/TestSupport.h"

namespace velmora {

// Control-channel trace lines without a control connection.
struct AirPlayScreenStreamManagerTestProbe {
  static void trace(AirPlayScreenStreamManager& m, std::vector<std::string> lines) {
    m.state_.recentControlTrace = std::move(lines);
  }
};

namespace test {

// 2026-03-04 05:06:07 UTC.
inline std::chrono::system_clock::time_point fixedWallClock() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
}

// A home and data folder of its own, private defaults, stand-in developer
// tools and the shared state the diagnostics read.
class DiagnosticsFixture : public ::testing::Test {
 protected:
  TempDir home_{"velmora-diagnostics"};
  ScopedEnvironment homeVariable_{"HOME", home_.path().string()};
  ScopedEnvironment dataHome_{"XDG_DATA_HOME", (home_ / "data").string()};
  UserDefaults defaults_{home_ / "defaults.plist"};
  NotificationCenter center_;
  AppState appState_{center_};
  FakeDeveloperTools tools_;

  DiagnosticsViewModel::Options options(double toolTimeoutSeconds = 10) {
    DiagnosticsViewModel::Options o;
    o.defaults = &defaults_;
    o.wallClock = fixedWallClock;
    o.toolTimeout = std::chrono::duration<double>(toolTimeoutSeconds);
    return o;
  }
};

}  // namespace test
}  // namespace velmora
