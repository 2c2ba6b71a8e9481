#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

// One tutorial video among the application's resources. Equality is field
// by field with exact numbers, so a NaN height or ratio equals nothing.
struct TutorialVideoAsset {
  std::string resourceName;
  std::string fileExtension;
  std::optional<std::string> resourceSubdirectory;
  std::string title;
  std::string accessibilityLabel;
  double preferredDisplayHeight = 0;
  std::optional<double> aspectRatio;

  bool operator==(const TutorialVideoAsset&) const = default;

  // "NAME.EXTENSION", the name every log line prints.
  std::string diagnosticName() const;
  // Looks again (and logs) at every call: the subdirectory first, then the top.
  std::optional<std::filesystem::path> bundleURL() const;
};

}  // namespace velmora
