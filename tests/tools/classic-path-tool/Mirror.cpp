// classic-path-tool mirror URL --input-port P [--mjpeg URL] [--lite]: a
// 390×844 window titled "Velmora" holding the classic mirror view over a
// client of the automation server at URL, its input socket on port P of the
// loopback interface and its picture sources, set up as the connect flow
// does. Prints {"event":"ready",...} once the window shows; runs until
// SIGTERM or SIGINT.
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>

#include "App/AppState.h"
#include "App/Classic/ClassicStreams.h"
#include "ClassicPathSupport.h"
#include "ClassicPathTool.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"
#include "Platform/Queues/MainQueue.h"
#include "Views/Classic/InputOverlayView.h"
#include "Views/Classic/MirrorView.h"
#include "WDA/WDAClient.h"
#include "WDA/WDAInputSocket.h"

namespace classic_path_tool {

namespace {

using namespace velmora;

// An inputPort of 0 means the option was not given. parse refuses that, so run gets a port from 1
// to 65535.
struct Options {
  QUrl url;
  int inputPort = 0;
  std::optional<QUrl> mjpeg;
  bool lite = false;
};

// The first argument is taken as the URL whatever it looks like. The options may follow in any
// order, and a repeated one replaces the earlier value. An option that needs a value but comes
// last fails its bounds test and ends in the rejecting branch.
std::optional<Options> parse(const Args& args) {
  Options o;
  std::size_t i = 0;
  if (args.empty()) return std::nullopt;
  o.url = QUrl(QString::fromStdString(args[i++]), QUrl::StrictMode);
  for (; i < args.size(); ++i) {
    if (args[i] == "--input-port" && i + 1 < args.size()) {
      auto port = number(args[++i]);
      if (!port || *port < 1 || *port > 65535) return std::nullopt;
      o.inputPort = static_cast<int>(*port);
    } else if (args[i] == "--mjpeg" && i + 1 < args.size()) {
      o.mjpeg = QUrl(QString::fromStdString(args[++i]), QUrl::StrictMode);
    } else if (args[i] == "--lite") {
      o.lite = true;
    } else {
      return std::nullopt;
    }
  }
  // Checked after the loop because a missing --input-port only shows once all arguments are read.
  if (!o.url.isValid() || o.url.scheme() != "http" || o.inputPort == 0) return std::nullopt;
  if (o.mjpeg && (!o.mjpeg->isValid() || o.mjpeg->scheme() != "http")) return std::nullopt;
  return o;
}

// Goes through the connection step by step before building the view, so that MirrorView starts on
// a state that already holds the client, the input socket and the screenshot source. Only a
// missing session ends the run early; a missing screen size or input connection does not.
int run(int argc, char** argv) {
  auto options = parse(Args(argv + 1, argv + argc));
  if (!options) {
    std::fputs("usage: classic-path-tool mirror URL --input-port P [--mjpeg URL] [--lite]\n", stderr);
    return 2;
  }
  // Set up before the waits below. A signal that arrives during them leaves its byte in the pipe,
  // and the notifier created later finds it there.
  const int stopSignals = velmora::tool::stopSignalDescriptor();
  if (stopSignals < 0) return 1;
  QApplication app(argc, argv);
  AppState appState;
  if (options->lite) appState.setDisplayMode(DisplayMode::accessibility);

  auto client = std::make_shared<WDAClient>(options->url);
  // Two layers: an empty optional means no answer yet, while a filled one holds either the session
  // or an error. The failure line below tells the two apart.
  std::optional<WDAClient::Result<std::string>> session;
  client->createSession([&](auto result) { session = std::move(result); });
  if (!waitFor([&] { return session.has_value(); }, 30) || !*session) {
    printLine({{"event", "failed"}, {"error", session ? session->error().localizedDescription() : "no answer"}});
    return 1;
  }
  // Measure the screen, as the connect flow does.
  std::optional<WDAClient::Result<QSizeF>> size;
  client->windowSize([&](auto result) { size = std::move(result); });
  // The outcome of the wait is not needed, as the next line tests the size itself. Without an
  // answer appState keeps the size it had, and the ready line reports that one.
  waitFor([&] { return size.has_value(); }, 10);
  if (size && *size) appState.setPhoneScreenSize(**size);

  auto socket = std::make_shared<WDAInputSocket>("127.0.0.1", static_cast<std::uint16_t>(options->inputPort));
  // Installed before connect so that the first change is not missed. The update goes through
  // MainQueue instead of touching appState directly in the socket's callback.
  socket->setOnStateChange([&appState](bool connected) {
    MainQueue::shared().async([&appState, connected] { appState.setInputWSConnected(connected); });
  });
  socket->connect();
  appState.wdaClient = client;
  appState.setInputSocket(socket);

  auto screenshots = std::make_shared<ScreenshotStreamManager>(options->url);
  ClassicStreams::of(appState).setScreenshots(screenshots);
  screenshots->start(15);
  std::shared_ptr<MJPEGStreamManager> mjpeg;
  if (options->mjpeg) {
    // The MJPEG source joins half a second after the screenshots have started. The pointer is
    // declared outside the callback so that it outlives it and can be stopped at the end.
    QTimer::singleShot(500, &app, [&] {
      mjpeg = std::make_shared<MJPEGStreamManager>(*options->mjpeg);
      mjpeg->start();
      ClassicStreams::of(appState).setMJPEG(mjpeg);
    });
  }
  // Gives the input socket up to two seconds, then opens the window either way. The ready line
  // says whether it was connected.
  waitFor([&] { return socket->isConnected(); }, 2);

  QWidget window;
  window.setWindowTitle("Velmora");
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* mirror = new MirrorView(appState, nullptr, {}, &window);
  layout->addWidget(mirror);
  window.resize(390, 844);
  window.show();
  // The overlay can be null. With the focus on it, key presses go there without a click first.
  if (mirror->overlay()) mirror->overlay()->setFocus();

  QSocketNotifier notifier(stopSignals, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    char drained[16];
    // The pipe does not block, so read fails once it is empty and the loop ends. Bytes left behind
    // would make the notifier fire again.
    while (::read(stopSignals, drained, sizeof drained) > 0) {
    }
    app.quit();
  });
  // A zero timer fires only when the event loop runs, so the line is printed after the window has
  // been shown.
  QTimer::singleShot(0, &app, [&] {
    printLine({{"event", "ready"},
               {"window", static_cast<unsigned long long>(window.winId())},
               {"inputConnected", socket->isConnected()},
               {"phoneScreenSize", {appState.phoneScreenSize().width(), appState.phoneScreenSize().height()}}});
  });
  app.exec();
  // Deleting a child widget also removes it from its parent, so the window's destructor does not
  // delete it a second time.
  delete mirror;  // stops the sources while the managers still live
  // Still null when --mjpeg was not given or the stop came before the timer fired.
  if (mjpeg) mjpeg->stop();
  screenshots->stop();
  socket->disconnect();
  return 0;
}

const bool registered = velmora::tool::registerSubcommand({"mirror", "URL --input-port P [--mjpeg URL] [--lite]", run});

}  // namespace

}  // namespace classic_path_tool
