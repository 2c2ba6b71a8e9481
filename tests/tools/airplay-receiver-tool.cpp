// Runs the whole AirPlay receiver session headless so that outside senders
// can drive it. Standard output: first one JSON object holding
// "controlPort", then one JSON object per line with an "event" key:
//   {"event":"health","health":"waitingForPhone","status":"AirPlay: Waiting for iPhone"}
//   {"event":"status","message":"..."}
//   {"event":"pin","pin":"0421"} and {"event":"pinCleared"}
//   {"event":"frame","sequence":1,"accessUnit":1,"replaced":0,"publishedAt":NS,"width":360,"height":640,
//    "codec":"h264","pixels":[...16 numbers]}
//     one per published frame: "sequence" counts published frames,
//     "accessUnit" is the access unit the frame came from (1 for the first
//     of the stream), "replaced" counts frames a newer one replaced before
//     publication, "publishedAt" is CLOCK_MONOTONIC in nanoseconds when it
//     was published; "pixels" is the mean luma (0 to 255) of a 4x4 grid of
//     cells, row by row, so that a sender can check the picture
//   {"event":"audio","status":"live","received":120,"decoded":118}
//   {"event":"popover","frame":[x,y,w,h],"showVelmora":[x,y,w,h],"waiting":"..."}
//     with "--menu-bar", each time the popover opens (screen coordinates;
//     "waiting" is the line saying what it waits for, empty when none shows)
//   {"event":"stopped"} last, after SIGTERM or SIGINT.
// Logs go to standard error.
//
// "--menu-bar" (where the tool is built with the views) also shows Velmora's
// tray icon and popover over the receiver; "--thumbnail-width N" stores the
// popover's width first.
//
// Nothing is published on the network unless "--bonjour" is given: then the
// services go to the Avahi daemon on the system bus (tests point that bus at
// a daemon confined to a network namespace of their own).
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QImage>
#include <QSocketNotifier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "PixelGrid.h"
#include "Platform/Core/PopulatedMemory.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "StopSignals.h"
#include "ToolEventWriter.h"
#ifdef VELMORA_TOOL_MENU_BAR
#include <QApplication>

#include "MenuBarMode.h"
#endif

using namespace velmora;
using json = nlohmann::json;

namespace {

// Stands where the Bonjour publisher would: the receiver believes it
// advertises, and nothing leaves this machine.
class LocalOnlyPublishing final : public AirPlayBonjourPublishing {
 public:
  void start(const AirPlayBonjourPublisher::Configuration& configuration) override {
    std::cerr << "airplay-receiver-tool: not publishing " << configuration.serviceName << " on port "
              << configuration.controlPort << " (no --bonjour)\n";
  }
  bool stop() override { return false; }
  const QUuid& identifier() const override { return identifier_; }

 private:
  QUuid identifier_ = QUuid::createUuid();
};

}  // namespace

int main(int argc, char** argv) {
  // As velmora does, so that what the tool's memory shows is velmora's.
  velmora::sizeThreadsForAModestFootprint();
  bool bonjour = false, menuBar = false;
  [[maybe_unused]] int thumbnailWidth = 0;  // read by the menu bar alone, not in a core-only build
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--bonjour") bonjour = true;
    if (argument == "--menu-bar") menuBar = true;
    if (argument == "--thumbnail-width" && i + 1 < argc) thumbnailWidth = std::atoi(argv[++i]);
  }
#ifndef VELMORA_TOOL_MENU_BAR
  if (menuBar) {
    std::cerr << "airplay-receiver-tool: built without the views, no --menu-bar\n";
    return 2;
  }
#endif

  int signalDescriptor = tools::stopSignalDescriptor("airplay-receiver-tool");
  if (signalDescriptor < 0) return 1;

  // A defaults file of its own, so that the identity the receiver stores
  // never touches the user's.
  std::string pattern = (std::filesystem::temp_directory_path() / "airplay-receiver-tool-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("airplay-receiver-tool: mkdtemp");
    return 1;
  }
  std::filesystem::path home = pattern;
  setenv("VELMORA_DEFAULTS_FILE", (home / "defaults.plist").c_str(), 1);

  int status = 0;
  {
#ifdef VELMORA_TOOL_MENU_BAR
    std::unique_ptr<QCoreApplication> application =
        menuBar ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
#else
    auto application = std::make_unique<QCoreApplication>(argc, argv);
#endif
    QCoreApplication& app = *application;
    AirPlayScreenStreamManager::Options options;
    if (!bonjour) {
      options.bonjourPublisherFactory = [](AirPlayBonjourPublisher::EventHandler) {
        return std::make_shared<LocalOnlyPublishing>();
      };
    }
    auto manager = AirPlayScreenStreamManager::create(options);
    AirPlayScreenStreamManager* m = manager.get();
    // Events before the control port is known are held back, so that the
    // port is always the first line.
    bool announced = false;
    std::vector<json> heldBack;
    tools::ToolEventWriter writer;
    auto event = [&](json object) {
      if (announced) writer.write(std::move(object));
      else heldBack.push_back(std::move(object));
    };

    // Each change of the state is one value's: the line of the value that moved.
    AirPlayReceiverState seen = m->state();
    QObject::connect(m, &AirPlayScreenStreamManager::stateChanged, &app, [&] {
      const AirPlayReceiverState& now = m->state();
      const AirPlayReceiverState before = std::exchange(seen, now);
      if (now.controlPort != before.controlPort && now.controlPort && !announced) {
        announced = true;
        writer.write({{"controlPort", *now.controlPort}});
        for (auto& object : heldBack) writer.write(std::move(object));
        heldBack.clear();
      }
      if (!(now.streamHealth == before.streamHealth)) {
        const auto& health = now.streamHealth;
        if (!announced && health.kind == AirPlayStreamHealth::Kind::failed) {
          std::cerr << "airplay-receiver-tool: " << health.reason << '\n';
          app.exit(1);
          return;
        }
        event({{"event", "health"}, {"health", health.diagnosticDescription()}, {"status", health.statusText()}});
      }
      if (now.statusMessage != before.statusMessage) event({{"event", "status"}, {"message", now.statusMessage}});
      if (now.audioPlaybackStatus != before.audioPlaybackStatus)
        event({{"event", "audio"},
               {"status", now.audioPlaybackStatus},
               {"received", m->audioPlaybackPacketCount()},
               {"decoded", m->audioPlaybackDecodedPacketCount()}});
      if (now.currentPairingPIN != before.currentPairingPIN) {
        if (now.currentPairingPIN) event({{"event", "pin"}, {"pin", *now.currentPairingPIN}});
        else event({{"event", "pinCleared"}});
      }
    });
    QObject::connect(m, &AirPlayScreenStreamManager::framePublished, &app, [&](const QImage& image) {
      if (image.isNull()) return;
      const auto publishedAt = std::chrono::steady_clock::now().time_since_epoch();
      json frame = {{"event", "frame"},
                    {"sequence", m->receivedFrameCount()},
                    {"accessUnit", m->currentFrameSequenceNumber().value_or(0)},
                    {"replaced", m->replacedFrameCount()},
                    {"publishedAt", std::chrono::duration_cast<std::chrono::nanoseconds>(publishedAt).count()},
                    {"width", image.width()},
                    {"height", image.height()},
                    {"codec", m->state().activeAirPlayVideoCodec}};
      if (announced) {
        writer.writeFrame(std::move(frame), image);
      } else {
        frame["pixels"] = tools::pixelGrid(image);
        heldBack.push_back(std::move(frame));
      }
    });

    QSocketNotifier notifier(signalDescriptor, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
      signalfd_siginfo info;
      while (read(signalDescriptor, &info, sizeof info) == sizeof info) {
      }
      app.quit();
    });

#ifdef VELMORA_TOOL_MENU_BAR
    auto rect = [](const QRect& r) { return json::array({r.x(), r.y(), r.width(), r.height()}); };
    std::unique_ptr<QObject> menuBarMode =
        menuBar ? tools::startMenuBar(manager, thumbnailWidth,
                                      [&](QRect popover, QRect showButton, const QString& waiting) {
                                        event({{"event", "popover"},
                                               {"frame", rect(popover)},
                                               {"showVelmora", rect(showButton)},
                                               {"waiting", waiting.toStdString()}});
                                      })
                : nullptr;
#endif
    manager->start();
    status = app.exec();
    if (status == 0) {
      manager->stop();
      // The stop runs on the session queue and ends with the cleared state
      // on the main thread.
      manager->sessionQueue().sync([] {});
      MainQueue::shared().drain();
      writer.write({{"event", "stopped"}});
    }
    QObject::disconnect(m, nullptr, &app, nullptr);
#ifdef VELMORA_TOOL_MENU_BAR
    menuBarMode.reset();
#endif
    manager.reset();
  }
  close(signalDescriptor);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
