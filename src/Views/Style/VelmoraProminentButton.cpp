/*
 * Copies the highlight colours of the button's current palette into its button roles and fixes its
 * height, not its width.
 */
#include "Views/Style/VelmoraProminentButton.h"

#include <QPushButton>

namespace velmora {

void makeProminent(QPushButton* button) {
  QPalette p = button->palette();
  p.setColor(QPalette::Button, p.color(QPalette::Highlight));
  p.setColor(QPalette::ButtonText, p.color(QPalette::HighlightedText));
  button->setPalette(p);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

}  // namespace velmora
