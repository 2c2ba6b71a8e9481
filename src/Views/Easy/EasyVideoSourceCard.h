#pragma once

#include <QWidget>
#include <functional>

#include "App/Easy/EasyVideoSourceCardState.h"

class QLabel;

namespace velmora {

class EasyPlainButton;

// One video source on the waiting screen: the main area and, by kind, a
// refresh button (when given an action) and an action button (never for
// AirPlay).
class EasyVideoSourceCard : public QWidget {
  Q_OBJECT
 public:
  using Action = std::function<void()>;

  // Border opacity of the dot colour by displayed and dimmed.
  static double borderOpacity(bool isDisplayed, bool isDimmed);
  // Top-leading colour first.
  static std::pair<QColor, QColor> gradientColors(bool light, bool isDisplayed);
  static double saturation(bool isDimmed) { return isDimmed ? 0.72 : 1; }
  static double opacity(bool isDimmed) { return isDimmed ? 0.66 : 1; }

  EasyVideoSourceCard(EasyVideoSourceCardState state, bool lightScheme, Action primaryAction, Action refreshAction,
                      QWidget* parent = nullptr);

  const EasyVideoSourceCardState& state() const { return state_; }
  EasyPlainButton* mainArea() const { return main_; }
  EasyPlainButton* refreshButton() const { return refresh_; }
  EasyPlainButton* actionButton() const { return action_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  EasyVideoSourceCardState state_;
  bool light_;
  EasyPlainButton* main_ = nullptr;
  EasyPlainButton* refresh_ = nullptr;
  EasyPlainButton* action_ = nullptr;
};

}  // namespace velmora
