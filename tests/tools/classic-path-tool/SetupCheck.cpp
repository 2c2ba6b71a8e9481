// classic-path-tool setup-check: runs the classic path's four prerequisite
// checks and prints one JSON line with each status (and its reason when
// failed) and the detected signing teams.

#include <QCoreApplication>
#include <QTimer>

#include "ClassicPathTool.h"
#include "Device/SetupChecker.h"

namespace velmora::tool {

namespace {

nlohmann::json status(const SetupChecker::CheckStatus& value) {
  nlohmann::json object{{"status", SetupChecker::caseName(value)}};
  if (auto failed = std::get_if<SetupChecker::Failed>(&value)) object["reason"] = failed->reason;
  return object;
}

int runSetupCheck(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("usage: classic-path-tool setup-check\n", stderr);
    return 2;
  }
  QCoreApplication app(argc, argv);
  SetupChecker checker;
  QTimer::singleShot(0, &app, [&] { checker.runAllChecks([&] { app.quit(); }); });
  app.exec();
  nlohmann::json teams = nlohmann::json::array();
  for (const auto& team : checker.detectedTeamNames())
    teams.push_back({{"teamID", team.teamID}, {"certName", team.certName}});
  writeLine({{"xcodeInstalled", status(checker.xcodeInstalled())},
             {"xcodeCliReady", status(checker.xcodeCliReady())},
             {"iosPlatformInstalled", status(checker.iosPlatformInstalled())},
             {"signingCertificateFound", status(checker.signingCertificateFound())},
             {"detectedTeamNames", teams},
             {"allPassed", checker.allPassed()}});
  return checker.allPassed() ? 0 : 1;
}

const bool registered = registerSubcommand({"setup-check", "", runSetupCheck});

}  // namespace

}  // namespace velmora::tool
