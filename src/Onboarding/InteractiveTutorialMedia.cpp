/*
 * Maps media kinds to and from their text names, finds the media file among the application's
 * resources, and repackages looping videos as video assets. The text name also serves as the
 * prefix of the media description.
 */
#include "Onboarding/InteractiveTutorialMedia.h"

#include "Utilities/ApplicationResources.h"

namespace velmora {

std::string toString(InteractiveTutorialMediaKind kind) {
  switch (kind) {
    case InteractiveTutorialMediaKind::image: return "image";
    case InteractiveTutorialMediaKind::animatedImage: return "animatedImage";
    case InteractiveTutorialMediaKind::loopingVideo: return "loopingVideo";
  }
  // Reached just for a value outside the enum; the switch returns for each named case.
  return "image";
}

std::optional<InteractiveTutorialMediaKind> interactiveTutorialMediaKindFromRawValue(std::string_view raw) {
  // Compares against toString, so both directions share one spelling; a new kind must be added to
  // this list as well or its name will not parse.
  for (auto kind : {InteractiveTutorialMediaKind::image, InteractiveTutorialMediaKind::animatedImage,
                    InteractiveTutorialMediaKind::loopingVideo})
    if (raw == toString(kind)) return kind;
  return std::nullopt;
}

std::optional<std::filesystem::path> InteractiveTutorialMedia::bundleURL() const {
  // A miss in the subdirectory is not final: control falls through to the lookup without one.
  if (resourceSubdirectory)
    if (auto found = ApplicationResources::file(resourceName, fileExtension, *resourceSubdirectory)) return found;
  return ApplicationResources::file(resourceName, fileExtension);
}

std::optional<TutorialVideoAsset> InteractiveTutorialMedia::tutorialVideoAsset() const {
  if (kind != InteractiveTutorialMediaKind::loopingVideo) return std::nullopt;
  return TutorialVideoAsset{resourceName,       fileExtension,          resourceSubdirectory, accessibilityLabel,
                            accessibilityLabel, preferredDisplayHeight, aspectRatio};
}

std::string InteractiveTutorialMedia::mediaDescription() const {
  return toString(kind) + ":" + resourceName + "." + fileExtension;
}

}  // namespace velmora
