#pragma once

#include <QColor>

#include "Bluetooth/BluetoothHIDPanelController.h"

namespace velmora {

// The Bluetooth panel's colours in one appearance.
struct BluetoothPanelColors {
  QColor background, card, primaryText, secondaryText;
  QColor accent, green, orange, red;
  bool light = false;

  // Light only when "appAppearanceMode" holds "light".
  static BluetoothPanelColors current();
  static BluetoothPanelColors forAppearance(bool light);
  QColor color(BluetoothPanelColor role) const;
};

}  // namespace velmora
