// The Bluetooth panel window of a loopback HID link, shown as its
// controller shows it.
#pragma once

#include <gtest/gtest.h>

#include "Bluetooth/HIDLinkFixtures.h"
#include "Views/Bluetooth/BluetoothHIDPanelWindow.h"

namespace velmora::test::hid {

class PanelWindow : public HIDLink {
 protected:
  void SetUp() override {
    HIDLink::SetUp();
    BluetoothHIDPanelWindow::installPresenter();
    controller->show();
    window = BluetoothHIDPanelWindow::existing(*controller);
    ASSERT_TRUE(window);
  }
  void TearDown() override {
    delete window;
    BluetoothHIDPanelController::setPanelPresenter(nullptr);
  }
  BluetoothHIDPanelWindow* window = nullptr;
};

}  // namespace velmora::test::hid
