#include "App/SoftwareUpdateController.h"

#include <QFileInfo>

#include "Platform/Storage/UserDefaults.h"

namespace velmora {

SoftwareUpdater::SoftwareUpdater(UserDefaults& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {}

bool SoftwareUpdater::automaticallyChecksForUpdates() const { return defaults_.boolForKey(automaticChecksKey); }

void SoftwareUpdater::setAutomaticallyChecksForUpdates(bool value) {
  defaults_.set(automaticChecksKey, PlistValue(value));
}

void SoftwareUpdater::checkForUpdates() { emit checkFinished(QString::fromUtf8(checkResultText)); }

SoftwareUpdateController::SoftwareUpdateController(bool startingUpdater, UserDefaults& defaults, QObject* parent)
    : QObject(parent), updater_(defaults) {
  if (startingUpdater) updater_.start();
}

bool SoftwareUpdateController::shouldStartUpdater(const QString& bundlePath) {
  const QString name = QFileInfo(bundlePath).fileName();
  const auto dot = name.lastIndexOf('.');
  return dot > 0 && name.mid(dot + 1) == QStringLiteral("app");
}

}  // namespace velmora
