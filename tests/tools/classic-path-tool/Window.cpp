// classic-path-tool window [--local-ports A,B,C,D] [--minimum-version URL
// --build-number N]: the classic main window titled "Velmora", on the phone's
// ports as the connect subcommand takes them and this build's developer
// tools and resources. Prints {"event":"ready","window":ID} once it shows,
// then one JSON line per change of the connection state (its text form),
// the active video source (its raw value) and the bring-up's phase, and
// {"event":"runFinished","activeRuns":N} each time a connect's run ends
// (nothing it started acts after that). Runs until the window is closed or
// SIGTERM or SIGINT.
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include "App/AppState.h"
#include "App/SoftwareUpdateController.h"
#include "ClassicPathTool.h"
#include "Device/DeviceManager.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Classic/MainWindow.h"

namespace velmora::tool {

namespace {

int runWindow(int argc, char** argv) {
  MainWindowOptions options;
  ForceUpdateChecker::Configuration update;
  bool checksVersion = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--local-ports" && hasValue) {
      auto parsed = parseLocalPorts(argv[++i]);
      if (!parsed) {
        std::fputs("classic-path-tool: --local-ports takes four ports, A,B,C,D\n", stderr);
        return 2;
      }
      options.endpoints = *parsed;
    } else if (argument == "--minimum-version" && hasValue) {
      update.minimumVersionURL = argv[++i];
      checksVersion = true;
    } else if (argument == "--build-number" && hasValue) {
      update.buildNumber = argv[++i];
    } else {
      std::fputs("usage: classic-path-tool window [--local-ports A,B,C,D] [--minimum-version URL --build-number N]\n",
                 stderr);
      return 2;
    }
  }
  if (checksVersion) options.updateCheck = update;
  const int stopSignals = stopSignalDescriptor();
  if (stopSignals < 0) {
    std::perror("classic-path-tool: signal pipe");
    return 1;
  }
  QApplication app(argc, argv);
  // The name a screen reader lists the window's application under.
  QApplication::setApplicationName("Velmora");
  QApplication::setApplicationDisplayName("Velmora");
  AppState appState;
  SoftwareUpdater updater(UserDefaults::standard());
  options.softwareUpdater = &updater;
  MainWindow window(appState, {}, std::move(options));

  nlohmann::json last;
  auto report = [&] {
    nlohmann::json line{{"connectionState", toString(appState.connectionState())},
                        {"activeVideoSource", toString(appState.activeVideoSource())},
                        {"phase", window.deviceManager().autoLauncher().phase().caseName()}};
    if (line == last) return;
    last = line;
    writeLine(line);
  };
  QObject::connect(&appState, &AppState::connectionStateChanged, &app, report);
  QObject::connect(&appState, &AppState::activeVideoSourceChanged, &app, report);
  QObject::connect(&window.deviceManager().autoLauncher(), &AutoLaunchManager::phaseChanged, &app, report);
  QObject::connect(&window.connectFlow(), &ClassicConnectFlow::runFinished, &app, [&] {
    writeLine({{"event", "runFinished"}, {"activeRuns", window.connectFlow().activeRuns()}});
  });

  QSocketNotifier notifier(stopSignals, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    char drained[16];
    while (::read(stopSignals, drained, sizeof drained) > 0) {
    }
    app.quit();
  });
  window.show();
  QTimer::singleShot(0, &app, [&] {
    writeLine({{"event", "ready"}, {"window", static_cast<unsigned long long>(window.winId())}});
    report();
  });
  app.exec();
  // What the window's connection started ends with it.
  appState.disconnect();
  window.deviceManager().disconnect();
  return 0;
}

const bool registered =
    registerSubcommand({"window", "[--local-ports A,B,C,D] [--minimum-version URL --build-number N]", runWindow});

}  // namespace

}  // namespace velmora::tool
