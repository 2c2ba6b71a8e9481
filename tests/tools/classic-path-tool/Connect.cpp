// classic-path-tool connect [--local-ports A,B,C,D]: runs the USB bring-up
// and opens a session, as the classic window's Connect does. The local ends
// of the phone's ports 8100, 9100, 9200 and 9300 may be moved. One JSON
// line per change of the bring-up's phase, status, hint or trust flag, then
// {"event":"connected","sessionId":…} (kept until SIGTERM or SIGINT, then
// disconnected) or {"event":"failed","error":…,"message":…} (the failure
// text the user sees) with exit status 1.

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <charconv>

#include "ClassicPathTool.h"
#include "Device/DeviceManager.h"

namespace velmora::tool {

// Each part must be a whole number from 1 to 65535, so "8100x", "0" and an empty part between two
// commas all give nullopt, as does a list without exactly four ports.
std::optional<ClassicEndpoints> parseLocalPorts(std::string_view text) {
  std::vector<int> ports;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = text.substr(0, comma);
    int port = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), port);
    if (ec != std::errc() || end != part.data() + part.size() || port < 1 || port > 65535) return std::nullopt;
    ports.push_back(port);
    // The last part has no comma: npos + 1 would wrap to 0 and parse the same text forever, so the
    // text is emptied instead.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  if (ports.size() != 4) return std::nullopt;
  return ClassicEndpoints::withLocalPorts(ports[0], ports[1], ports[2], ports[3]);
}

namespace {

int runConnect(int argc, char** argv) {
  ClassicEndpoints endpoints;
  if (argc == 3 && std::string_view(argv[1]) == "--local-ports") {
    auto parsed = parseLocalPorts(argv[2]);
    if (!parsed) {
      std::fputs("classic-path-tool: --local-ports takes four ports, A,B,C,D\n", stderr);
      return 2;
    }
    endpoints = *parsed;
  } else if (argc != 1) {
    std::fputs("usage: classic-path-tool connect [--local-ports A,B,C,D]\n", stderr);
    return 2;
  }
  // Taken before the bring-up starts, so that an early signal waits in the pipe until the notifier
  // below reads it.
  const int stopSignals = stopSignalDescriptor();
  if (stopSignals < 0) {
    std::perror("classic-path-tool: signal pipe");
    return 1;
  }
  QCoreApplication app(argc, argv);
  DeviceManager manager(endpoints);
  AutoLaunchManager& launcher = manager.autoLauncher();
  // Every signal prints the whole state, not just the value that moved. A missing hint is written
  // as null, while "failure" appears only when there is a text.
  auto report = [&] {
    nlohmann::json line{{"phase", launcher.phase().caseName()},
                        {"statusMessage", launcher.statusMessage()},
                        {"awaitingTrust", launcher.awaitingTrust()}};
    line["connectionHint"] = launcher.connectionHint() ? nlohmann::json(*launcher.connectionHint()) : nlohmann::json();
    if (!launcher.phase().failure.empty()) line["failure"] = launcher.phase().failure;
    writeLine(line);
  };
  QObject::connect(&launcher, &AutoLaunchManager::phaseChanged, &app, report);
  QObject::connect(&launcher, &AutoLaunchManager::statusMessageChanged, &app, report);
  QObject::connect(&launcher, &AutoLaunchManager::connectionHintChanged, &app, report);
  QObject::connect(&launcher, &AutoLaunchManager::awaitingTrustChanged, &app, report);

  int status = 0;
  std::shared_ptr<WDAClient> client;
  QSocketNotifier notifier(stopSignals, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    char drained[16];
    // Empties the pipe; the loop ends only when a read returns nothing, so the descriptor must be
    // non-blocking.
    while (::read(stopSignals, drained, sizeof drained) > 0) {
    }
    manager.disconnect();
    app.quit();
  });
  // The zero timer starts the bring-up from inside the event loop, because a quit() called before
  // exec() would have no effect.
  QTimer::singleShot(0, &app, [&] {
    manager.connectUSBAutoLaunch([&](DeviceManager::ClientResult result) {
      if (!result) {
        nlohmann::json line{{"event", "failed"}, {"error", result.error().description()}};
        if (!launcher.phase().failure.empty()) line["message"] = launcher.phase().failure;
        writeLine(line);
        status = 1;
        // Reporting is cut off before disconnecting, so that state changes caused by the
        // disconnect print no line after "failed". The failure text was read above, while the
        // phase still held it.
        QObject::disconnect(&launcher, nullptr, &app, nullptr);
        manager.disconnect();
        app.quit();
        return;
      }
      // Keeps the client beyond this callback. Success does not quit: the loop runs on with status
      // 0 until a stop signal arrives.
      client = *result;
      writeLine({{"event", "connected"}, {"sessionId", client->sessionID().value_or("")}});
    });
  });
  app.exec();
  return status;
}

// The initializer registers the subcommand during static initialization; the constant itself is
// not read here.
const bool registered = registerSubcommand({"connect", "[--local-ports A,B,C,D]", runConnect});

}  // namespace

}  // namespace velmora::tool
