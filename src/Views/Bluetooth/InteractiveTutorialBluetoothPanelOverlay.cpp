#include "Views/Bluetooth/InteractiveTutorialBluetoothPanelOverlay.h"

#include <QAbstractButton>
#include <QEvent>

namespace velmora {

InteractiveTutorialBluetoothPanelOverlay::InteractiveTutorialBluetoothPanelOverlay() {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setObjectName("interactiveTutorialOverlay");
}

void InteractiveTutorialBluetoothPanelOverlay::attach(QWidget* window, QAbstractButton* prepareButton,
                                                      QAbstractButton* chooseIPhoneButton, const std::string& source) {
  lastSource_ = source;
  if (!window) return;
  prepareButton_ = prepareButton;
  chooseButton_ = chooseIPhoneButton;
  if (window_ != window) {
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    setParent(window);
    window->installEventFilter(this);
  }
  setGeometry(window->rect());
  raise();
  show();
}

bool InteractiveTutorialBluetoothPanelOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Resize) setGeometry(window_->rect());
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora
