// classic-path-tool tunnel [--udid ID] LOCAL:REMOTE...: runs the USB port
// tunnel until SIGTERM or SIGINT. One JSON line with isActive and
// connectionHint per change, {"error":…} and exit status 1 when it cannot
// start, and a last {"event":"stopped"}.

#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "ClassicPathTool.h"
#include "Device/USBTunnel.h"

namespace velmora::tool {

namespace {

// The whole text must be a decimal number from 1 to 65535. "80a" is refused because parsing stops
// before its end, "" because there are no digits, and "70000" by the range test.
std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Splits at the first colon. "8100:9100" gives 8100 and 9100, while "1:2:3" fails because "2:3" is
// not a port.
std::optional<PortMapping> parseMapping(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto local = parsePort(text.substr(0, colon));
  auto remote = parsePort(text.substr(colon + 1));
  if (!local || !remote) return std::nullopt;
  return PortMapping{*local, *remote};
}

int usage() {
  std::fputs("usage: classic-path-tool tunnel [--udid ID] LOCAL:REMOTE...\n", stderr);
  return 2;
}

int runTunnel(int argc, char** argv) {
  std::optional<std::string> udid;
  std::vector<PortMapping> mappings;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    // A trailing --udid without a value falls through to parseMapping, which finds no colon, and
    // so ends in the usage text.
    if (argument == "--udid" && i + 1 < argc) {
      udid = argv[++i];
    } else if (auto mapping = parseMapping(argument)) {
      mappings.push_back(*mapping);
    } else {
      return usage();
    }
  }
  if (mappings.empty()) return usage();

  // Comes before the tunnel starts, so that a signal during the start waits in the pipe until the
  // event loop runs.
  const int stopSignals = stopSignalDescriptor();
  if (stopSignals < 0) {
    std::perror("classic-path-tool: pipe");
    return 1;
  }
  QCoreApplication app(argc, argv);
  USBTunnel tunnel;
  // Writes both values whichever one changed, so a change of both gives two lines. A missing hint
  // is written as null.
  auto report = [&] {
    nlohmann::json hint = tunnel.connectionHint() ? nlohmann::json(*tunnel.connectionHint()) : nlohmann::json();
    writeLine({{"isActive", tunnel.isActive()}, {"connectionHint", hint}});
  };
  // Connected before start so that changes made during it are reported too.
  QObject::connect(&tunnel, &USBTunnel::isActiveChanged, &app, report);
  QObject::connect(&tunnel, &USBTunnel::connectionHintChanged, &app, report);

  QSocketNotifier notifier(stopSignals, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    char drained[16];
    while (::read(stopSignals, drained, sizeof drained) > 0) {
    }
    app.quit();
  });

  // The event loop is not running yet, so a failed start can return directly. No "stopped" line
  // follows in that case.
  if (auto started = tunnel.start(mappings, udid); !started) {
    writeLine({{"error", USBTunnel::description(started.error())}});
    return 1;
  }
  app.exec();

  // Ask the children to end and wait for them, so that none outlives the tool.
  auto children = tunnel.processes();
  // The list was taken before this call, so the loop below has the processes whatever stop does to
  // the tunnel's own list.
  tunnel.stop();
  // One deadline is shared by all children. If the first takes 3 seconds to end, the second has 2
  // left, so the waits together stay near 5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const auto& child : children) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The order of the tests matters. waitForFinished returns false for a process that has already
    // ended, and a negative time would make it wait without limit. A child still running when its
    // time is up is killed.
    if (child->state() != QProcess::NotRunning && (left <= 0 || !child->waitForFinished(static_cast<int>(left))))
      child->kill();
  }
  writeLine({{"event", "stopped"}});
  return 0;
}

const bool registered = registerSubcommand({"tunnel", "[--udid ID] LOCAL:REMOTE...", runTunnel});

}  // namespace

}  // namespace velmora::tool
