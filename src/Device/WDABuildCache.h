#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// The automation server's build products, the key of the tools, project
// and signing team that made them, and a plain-text build log, kept under
// "Velmora/WDABuild" in the XDG data home. Only files, no state in memory;
// nothing throws, file errors are swallowed.
struct WDABuildCache {
  static std::filesystem::path cacheDirectory();
  static std::optional<std::filesystem::path> findXCTestRun();
  static bool isCacheValid();
  // No value when the build tool gives no version.
  static std::optional<std::string> computeCacheKey();
  static void writeCacheKey();
  // Removes the whole cache folder.
  static void invalidate();
  // Removes only "DerivedData".
  static void clearDerivedData();
  // One line; safe from several threads at once.
  static void appendBuildLog(const std::string& text);
  static std::string readBuildLog(int last);
  static void clearBuildLog();
  static std::optional<std::string> bundledWDAProjectPath();

 private:
  static std::optional<std::string> xcodeVersion();
  static std::string wdaVersion();
};

}  // namespace velmora
