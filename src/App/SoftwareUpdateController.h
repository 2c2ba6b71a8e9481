#pragma once

#include <QObject>
#include <QString>

namespace velmora {

class UserDefaults;

// The software updater handed to the pages. Velmora is updated through the
// system's packages or rebuilt by hand, so a check never downloads or runs
// anything: it tells the user where updates come from.
class SoftwareUpdater : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* automaticChecksKey = "Velmora.SoftwareUpdate.AutomaticallyChecks";
  static constexpr const char* checkResultText =
      "Velmora is installed from your system's packages. Use your system's software updates to get new versions.";

  // The answer for the program at `programPath`: the packages' text for one in
  // the system's program folders, else how a copy built or installed by hand
  // is updated.
  static QString checkResultFor(const QString& programPath);

  explicit SoftwareUpdater(UserDefaults& defaults, QObject* parent = nullptr);

  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool value);
  bool isStarted() const { return started_; }
  void start() { started_ = true; }
  // A user-initiated check; its answer arrives through checkFinished.
  void checkForUpdates();

 signals:
  void checkFinished(const QString& message);

 private:
  UserDefaults& defaults_;
  bool started_ = false;
};

// Created once at start; starts its updater only for an application bundle.
class SoftwareUpdateController : public QObject {
  Q_OBJECT

 public:
  SoftwareUpdateController(bool startingUpdater, UserDefaults& defaults, QObject* parent = nullptr);
  SoftwareUpdater* updater() { return &updater_; }
  void checkForUpdates() { updater_.checkForUpdates(); }

  // The start flag: the installation folder's path extension is exactly "app".
  static bool shouldStartUpdater(const QString& bundlePath);

 private:
  SoftwareUpdater updater_;
};

}  // namespace velmora
