// Every test executable runs with its own empty XDG folders and defaults
// file, so that no test reads or writes the developer's real settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>

#include "support/TestSupport.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  velmora::test::TempDir home("velmora-test-home");
  auto make = [&](const char* var, const char* sub) {
    auto dir = home.path() / sub;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv(var, dir.c_str(), 1);
  };
  make("XDG_CONFIG_HOME", "config");
  make("XDG_DATA_HOME", "data");
  make("XDG_CACHE_HOME", "cache");
  make("XDG_RUNTIME_DIR", "runtime");
  setenv("VELMORA_DEFAULTS_FILE", (home.path() / "config" / "defaults.plist").c_str(), 1);
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // No desktop session's buses leak into tests; tests that need one start their own.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
