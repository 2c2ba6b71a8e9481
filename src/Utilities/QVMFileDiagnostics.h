#pragma once

#include <filesystem>
#include <string>

namespace velmora {

// The opt-in developer trace "qvm-diag.txt", written only when the default
// "QVMDiagnostics" is true (read once per process). It lives in the user's
// private runtime folder, else in a private folder of the user's cache.
struct QVMFileDiagnostics {
  // Empty when neither folder is the user's own.
  static std::filesystem::path defaultPath();
  static constexpr std::uint64_t maximumSize = 8 * 1024 * 1024;

  static bool isEnabled();
  static void log(const std::string& message);

  // Waits until queued lines are written.
  static void flush();
  // Tests: replaces the switch and the path, and forgets the open file.
  static void configureForTesting(bool enabled, std::filesystem::path path);
};

}  // namespace velmora
