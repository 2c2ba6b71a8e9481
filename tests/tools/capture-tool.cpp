// Runs the cable-capture device monitor and capture manager headless on
// stand-in devices, capturing the one the monitor selects:
//   capture-tool --stand-in NAME VIDEO-PIPELINE [AUDIO-PIPELINE] ...
// Each stand-in is a device named NAME whose sources are the given
// GStreamer pipeline descriptions; a name with a phone marker is listed as
// a screen-recording device, any other as a camera. Standard output, one
// JSON object per line with an "event" key:
//   {"event":"availability","availability":"available(...)"}
//   {"event":"health","health":"live","status":"USB native capture live"}
//   {"event":"fps","fps":60.0} once a second while capturing
//   {"event":"frame","sequence":1,"width":1170,"height":2532,"pixels":[...16 numbers]}
//     for each still image ("pixels" as airplay-receiver-tool prints them)
//   {"event":"audio","state":"live","status":"USB Audio Live","sampleRate":48000.0,"channels":2,
//    "received":120,"dropped":0} when one of these changes
//   {"event":"failed","reason":"..."} when the capture fails for good
//   {"event":"stopped"} last, after SIGTERM or SIGINT.
// Logs go to standard error.
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Display/IOSScreenCaptureManager.h"
#include "PixelGrid.h"
#include "Platform/Queues/MainQueue.h"
#include "StopSignals.h"
#include "support/FakeCaptureDeviceDiscovery.h"

using namespace velmora;
using json = nlohmann::json;

namespace {

void write(const json& object) { std::cout << object.dump() << '\n' << std::flush; }

struct StandIn {
  std::string name, video;
  std::optional<std::string> audio;
};

int usage() {
  std::cerr << "usage: capture-tool --stand-in NAME VIDEO-PIPELINE [AUDIO-PIPELINE] ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<StandIn> standIns;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--stand-in" || i + 2 >= argc) return usage();
    StandIn s{argv[i + 1], argv[i + 2], std::nullopt};
    i += 2;
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) s.audio = argv[++i];
    standIns.push_back(std::move(s));
  }
  if (standIns.empty()) return usage();

  int signalDescriptor = tools::stopSignalDescriptor("capture-tool");
  if (signalDescriptor < 0) return 1;

  int status = 0;
  {
    QCoreApplication app(argc, argv);
    NotificationCenter& center = NotificationCenter::defaultCenter();
    auto discovery = std::make_shared<FakeCaptureDeviceDiscovery>(center);
    int number = 0;
    for (const auto& s : standIns) {
      CaptureDevice::Identity identity{s.name, "stand-in-" + std::to_string(++number), "", ""};
      const bool phone = IOSScreenCaptureDeviceDescriptor::containsPhysicalIOSMarker(
          identity.localizedName, identity.uniqueID, identity.modelID, identity.manufacturer);
      std::vector<CaptureFormat> formats{phone ? embeddedDeviceScreenRecordingFormat
                                               : CaptureFormat{CaptureMediaType::video, fourCharacterCode("BGRA")}};
      discovery->connect(std::make_shared<CaptureDevice>(identity, formats, s.video, s.audio),
                         {phone ? CaptureMediaType::muxed : CaptureMediaType::video});
    }

    IOSScreenCaptureDeviceMonitor monitor(discovery, center);
    auto manager = std::make_shared<IOSScreenCaptureManager>();
    IOSScreenCaptureManager* m = manager.get();

    QObject::connect(&monitor, &IOSScreenCaptureDeviceMonitor::availabilityChanged, &app, [&] {
      write({{"event", "availability"}, {"availability", monitor.availability().diagnosticDescription()}});
    });
    std::string lastHealth, lastStatus;
    std::optional<json> lastAudio;
    QObject::connect(m, &IOSScreenCaptureManager::publishedStateChanged, &app, [&] {
      const std::string health = m->streamHealth().diagnosticDescription();
      if (health != lastHealth || m->statusMessage() != lastStatus) {
        lastHealth = health;
        lastStatus = m->statusMessage();
        write({{"event", "health"}, {"health", health}, {"status", lastStatus}});
      }
      json audio{{"event", "audio"},
                 {"state", toString(m->audioState())},
                 {"status", m->audioStatusMessage()},
                 {"sampleRate", m->audioSampleRate()},
                 {"channels", m->audioChannelCount()},
                 {"received", m->receivedAudioSampleBufferCount()},
                 {"dropped", m->droppedAudioSampleBufferCount()}};
      if (audio != lastAudio) {
        lastAudio = audio;
        write(audio);
      }
    });
    std::int64_t frames = 0;
    QObject::connect(m, &IOSScreenCaptureManager::framePublished, &app, [&](const QImage& image) {
      if (image.isNull()) return;
      write({{"event", "frame"},
             {"sequence", ++frames},
             {"width", image.width()},
             {"height", image.height()},
             {"pixels", tools::pixelGrid(image)}});
    });
    manager->setOnStreamFailed([](const std::string& reason) { write({{"event", "failed"}, {"reason", reason}}); });
    QTimer fps;
    QObject::connect(&fps, &QTimer::timeout, &app, [&] {
      if (m->isCapturing()) write({{"event", "fps"}, {"fps", m->currentFPS()}});
    });
    fps.start(1000);

    QSocketNotifier notifier(signalDescriptor, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
      signalfd_siginfo info;
      while (read(signalDescriptor, &info, sizeof info) == sizeof info) {
      }
      app.quit();
    });

    monitor.startMonitoringIfNeeded("capture-tool");
    monitor.refreshDevices("capture-tool");
    if (monitor.selectedDevice()) manager->startCapture(*monitor.selectedDevice(), "capture-tool", false);
    else write({{"event", "failed"}, {"reason", monitor.diagnosticReason()}});
    status = app.exec();
    if (status == 0) {
      manager->stopCapture("capture-tool stopped", true);
      MainQueue::shared().drain();
      write({{"event", "stopped"}});
    }
    QObject::disconnect(m, nullptr, &app, nullptr);
    QObject::disconnect(&monitor, nullptr, &app, nullptr);
    manager.reset();
  }
  close(signalDescriptor);
  return status;
}
