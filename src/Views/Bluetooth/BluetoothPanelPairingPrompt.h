#pragma once

#include <QPointer>

#include "Bluetooth/BluetoothPairingPrompt.h"

#include <QMessageBox>

class QWidget;

namespace velmora {

// Puts each pairing request of the pairing flow to the user over the
// panel: the device's name and the passkey to compare, Pair or Cancel.
class BluetoothPanelPairingPrompt final : public BluetoothPairingPrompt {
 public:
  explicit BluetoothPanelPairingPrompt(QWidget* panel);
  ~BluetoothPanelPairingPrompt() override;

  void confirmPairing(const Request& request, std::function<void(bool accepted)> answer) override;
  void showCode(const Request& request, const std::string& code) override;
  void dismiss() override;

  QMessageBox* visibleBox() const { return box_; }
  static QString confirmationText(const Request& request);

 private:
  QWidget* host() const;

  QPointer<QWidget> panel_;
  QPointer<QMessageBox> box_;
};

}  // namespace velmora
