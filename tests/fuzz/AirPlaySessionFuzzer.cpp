// libFuzzer target for whole control requests: the input is cut into
// requests as the control server cuts its buffer, and each goes through a
// receiver session's routing and route handlers in-process, on its session
// queue, as one phone's connection. Each input gets a fresh session, with a
// manual clock and nothing published on the network.
#include <QCoreApplication>
#include <QLoggingCategory>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "AirPlay/AirPlayScreenStreamManager.h"
#include "App/SilentBonjourPublishing.h"
#include "Platform/Queues/MainQueue.h"

namespace velmora {

// The session's routing entry points, as the control server calls them.
struct AirPlayScreenStreamManagerTestProbe {
  static void connect(AirPlayScreenStreamManager& m, const AirPlayControlServer::Endpoint& endpoint) {
    m.sessionQueue().sync([&] { m.handleControlClientReady(endpoint); });
  }
  static void route(AirPlayScreenStreamManager& m, const AirPlayControlRequest& request,
                    const AirPlayControlServer::Endpoint& endpoint, AirPlayControlServer::Respond respond) {
    m.sessionQueue().sync([&] { m.controlSession_.handle(request, endpoint, std::move(respond)); });
  }
};

}  // namespace velmora

using namespace velmora;
using Probe = AirPlayScreenStreamManagerTestProbe;

namespace {

void settle(AirPlayScreenStreamManager& manager) {
  for (int round = 0; round < 3; ++round) {
    manager.sessionQueue().sync([] {});
    MainQueue::shared().drain();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::filesystem::path home = std::filesystem::temp_directory_path() / "airplay-session-fuzzer";
  std::filesystem::create_directories(home);
  setenv("VELMORA_DEFAULTS_FILE", (home / "defaults.plist").c_str(), 1);
  QLoggingCategory::setFilterRules("com.tamsel.Velmora.*=false");
  new QCoreApplication(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AirPlayScreenStreamManager::Options options;
  options.timeSource = std::make_shared<ManualTimeSource>();
  options.pinGenerator = [] { return std::string("1234"); };
  options.bonjourPublisherFactory = [](AirPlayBonjourPublisher::EventHandler) {
    return std::make_shared<test::SilentBonjourPublishing>();
  };
  auto manager = AirPlayScreenStreamManager::create(options);
  const AirPlayControlServer::Endpoint phone{"127.0.0.1", 9, 1};
  Probe::connect(*manager, phone);

  // Every request is answered at most once, with a status a peer can read.
  // Replies may come later, from the session queue.
  struct Replies {
    std::mutex mutex;
    std::vector<int> statuses;
  };
  auto replies = std::make_shared<Replies>();
  ByteSpan rest(data, size);
  while (!rest.empty()) {
    auto parsed = AirPlayControlRequest::parse(rest);
    if (!parsed || !parsed->has_value()) break;
    const auto& [request, consumed] = **parsed;
    std::size_t index = 0;
    {
      std::lock_guard lock(replies->mutex);
      index = replies->statuses.size();
      replies->statuses.push_back(0);
    }
    Probe::route(*manager, request, phone, [replies, index](AirPlayControlResponse response) {
      std::lock_guard lock(replies->mutex);
      int& status = replies->statuses[index];
      if (status != 0 || response.statusCode < 100 || response.statusCode > 599) __builtin_trap();
      status = response.statusCode;
      (void)response.serialized("RTSP/1.0", "1");
    });
    rest = rest.subspan(consumed);
  }
  settle(*manager);
  manager->stop();
  settle(*manager);
  manager.reset();
  MainQueue::shared().drain();
  return 0;
}
