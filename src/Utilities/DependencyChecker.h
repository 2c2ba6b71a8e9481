#pragma once

#include <expected>
#include <optional>
#include <string>

namespace velmora {

class Logger;

// Probes for the tools the classic path needs: the developer tools (found
// in ProcessRunner::toolsFolder()) and the port-tunnel tool `iproxy`. Each
// probe waits for its tool without a time-out and absorbs failures into its
// result; a tool that cannot start counts as a failed one.
struct DependencyChecker {
  struct DiagnosticError {
    std::string message;
    bool operator==(const DiagnosticError&) const = default;
  };

  // The active developer directory, from "xcode-select -p"; an empty text
  // when the tool answers with nothing.
  static std::optional<std::string> developerDirectory();
  // Where `name` would lie among the application's bundled tools; whether a
  // file is there is not checked.
  static std::optional<std::string> bundledToolPath(const std::string& name);
  // The bundled copy when that file exists, else the first executable
  // "iproxy" on the search path.
  static std::optional<std::string> iproxyPath();
  // Replaces the developer tools' names (case-sensitive) with plain words.
  static std::string customerFacingDiagnosticText(const std::string& text);
  // Whether the build tool can be found; the failure names the tools literally.
  static std::expected<bool, DiagnosticError> checkXcodeCli();
  static bool isIOSPlatformInstalled();

  static const Logger& logger();

 private:
  static std::optional<std::string> findInPath(const std::string& name);
};

}  // namespace velmora
