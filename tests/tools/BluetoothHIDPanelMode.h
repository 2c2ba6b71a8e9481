#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

namespace velmora {
class BluetoothHIDPanelController;
}

namespace velmora::tools {

// "--panel": shows the Bluetooth panel of `link` and writes
// {"event":"panel","status":TEXT,"instruction":TEXT} at once and whenever
// either text changes. The panel lives as long as the returned object.
std::unique_ptr<QObject> startPanel(BluetoothHIDPanelController& link,
                                    std::function<void(const nlohmann::json&)> write);

}  // namespace velmora::tools
