/*
 * Switches forwarding of user input on and off, refuses input while it is off, and clears held
 * keys and buttons when it goes off. A change of state runs in a fixed order: store the new state,
 * log it, let the reset hooks act, write the releases, forget the local input state, then refresh
 * the panel labels. Releases and labels both depend on an interrupt channel, while the local state
 * is forgotten with or without one.
 */
#include "Bluetooth/HIDInputGate.h"

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDReportSink.h"
#include "Bluetooth/HIDReports.h"

namespace velmora {

using namespace hidlog;

namespace {

using Color = BluetoothPanelColor;

}  // namespace

// The new state is stored before anything else, so whatever the closing steps call already finds
// the gate shut. Labels are refreshed even when the state did not change, because the reason may
// have.
void HIDInputGate::setMirrorInputForwardingEnabled(bool enabled, const std::string& reason) {
  const bool old = gateEnabled_;
  gateEnabled_ = enabled;
  gateReason_ = reason;
  if (old == enabled) {
    // Once inputs have been dropped, repeated calls with the same state stay out of the log.
    if (gateDropCount_ == 0)
      services_.log(F("[InputGate] mirror input forwarding unchanged enabled=%@ reason=%@", enabled, reason));
  } else {
    // Logged before the resets, so the key count and button mask show what was held at the moment
    // of the change.
    services_.log(
        F("[InputGate] mirror input forwarding %@ reason=%@ interruptConnected=%@ mouseEnabled=%@ pressedKeys=%d "
          "mouseButtons=%d",
          enabled ? "ENABLED" : "DISABLED", reason, reports_.hasInterruptChannel(), hooks_.mousePassthroughEnabled(),
          hooks_.pressedKeyCount(), mouse_.buttons));
    gateDropCount_ = 0;
    if (!enabled) {
      resets_.inputGateClosing();
      releaseUserInputForMirrorGate(reason);
    }
  }
  refreshInputGateStatusLabels(reason);
}

// Counts a refusal on each blocked call, so call it once per input. Drops 1 to 5 are logged, then
// 100, 200 and so on, which keeps a fast mouse from flooding the log.
bool HIDInputGate::canForwardUserHIDInput(const std::string& source) {
  if (gateEnabled_) return true;
  ++gateDropCount_;
  if (gateDropCount_ < 6 || gateDropCount_ % 100 == 0)
    services_.log(
        F("[InputGate] %@ input blocked: mirror is not live reason=%@ drops=%d", source, gateReason_, gateDropCount_));
  return false;
}

// Each write result is only logged, so a failed release does not stop the ones after it.
void HIDInputGate::writeReleaseReports(const std::string& logPrefix, BluetoothLogCategory category) {
  services_.log(category, F("%@ keyboard release writeAsync result=%d", logPrefix,
                            reports_.writeInterruptReport(HIDReports::emptyKeyboard(), "InputGate keyboard release")));
  services_.log(category, F("%@ relative pointer release writeAsync result=%d", logPrefix,
                            reports_.writeInterruptReport(HIDReports::relativeMouseRelease(),
                                                          "InputGate relative pointer release")));
  services_.log(category,
                F("%@ consumer release writeAsync result=%d", logPrefix,
                  reports_.writeInterruptReport(HIDReports::consumerRelease(), "InputGate consumer release")));
  const QSizeF size = surface_.pointerSurfaceSize();
  const double width = size.width(), height = size.height();
  // The coordinates are scaled against the surface size, so an empty surface gets no absolute
  // report.
  if (hooks_.absolutePointerTransport() && width > 0 && height > 0) {
    const QPointF p = surface_.clampPhonePointToSurface(surface_.virtualPointerPoint());
    const auto absolute = HIDReports::absolutePointer(0, HIDReports::absolutePointerLogicalValue(p.x(), width),
                                                      HIDReports::absolutePointerLogicalValue(p.y(), height));
    const int result = reports_.writeInterruptReport(absolute, "InputGate absolute pointer release");
    services_.log(category,
                  F("%@ absolute pointer release writeAsync result=%d point=%@", logPrefix, result, point(p)));
  }
}

void HIDInputGate::releaseUserInputForMirrorGate(const std::string& reason) {
  if (!reports_.hasInterruptChannel()) {
    services_.log("[InputGate] release skipped: no interrupt channel reason=" + reason);
  } else {
    services_.log("[InputGate] releasing keyboard and pointer state because mirror input gate closed reason=" + reason);
    writeReleaseReports("[InputGate]");
  }
  // Must follow the reports, and also runs without a channel so that no stale key or button
  // survives locally.
  resets_.forgetUserInput();
}

void HIDInputGate::refreshInputGateStatusLabels(const std::string& reason) {
  if (!reports_.hasInterruptChannel()) return;
  hooks_.updatePanel([&](auto& p) {
    if (gateEnabled_) {
      p.keystrokeStatusText = "Keyboard input active in the Easy screen";
      p.keystrokeStatusColor = Color::systemGreen;
      // With passthrough off, opening the gate leaves the mouse label alone.
      if (hooks_.mousePassthroughEnabled()) {
        p.mouseStatusText = "Mouse input active in the Easy screen";
        p.mouseStatusColor = Color::systemGreen;
      }
    } else {
      p.keystrokeStatusText = "Keyboard input paused until broadcast is live";
      p.keystrokeStatusColor = Color::systemOrange;
      p.mouseStatusText = "Mouse input paused until broadcast is live";
      p.mouseStatusColor = Color::systemOrange;
    }
  });
  services_.log(F("[InputGate] status labels refreshed enabled=%@ reason=%@", gateEnabled_, reason));
}

}  // namespace velmora
