/*
 * Supplies the panel's colour set for the light or the dark appearance and maps a colour role to
 * one member of that set. current() turns the stored setting into a flag for forAppearance(),
 * whose result is a plain value that does not follow later changes.
 */
#include "Views/Bluetooth/BluetoothPanelColors.h"

#include <QPalette>

#include "App/AppSettings.h"
#include "App/VelmoraSharedAppServices.h"
#include "Platform/Storage/UserDefaults.h"

namespace velmora {

// Reads the setting on every call and caches nothing, so a caller must ask again after the
// appearance changes.
BluetoothPanelColors BluetoothPanelColors::current() {
  return forAppearance(appearanceColorScheme(UserDefaults::standard().stringForKey("appAppearanceMode")) ==
                       ColorScheme::light);
}

BluetoothPanelColors BluetoothPanelColors::forAppearance(bool light) {
  BluetoothPanelColors c;
  c.light = light;
  if (light) {
    const QPalette system = AppSettings::appearancePalette(true);
    c.background = system.color(QPalette::Window);
    c.card = system.color(QPalette::Base);
    c.primaryText = system.color(QPalette::WindowText);
    // Alpha 0x99 is 153 of 255, so the text is 60% opaque and lets the surface behind it tint it.
    c.secondaryText = QColor(0x3C, 0x3C, 0x43, 0x99);
    c.accent = QColor(0x00, 0x7A, 0xFF);
    c.green = QColor(0x28, 0xA7, 0x45);
    c.orange = QColor(0xE0, 0x82, 0x00);
    c.red = QColor(0xE0, 0x35, 0x2B);
  } else {
    c.background = QColor::fromRgbF(0.055f, 0.055f, 0.055f);
    c.card = QColor::fromRgbF(0.115f, 0.115f, 0.115f);
    c.primaryText = QColor::fromRgbF(0.94f, 0.94f, 0.94f);
    c.secondaryText = QColor::fromRgbF(0.68f, 0.68f, 0.68f);
    c.accent = QColor(0x0A, 0x84, 0xFF);
    c.green = QColor(0x30, 0xD1, 0x58);
    c.orange = QColor(0xFF, 0x9F, 0x0A);
    c.red = QColor(0xFF, 0x45, 0x3A);
  }
  return c;
}

QColor BluetoothPanelColors::color(BluetoothPanelColor role) const {
  switch (role) {
    case BluetoothPanelColor::label: return primaryText;
    case BluetoothPanelColor::secondaryLabel: return secondaryText;
    case BluetoothPanelColor::controlAccent: return accent;
    case BluetoothPanelColor::systemGreen: return green;
    case BluetoothPanelColor::systemOrange: return orange;
    case BluetoothPanelColor::systemRed: return red;
  }
  // Reached only by a value outside the listed roles.
  return primaryText;
}

}  // namespace velmora
