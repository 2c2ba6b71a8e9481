#pragma once

// The HID link as each of its users sees it. The controller builds the parts
// and hands out these three roles; a caller holds only the one it uses.

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bluetooth/BluetoothDeviceSelector.h"
#include "Bluetooth/BluetoothHIDPanelModel.h"
#include "Bluetooth/EasyAutoUnlockHIDResult.h"
#include "Platform/Desktop/DesktopInputEvent.h"
#include "Shared/EasyAgentCommandResult.h"

namespace velmora {

class BluetoothPairingPrompt;
class BluetoothRuntime;
class InteractiveTutorialCoordinator;

// The object behind a port, for a holder that calls it later: it may be gone.
class HIDPortLifetime {
 public:
  virtual QObject* lifetimeObject() = 0;

 protected:
  ~HIDPortLifetime() = default;
};

// A port held across a queued call or a window's life: null once the object
// behind it is destroyed. Main thread only, as the port itself.
template <class Port>
class WeakHIDPort {
 public:
  WeakHIDPort() = default;
  WeakHIDPort(Port* port)
      : port_(port), alive_(port ? port->lifetimeObject() : nullptr) {}  // NOLINT: a pointer's place
  Port* get() const { return alive_ ? port_ : nullptr; }
  Port* operator->() const { return get(); }
  Port& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  Port* port_ = nullptr;
  QPointer<QObject> alive_;
};

// The views: desktop input, and the bound window and picture.
class HIDDesktopInputPort : public HIDPortLifetime {
 public:
  // True when the event was consumed.
  virtual bool handleDesktopInputEvent(const DesktopInputEvent& event) = 0;
  // The window's video rectangle (window points, origin bottom-left), the
  // phone's size in points and the picture's rotation.
  virtual void bindInputSurface(std::optional<std::int64_t> windowNumber, const QRectF& frameInWindow,
                                QSizeF phoneScreenSize, int displayRotationDegrees) = 0;
  virtual void bindPointerSurface(QSizeF phoneScreenSize, const std::string& reason) = 0;

 protected:
  ~HIDDesktopInputPort() = default;
};

// The agent endpoint, the automation replay and the toolbar: commands that
// write HID reports and answer how they went.
class HIDCommandPort : public HIDPortLifetime {
 public:
  virtual EasyAgentCommandResult agentMovePointer(QPointF point, const std::string& requestID) = 0;
  virtual EasyAgentCommandResult agentPointerDown(QPointF point, const std::string& requestID) = 0;
  virtual EasyAgentCommandResult agentPointerUp(QPointF point, const std::string& requestID) = 0;
  virtual EasyAgentCommandResult agentClick(QPointF point, int holdMilliseconds, const std::string& requestID) = 0;
  virtual EasyAgentCommandResult agentScroll(double deltaY, const std::string& requestID) = 0;
  virtual EasyAgentCommandResult agentTypeText(const std::string& text, const std::string& requestID) = 0;
  virtual EasyAgentCommandResult agentPressKey(std::uint8_t hidUsage, std::uint8_t modifiers, int holdMilliseconds,
                                               const std::string& requestID) = 0;
  virtual EasyAgentCommandResult agentDragStep(QPointF point, const std::string& requestID) = 0;
  virtual EasyAgentCommandResult automationReplayPointer(const std::string& phase, QPointF phonePoint,
                                                         std::optional<int> buttons, const std::string& requestID) = 0;
  virtual EasyAgentCommandResult automationReplayMouseWheel(std::int8_t wheel, const std::string& requestID) = 0;
  virtual EasyAgentCommandResult automationReplayKeyboardReport(std::uint8_t modifiers,
                                                                const std::vector<std::uint8_t>& keys,
                                                                const std::string& requestID) = 0;
  virtual EasyAgentCommandResult automationReplayConsumerControlValue(std::uint16_t value,
                                                                      const std::string& requestID) = 0;
  virtual void sendKeyboardShortcutCommand(const std::string& name, std::uint8_t modifiers,
                                           const std::vector<std::uint8_t>& keyCodes, double holdDuration) = 0;
  virtual void sendConsumerControlCommand(std::uint8_t bit, const std::string& name) = 0;
  virtual EasyAutoUnlockHIDResult performEasyAutoUnlock(const std::string& passcode, const std::string& source) = 0;

 protected:
  ~HIDCommandPort() = default;
};

// The Bluetooth panel window: preparation, pairing, the saved phone, and
// the panel's own rows and log.
class BluetoothHIDPanelPort : public HIDPortLifetime {
 public:
  // preparation
  virtual void prepareTapped() = 0;
  virtual void resetPrepareTapped() = 0;
  // pairing: the selector, the passkey prompt and the restart after the first pairing
  virtual const std::shared_ptr<BluetoothRuntime>& runtime() const = 0;
  virtual void setDeviceSelectorFactory(BluetoothDeviceSelectorFactory factory) = 0;
  virtual void setPairingPrompt(BluetoothPairingPrompt* prompt) = 0;
  virtual void setRestartAlert(BluetoothRestartAlert* alert) = 0;
  virtual void connectTapped() = 0;
  virtual InteractiveTutorialCoordinator& tutorial() const = 0;
  // the saved phone
  virtual void reconnectTapped() = 0;
  virtual void forgetSavedDeviceTapped() = 0;
  // the panel
  virtual const BluetoothHIDPanelModel& panel() const = 0;
  virtual void setPanelVisible(bool visible) = 0;
  virtual void panelCloseRequested() = 0;
  virtual void toggleAdvancedLogs(bool visible) = 0;
  virtual const std::deque<std::string>& logBuffer() const = 0;
  virtual std::string logText() const = 0;
  virtual std::string copyLogs() = 0;
  virtual void logsSaved(const std::string& path) = 0;
  virtual void logSaveFailed(const std::string& error) = 0;
  virtual void logSaveCancelled() = 0;
  // the hidden manual rows
  virtual bool sendTapped(const std::string& text) = 0;
  virtual void specialKeyTapped(std::uint8_t bit, const std::string& title) = 0;
  virtual void mouseToggleTapped() = 0;

 protected:
  ~BluetoothHIDPanelPort() = default;
};

}  // namespace velmora
