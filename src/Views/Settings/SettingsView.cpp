#include "Views/Settings/SettingsView.h"

#include "Views/PlaceholderPage.h"

namespace velmora {

SettingsView::SettingsView(SoftwareUpdater* updater, bool isEmbedded, QWidget* parent)
    : QWidget(parent), updater_(updater), isEmbedded_(isEmbedded) {
  addPlaceholderTitle(this, "Settings");
}

}  // namespace velmora
