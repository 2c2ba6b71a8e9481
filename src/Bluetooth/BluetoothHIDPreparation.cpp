/*
 * Takes the computer from an unwatched adapter to one an iPhone can connect to as a keyboard. A
 * start watches the BlueZ backend and publishes the SDP record through keyPad_; its answer opens
 * the L2CAP listeners, asks for discoverable mode and ends in adapterPowerStateDidUpdate, which
 * judges readiness and writes the panel. Later backend reports come back through adapterChanged
 * and serviceAvailabilityChanged, which do nothing until a start has set powerObserver_.
 * preparationAttemptID_ ties asynchronous answers to their attempt, and a reset raises it so that
 * late ones are dropped. The callbacks share plain member flags and rely on running on the main
 * thread.
 */
#include "Bluetooth/BluetoothHIDPreparation.h"

#include <QCoreApplication>
#include <QPointer>

#include "Bluetooth/BluetoothHIDPanelState.h"
#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/BluetoothRuntime.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/KeyPadController.h"
#include "Onboarding/InteractiveTutorialModel.h"
#include "Onboarding/InteractiveTutorialPairingEvents.h"
#include "Platform/Core/MissingServiceText.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using Color = BluetoothPanelColor;
using hidlog::F;
using hidlog::onMainThread;

// The mask keeps the major and minor device class (bits 2 to 12) and drops the service bits above
// them: 0x002540 & 0x1FFC is 0x0540, a keyboard. A keyboard and pointer combination, 0x0025C0,
// leaves 0x05C0 and does not match. No adapter counts as no keyboard.
bool hasKeyboardClass(const std::optional<BluetoothBackend::Adapter>& adapter) {
  return adapter && (adapter->deviceClass & 0x1FFC) == 0x0540;
}

// Picks the remedy by the D-Bus error name: a kernel without L2CAP sockets cannot be helped by
// settings, while other failures get the bluetoothd and capability advice along with the error's
// own text.
std::string listenerFailureInstruction(const BluetoothBackend::Error& failure) {
  if (failure.name == "org.bluez.Error.NotAvailable")
    return "This computer has no Bluetooth in its kernel (no L2CAP sockets), so the iPhone cannot connect. Velmora "
           "needs a host with a Bluetooth controller, set up as the README's \"Bluetooth on a real host\" says.";
  // applicationFilePath needs a live application object; without one the path stays empty and the
  // command below names plain "velmora" instead.
  const QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
  return "Velmora could not listen on L2CAP PSM 17 and 19 (" + failure.text() +
         "), so the iPhone cannot connect. bluetoothd's input plugin holds them unless it runs as \"bluetoothd "
         "--noplugin=input\", and binding them needs: sudo setcap cap_net_bind_service=ep " +
         (program.isEmpty() ? std::string("velmora") : program.toStdString());
}

// The class is padded to six hex digits, so a missing adapter, which callers pass as 0, reads
// 0x000000.
std::string wrongClassInstruction(std::uint32_t deviceClass) {
  return F("The adapter's class of device is 0x%06x, not a keyboard's, so the iPhone will not offer to connect. Set "
           "Class = 0x002540 in the [General] section of /etc/bluetooth/main.conf, then restart bluetoothd: sudo "
           "systemctl restart bluetooth",
           deviceClass);
}

}  // namespace

BluetoothHIDPreparation::BluetoothHIDPreparation(const BluetoothHIDConnectionContext& context,
                                                 NotificationCenter& center, Hooks hooks)
    : ctx_(context), center_(center), hooks_(std::move(hooks)) {}

// Defined here, where KeyPadController is a complete type, so that keyPad_ can be destroyed.
BluetoothHIDPreparation::~BluetoothHIDPreparation() = default;

// A missing service and a missing adapter both give unsupported; adapterPowerStateDidUpdate asks
// isServiceAvailable itself to tell them apart.
AdapterPowerState BluetoothHIDPreparation::adapterPowerState() const {
  auto adapter = ctx_.backend.adapter();
  if (!ctx_.backend.isServiceAvailable() || !adapter) return AdapterPowerState::unsupported;
  return adapter->powered ? AdapterPowerState::poweredOn : AdapterPowerState::poweredOff;
}

void BluetoothHIDPreparation::startBluetoothPreparationRuntime(const std::string& reason) {
  // A start during a running attempt changes only the panel. The attempt keeps its ID, so its
  // answer still counts when it comes.
  if (workerActive_) {
    ctx_.services.log(BluetoothLogCategory::preparation,
                      "[BTPrepare] start ignored reason=" + reason + ": an SDP publication worker is already active");
    ctx_.panel.setStatus("Bluetooth setup is still running", Color::systemOrange);
    ctx_.panel.setInstruction(
        "The Bluetooth service is taking longer than expected, but the app remains usable. You can close this panel or "
        "restart the app if Bluetooth on this computer does not recover.");
    return;
  }
  // Callbacks capture this number and compare it later. If attempt 1 is reset, the ID becomes 2
  // and the next start takes 3, so an answer meant for 1 matches neither.
  const int attempt = ++preparationAttemptID_;
  workerActive_ = true;
  adapterReady_ = sdpPublished_ = false;
  ctx_.services.log(BluetoothLogCategory::preparation,
                    F("[BTPrepare] starting Bluetooth preparation runtime reason=%@ attempt=%d", reason, attempt));
  ctx_.services.log(BluetoothLogCategory::steps,
                    "  Reaching BlueZ (org.bluez on the system bus) before publishing the incoming HID service...");
  // The backend is started once per watch; a reset clears the flag, and the next start begins a
  // new watch. Emptying reportedPowerState_ makes the first adapterChanged differ from it and so
  // be evaluated.
  if (!powerObserver_) {
    ctx_.services.log(BluetoothLogCategory::steps, "  Watching the BlueZ adapter over D-Bus before SDP publication...");
    ctx_.backend.start();
    powerObserver_ = true;
    reportedPowerState_.reset();
  }
  ctx_.runtime.btCacheAdapterIfEmpty();
  startBluetoothSDPPublicationWorker(attempt, reason);
  // The deadline cancels nothing: workerActive_ stays true, a late answer still completes the
  // attempt, and a new start is refused until then or until a reset. The ID check keeps an old
  // timer from writing over a newer attempt's panel.
  ctx_.services.after(bluetoothPreparationResponsivenessDeadline, [this, attempt, reason] {
    if (preparationAttemptID_ != attempt || !workerActive_) return;
    ctx_.services.log(
        BluetoothLogCategory::preparation,
        F("[BTPrepare] responsiveness deadline reached reason=%@ attempt=%d; worker remains isolated from the UI",
          reason, attempt));
    ctx_.panel.update([](auto& p) {
      p.progressAnimating = false;
      p.statusText = "Bluetooth on this computer is taking too long";
      p.statusColor = Color::systemOrange;
      p.instruction =
          "BlueZ has not replied yet. The app is still usable; restart Velmora if Bluetooth does not recover.";
      p.connectEnabled = false;
    });
    hooks_.refreshSavedDeviceUI();
  });
}

void BluetoothHIDPreparation::startBluetoothSDPPublicationWorker(int attemptID, const std::string& reason) {
  // Publishes only for the current, active attempt and only once at a time, so a repeated call
  // cannot send a second registration while one is unanswered.
  if (attemptID != preparationAttemptID_ || !workerActive_ || publicationInFlight_) return;
  publicationInFlight_ = true;
  ctx_.services.log(
      BluetoothLogCategory::preparation,
      F("[BTPrepare] registering the HID profile with BlueZ (ProfileManager1.RegisterProfile) attempt=%d", attemptID));
  // A publisher kept through a reset is used again, so a record it already holds need not be given
  // up.
  if (!keyPad_) keyPad_ = std::make_unique<KeyPadController>();
  // The stack answers asynchronously on the main thread; nothing here blocks.
  keyPad_->publishSDPWithoutHostLookup(ctx_.backend,
                                       [weak = ctx_.services.ownerGuard(), this, attemptID, reason](bool published) {
                                         // The guard is tested before any member is touched,
                                         // because the answer may come after the owner has gone.
                                         if (weak) completeBluetoothPreparationWorker(attemptID, reason, published);
                                       });
}

void BluetoothHIDPreparation::completeBluetoothPreparationWorker(int attemptID, const std::string& reason,
                                                                 bool published) {
  // A stale answer leaves the flags alone, since they may by now belong to a newer attempt.
  if (attemptID != preparationAttemptID_ || !workerActive_) {
    // The record stays published for the process; the next attempt reuses it.
    ctx_.services.log(BluetoothLogCategory::preparation,
                      F("[BTPrepare] ignoring stale SDP result reason=%@ attempt=%d current=%d", reason, attemptID,
                        preparationAttemptID_));
    return;
  }
  // Cleared before the evaluation at the end, which would otherwise still take the branch for a
  // running worker and withhold readiness.
  workerActive_ = publicationInFlight_ = false;
  // After a failure the publisher is dropped, so the next attempt builds a new one.
  if (!published) keyPad_.reset();
  sdpPublished_ = published;
  ctx_.services.log(BluetoothLogCategory::steps, F("  SDP published: %@", published));
  ctx_.services.log(BluetoothLogCategory::preparation,
                    F("[BTPrepare] SDP publish result reason=%@ attempt=%d publish=%@", reason, attemptID, published));
  // The listeners must be tried before the evaluation below, as readiness depends on
  // listenersRegistered_.
  if (published) {
    registerIncomingHIDChannelNotifications(reason);
    configureBluetoothHostClassWithoutBlockingUI(reason, attemptID);
  }
  // Runs after a failed publication too, so that the panel leaves its preparing state and can show
  // the failure.
  adapterPowerStateDidUpdate();
}

void BluetoothHIDPreparation::registerIncomingHIDChannelNotifications(const std::string& reason) {
  ctx_.services.log(
      BluetoothLogCategory::connection,
      F("[L2CAP] register incoming HID channel notifications reason=%@ controlRegistered=%@ interruptRegistered=%@",
        reason, listenersRegistered_, listenersRegistered_));
  // One flag stands for both channels, as the backend opens them in a single call. Once they are
  // open, a later attempt leaves them as they are; after a failure it tries again.
  if (listenersRegistered_) return;
  auto result = ctx_.backend.listenForHIDChannels();
  listenersRegistered_ = result.has_value();
  // The old error is cleared first, so that the panel's advice describes the latest try.
  listenerFailure_.reset();
  if (!result) listenerFailure_ = result.error();
  if (!result)
    ctx_.services.log(BluetoothLogCategory::connection,
                      "[L2CAP] incoming HID listeners failed: " + result.error().text());
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[L2CAP] incoming control listener PSM 17 registered=%@", listenersRegistered_));
  ctx_.services.log(BluetoothLogCategory::connection,
                    F("[L2CAP] incoming interrupt listener PSM 19 registered=%@", listenersRegistered_));
}

void BluetoothHIDPreparation::configureBluetoothHostClassWithoutBlockingUI(const std::string& reason, int attemptID) {
  if (!ctx_.backend.adapter()) {
    ctx_.services.log(
        BluetoothLogCategory::preparation,
        F("[BTPrepare] device class skipped reason=%@ attempt=%d: no host controller", reason, attemptID));
    return;
  }
  // Discoverable and pairable for 120 s; the class itself comes from main.conf.
  ctx_.backend.setDiscoverable(true, [weak = ctx_.services.ownerGuard(), this, reason,
                                      attemptID](const std::optional<BluetoothBackend::Error>& error) {
    // An answer from before a reset or a newer start is dropped, so the log does not credit it to
    // the wrong attempt.
    if (!weak || attemptID != preparationAttemptID_) return;
    auto adapter = ctx_.backend.adapter();
    // "0" marks success in the log. An error from the backend takes precedence over a wrong class.
    // The result is only logged; readiness is judged separately in adapterPowerStateDidUpdate.
    std::string result = "0";
    if (error) result = error->text();
    else if (!hasKeyboardClass(adapter))
      result = F("adapter class 0x%06x is not a keyboard; set Class = 0x002540 in /etc/bluetooth/main.conf",
                 adapter ? adapter->deviceClass : 0u);
    // The class comes from main.conf; the step log says what the adapter has.
    ctx_.services.log(BluetoothLogCategory::steps,
                      result == "0" ? "  Device class set to 0x2540" : "  Device class set failed: " + result);
    ctx_.services.log(
        BluetoothLogCategory::preparation,
        F("[BTPrepare] device class set reason=%@ attempt=%d class=0x2540 result=%@", reason, attemptID, result));
  });
}

void BluetoothHIDPreparation::serviceAvailabilityChanged(bool available) {
  // Acts only after adapterPowerStateDidUpdate found the service missing. Clearing the flag before
  // the restart keeps a repeated report from starting again.
  if (!available || !waitingForService_ || !powerObserver_) return;
  waitingForService_ = false;
  ctx_.services.log(BluetoothLogCategory::preparation, "[BTPrepare] bluetoothd is running again; preparing Bluetooth");
  // The panel is set before the start, because a start that goes ahead does not show the preparing
  // text itself.
  ctx_.panel.update([](auto& p) {
    p.progressAnimating = true;
    p.statusText = "Preparing Bluetooth…";
    p.statusColor = Color::controlAccent;
    p.instruction =
        "Keep your iPhone nearby. When preparation finishes, choose your iPhone from the Bluetooth selector.";
    p.prepareEnabled = false;
  });
  startBluetoothPreparationRuntime("bluetoothd appeared");
}

// Filters the backend's reports, so that a change to neither power nor readiness causes no new
// panel texts, hooks or log lines.
void BluetoothHIDPreparation::adapterChanged() {
  if (!powerObserver_) return;
  // A class fixed in main.conf (or lost) while prepared changes the readiness too.
  const bool classChanged =
      sdpPublished_ && !workerActive_ && reportedKeyboardClass_ != hasKeyboardClass(ctx_.backend.adapter());
  // If the class goes from 0x00010C to 0x002540 while the power stays on, the power states are
  // equal but the keyboard test flips, so readiness is judged again. The class counts only with a
  // published record and no running worker, because reportedKeyboardClass_ is set by the full
  // evaluation alone.
  if (reportedPowerState_ != adapterPowerState() || classChanged) adapterPowerStateDidUpdate();
}

// Tests run from the most basic lack upwards: no watch, no service, no power, worker still busy.
// Each of these returns early; only past them are the record, the listeners and the class weighed.
void BluetoothHIDPreparation::adapterPowerStateDidUpdate() {
  if (!powerObserver_) {
    ctx_.services.log(BluetoothLogCategory::preparation,
                      F("[BTPrepare] ignored adapter state from a released BlueZ watch state=%d",
                        static_cast<int>(adapterPowerState())));
    return;
  }
  const AdapterPowerState state = adapterPowerState();
  // Stored before the early returns, so that adapterChanged does not repeat the evaluation for a
  // state already handled.
  reportedPowerState_ = state;
  ctx_.services.log(BluetoothLogCategory::steps,
                    F("  BlueZ adapter state: %d (5=powered on)", static_cast<int>(state)));
  if (!ctx_.backend.isServiceAvailable() && !workerActive_) {
    // Nothing answers on the bus: say so rather than wait. The backend reports
    // bluetoothd's return, and the preparation then runs again.
    adapterReady_ = false;
    // Arms serviceAvailabilityChanged, which restarts the preparation; without it the service's
    // return would be passed over.
    waitingForService_ = true;
    ctx_.services.log(BluetoothLogCategory::preparation,
                      "[BTPrepare] bluetoothd is not running (no org.bluez on the system bus); waiting for it");
    ctx_.panel.update([](auto& p) {
      p.progressAnimating = false;
      p.statusText = "Bluetooth is not running";
      p.statusColor = Color::systemOrange;
      p.instruction = MissingServiceText::bluetooth;
      p.connectEnabled = false;
      p.prepareEnabled = true;
    });
    hooks_.refreshSavedDeviceUI();
    return;
  }
  // Also covers a service that is present without an adapter, and one that vanishes while the
  // worker is active. No restart is armed here: the next change of power state leads back through
  // adapterChanged.
  if (state != AdapterPowerState::poweredOn) {
    adapterReady_ = false;
    ctx_.panel.setStatus("Waiting for Bluetooth…", Color::controlAccent);
    ctx_.panel.update([](auto& p) { p.connectEnabled = false; });
    hooks_.refreshSavedDeviceUI();
    return;
  }
  // Nothing is judged yet; completeBluetoothPreparationWorker calls this method again once the
  // answer is in.
  if (workerActive_) {
    adapterReady_ = false;
    ctx_.services.log(
        BluetoothLogCategory::preparation,
        "[BTPrepare] poweredOn while SDP preparation is active; keeping UI responsive and waiting for worker");
    ctx_.panel.update([](auto& p) {
      p.progressAnimating = true;
      p.statusText = "Preparing Bluetooth…";
      p.statusColor = Color::controlAccent;
      p.instruction = "Bluetooth is on. Velmora is finishing the keyboard service setup.";
      p.connectEnabled = false;
    });
    hooks_.refreshSavedDeviceUI();
    return;
  }
  const auto adapter = ctx_.backend.adapter();
  const bool keyboardClass = hasKeyboardClass(adapter);
  // The baseline that adapterChanged compares later classes with.
  reportedKeyboardClass_ = keyboardClass;
  // Ready means the phone can connect: the record, both listeners and a keyboard's class.
  adapterReady_ = sdpPublished_ && listenersRegistered_ && keyboardClass;
  ctx_.services.log(
      BluetoothLogCategory::preparation,
      F("[BTPrepare] poweredOn readiness evaluated sdpPublished=%@ classicReady=%@", sdpPublished_, adapterReady_));
  // Local copies hold one verdict to the end of the method, even if a hook called below resets the
  // members.
  const bool published = sdpPublished_;
  const bool ready = adapterReady_;
  ctx_.panel.update([&](auto& p) { p.progressAnimating = false; });
  // Gathers the reasons for the final log line and stays empty when everything is ready.
  std::string withheld;
  if (ready) {
    ctx_.panel.setStatus("Bluetooth is ready", Color::systemGreen);
    ctx_.panel.setInstruction(
        "Now open Bluetooth Settings on the iPhone, select this computer, then choose the same iPhone here.");
  } else if (!published) {
    withheld = "SDP is not published";
    ctx_.panel.setStatus("Bluetooth preparation failed", Color::systemRed);
    ctx_.panel.setInstruction(
        "Velmora could not publish the Bluetooth HID service record. Press Prepare Bluetooth again.");
    hooks_.autoConnectFailed("Bluetooth preparation failed", "adapter powered on without SDP");
  } else {
    std::string instruction;
    // This test and the next are independent, so both problems can be reported together: "the
    // incoming HID listeners are not registered and the adapter class is not a keyboard's", with
    // the two instructions joined by a space.
    if (!listenersRegistered_) {
      withheld = "the incoming HID listeners are not registered";
      instruction = listenerFailureInstruction(
          listenerFailure_.value_or(BluetoothBackend::Error{"org.bluez.Error.Failed", "not listening"}));
    }
    if (!keyboardClass) {
      withheld += std::string(withheld.empty() ? "" : " and ") + "the adapter class is not a keyboard's";
      instruction +=
          std::string(instruction.empty() ? "" : " ") + wrongClassInstruction(adapter ? adapter->deviceClass : 0u);
    }
    // With both problems present the headline names the listeners, while the instruction still
    // covers both.
    const char* status =
        listenersRegistered_ ? "Bluetooth is not set up as a keyboard" : "Bluetooth cannot accept the iPhone";
    ctx_.panel.setStatus(status, Color::systemRed);
    ctx_.panel.setInstruction(instruction);
    hooks_.autoConnectFailed(status, "adapter powered on but " + withheld);
  }
  ctx_.panel.update([&](auto& p) { p.connectEnabled = ready; });
  if (ready)
    ctx_.tutorial.recordEvent({InteractiveTutorialEvent::Kind::bluetoothPrepared},
                              "Bluetooth adapter powered on with SDP");
  hooks_.refreshSavedDeviceUI();
  // A pairing that was waiting for Bluetooth resumes only if it concerns the saved iPhone and the
  // adapter is ready.
  auto saved = ctx_.defaults.stringForKey("savedDeviceAddress");
  if (hooks_.pairingStabilizationAddress() && saved &&
      btAddressesMatch(*hooks_.pairingStabilizationAddress(), *saved) && ready) {
    // A device saved without a name is shown by its address.
    std::string name = ctx_.defaults.stringForKey("savedDeviceName").value_or(*saved);
    ctx_.services.log(
        BluetoothLogCategory::pairing,
        "[Pairing] Bluetooth became ready while pairing stabilization is active; enabling auto-connect address=" +
            *saved);
    hooks_.beginPairingStabilization(*saved, name, "bluetooth-ready-after-pairing", true);
  }
  ctx_.services.log(BluetoothLogCategory::steps, "");
  ctx_.services.log(
      ready ? BluetoothLogCategory::steps : BluetoothLogCategory::preparation,
      ready ? "  *** READY — press 'Choose iPhone…' now ***" : "[BTPrepare] READY withheld because " + withheld);
  ctx_.services.log(BluetoothLogCategory::steps, "");
  // Called whether or not readiness was reached, but not from the early returns above, where a
  // later evaluation is still expected.
  hooks_.continueAutoConnectAfterPrepare("adapter powered on");
}

void BluetoothHIDPreparation::installPairingNotificationObservers() {
  // A second registration would run each pairing hook twice for one notification, so a list with
  // entries counts as installed.
  if (!pairingObservers_.empty()) {
    ctx_.services.log(BluetoothLogCategory::pairing, "[Pairing] notification observers already installed");
    return;
  }
  for (const char* name : {NotificationName::easyBluetoothPairingCompleted,
                           NotificationName::easyBluetoothPairingFailed, NotificationName::easyBluetoothPeerUnpaired}) {
    pairingObservers_.push_back(
        center_.addObserver(name, [weak = ctx_.services.ownerGuard(), this, name](const Notification& n) {
          if (!weak) return;
          // string_view compares the characters; comparing the bare pointers would depend on both
          // being the same address.
          if (std::string_view(name) == NotificationName::easyBluetoothPairingCompleted) hooks_.pairingCompleted(n);
          else if (std::string_view(name) == NotificationName::easyBluetoothPairingFailed) hooks_.pairingFailed(n);
          else hooks_.peerUnpaired(n);
        }));
  }
  ctx_.services.log(BluetoothLogCategory::pairing,
                    "[Pairing] installed notification observers for the BlueZ pairing agent");
}

// Undoes a preparation so that a new start begins from clear flags; a published or pending record
// is the exception and stays with keyPad_.
void BluetoothHIDPreparation::resetBluetoothPreparationRuntime(const std::string& reason) {
  // Raised first, so that publication answers, deadlines and discoverable callbacks still on their
  // way no longer match.
  ++preparationAttemptID_;
  // Read before the flag is cleared, because the decision about keeping keyPad_ below needs the
  // old value.
  const bool publishing = publicationInFlight_;
  workerActive_ = publicationInFlight_ = false;
  ctx_.services.log(BluetoothLogCategory::preparation,
                    F("[BTPrepare] resetting Bluetooth preparation runtime reason=%@ invalidatedAttempt=%d", reason,
                      preparationAttemptID_));
  hooks_.resetTrackedConnectionState("Bluetooth preparation reset " + reason, true, true);
  hooks_.removeRetainedPairingPeerIfMatching(std::nullopt, "Bluetooth preparation reset " + reason);
  // A single stopListening ends both channels, matching the one flag that registered them.
  if (listenersRegistered_) {
    ctx_.backend.channels().stopListening();
    ctx_.services.log(BluetoothLogCategory::preparation,
                      "[BTPrepare] unregistered incoming control listener reason=" + reason);
    ctx_.services.log(BluetoothLogCategory::preparation,
                      "[BTPrepare] unregistered incoming interrupt listener reason=" + reason);
  } else {
    ctx_.services.log(BluetoothLogCategory::preparation,
                      "[BTPrepare] no incoming control listener to unregister reason=" + reason);
    ctx_.services.log(BluetoothLogCategory::preparation,
                      "[BTPrepare] no incoming interrupt listener to unregister reason=" + reason);
  }
  listenersRegistered_ = false;
  listenerFailure_.reset();
  if (keyPad_ && (keyPad_->isPublished() || publishing)) {
    // A publication under way keeps its publisher: the stack may still
    // accept the record, and the next preparation then reuses it.
    ctx_.services.log(BluetoothLogCategory::preparation,
                      "[BTPrepare] preserved published SDP service for safe in-process reset reason=" + reason);
  } else {
    ctx_.services.log(BluetoothLogCategory::preparation,
                      "[BTPrepare] no published SDP service to remove reason=" + reason);
    keyPad_.reset();
  }
  // False even when keyPad_ keeps its record: the next attempt must get its own answer before it
  // counts as published.
  sdpPublished_ = adapterReady_ = false;
  // Keeps bluetoothd's return from starting a preparation after the reset.
  waitingForService_ = false;
  if (powerObserver_)
    ctx_.services.log(BluetoothLogCategory::preparation,
                      F("[BTPrepare] releasing the BlueZ adapter watch reason=%@ state=%d", reason,
                        static_cast<int>(adapterPowerState())));
  else
    ctx_.services.log(BluetoothLogCategory::preparation,
                      "[BTPrepare] no BlueZ adapter watch to release reason=" + reason);
  // From here adapter and service reports are ignored until a new start sets the flag and calls
  // the backend's start again.
  powerObserver_ = false;
  ctx_.services.log(BluetoothLogCategory::preparation, "[BTPrepare] process runtime reset starting reason=" + reason);
  // Read before the runtime is reset, so that the log tells whether an adapter had been cached
  // until then.
  const bool hadCached = ctx_.runtime.cachedAdapter().has_value();
  ctx_.runtime.resetRuntime(reason);
  ctx_.services.log(
      BluetoothLogCategory::preparation,
      F("[BTPrepare] process runtime reset complete reason=%@ cachedClassicManagerCleared=%@ coordinatorPreserved=true",
        reason, hadCached));
}

}  // namespace velmora
