/*
 * Finds a tutorial video among the application's resources and logs which of the two lookups ended
 * the search.
 */
#include "Onboarding/TutorialVideoAsset.h"

#include "Utilities/ApplicationResources.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

std::string TutorialVideoAsset::diagnosticName() const { return resourceName + "." + fileExtension; }

std::optional<std::filesystem::path> TutorialVideoAsset::bundleURL() const {
  const auto& log = VelmoraLogger::easyMode();
  if (resourceSubdirectory) {
    if (auto found = ApplicationResources::file(resourceName, fileExtension, *resourceSubdirectory)) {
      log.debug("[TutorialVideoAsset] resolved branch=subdirectory asset=%{public}s subdirectory=%{public}s",
                diagnosticName(), *resourceSubdirectory);
      return found;
    }
  }
  // Reached when no subdirectory is set or when the file was not in it. The miss itself has no log
  // line, so found=0 here means that no lookup succeeded.
  auto found = ApplicationResources::file(resourceName, fileExtension);
  log.debug("[TutorialVideoAsset] resolved branch=main-bundle asset=%{public}s found=%{bool}d", diagnosticName(),
            found.has_value());
  return found;
}

}  // namespace velmora
