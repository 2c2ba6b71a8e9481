#pragma once

#include <QObject>
#include <optional>
#include <string>

#include "Device/IOSScreenCaptureAvailability.h"
#include "Device/IOSScreenCaptureDeviceDescriptor.h"

namespace velmora {

// What the Easy page asks of its cable device monitor, so that its model
// runs over a stand-in in tests. Main thread only; `changed()` announces any
// change of what it reports.
class EasyCableDeviceMonitorPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void refreshDevices(const std::string& trigger) = 0;
  virtual const std::optional<IOSScreenCaptureDeviceDescriptor>& selectedDevice() const = 0;
  virtual const IOSScreenCaptureAvailability& availability() const = 0;
  virtual const std::string& diagnosticReason() const = 0;
 signals:
  void changed();
};

}  // namespace velmora
