// airplay-pin-panel DIR [SCHEME PIN...]: a titled host window "Velmora View
// Host" (1000 x 800) and the AirPlay PIN panel controller attached to it. The
// key "p" shows the next of the PINs given, in turn, in the SCHEME given
// ("light" or "dark"), or the PIN "4821" in the dark one; "h" hides it. Each
// show prints "shown panel=0xID". "t" shows another floating panel kept on top,
// "Tutorial Panel", over the PIN panel's place, as the tutorial's does.
#include <QShortcut>
#include <cstdio>
#include <memory>

#include "ViewHost.h"
#include "Views/Easy/EasyAirPlayPINPanelController.h"
#include "Views/Easy/EasyFloatingPanelWindow.h"

namespace velmora::viewhost {

namespace {

QWidget* build(const Args& args) {
  if (args.size() == 2 || (args.size() > 2 && args[1] != "light" && args[1] != "dark")) return nullptr;
  const bool light = args.size() > 2 && args[1] == "light";
  const Args pins = args.size() > 2 ? Args(args.begin() + 2, args.end()) : Args{"4821"};
  auto* window = new QWidget;
  window->setWindowTitle("Velmora View Host");
  window->resize(1000, 800);
  auto* controller = new EasyAirPlayPINPanelController(window);
  auto next = std::make_shared<std::size_t>(0);
  QObject::connect(new QShortcut(QKeySequence("P"), window), &QShortcut::activated, window,
                   [window, controller, light, pins, next] {
                     controller->attachHostWindow(window->windowHandle(), "view-host");
                     controller->show(pins[(*next)++ % pins.size()], "view-host key", light);
                     std::printf("shown panel=0x%llx\n", static_cast<unsigned long long>(controller->panel()->winId()));
                     std::fflush(stdout);
                   });
  QObject::connect(new QShortcut(QKeySequence("T"), window), &QShortcut::activated, window, [window, controller] {
    QWidget* other =
        EasyFloatingPanelWindow::make("view-host-tutorial-panel", window, EasyFloatingPanelWindow::Focus::onClick);
    other->setWindowTitle("Tutorial Panel");
    other->setAttribute(Qt::WA_TranslucentBackground, false);
    other->setFixedSize(500, 500);
    if (QWidget* pin = controller->panel()) other->move(pin->pos() - QPoint(70, 135));
    EasyFloatingPanelWindow::orderFront(other);
  });
  QObject::connect(new QShortcut(QKeySequence("H"), window), &QShortcut::activated, window,
                   [controller] { controller->hide("view-host key"); });
  return window;
}

const bool registered = registerScene({"airplay-pin-panel", "[light|dark PIN...]", build, true});

}  // namespace

}  // namespace velmora::viewhost
