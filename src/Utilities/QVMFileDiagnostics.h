#pragma once

#include <filesystem>
#include <string>

class QWidget;

namespace velmora {

// The opt-in developer trace "/tmp/qvm-diag.txt", written only when the
// default "QVMDiagnostics" is true (read once per process).
struct QVMFileDiagnostics {
  static constexpr const char* defaultPath = "/tmp/qvm-diag.txt";
  static constexpr std::uint64_t maximumSize = 8 * 1024 * 1024;

  static bool isEnabled();
  static void log(const std::string& message);
  static void dumpHierarchy(const QWidget* view, const std::string& label, int maxDepth);

  // Waits until queued lines are written.
  static void flush();
  // Tests: replaces the switch and the path, and forgets the open file.
  static void configureForTesting(bool enabled, std::filesystem::path path);
};

}  // namespace velmora
