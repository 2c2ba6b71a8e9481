#include "Views/Easy/EasyModeView.h"

#include "Views/PlaceholderPage.h"

namespace velmora {

EasyModeView::EasyModeView(AppState& appState, std::function<void(VelmoraLaunchMode)> setSelectedMode, QWidget* parent)
    : QWidget(parent), appState_(appState), setSelectedMode_(std::move(setSelectedMode)) {
  // The phone presentation is clear; the page draws its own surface.
  setAutoFillBackground(true);
  addPlaceholderTitle(this, "Easy mode");
}

}  // namespace velmora
