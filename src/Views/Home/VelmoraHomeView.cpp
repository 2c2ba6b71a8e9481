#include "Views/Home/VelmoraHomeView.h"

#include "Views/PlaceholderPage.h"

namespace velmora {

VelmoraHomeView::VelmoraHomeView(AppState& appState, std::function<void()> startMirroring,
                                 std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      startMirroring_(std::move(startMirroring)),
      openSettings_(std::move(openSettings)) {
  addPlaceholderTitle(this, "Home");
}

}  // namespace velmora
