// Runs the AirPlay receiver's servers headless so that outside clients can
// try them. Standard output: first one JSON object holding "controlPort",
// then one JSON object per line with an "event" key. Ends on SIGTERM or
// SIGINT with a last "stopped" event. Logs go to standard error.
//
// Until the receiver session routes requests, the tool hands the four
// pairing routes to a pairing session of its own ("pin" and "pinCleared"
// events tell the PIN to show) and answers every other request with the
// route table's reply for an unsupported request.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "AirPlay/AirPlayControlServer.h"
#include "AirPlay/AirPlayPairingSession.h"
#include "Platform/SerialQueue.h"

using namespace velmora;
using json = nlohmann::json;

namespace {

// One JSON object per line; the servers write from their own thread.
class JsonLines {
 public:
  void write(const json& object) {
    std::lock_guard lock(mutex_);
    std::cout << object.dump() << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

// Stands where the receiver session will: owns the servers on the session
// queue and answers the control requests.
class ToolReceiver {
 public:
  ToolReceiver(DispatchQueue& queue, JsonLines& output) : queue_(queue), output_(output) {}

  // On the session queue.
  void start(std::function<void(std::uint16_t)> ready, std::function<void(const std::string&)> failed) {
    ready_ = std::move(ready);
    failed_ = std::move(failed);
    server_ = AirPlayControlServer::create(
        queue_, [this](const AirPlayControlServer::Event& event) { handleServerEvent(event); },
        [this](const AirPlayControlRequest& request, const AirPlayControlServer::Endpoint&,
               AirPlayControlServer::Respond respond) { respond(handleControlRequest(request)); });
    server_->start();
  }

  // On the session queue.
  void stop() {
    if (server_) server_->stop("airplay-receiver-tool stop");
    server_.reset();
  }

 private:
  AirPlayControlResponse handleControlRequest(const AirPlayControlRequest& request) {
    if (request.method == "POST") {
      std::string route = request.routePathWithoutQuery();
      std::optional<AirPlayPairingSession::Result> result;
      if (route == "/pair-setup") result = pairing_.handlePairSetup(request);
      else if (route == "/pair-pin-start") result = pairing_.beginPinPairing();
      else if (route == "/pair-setup-pin") result = pairing_.handlePairSetupPin(request);
      else if (route == "/pair-verify") result = pairing_.handlePairVerify(request);
      if (result) {
        if (result->visiblePIN) output_.write({{"event", "pin"}, {"pin", *result->visiblePIN}});
        if (result->shouldClearVisiblePIN) output_.write({{"event", "pinCleared"}});
        return result->response;
      }
    }
    return {404, "Not Found", {{"Content-Type", "text/plain; charset=utf-8"}},
            bytesFromString("Unsupported AirPlay control request " + request.method + " " +
                            request.routePathWithoutQuery())};
  }

  void handleServerEvent(const AirPlayControlServer::Event& event) {
    using Event = AirPlayControlServer::Event;
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, Event::Ready>) {
            if (!listening_ && ready_) ready_(e.port);
            listening_ = true;
          } else if constexpr (std::is_same_v<T, Event::Failed>) {
            if (!listening_ && failed_) failed_(e.message);
            else output_.write({{"event", "failed"}, {"message", e.message}});
          } else if constexpr (std::is_same_v<T, Event::ClientReady>) {
            output_.write({{"event", "clientReady"}, {"endpoint", e.endpoint.description()}});
          } else if constexpr (std::is_same_v<T, Event::ClientState>) {
            output_.write({{"event", "clientState"}, {"state", e.state}});
          } else if constexpr (std::is_same_v<T, Event::Trace>) {
            output_.write({{"event", "trace"}, {"line", e.line}});
          }
        },
        event.value);
  }

  DispatchQueue& queue_;
  JsonLines& output_;
  std::shared_ptr<AirPlayControlServer> server_;
  AirPlayPairingSession pairing_;
  std::function<void(std::uint16_t)> ready_;
  std::function<void(const std::string&)> failed_;
  bool listening_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken from a descriptor on the main thread; block them
  // before any other thread exists so that none of them takes one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int signalDescriptor = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalDescriptor < 0) {
    std::perror("airplay-receiver-tool: signalfd");
    return 1;
  }

  // A defaults file of its own, so that the identity written by the servers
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
    QCoreApplication app(argc, argv);
    JsonLines output;
    SerialQueue session("com.tamsel.Velmora.airplay-receiver-tool.session");
    ToolReceiver receiver(session, output);

    QSocketNotifier notifier(signalDescriptor, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
      signalfd_siginfo info;
      while (read(signalDescriptor, &info, sizeof info) == sizeof info) {
      }
      app.quit();
    });

    session.async([&] {
      receiver.start([&](std::uint16_t port) { output.write({{"controlPort", port}}); },
                     [&](const std::string& message) {
                       std::cerr << "airplay-receiver-tool: control listener failed: " << message << '\n';
                       QMetaObject::invokeMethod(&app, [&app] { app.exit(1); }, Qt::QueuedConnection);
                     });
    });
    status = app.exec();
    session.sync([&] { receiver.stop(); });
    if (status == 0) output.write({{"event", "stopped"}});
  }
  close(signalDescriptor);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
