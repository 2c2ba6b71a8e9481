#pragma once

#include <QPointF>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Bluetooth/PointerInputMapping.h"
#include "Platform/Desktop/DesktopInputEvent.h"

namespace velmora {

class BluetoothHIDServices;
class EasyAutomationRecorderActivity;
class HIDInputSurface;
class NotificationCenter;

// The input side's notifications: where the phone's pointer went (the
// frequent kinds at most 30 a second), and each input as the automation
// recorder observes it. Owns the throttle of the pointer feedback.
class HIDInputNotifications {
 public:
  // recorder: whether a recording runs; sender: the object the recorder's
  // notifications come from.
  HIDInputNotifications(const BluetoothHIDServices& services, NotificationCenter& center,
                        EasyAutomationRecorderActivity& recorder, const void* sender, const HIDInputSurface& surface,
                        std::function<bool()> absolutePointerTransport)
      : services_(services),
        center_(center),
        recorder_(recorder),
        sender_(sender),
        surface_(surface),
        absolutePointerTransport_(std::move(absolutePointerTransport)) {}

  static bool isHighFrequencyPointerFeedback(std::string_view kind);
  // An observation is built only while a recording runs.
  bool recorderActive() const;
  void postPointerFeedback(const std::string& kind, QPointF point);
  void postAutomationInputObserved(const std::string& kind, const std::string& phase, const std::string& source,
                                   const DesktopInputEvent* event, const PointerInputMapping* mapping,
                                   std::optional<QPointF> phonePoint, std::optional<std::uint8_t> buttons,
                                   const std::map<std::string, std::string>& details);

 private:
  const BluetoothHIDServices& services_;
  NotificationCenter& center_;
  EasyAutomationRecorderActivity& recorder_;
  const void* sender_;
  const HIDInputSurface& surface_;
  std::function<bool()> absolutePointerTransport_;
  double lastHighFrequencyPointerFeedbackAt_ = 0;
};

}  // namespace velmora
