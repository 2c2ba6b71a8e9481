// classic-path-tool launch --udid ID: brings the automation server up on
// the phone (from the build cache or after a build) and keeps it until
// SIGTERM or SIGINT. One JSON line per change of state, activity text or
// first-build flag: {"state":…,"failure":…,"buildActivity":…,"isFirstBuild":…};
// a failed launch adds {"error":…} and exits with status 1.

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "ClassicPathTool.h"
#include "Device/WDALauncher.h"

namespace velmora::tool {

namespace {

int runLaunch(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--udid") {
    std::fputs("usage: classic-path-tool launch --udid ID\n", stderr);
    return 2;
  }
  const std::string udid = argv[2];
  const int stopSignals = stopSignalDescriptor();
  if (stopSignals < 0) {
    std::perror("classic-path-tool: signal pipe");
    return 1;
  }
  QCoreApplication app(argc, argv);
  WDALauncher launcher;
  auto report = [&] {
    nlohmann::json line{{"state", launcher.state().caseName()},
                        {"buildActivity", launcher.buildActivity()},
                        {"isFirstBuild", launcher.isFirstBuild()}};
    if (!launcher.state().failure.empty()) line["failure"] = launcher.state().failure;
    writeLine(line);
  };
  QObject::connect(&launcher, &WDALauncher::stateChanged, &app, report);
  QObject::connect(&launcher, &WDALauncher::buildActivityChanged, &app, report);
  QObject::connect(&launcher, &WDALauncher::isFirstBuildChanged, &app, report);

  int status = 0;
  QSocketNotifier notifier(stopSignals, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    char drained[16];
    while (::read(stopSignals, drained, sizeof drained) > 0) {
    }
    launcher.stop();
    app.quit();
  });
  QTimer::singleShot(0, &app, [&] {
    launcher.launchWithCache(udid, [&](WDALauncher::LaunchResult result) {
      if (result) return;
      writeLine({{"error", result.error().description()}});
      status = 1;
      app.quit();
    });
  });
  app.exec();
  return status;
}

const bool registered = registerSubcommand({"launch", "--udid ID", runLaunch});

}  // namespace

}  // namespace velmora::tool
