/*
 * Shows the link's panel and reports its two texts as they change, tying both to a returned owner
 * object. The link must outlive that owner, whose end still uses it.
 */
#include "BluetoothHIDPanelMode.h"

#include "Bluetooth/BluetoothHIDPanelController.h"
#include "Views/Bluetooth/BluetoothHIDPanelWindow.h"

namespace velmora::tools {

std::unique_ptr<QObject> startPanel(BluetoothHIDPanelController& link,
                                    std::function<void(const nlohmann::json&)> write) {
  auto owner = std::make_unique<QObject>();
  auto last = std::make_shared<std::pair<std::string, std::string>>();
  auto report = [&link, write, last] {
    std::pair<std::string, std::string> now{link.panel().statusText, link.panel().instruction};
    // `last` starts as two empty strings, so nothing is written while both texts are empty.
    if (now == *last) return;
    *last = now;
    write({{"event", "panel"}, {"status", now.first}, {"instruction", now.second}});
  };
  QObject::connect(&link, &BluetoothHIDPanelController::panelChanged, owner.get(), report);
  // The presenter has to be in place before show() asks for the panel.
  BluetoothHIDPanelWindow::installPresenter();
  link.show();
  // Covers the case that showing raised no signal; if it did, the comparison drops the repeat.
  report();
  // Runs when the owner is destroyed. Deleting is harmless when existing() gives null.
  QObject::connect(owner.get(), &QObject::destroyed, [&link] {
    delete BluetoothHIDPanelWindow::existing(link);
    BluetoothHIDPanelController::setPanelPresenter(nullptr);
  });
  return owner;
}

}  // namespace velmora::tools
