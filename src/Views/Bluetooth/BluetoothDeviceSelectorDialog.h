#pragma once

#include <QDialog>
#include <memory>

#include "Bluetooth/BluetoothDeviceSelector.h"
#include "Platform/Bluetooth/BluetoothBackend.h"

class QListWidget;
class QPushButton;

namespace velmora {

// Our device selector: window-modal on the panel, it lists the devices the
// back-end's discovery finds (by name and address) while it is open.
// "Select" ends it with successCode and the chosen device, anything else
// with 0.
class BluetoothDeviceSelectorDialog final : public QDialog, public BluetoothDeviceSelector {
  Q_OBJECT
 public:
  BluetoothDeviceSelectorDialog(std::shared_ptr<BluetoothBackend> backend, QWidget* panel);
  ~BluetoothDeviceSelectorDialog() override;

  // For the panel: a selector whose dialog is deleted with its last owner.
  static BluetoothDeviceSelectorFactory factory(std::shared_ptr<BluetoothBackend> backend, QWidget* panel);

  void setTitle(const std::string& title) override;
  int beginSheet(DidEnd didEnd) override;

  QListWidget* deviceList() const { return list_; }
  QPushButton* selectButton() const { return select_; }

 private:
  void refresh();
  void finish(int code);

  std::shared_ptr<BluetoothBackend> backend_;
  QListWidget* list_ = nullptr;
  QPushButton* select_ = nullptr;
  DidEnd didEnd_;
  bool discovering_ = false;
};

}  // namespace velmora
