#pragma once

#include <QVariantAnimation>
#include <QWidget>
#include <functional>

#include "App/Easy/EasyNamedColor.h"
#include "Bluetooth/BluetoothAutoConnectOverlayState.h"

class QAbstractButton;
class QStackedLayout;

namespace velmora {

class EasyOverlayCard;
class EasyOverlayText;

// How the automatic Bluetooth connection goes. Only a required set-up makes
// the card a button, which opens the set-up guide through `action`.
class EasyBluetoothAutoConnectOverlay : public QWidget {
  Q_OBJECT

 public:
  EasyBluetoothAutoConnectOverlay(BluetoothAutoConnectOverlayState state, std::function<void()> action,
                                  bool lightScheme, QWidget* parent = nullptr);
  ~EasyBluetoothAutoConnectOverlay() override;

  // An equal state changes nothing; another is shown and logged.
  void setState(const BluetoothAutoConnectOverlayState& state);
  const BluetoothAutoConnectOverlayState& state() const { return state_; }
  static EasyNamedColor accent(BluetoothAutoConnectOverlayPhase phase);
  // The symbol of a finished phase; none while connecting (a spinner).
  static const char* indicatorSymbol(BluetoothAutoConnectOverlayPhase phase);
  // The overlay leaves the screen now, even if its widget lingers to fade.
  void markDeparted();
  QAbstractButton* setupButton() const { return button_; }
  EasyOverlayCard* card() const { return card_; }
  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build();
  void placeCard();

  BluetoothAutoConnectOverlayState state_;
  std::function<void()> action_;
  bool light_;
  bool onScreen_ = false;
  bool departed_ = false;
  QWidget* content_ = nullptr;  // the card, or the button that holds it
  EasyOverlayCard* card_ = nullptr;
  QAbstractButton* button_ = nullptr;
  QVariantAnimation slide_;
  double slideOffset_ = 0;
};

}  // namespace velmora
