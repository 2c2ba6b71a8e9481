#include "Automation/EasyAutomationStorage.h"

#include <QStandardPaths>

#include "Platform/Core/FileSafety.h"

namespace velmora {

std::expected<std::filesystem::path, std::string> EasyAutomationStorage::automationRootDirectory(bool create) {
  // The generic location is the data home itself; the application location
  // would add organisation and application names of its own.
  const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (home.isEmpty()) return std::unexpected(std::string("no data home folder is known for this user"));
  const std::filesystem::path root = std::filesystem::path(home.toStdString()) / "Velmora" / "Automations";
  if (create) {
    std::string error;
    if (!createPrivateDirectories(root, error)) return std::unexpected(error);
  }
  return root;
}

}  // namespace velmora
