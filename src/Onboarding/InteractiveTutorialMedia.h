#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Onboarding/TutorialVideoAsset.h"

namespace velmora {

enum class InteractiveTutorialMediaKind { image, animatedImage, loopingVideo };
std::string toString(InteractiveTutorialMediaKind kind);
// Exactly the case names.
std::optional<InteractiveTutorialMediaKind> interactiveTutorialMediaKindFromRawValue(std::string_view raw);

// The illustration a tutorial step or slide may carry.
struct InteractiveTutorialMedia {
  InteractiveTutorialMediaKind kind = InteractiveTutorialMediaKind::image;
  std::string resourceName;
  std::string fileExtension;
  std::string accessibilityLabel;
  std::optional<std::string> resourceSubdirectory;
  double preferredDisplayHeight = 0;
  std::optional<double> aspectRatio;

  bool operator==(const InteractiveTutorialMedia&) const = default;

  // The subdirectory first, then the top of the resources.
  std::optional<std::filesystem::path> bundleURL() const;
  // Looping videos only; the label is both the asset's title and its label.
  std::optional<TutorialVideoAsset> tutorialVideoAsset() const;
  // "KIND:NAME.EXTENSION", how placeholders and log lines name the media.
  std::string mediaDescription() const;
};

}  // namespace velmora
