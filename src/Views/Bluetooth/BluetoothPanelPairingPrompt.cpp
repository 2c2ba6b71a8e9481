/*
 * Shows pairing questions and codes in window-modal message boxes without blocking the caller. One
 * box is tracked at a time: both entry points dismiss the previous one before they open theirs. A
 * confirmation reports back through its callback, either from the button click or from the
 * destruction of the box.
 */
#include "Views/Bluetooth/BluetoothPanelPairingPrompt.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace velmora {

BluetoothPanelPairingPrompt::BluetoothPanelPairingPrompt(QWidget* panel) : panel_(panel) {}

BluetoothPanelPairingPrompt::~BluetoothPanelPairingPrompt() { dismiss(); }

QWidget* BluetoothPanelPairingPrompt::host() const {
  // Over the device selector while it is open, else over the panel.
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return panel_;
}

// The address stands in for an empty name. The passkey is padded to six digits, so 4021 reads
// "004021"; without a passkey the text is the question alone.
QString BluetoothPanelPairingPrompt::confirmationText(const Request& request) {
  const QString name = QString::fromStdString(request.name.empty() ? request.address : request.name);
  if (!request.passkey) return QStringLiteral("Pair with %1?").arg(name);
  return QStringLiteral("Pair with %1?\n\nConfirm that %1 shows the code %2.")
      .arg(name)
      .arg(*request.passkey, 6, 10, QLatin1Char('0'));
}

void BluetoothPanelPairingPrompt::confirmPairing(const Request& request, std::function<void(bool)> answer) {
  dismiss();
  auto* box = new QMessageBox(QMessageBox::Question, "Bluetooth pairing request", confirmationText(request),
                              QMessageBox::NoButton, host());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  QPushButton* pair = box->addButton("Pair", QMessageBox::AcceptRole);
  box->addButton("Cancel", QMessageBox::RejectRole);
  box->setDefaultButton(pair);
  // Shared by both handlers below, so the callback runs once: a click sets the flag, and the later
  // destruction of the box then finds it set.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [box, pair, answer, answered](QAbstractButton* button) {
    if (std::exchange(*answered, true)) return;
    answer(button == pair);
  });
  // Closed without a button (or dismissed): refused.
  QObject::connect(box, &QObject::destroyed, [answer, answered] {
    if (!std::exchange(*answered, true)) answer(false);
  });
  box_ = box;
  box->open();
}

// Takes no callback: Ok merely closes the box.
void BluetoothPanelPairingPrompt::showCode(const Request& request, const std::string& code) {
  dismiss();
  const QString name = QString::fromStdString(request.name.empty() ? request.address : request.name);
  auto* box = new QMessageBox(QMessageBox::Information, "Bluetooth pairing request",
                              QStringLiteral("Type %1 on %2.").arg(QString::fromStdString(code), name), QMessageBox::Ok,
                              host());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box_ = box;
  box->open();
}

void BluetoothPanelPairingPrompt::dismiss() {
  // The QPointer is null once the box has deleted itself, so a repeated dismiss is harmless.
  if (box_) box_->close();
  box_ = nullptr;
}

}  // namespace velmora
