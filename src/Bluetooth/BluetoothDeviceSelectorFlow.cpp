/*
 * Carries one use of the device dialog from the button press to a connection, a restart request or
 * a plain status line. connectTapped checks the adapter, clears the saved phone and, in an async
 * block, starts the agent's pairing flow and opens the sheet; sheetDidEnd ends that flow and acts
 * on the choice. open_ is set before the async block is queued and cleared when the sheet fails to
 * open or ends, so a press in between changes nothing. A pairing noted while the dialog is up
 * decides whether the chosen phone connects or asks for the restart first.
 */
#include "Bluetooth/BluetoothDeviceSelectorFlow.h"

#include "Bluetooth/BluetoothHIDLink.h"
#include "Bluetooth/BluetoothHIDPanelState.h"
#include "Bluetooth/BluetoothHIDPreparation.h"
#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/BluetoothPairingAgent.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/BluetoothSavedDevice.h"
#include "Bluetooth/HIDInputText.h"
#include "Onboarding/InteractiveTutorialModel.h"
#include "Onboarding/InteractiveTutorialPairingEvents.h"
#include "Platform/Storage/UserDefaults.h"

namespace velmora {

namespace {

using Color = BluetoothPanelColor;
using hidlog::F;
using hidlog::onMainThread;

}  // namespace

// True means the caller must return at once, because the whole call is repeated through again on
// the main thread.
bool BluetoothDeviceSelectorFlow::redispatchedToMain(const char* name, std::function<void()> again) {
  return ctx_.services.redispatchedToMain(name, std::move(again), BluetoothHIDServices::PanelLog::no);
}

void BluetoothDeviceSelectorFlow::connectTapped() {
  if (redispatchedToMain("connectTapped", [this] { connectTapped(); })) return;
  ctx_.services.log(BluetoothLogCategory::panel, "[BTUI] connectTapped mainThread=true");
  if (!preparation_.adapterReady()) {
    ctx_.panel.setStatus("Prepare Bluetooth first", Color::systemOrange);
    ctx_.services.log(BluetoothLogCategory::steps, "ERROR: Click 'Prepare Bluetooth' first and wait for READY");
    return;
  }
  // Tested before any state changes, so a second press cannot clear the saved phone or the pairing
  // noted for the dialog that is already up.
  if (open_) {
    ctx_.services.log(BluetoothLogCategory::panel,
                      "[BTUI] connectTapped ignored because the Bluetooth selector sheet is already open");
    return;
  }
  ctx_.tutorial.recordEvent(
      InteractiveTutorialEvent::targetAction(InteractiveTutorialTarget::bluetoothChooseIPhoneButton),
      "Bluetooth panel Choose iPhone button");
  // A pairing noted during an earlier dialog must not bring up the restart for a phone chosen in
  // this one.
  pairingCompletedWhileOpen_.reset();
  // When the dialog ends without a choice, sheetDidEnd takes a saved address as one captured while
  // it was open; that holds because the old one is cleared here.
  savedDevice_.clearSavedDevice("starting fresh selector flow");
  ctx_.panel.setStatus("Choose your iPhone", Color::controlAccent);
  ctx_.panel.setInstruction("In the Bluetooth selector, select the iPhone you paired from its Bluetooth settings.");
  ctx_.services.log(BluetoothLogCategory::steps, "Step 2: Opening the device selector (BlueZ discovery over D-Bus)...");
  ctx_.services.log(BluetoothLogCategory::steps, "  On iPhone: Settings > Bluetooth");
  ctx_.services.log(BluetoothLogCategory::steps, "");
  // An unset factory and one that returns null end the same way, with open_ still false, so the
  // button can be pressed again.
  auto selector = factory_ ? factory_() : nullptr;
  if (!selector) {
    ctx_.panel.setStatus("Bluetooth selector unavailable", Color::systemRed);
    ctx_.services.log(BluetoothLogCategory::panel, "[BTUI] ERROR: the device selector could not be made");
    return;
  }
  open_ = true;
  // The member keeps the dialog alive after the async block has run, since the completion below
  // holds it weakly.
  selector_ = selector;
  selector->setTitle("Choose your iPhone");
  ctx_.services.async([this, selector] {
    ctx_.services.log(BluetoothLogCategory::panel, F("[BTUI] device selector dispatch mainThread=%@", onMainThread()));
    // Phones that pair while the dialog is open ask our agent, which puts
    // each passkey to the user.
    ctx_.runtime.pairingAgent().beginPairingFlow();
    // A strong pointer in the dialog's own callback would let the dialog keep itself alive.
    std::weak_ptr<BluetoothDeviceSelector> weakSelector = selector;
    const int result =
        selector->beginSheet([this, guard = ctx_.services.ownerGuard(), weakSelector](int code, auto results) {
          auto strong = weakSelector.lock();
          if (guard && strong) sheetDidEnd(strong, code, results);
        });
    ctx_.services.log(BluetoothLogCategory::steps, F("Device selector returned: %d", result));
    // didEnd does not come after an error, so this branch does its clean-up; without it open_
    // would stay true and later presses would be ignored.
    if (result != 0) {
      ctx_.runtime.pairingAgent().endPairingFlow();
      open_ = false;
      pairingCompletedWhileOpen_.reset();
      ctx_.panel.setStatus("Bluetooth selector failed to open", Color::systemRed);
      ctx_.services.log(BluetoothLogCategory::panel,
                        F("[BTUI] ERROR: the device selector failed to open result=%d", result));
    }
  });
}

void BluetoothDeviceSelectorFlow::sheetDidEnd(
    const std::shared_ptr<BluetoothDeviceSelector>& selector, int code,
    const std::optional<std::vector<BluetoothDeviceSelector::Device>>& results) {
  std::weak_ptr<BluetoothDeviceSelector> weakSelector = selector;
  // The repeated call gets copies of the code and results, because the references passed in may be
  // gone by the time it runs.
  if (redispatchedToMain("selectorSheetDidEnd", [this, weakSelector, code, results] {
        if (auto s = weakSelector.lock()) sheetDidEnd(s, code, results);
      }))
    return;
  ctx_.services.log(BluetoothLogCategory::panel, "[BTUI] selectorSheetDidEnd mainThread=true");
  ctx_.services.log(BluetoothLogCategory::steps, F("Device selector closed with code: %d (-1000=chosen)", code));
  ctx_.runtime.pairingAgent().endPairingFlow();
  open_ = false;
  // Taken and cleared in one step, so that none of the early returns below leaves it behind for
  // the next dialog.
  auto pending = std::exchange(pairingCompletedWhileOpen_, std::nullopt);
  if (code == BluetoothDeviceSelector::successCode && results) {
    for (auto& device : *results) {
      const std::string name = device.name.empty() ? "?" : device.name;
      const std::string& address = device.address;
      ctx_.services.log(BluetoothLogCategory::steps, "Selected: " + name + " (" + address + ")");
      // Saved ahead of the restart checks, so the phone is already stored when one of them returns
      // early.
      savedDevice_.saveDeviceForReconnect(address, name, "selector-success");
      savedDevice_.refreshSavedDeviceUI();
      ctx_.panel.setStatus("Connecting to " + name + "…", Color::controlAccent);
      ctx_.services.log(BluetoothLogCategory::steps, "Device selected for reconnection");
      ctx_.tutorial.recordEvent({InteractiveTutorialEvent::Kind::bluetoothSelectorAccepted},
                                "Bluetooth selector accepted device");
      // The pairing and the dialog may spell one address differently, so they are compared with
      // btAddressesMatch and not as strings.
      if (pending && btAddressesMatch(pending->first, address)) {
        ctx_.services.log(
            BluetoothLogCategory::preparation,
            "[BTPrepare] first pairing completed and selected; restart required before HID connect address=" + address);
        hooks_.firstPairingRestartRequired(address, name);
        return;
      }
      // A phone paired before this dialog leaves no pending entry; while the tutorial still waits
      // for the restart alert, it gets the restart too.
      if (ctx_.tutorial.isWaitingForFirstPairingRestartAlert() && link_.peerState(address).paired) {
        ctx_.services.log(
            BluetoothLogCategory::preparation,
            "[BTPrepare] selected already-paired device during first setup; showing restart-required alert address=" +
                address);
        hooks_.firstPairingRestartRequired(address, name);
        return;
      }
      savedDevice_.connectWhenPairingIsReady(address, name, "selector-success");
    }
    return;
  }
  // Reached on a cancel, on any other code, and on the success code without results.
  if (auto saved = ctx_.defaults.stringForKey("savedDeviceAddress")) {
    const std::string name = ctx_.defaults.stringForKey("savedDeviceName").value_or(*saved);
    ctx_.services.log(
        BluetoothLogCategory::panel,
        F("[BTUI] selector ended without selection, but a saved device exists from pairing/incoming flow name=%@ "
          "address=%@; selectorClosedAutoConnect=%@",
          name, *saved, preparation_.adapterReady()));
    // A phone that the link already tracks keeps its own status text.
    if (!link_.activeAddress()) {
      ctx_.panel.setStatus("Pairing captured", Color::controlAccent);
      ctx_.panel.setInstruction(
          preparation_.adapterReady()
              ? "Pairing was captured from the Bluetooth callback. Velmora is opening the HID connection now."
              : "Pairing was captured from the Bluetooth callback. Prepare Bluetooth before reconnecting.");
    }
    savedDevice_.refreshSavedDeviceUI();
    // Without a ready adapter no connection is started, but the phone stays saved for a later one.
    if (preparation_.adapterReady()) {
      ctx_.services.log(BluetoothLogCategory::panel,
                        "[BTUI] starting deferred saved-device connect after selector closed without selection");
      savedDevice_.connectWhenPairingIsReady(*saved, name, "selector-ended-saved-device");
    } else {
      ctx_.services.log(BluetoothLogCategory::panel,
                        "[BTUI] deferred saved-device connect skipped because classicManagerReady=false");
    }
    return;
  }
  ctx_.panel.setStatus("No device selected", Color::secondaryLabel);
  ctx_.services.log(BluetoothLogCategory::steps, "No device selected");
}

}  // namespace velmora
