// The Easy page's two floating toolbars, their sync and the shortcut help.
#include <QMouseEvent>

#include "App/Easy/EasyToolbarPanelSync.h"
#include "Views/Easy/EasyFloatingToolbarHostWindowDragSurface.h"
#include "Views/Easy/EasyFloatingToolbarPanelContent.h"
#include "Views/Easy/EasyFloatingToolbarPanelController.h"
#include "Views/Easy/EasyModeView.h"
#include "Views/Easy/EasyShortcutHelpPanel.h"
#include "Views/Easy/EasyWindowMoveHandle.h"

namespace velmora {

// The sync object takes both controllers, so they are built before it, and handle_ must already
// exist because its drag surface is wired at the end.
void EasyModeView::buildToolbars() {
  floatingToolbarPanel_ = std::make_shared<EasyFloatingToolbarPanelController>("Velmora Easy Toolbar");
  automationToolbarPanel_ = std::make_shared<EasyFloatingToolbarPanelController>("Velmora Automation Toolbar");
  floatingToolbarPanel_->setTakesKeyboardTurn(true);
  // The follower goes in as a raw pointer, so this call gives the first panel no ownership of the
  // second.
  floatingToolbarPanel_->setKeyboardTurnFollower(automationToolbarPanel_.get());
  toolbars_ = std::make_unique<EasyToolbarPanelSync>(*model_, floatingToolbarPanel_, automationToolbarPanel_);
  toolbars_->addToolbarPreferenceWatches();
  // The phone's own handle moves the window as the toolbar's background does.
  std::weak_ptr<EasyFloatingToolbarPanelController> panel = floatingToolbarPanel_;
  // Turns one controller step into a mouse handler. The handlers hold the panel weakly, so the
  // drag surface doesn't keep it alive and a late event after its end does nothing. Positions are
  // global because local ones would shift as the window moves under the pointer.
  auto drag =
      [panel](void (EasyFloatingToolbarPanelController::*step)(const EasyToolbarDragEvent&, const std::string&)) {
        return [panel, step](QMouseEvent* e) {
          if (const auto p = panel.lock())
            ((*p).*step)({e->globalPosition(), long(e->timestamp())}, "easy-window-move-handle");
        };
      };
  EasyFloatingToolbarHostWindowDragSurface* surface = handle_->dragSurface();
  surface->beginDrag = drag(&EasyFloatingToolbarPanelController::beginHostWindowDrag);
  surface->updateDrag = drag(&EasyFloatingToolbarPanelController::updateHostWindowDrag);
  surface->endDrag = drag(&EasyFloatingToolbarPanelController::endHostWindowDrag);
}

EasyShortcutHelpPanel* EasyModeView::shortcutHelpPanel() const { return shortcutHelp_; }

void EasyModeView::refreshToolbars() {
  if (auto* content = qobject_cast<EasyFloatingToolbarPanelContent*>(floatingToolbarPanel_->content()))
    content->refreshFromBindings();
  const bool wanted = model_->state().showEasyShortcutHelp;
  // Opens a dialog only when none is held, so repeated refreshes with the flag set don't stack a
  // second one.
  if (wanted && !shortcutHelp_) {
    shortcutHelp_ = new EasyShortcutHelpPanel(prefersLightScheme(), window());
    shortcutHelp_->setAttribute(Qt::WA_DeleteOnClose);
    // A close by the user also ends in finished, which clears the model's flag. If it stayed set,
    // the next refresh would open the help again.
    connect(shortcutHelp_, &QDialog::finished, this,
            [this] { model_->updateState([](EasyModeViewState& s) { s.showEasyShortcutHelp = false; }); });
    shortcutHelp_->show();
  } else if (!wanted && shortcutHelp_) {
    shortcutHelp_->close();
  }
}

}  // namespace velmora
