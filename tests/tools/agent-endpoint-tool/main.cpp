// Runs Velmora's agent endpoint headless, with the command executor and the
// HID controller over the loopback Bluetooth back-end (Bluetooth prepared,
// the input gate open, the pointer surface 390 x 844):
//   agent-endpoint-tool [--port N] [--loopback FOLDER --paired ADDRESS] [--frame FILE | --no-frame]
//                       [--record | --replay ID]
// The frame is FILE, or a built-in 1170 x 2532 picture; --no-frame serves
// none. Without --loopback a temporary folder and phone address are used.
// Standard output: first {"port":N,"token":T} once the server listens (the
// tool hands its client the token; the product never prints it), then one
// JSON object per line with an "event" key:
//   {"event":"server","listening":B,"port":N|null,"lastEvent":...,"badge":...}
//   the HID link's "status", "connected" and "overlay" events
//   "recorded" and "replayed" (see AgentEndpointToolAutomation.h)
//   {"event":"stopped"}   last, after SIGTERM or SIGINT
// Logs go to standard error.
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QImageReader>
#include <QPainter>
#include <QSocketNotifier>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "../BluetoothHIDLinkCommands.h"
#include "../StopSignals.h"
#include "Agent/EasyAgentEndpointCommandExecutor.h"
#include "Agent/EasyAgentEndpointServer.h"
#include "AgentEndpointToolAutomation.h"
#include "AgentEndpointToolOptions.h"
#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Platform/Bluetooth/LoopbackBluetoothBackend.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/SerialQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Shared/VelmoraVideoSourceKind.h"

using namespace velmora;
using json = nlohmann::json;

namespace {

void write(const json& object) { std::cout << object.dump() << '\n' << std::flush; }

// Bands of colour with a light square, so a wrong size or channel order shows.
QImage builtInFrame() {
  QImage frame(1170, 2532, QImage::Format_RGB32);
  QPainter painter(&frame);
  const QColor bands[] = {QColor(200, 40, 40), QColor(40, 160, 60), QColor(40, 70, 200), QColor(230, 200, 40)};
  for (int i = 0; i < 4; ++i) painter.fillRect(0, i * 633, 1170, 633, bands[i]);
  painter.fillRect(385, 1066, 400, 400, QColor(245, 245, 245));
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = tools::AgentEndpointToolOptions::parse(argc, argv);
  if (!options) return 2;
  int signalDescriptor = tools::stopSignalDescriptor("agent-endpoint-tool");
  if (signalDescriptor < 0) return 1;
  QCoreApplication app(argc, argv);

  std::optional<QImage> frame;
  if (options->frameFile) {
    QImageReader reader(QString::fromStdString(options->frameFile->string()));
    QImage image = reader.read();
    if (image.isNull()) {
      std::cerr << "agent-endpoint-tool: cannot read " << *options->frameFile << '\n';
      return 1;
    }
    frame = image.convertToFormat(QImage::Format_RGB32);
  } else if (!options->noFrame) {
    frame = builtInFrame();
  }

  char pattern[] = "/tmp/velmora-agent-tool-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path scratch = pattern;
  const std::filesystem::path folder = options->loopbackFolder.value_or(scratch);
  const std::string paired = options->pairedAddress.empty() ? "AA:BB:CC:DD:EE:FF" : options->pairedAddress;
  UserDefaults defaults(scratch / "defaults.plist");
  defaults.set("savedDeviceAddress", PlistValue(paired));
  defaults.set("savedDeviceName", PlistValue(paired));

  auto backend = std::make_shared<LoopbackBluetoothBackend>(folder, paired);
  NotificationCenter& center = NotificationCenter::defaultCenter();
  auto runtime = std::make_shared<BluetoothRuntime>(
      backend, [&defaults] { return defaults.stringForKey("savedDeviceAddress"); }, &center);
  BluetoothHIDPanelController link({.runtime = runtime, .defaults = &defaults, .center = &center});
  // Bluetooth comes up once the first line is out, so that its events follow it.
  auto bringUpBluetooth = [&] {
    tools::reportLinkEvents(link, [](const json& e) { write(e); });
    backend->start();
    link.prepareTapped();
    link.setMirrorInputForwardingEnabled(true, "agent-endpoint-tool");
    if (options->loopbackFolder) link.connection().connectAttempt.connectToAddress(paired, paired);
  };

  SerialQueue networkQueue("com.quorrin.Velmora.agentEndpoint");
  MainQueue& mainQueue = MainQueue::shared();
  auto server = EasyAgentEndpointServer::create(networkQueue, mainQueue);
  bool announced = false;
  QObject::connect(server.get(), &EasyAgentEndpointServer::changed, &app, [&] {
    if (!announced && server->isListening() && server->listeningPort()) {
      announced = true;
      write({{"port", *server->listeningPort()}, {"token", server->accessToken()}});
      bringUpBluetooth();
    }
    if (!announced) {
      if (server->lastEventText().starts_with("Agent API failed")) {
        std::cerr << "agent-endpoint-tool: " << server->lastEventText() << '\n';
        app.exit(1);
      }
      return;
    }
    write({{"event", "server"},
           {"listening", server->isListening()},
           {"port", server->listeningPort() ? json(*server->listeningPort()) : json(nullptr)},
           {"lastEvent", server->lastEventText()},
           {"badge", server->badgeText()}});
  });
  auto statusSnapshot = [&] {
    EasyAgentStatusSnapshot status;
    status.activeVideoSource = toString(VelmoraVideoSourceKind::none);
    status.streamHealth = "idle";
    status.framePresent = frame.has_value();
    if (frame) {
      status.frameWidth = frame->width();
      status.frameHeight = frame->height();
    }
    status.activeVideoIsLive = frame.has_value();
    status.input = link.easyAgentInputStatusSnapshot();
    return status;
  };
  server->start(
      options->port, statusSnapshot, [&] { return frame; },
      [&](EasyAgentEndpointCommand command, EasyAgentEndpointServer::CommandCompletion done) {
        EasyAgentEndpointCommandExecutor::run(command, link, mainQueue, std::move(done));
      });

  tools::AgentEndpointToolAutomation automation(
      link, center, mainQueue, [&] { return frame; }, statusSnapshot, [](const json& e) { write(e); });
  if (options->record) automation.record();
  if (options->replayID) automation.replay(*options->replayID);

  QSocketNotifier stop(signalDescriptor, QSocketNotifier::Read);
  QObject::connect(&stop, &QSocketNotifier::activated, &app, [&] {
    signalfd_siginfo info;
    while (::read(signalDescriptor, &info, sizeof info) == sizeof info) {
    }
    app.quit();
  });
  const int status = app.exec();
  automation.finish();
  server->stop("agent-endpoint-tool stopped");
  networkQueue.drain();
  server.reset();
  write({{"event", "stopped"}});
  std::filesystem::remove_all(scratch);
  return status;
}
