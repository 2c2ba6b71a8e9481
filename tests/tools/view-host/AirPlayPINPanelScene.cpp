// airplay-pin-panel DIR: a titled host window "Velmora View Host"
// (1000 x 800) and the AirPlay PIN panel controller attached to it. The key
// "p" shows the PIN "4821"; "h" hides it. Each show prints
// "shown panel=0xID".
#include <QShortcut>
#include <cstdio>

#include "ViewHost.h"
#include "Views/Easy/EasyAirPlayPINPanelController.h"

namespace velmora::viewhost {

namespace {

QWidget* build(const Args& args) {
  if (args.size() != 1) return nullptr;  // the resource folder only
  auto* window = new QWidget;
  window->setWindowTitle("Velmora View Host");
  window->resize(1000, 800);
  auto* controller = new EasyAirPlayPINPanelController(window);
  QObject::connect(new QShortcut(QKeySequence("P"), window), &QShortcut::activated, window, [window, controller] {
    controller->attachHostWindow(window->windowHandle(), "view-host");
    controller->show("4821", "view-host key", false);
    std::printf("shown panel=0x%llx\n", static_cast<unsigned long long>(controller->panel()->winId()));
    std::fflush(stdout);
  });
  QObject::connect(new QShortcut(QKeySequence("H"), window), &QShortcut::activated, window,
                   [controller] { controller->hide("view-host key"); });
  return window;
}

const bool registered = registerScene({"airplay-pin-panel", "", build, true});

}  // namespace

}  // namespace velmora::viewhost
