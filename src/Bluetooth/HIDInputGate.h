#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Bluetooth/BluetoothHIDPanelModel.h"
#include "Bluetooth/DesktopMouseState.h"
#include "Bluetooth/HIDInputResets.h"

namespace velmora {

class BluetoothHIDServices;
class HIDInputSurface;
class HIDReportSink;

// The input gate: user input reaches the phone only while the picture is
// live. Owns whether the gate is open and why, the count of blocked inputs,
// and whether a forwarded event (already let through) is being handled; on
// closing it writes the release reports so nothing stays held on the phone.
class HIDInputGate {
 public:
  // What the gate reads from the input side and asks of it.
  struct Hooks {
    std::function<bool()> absolutePointerTransport;
    std::function<bool()> mousePassthroughEnabled;
    std::function<std::size_t()> pressedKeyCount;
    std::function<void(const std::function<void(BluetoothHIDPanelModel&)>&)> updatePanel;
  };

  HIDInputGate(const BluetoothHIDServices& services, HIDReportSink& reports, const HIDInputSurface& surface,
               const DesktopMouseState& mouse, HIDInputResets& resets, Hooks hooks)
      : services_(services),
        reports_(reports),
        surface_(surface),
        mouse_(mouse),
        resets_(resets),
        hooks_(std::move(hooks)) {}

  void setMirrorInputForwardingEnabled(bool enabled, const std::string& reason);
  bool canForwardUserHIDInput(const std::string& source);
  // A pointer report passes while a forwarded event is handled (the gate
  // let that event through), else as any user input.
  bool allowsPointerReport(const std::string& source) {
    return isHandlingForwardedInputEvent_ || canForwardUserHIDInput(source);
  }
  void releaseUserInputForMirrorGate(const std::string& reason);
  // Keyboard, relative pointer and consumer releases, and an absolute
  // release at the virtual pointer under absolute transport.
  void writeReleaseReports(const std::string& logPrefix, BluetoothLogCategory category = BluetoothLogCategory::trace);
  void refreshInputGateStatusLabels(const std::string& reason);
  // Runs the dispatch of an event the gate let through.
  template <class Dispatch>
  void handleForwardedEvent(Dispatch&& dispatch) {
    const bool previous = isHandlingForwardedInputEvent_;
    isHandlingForwardedInputEvent_ = true;
    dispatch();
    isHandlingForwardedInputEvent_ = previous;
  }

  bool enabled() const { return gateEnabled_; }
  const std::string& reason() const { return gateReason_; }
  int dropCount() const { return gateDropCount_; }

 private:
  const BluetoothHIDServices& services_;
  HIDReportSink& reports_;
  const HIDInputSurface& surface_;
  const DesktopMouseState& mouse_;
  HIDInputResets& resets_;
  Hooks hooks_;
  bool gateEnabled_ = false;
  std::string gateReason_ = "mirror input gate has not been initialized";
  int gateDropCount_ = 0;
  bool isHandlingForwardedInputEvent_ = false;
};

}  // namespace velmora
