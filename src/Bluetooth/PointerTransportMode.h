#pragma once

#include <QPointF>
#include <optional>
#include <string>
#include <vector>

#include "Bluetooth/PointerInputMapping.h"
#include "Platform/Desktop/DesktopInputEvent.h"

namespace velmora {

class BluetoothHIDServices;
class HIDInputSurface;
class NotificationCenter;

// Pointer-transport mode: the diagnostic choice of pointer transport (relative
// or absolute reports), the tap attempts it records, the calibration that
// scales relative motion, and its visualization and metrics notifications.
// Owns the mode, the attempts and the calibration; the virtual pointer and
// the surface are the input surface's.
class PointerTransportMode {
 public:
  struct PointerTransportAttempt {
    int sequence = 0;
    double createdAt = 0;  // seconds since 1970
    int eventType = 0;     // the press event's type code
    PointerInputMapping mappingAtDown;
    std::optional<PointerInputMapping> mappingAtUp;
    QPointF virtualPointAtDown;
    std::optional<QPointF> virtualPointAtUp;
  };

  PointerTransportMode(const BluetoothHIDServices& services, HIDInputSurface& surface, NotificationCenter& center)
      : services_(services), surface_(surface), center_(center) {}

  bool isAbsolutePointerTransport() const;
  void setEasyPointerTransportEnabled(bool enabled, const std::string& variant);
  void resetPointerCalibrationInfluence(const std::string& reason);
  void postPointerTransportMetricsReset();
  void capturePointerTransportAttemptIfNeeded(const DesktopInputEvent& event, const PointerInputMapping& mapping);
  void updatePendingPointerTransportAttemptOnMouseUpIfNeeded(const DesktopInputEvent& event);
  void clearPendingPointerTransportTapAttempts(const std::string& reason);
  // Forgets the attempts without a log line.
  void dropPendingAttempts() { pendingPointerTransportAttempts_.clear(); }
  void postPointerTransportVisualization(const std::string& phase, int sequence, QPointF targetPhonePoint,
                                         std::optional<QPointF> mappedPhonePoint,
                                         std::optional<QPointF> virtualPhonePoint,
                                         std::optional<QPointF> actualPhonePoint, const std::string& note);
  // The pending attempt's sequence, else the next one.
  int pointerTransportVisualizationSequence() const;

  bool enabled() const { return easyPointerTransportEnabled_; }
  const std::string& variant() const { return easyPointerTransportVariant_; }
  int nextSequence() const { return pointerTransportNextSequence_; }
  const std::vector<PointerTransportAttempt>& pendingAttempts() const { return pendingPointerTransportAttempts_; }
  const std::optional<QPointF>& lastCalibrationActualPoint() const { return lastCalibrationActualPoint_; }
  double scaleX() const { return pointerTransportScaleX_; }
  double scaleY() const { return pointerTransportScaleY_; }
  // The scale relative moves are multiplied by. Nothing calibrates it yet
  // (a reset puts it back to one); the moves must still honour it.
  void setTransportScale(double x, double y) {
    pointerTransportScaleX_ = x;
    pointerTransportScaleY_ = y;
  }

 private:
  const BluetoothHIDServices& services_;
  HIDInputSurface& surface_;
  NotificationCenter& center_;
  bool easyPointerTransportEnabled_ = false;
  std::string easyPointerTransportVariant_ = "REL";
  double pointerTransportScaleX_ = 1.0, pointerTransportScaleY_ = 1.0;
  int pointerTransportNextSequence_ = 1;
  std::vector<PointerTransportAttempt> pendingPointerTransportAttempts_;
  std::optional<QPointF> lastCalibrationActualPoint_;
};

}  // namespace velmora
