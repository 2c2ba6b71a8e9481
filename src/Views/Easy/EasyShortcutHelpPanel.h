#pragma once

#include <QDialog>

namespace velmora {

// Every toolbar command in the default order with its symbol, title and
// shortcut, whatever the user's arrangement. Window-modal over the Easy window.
class EasyShortcutHelpPanel : public QDialog {
  Q_OBJECT
 public:
  EasyShortcutHelpPanel(bool lightScheme, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace velmora
