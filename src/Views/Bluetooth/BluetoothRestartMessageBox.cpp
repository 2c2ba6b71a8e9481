/*
 * Runs a blocking message box built from the given texts and turns the pressed button into a
 * number counted from 1000 in the order the buttons were passed.
 */
#include "Views/Bluetooth/BluetoothRestartMessageBox.h"

#include <QMessageBox>
#include <QPushButton>

namespace velmora {

int BluetoothRestartMessageBox::runModal(const std::string& message, const std::string& informativeText,
                                         const std::vector<std::string>& buttons) {
  QMessageBox box(QMessageBox::Information, QString::fromStdString(message), QString::fromStdString(message),
                  QMessageBox::NoButton, parent_);
  box.setWindowModality(Qt::ApplicationModal);
  box.setInformativeText(QString::fromStdString(informativeText));
  // Kept in the order of the input, because the index found here after exec() becomes the answer.
  std::vector<QAbstractButton*> added;
  for (std::size_t i = 0; i < buttons.size(); ++i)
    added.push_back(
        box.addButton(QString::fromStdString(buttons[i]), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
  if (!added.empty()) box.setDefaultButton(static_cast<QPushButton*>(added.front()));
  box.exec();
  // With two buttons the answers are 1000 and 1001, and a clicked button that matches neither
  // gives 1002.
  for (std::size_t i = 0; i < added.size(); ++i)
    if (box.clickedButton() == added[i]) return 1000 + static_cast<int>(i);
  return 1000 + static_cast<int>(added.size());  // closed without a button: not the first
}

}  // namespace velmora
