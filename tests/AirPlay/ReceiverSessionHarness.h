#pragma once

// A receiver session manager under test: a private defaults file, a manual
// clock for its timers, a fake Bonjour publisher (nothing is published on
// the network), the real control server on loopback, and the python3 phone
// of tests/peers/airplay_phone.py as the sender.
#include <nlohmann/json.hpp>

#include <QUuid>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "AirPlay/FakeStreamKeySource.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/TimeSource.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/FakeAudioOutput.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

namespace velmora {

// Hands the queue side what only the video path makes.
struct AirPlayScreenStreamManagerTestProbe {
  // Queue side: a decoded frame of access unit `sequence`, as the decoder hands it over.
  static void decodedFrame(AirPlayScreenStreamManager& m, const QImage& image, std::uint64_t sequence) {
    MirrorVideoDecoder::DecodedFrame frame;
    frame.image = image;
    frame.header.sequenceNumber = sequence;
    frame.displaySize = QSizeF(image.width(), image.height());
    m.sessionQueue().sync([&] { m.video_->publishDecodedFrame(std::move(frame), AirPlayMirrorVideoCodec::h264); });
  }
};


}  // namespace velmora

namespace velmora::test {

// Calls `changed` after each change of one value of the receiver's state
// (`field`, a member of AirPlayReceiverState or a reading of it), as a signal
// of that value alone would.
template <typename Field, typename Changed>
void onStateValue(AirPlayScreenStreamManager* m, Field field, const QObject* context, Changed changed) {
  using Value = std::decay_t<std::invoke_result_t<Field, const AirPlayReceiverState&>>;
  auto last = std::make_shared<Value>(std::invoke(field, m->state()));
  QObject::connect(m, &AirPlayScreenStreamManager::stateChanged, context, [m, last, field, changed] {
    const auto& now = std::invoke(field, m->state());
    if (now == *last) return;
    *last = now;
    changed();
  });
}

// A Bonjour publisher whose system side the test plays: start() takes both
// services, events are sent by the test.
class FakeBonjourPublisher final : public AirPlayBonjourPublishing {
 public:
  using Configuration = AirPlayBonjourPublisher::Configuration;
  using Event = AirPlayBonjourPublisher::Event;

  explicit FakeBonjourPublisher(AirPlayBonjourPublisher::EventHandler onEvent) : onEvent_(std::move(onEvent)) {}

  void start(const Configuration& configuration) override {
    if (services > 0 || stopping) return;
    started.push_back(configuration);
    services = 2;
  }
  bool stop() override {
    ++stopCalls;
    if (services == 0) {
      stopping = false;
      return false;
    }
    stopping = true;
    return true;
  }
  const QUuid& identifier() const override { return id; }

  const Configuration& configuration() const { return started.back(); }
  void didPublishBoth() {
    send({Event::DidPublish{AirPlayBonjourPublisher::airPlayServiceType, "Velmora", configuration().controlPort}});
    send({Event::DidPublish{AirPlayBonjourPublisher::raopServiceType, "x@Velmora", configuration().controlPort}});
  }
  // One service stops; the last one clears the stop in progress.
  void didStopOne() {
    if (services > 0) --services;
    if (services == 0) stopping = false;
    send({Event::DidStop{"_airplay._tcp", "Velmora", id, services}});
  }
  // A late stop event of some earlier publisher.
  void didStopFromElsewhere() { send({Event::DidStop{"_airplay._tcp", "Velmora", QUuid::createUuid(), 0}}); }
  // A service Avahi refused; one refused for want of the daemon stays, as the real publisher keeps it.
  void didNotPublish(const std::string& type, bool daemonMissing = false) {
    if (!daemonMissing && services > 0) --services;
    if (services == 0) stopping = false;
    send({Event::DidNotPublish{type, "Velmora", "[\"AvahiErrorCode\": -26]", daemonMissing}});
  }
  void send(const Event& event) { onEvent_(event); }

  QUuid id = QUuid::createUuid();
  std::vector<Configuration> started;
  int services = 0;
  bool stopping = false;
  int stopCalls = 0;

 private:
  AirPlayBonjourPublisher::EventHandler onEvent_;
};

class ReceiverSessionHarness {
 public:
  struct Setup {
    std::string pin = "4821";
    std::optional<PlistValue> quality;  // stored under "easyAirPlayQuality"
    std::map<std::string, std::string> environment;
    // When set, the stream keys and the audio output are the test's.
    std::shared_ptr<FakeStreamKeySource::State> keys;
    std::shared_ptr<FakeAudioOutput::State> audio;
  };

  ReceiverSessionHarness() : ReceiverSessionHarness(Setup{}) {}
  explicit ReceiverSessionHarness(Setup setup) : setup_(setup), defaults_(dir_ / "defaults.plist") {
    if (setup.quality) defaults_.set("easyAirPlayQuality", *setup.quality);
    AirPlayScreenStreamManager::Options options;
    options.timeSource = clock;
    options.defaults = &defaults_;
    options.pinGenerator = [pin = setup.pin] { return pin; };
    options.bonjourPublisherFactory = [this](AirPlayBonjourPublisher::EventHandler onEvent) {
      publishers.push_back(std::make_shared<FakeBonjourPublisher>(std::move(onEvent)));
      return publishers.back();
    };
    options.environment = setup.environment;
    if (setup.keys)
      options.streamKeySourceFactory = [keys = setup.keys] { return std::make_unique<FakeStreamKeySource>(keys); };
    if (setup.audio) options.audioOutputFactory = FakeAudioOutput::factory(setup.audio);
    manager = AirPlayScreenStreamManager::create(options);
  }
  ~ReceiverSessionHarness() {
    manager->stop();
    settle();
    manager.reset();
  }

  // Lets work posted between the session queue and the main thread run out.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      manager->sessionQueue().sync([] {});
      MainQueue::shared().drain();
    }
  }

  std::uint16_t startAndWaitForListener() {
    manager->start();
    waitUntil([&] {
      settle();
      return manager->state().controlPort.has_value();
    });
    return manager->state().controlPort.value_or(0);
  }

  // Runs the python3 phone's actions against the control port.
  nlohmann::json phone(const nlohmann::json& actions) {
    auto result = runCommand({python(), sourcePath("tests/peers/airplay_phone.py"), "requests",
                              std::to_string(manager->state().controlPort.value_or(0))},
                             actions.dump(), std::chrono::seconds(60));
    settle();
    if (result.exitCode != 0) {
      ADD_FAILURE() << "phone failed: " << result.out << result.err;
      return nlohmann::json::array();
    }
    return nlohmann::json::parse(result.out);
  }

  // The phone pairs with the PIN and passes pair-verify first, on the same
  // connection, as streams need; only the replies to `actions` come back.
  nlohmann::json verifiedPhone(const nlohmann::json& actions) {
    nlohmann::json pin = nlohmann::json::object();
    pin["pin"] = setup_.pin;
    nlohmann::json all = nlohmann::json::array({action("pin-pairing", pin), action("pair-verify")});
    for (const auto& item : actions) all.push_back(item);
    nlohmann::json replies = phone(all);
    if (replies.size() < 2 || replies[1]["verify"] != nlohmann::json({200, 200})) {
      ADD_FAILURE() << "pairing before the actions failed: " << replies.dump();
      return nlohmann::json::array();
    }
    replies.erase(replies.begin(), replies.begin() + 2);
    return replies;
  }

  // The same phone in the background, for tests that look at the receiver
  // while the connection is still open ("wait-file" actions hold it).
  std::unique_ptr<ServiceProcess> startPhone(const nlohmann::json& actions) {
    ServiceProcess::Options options;
    options.standardInput = actions.dump();
    return std::make_unique<ServiceProcess>(
        std::vector<std::string>{python(), sourcePath("tests/peers/airplay_phone.py"), "requests",
                                 std::to_string(manager->state().controlPort.value_or(0))},
        options);
  }

  // One action of the phone: {name: value}.
  static nlohmann::json action(const std::string& name, nlohmann::json value = nlohmann::json::object()) {
    nlohmann::json object = nlohmann::json::object();
    object[name] = std::move(value);
    return object;
  }

  static nlohmann::json request(std::string method, std::string path, nlohmann::json extra = nlohmann::json::object()) {
    extra["method"] = std::move(method);
    extra["path"] = std::move(path);
    return action("request", std::move(extra));
  }

  FakeBonjourPublisher& publisher() { return *publishers.back(); }
  const Setup& setup() const { return setup_; }
  UserDefaults& defaults() { return defaults_; }

  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
  std::vector<std::shared_ptr<FakeBonjourPublisher>> publishers;
  std::shared_ptr<AirPlayScreenStreamManager> manager;

 private:
  Setup setup_;
  TempDir dir_{"velmora-receiver"};
  UserDefaults defaults_;
};

inline ReceiverSessionHarness::Setup withPin(std::string pin) {
  ReceiverSessionHarness::Setup setup;
  setup.pin = std::move(pin);
  return setup;
}

// Stream keys and audio output of the test's own.
inline ReceiverSessionHarness::Setup withFakeMedia() {
  ReceiverSessionHarness::Setup setup;
  setup.keys = std::make_shared<FakeStreamKeySource::State>();
  setup.audio = std::make_shared<FakeAudioOutput::State>();
  return setup;
}

inline ReceiverSessionHarness::Setup withQuality(std::optional<PlistValue> quality) {
  ReceiverSessionHarness::Setup setup;
  setup.quality = std::move(quality);
  return setup;
}

}  // namespace velmora::test
