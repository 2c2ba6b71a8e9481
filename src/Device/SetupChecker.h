#pragma once

#include <QObject>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "Device/SigningTeamDetector.h"

namespace velmora {

// The four prerequisites of the classic cabled path, checked in one pass:
// developer application, command-line build tools, phone platform and a
// development signing team. Publishes one status per check. Main thread.
class SetupChecker : public QObject {
  Q_OBJECT

 public:
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct Passed {
    bool operator==(const Passed&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  using CheckStatus = std::variant<Pending, Checking, Passed, Failed>;
  static std::string caseName(const CheckStatus& status);

  explicit SetupChecker(QObject* parent = nullptr);

  const CheckStatus& xcodeInstalled() const { return xcodeInstalled_; }
  const CheckStatus& xcodeCliReady() const { return xcodeCliReady_; }
  const CheckStatus& iosPlatformInstalled() const { return iosPlatformInstalled_; }
  const CheckStatus& signingCertificateFound() const { return signingCertificateFound_; }
  const std::vector<SigningTeamDetector::TeamName>& detectedTeamNames() const { return detectedTeamNames_; }

  bool allPassed() const;
  // Some check has finished with a failure.
  bool hasAnyFailed() const;

  // Runs the checks; `finished` is called on the main thread once the run
  // has written its last result. The team detection runs on a worker thread.
  void runAllChecks(std::function<void()> finished = {});

  static constexpr const char* kRequiresComponents = "Requires Apple developer components";

 signals:
  void xcodeInstalledChanged();
  void xcodeCliReadyChanged();
  void iosPlatformInstalledChanged();
  void signingCertificateFoundChanged();
  void detectedTeamNamesChanged();

 private:
  void set(CheckStatus& field, CheckStatus value, void (SetupChecker::*changed)());

  CheckStatus xcodeInstalled_ = Pending{};
  CheckStatus xcodeCliReady_ = Pending{};
  CheckStatus iosPlatformInstalled_ = Pending{};
  CheckStatus signingCertificateFound_ = Pending{};
  std::vector<SigningTeamDetector::TeamName> detectedTeamNames_;
};

}  // namespace velmora
