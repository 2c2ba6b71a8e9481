#pragma once

#include <functional>

#include "App/Easy/EasyRotationMismatchWarning.h"
#include "Views/Easy/EasyOverlayCard.h"

class QAbstractButton;

namespace velmora {

// The phone's orientation and the shown one disagree, so the mouse axes
// may be wrong; the user can dismiss the card.
class EasyRotationMismatchOverlay : public EasyOverlayCard {
  Q_OBJECT

 public:
  EasyRotationMismatchOverlay(EasyRotationMismatchWarning warning, std::function<void()> onDismiss, bool lightScheme,
                              QWidget* parent = nullptr);
  const EasyRotationMismatchWarning& warning() const { return warning_; }
  void setWarning(EasyRotationMismatchWarning warning, std::function<void()> onDismiss);
  QAbstractButton* dismissButton() const { return dismiss_; }
  static QString accessibilityLabel(const EasyRotationMismatchWarning& warning);

 private:
  EasyRotationMismatchWarning warning_;
  std::function<void()> onDismiss_;
  EasyOverlayText* title_;
  EasyOverlayText* message_;
  EasyOverlayText* detail_;
  QAbstractButton* dismiss_;
};

}  // namespace velmora
