/*
 * Keeps the automatic-check preference in the user defaults and answers a check with advice chosen
 * by where the program is installed. The check itself contacts no server: it derives a text from
 * the program path and emits it before returning. The defaults are held by reference and must
 * outlive the updater.
 */
#include "App/SoftwareUpdateController.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "Platform/Storage/UserDefaults.h"

namespace velmora {

SoftwareUpdater::SoftwareUpdater(UserDefaults& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {}

bool SoftwareUpdater::automaticallyChecksForUpdates() const { return defaults_.boolForKey(automaticChecksKey); }

void SoftwareUpdater::setAutomaticallyChecksForUpdates(bool value) {
  defaults_.set(automaticChecksKey, PlistValue(value));
}

// The folder must match exactly: a program in /usr/bin gets the package text, one in
// /usr/local/bin the build-it-yourself text with its path.
QString SoftwareUpdater::checkResultFor(const QString& programPath) {
  const QString folder = QFileInfo(programPath).absolutePath();
  if (folder == "/usr/bin" || folder == "/bin" || folder == "/usr/games") return QString::fromUtf8(checkResultText);
  return "This copy of Velmora was built or installed by hand (" + programPath +
         "), not from your system's packages. To update it, build and install a newer version the same way.";
}

void SoftwareUpdater::checkForUpdates() { emit checkFinished(checkResultFor(QCoreApplication::applicationFilePath())); }

SoftwareUpdateController::SoftwareUpdateController(bool startingUpdater, UserDefaults& defaults, QObject* parent)
    : QObject(parent), updater_(defaults) {
  if (startingUpdater) updater_.start();
}

bool SoftwareUpdateController::shouldStartUpdater(const QString& bundlePath) {
  const QString name = QFileInfo(bundlePath).fileName();
  const auto dot = name.lastIndexOf('.');
  // Something must precede the dot, and case matters: "Velmora.app" passes, while ".app" (dot at
  // 0), "Velmora" (no dot, -1) and "Velmora.App" do not.
  return dot > 0 && name.mid(dot + 1) == QStringLiteral("app");
}

}  // namespace velmora
