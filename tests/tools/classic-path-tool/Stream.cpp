// classic-path-tool stream mjpeg|screenshot URL SECONDS: runs one picture
// source for that long and prints one JSON line per published frame, and one
// when an MJPEG stream ends.
#include <QElapsedTimer>
#include <QUrl>

#include <QCoreApplication>
#include <cstdio>

#include "ClassicPathSupport.h"
#include "ClassicPathTool.h"
#include "Display/MJPEGStreamManager.h"
#include "Display/ScreenshotStreamManager.h"

namespace classic_path_tool {

using Json = nlohmann::ordered_json;

namespace {

// Returns 2 for bad arguments and 0 in all other cases. A stream that ends with an error still
// gives 0; the error is only in its printed line.
int stream(const Args& args) {
  if (args.size() != 3 || (args[0] != "mjpeg" && args[0] != "screenshot")) return 2;
  QUrl url(QString::fromStdString(args[1]), QUrl::StrictMode);
  auto seconds = number(args[2]);
  // Whether seconds holds a value is tested before it is read, so text that is not a number is
  // refused here as well.
  if (!url.isValid() || url.scheme() != "http" || !seconds || *seconds <= 0) return 2;
  bool ended = false;
  if (args[0] == "mjpeg") {
    auto manager = std::make_shared<velmora::MJPEGStreamManager>(url);
    // The callback refers to the local pointer instead of copying it, so the manager does not end
    // up keeping itself alive through its own connection.
    QObject::connect(manager.get(), &velmora::MJPEGStreamManager::framePublished, [&](const QImage& frame) {
      printLine({{"width", frame.width()}, {"height", frame.height()}, {"currentFPS", manager->currentFPS()}});
    });
    // The error is empty when the stream ended without one. The line then keeps its null, so the
    // "error" key is present in both cases.
    manager->onStreamFailed = [&](std::optional<velmora::MJPEGStreamManager::StreamError> error) {
      Json line = {{"ended", true}, {"error", nullptr}};
      if (error) line["error"] = error->localizedDescription;
      printLine(line);
      ended = true;
    };
    manager->start();
    // Returns as soon as the callback above sets ended, or when the time is up.
    waitFor([&] { return ended; }, *seconds);
    manager->stop();
    return 0;
  }
  auto manager = std::make_shared<velmora::ScreenshotStreamManager>(url);
  QObject::connect(manager.get(), &velmora::ScreenshotStreamManager::framePublished, [&](const QImage& frame) {
    printLine({{"width", frame.width()}, {"height", frame.height()}, {"currentFPS", manager->currentFPS()}});
  });
  manager->start(15);
  // The condition is never true, so this waits out the full time. Unlike the MJPEG branch, this
  // one has no callback for an early end.
  waitFor([] { return false; }, *seconds);
  manager->stop();
  return 0;
}

int run(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int code = stream(Args(argv + 1, argv + argc));
  if (code == 2) std::fputs("usage: classic-path-tool stream mjpeg|screenshot URL SECONDS\n", stderr);
  return code;
}

const bool registered = velmora::tool::registerSubcommand({"stream", "mjpeg|screenshot URL SECONDS", run});

}  // namespace

}  // namespace classic_path_tool
