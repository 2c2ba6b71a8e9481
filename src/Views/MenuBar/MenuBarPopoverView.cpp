#include "Views/MenuBar/MenuBarPopoverView.h"

#include <QPushButton>

#include "Views/PlaceholderPage.h"

namespace velmora {

MenuBarPopoverView::MenuBarPopoverView(AppState& appState, std::function<void()> quit, QWidget* parent)
    : QWidget(parent), appState_(appState) {
  addPlaceholderTitle(this, "Velmora");
  auto* button = new QPushButton("Quit Velmora", this);
  button->setObjectName("menu-bar-quit");
  connect(button, &QPushButton::clicked, this, [quit] {
    if (quit) quit();
  });
  layout()->addWidget(button);
}

}  // namespace velmora
