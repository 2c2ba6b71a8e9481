// settings-window DIR [MIN-WIDTH MIN-HEIGHT [WIDTH HEIGHT]]: a settings page
// that is not embedded, in a window of its own titled "Velmora View Host"
// whose content starts at 300 x 400 or WIDTH x HEIGHT (and, when given, with
// that minimum size). The page's window configurator lines are copied to
// standard output as "log LINE".
#include <QCoreApplication>
#include <cstdio>

#include "App/SoftwareUpdateController.h"
#include "Platform/Storage/UserDefaults.h"
#include "ViewHost.h"
#include "Views/Settings/SettingsView.h"

namespace velmora::viewhost {

namespace {

QtMessageHandler previous = nullptr;

void copyConfiguratorLines(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains("[SettingsWindowConfigurator]")) {
    std::printf("log %s\n", message.toUtf8().constData());
    std::fflush(stdout);
  }
  if (previous) previous(type, context, message);
}

QWidget* build(const Args& args) {
  if (args.size() != 1 && args.size() != 3 && args.size() != 5) return nullptr;
  std::optional<double> minWidth, minHeight, width = 300, height = 400;
  if (args.size() >= 3 && (!(minWidth = number(args[1])) || !(minHeight = number(args[2])))) return nullptr;
  if (args.size() == 5 && (!(width = number(args[3])) || !(height = number(args[4])))) return nullptr;
  previous = qInstallMessageHandler(copyConfiguratorLines);
  auto* updates = new SoftwareUpdateController(false, UserDefaults::standard(), QCoreApplication::instance());
  // No layout: the page's own minimum does not size the window, the configurator does.
  auto* window = new QWidget;
  window->setWindowTitle("Velmora View Host");
  if (minWidth) window->setMinimumSize(int(*minWidth), int(*minHeight));
  auto* page = new SettingsView(updates->updater(), false, window);
  page->move(0, 0);
  window->resize(int(*width), int(*height));
  return window;
}

const bool registered = registerScene({"settings-window", "DIR [MIN-WIDTH MIN-HEIGHT [WIDTH HEIGHT]]", &build, true});

}  // namespace

}  // namespace velmora::viewhost
