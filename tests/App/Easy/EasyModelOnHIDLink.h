// An Easy model whose HID controller is the real one on its loopback
// back-end; every other manager is a stand-in.
#pragma once

#include <memory>

#include "App/AppState.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeModel.h"
#include "Bluetooth/HIDLinkFixtures.h"

namespace velmora::test {

class EasyModelOnHIDLink : public hid::HIDLink {
 protected:
  void SetUp() override {
    HIDLink::SetUp();
    auto services = fakes.services();
    const auto real =
        EasyModeServices::adapt({.bluetoothHIDPanel = controller.get()}, nullptr, nullptr, nullptr, nullptr, nullptr);
    services.bluetoothHIDPanel = real.bluetoothHIDPanel;
    services.desktopInput = real.desktopInput;
    services.hidCommands = real.hidCommands;
    model = std::make_unique<EasyModeModel>(*appState, services, EasyModeModel::ModeBinding{}, *defaults, main);
  }
  void TearDown() override { model.reset(); }

  std::unique_ptr<AppState> appState = std::make_unique<AppState>(center);
  FakeEasyModeServices fakes;
  std::unique_ptr<EasyModeModel> model;
};

}  // namespace velmora::test
