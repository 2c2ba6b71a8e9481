#pragma once

#include <QPointer>
#include <QWidget>
#include <string>

class QAbstractButton;

namespace velmora {

// The tutorial's spotlight layer over the Bluetooth panel. The tutorial has
// no steps yet, so the layer stays empty and lets every event through.
class InteractiveTutorialBluetoothPanelOverlay final : public QWidget {
  Q_OBJECT
 public:
  InteractiveTutorialBluetoothPanelOverlay();
  // Pins the layer over the window's content, once, and refreshes it.
  void attach(QWidget* window, QAbstractButton* prepareButton, QAbstractButton* chooseIPhoneButton,
              const std::string& source);
  const std::string& lastSource() const { return lastSource_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> window_;
  QPointer<QAbstractButton> prepareButton_, chooseButton_;
  std::string lastSource_;
};

}  // namespace velmora
