#pragma once

#include <QRectF>
#include <QSizeF>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Bluetooth/BluetoothHIDPanelModel.h"
#include "Bluetooth/DesktopMouseState.h"
#include "Bluetooth/HIDAgentOperations.h"
#include "Bluetooth/HIDInputContext.h"
#include "Bluetooth/HIDInputGate.h"
#include "Bluetooth/HIDInputNotifications.h"
#include "Bluetooth/HIDInputResets.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDKeyboardInput.h"
#include "Bluetooth/HIDPointerOperations.h"
#include "Bluetooth/HIDPointerPreferences.h"
#include "Bluetooth/HIDPointerReportWriter.h"
#include "Bluetooth/MouseEventDispatcher.h"
#include "Bluetooth/MousePassthrough.h"
#include "Bluetooth/PointerTransportMode.h"
#include "Bluetooth/RelativePointerMotion.h"
#include "Bluetooth/TrackpadSwipeToDrag.h"
#include "Platform/Desktop/DesktopInputEvent.h"
#include "Shared/EasyAgentInputStatusSnapshot.h"

namespace velmora {

class BluetoothHIDServices;
class EasyAutomationRecorderActivity;
class HIDReportSink;
class NotificationCenter;
class UserDefaults;

// The input side of the HID link: builds its parts in the order they depend
// on each other, wires their hooks, and keeps what ties several of them
// together (the resets on a rotation, a closing gate or a window that loses
// the keyboard, and releasing every pointer button). Desktop events come in
// here; reports leave through the sink. Main thread only.
class HIDInputParts final : private HIDInputResets {
 public:
  // What the input side uses from its owner.
  struct Needs {
    const BluetoothHIDServices& services;
    HIDReportSink& reports;
    UserDefaults& defaults;
    NotificationCenter& center;
    EasyAutomationRecorderActivity& recorder;
    const void* sender;  // the object the recorder's notifications come from
  };
  using UpdatePanel = std::function<void(const std::function<void(BluetoothHIDPanelModel&)>&)>;
  // What it asks of the link and of the panel.
  struct Hooks {
    std::function<bool()> connected;  // the link's published state
    std::function<int()> writeCompletionCount;
    std::function<void()> resetWriteCounters;
    UpdatePanel updatePanel;
  };

  HIDInputParts(Needs needs, Hooks hooks);
  HIDInputParts(const HIDInputParts&) = delete;
  HIDInputParts& operator=(const HIDInputParts&) = delete;

  // A desktop event (from the Qt adapter or a script): true when consumed.
  bool handleDesktopInputEvent(const DesktopInputEvent& event);
  // Off the main thread these run again there.
  void bindInputSurface(std::optional<std::int64_t> windowNumber, const QRectF& frameInWindow, QSizeF phoneScreenSize,
                        int displayRotationDegrees);
  void bindPointerSurface(QSizeF phoneScreenSize, const std::string& reason);
  void setMirrorInputForwardingEnabled(bool enabled, const std::string& reason);
  void setEasyLiveMouseEnabled(bool enabled, const std::string& reason);
  // Applies each preference that is set, with the reason where its part logs one.
  void setPointerPreferences(const HIDPointerPreferences& preferences, const std::string& reason);
  EasyAgentInputStatusSnapshot easyAgentInputStatusSnapshot();
  // Key monitoring and mouse passthrough are both on.
  bool isInputActive() const { return keyboard.isKeyMonitoring() && passthrough.enabled(); }

  // Forgets every pressed button, drag, armed tap and motion remainder
  // without writing to the phone.
  void clearLocalPointerState() override;
  void sendAllPointerButtonsReleased(const std::string& reason) override;

 private:
  void releaseInputForInactiveWindow(const std::string& reason);
  void inputSurfaceRotationChanged(int from, int to) override;
  void inputGateClosing() override;
  void forgetUserInput() override;
  void resetLocalPointerStateAfterInputGateClose();

  Needs needs_;
  Hooks hooks_;

 public:
  // The parts. Each keeps its own state and is given the parts it works
  // with; what ties several together it asks of HIDInputResets, which this
  // class is.
  // The desktop mouse: the dispatcher writes it, the others read it.
  DesktopMouseState mouseState;
  HIDInputSurface surface;
  HIDInputNotifications notifications;
  HIDInputGate gate;
  // What every input feature works through.
  HIDInputContext context;
  HIDPointerReportWriter pointerReports;
  HIDKeyboardInput keyboard;
  RelativePointerMotion relativeMotion;
  PointerTransportMode transportMode;
  MousePassthrough passthrough;
  // Built before the pointer operations, which hand it each scroll.
  TrackpadSwipeToDrag trackpad;
  HIDPointerOperations pointer;
  MouseEventDispatcher mouseDispatch;
  HIDAgentOperations agent;
};

}  // namespace velmora
