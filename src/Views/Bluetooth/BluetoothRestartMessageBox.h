#pragma once

#include <QPointer>

#include "Bluetooth/BluetoothDeviceSelector.h"

class QWidget;

namespace velmora {

// The restart alert as an application-modal message box: the first button
// is the default and answers 1000, the second 1001.
class BluetoothRestartMessageBox final : public BluetoothRestartAlert {
 public:
  explicit BluetoothRestartMessageBox(QWidget* parent = nullptr) : parent_(parent) {}
  int runModal(const std::string& message, const std::string& informativeText,
               const std::vector<std::string>& buttons) override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace velmora
