/*
 * Hosts one page at a time in a main window and keeps the page, the window chrome and the palette
 * in step with the model. Model signals drive it: a new mode replaces the page and then reapplies
 * the chrome, while a changed preference updates the palette and chrome and leaves the page alone.
 * Pages act back through callbacks that change the model, which closes the loop.
 */
#include "Views/Root/VelmoraWindowRoot.h"

#include <QMainWindow>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "App/AppSettings.h"
#include "App/AppState.h"
#include "App/VelmoraSharedAppServices.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Storage/UserDefaults.h"
#include "Views/Chrome/VelmoraWindowChromeModifier.h"
#include "Views/Easy/EasyModeView.h"
#include "Views/Home/VelmoraHomeView.h"
#include "Views/Root/VelmoraEmbeddedSettingsView.h"

namespace velmora {

VelmoraWindowRoot::VelmoraWindowRoot(AppState& appState, SoftwareUpdater* updater, QWidget* parent)
    : VelmoraWindowRoot(appState, updater, UserDefaults::standard(), NotificationCenter::defaultCenter(), parent) {}

VelmoraWindowRoot::VelmoraWindowRoot(AppState& appState, SoftwareUpdater* updater, UserDefaults& defaults,
                                     NotificationCenter& center, QWidget* parent)
    : QWidget(parent), model_(appState, updater, defaults, center) {
  setObjectName("velmora-window-root");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  connect(&model_, &VelmoraWindowRootModel::selectedModeChanged, this, [this] {
    rebuildPage();
    applyChrome();
  });
  connect(&model_, &VelmoraWindowRootModel::chromePreferencesChanged, this, [this] {
    applyColorScheme();
    applyChrome();
  });
  // The palette comes first so that the page is created under the right colours, and the chrome
  // last because it is applied to the page.
  applyColorScheme();
  rebuildPage();
  applyChrome();
}

// Tries the central widget first, then searches all descendants, so a root nested deeper in the
// window or in a plain widget is found too.
VelmoraWindowRoot* VelmoraWindowRoot::of(QWidget* window) {
  if (!window) return nullptr;
  if (auto* main = qobject_cast<QMainWindow*>(window))
    if (auto* root = qobject_cast<VelmoraWindowRoot*>(main->centralWidget())) return root;
  return window->findChild<VelmoraWindowRoot*>();
}

std::function<void()> VelmoraWindowRoot::openSettingsAction() {
  // The returned action may be kept longer than this root; the guarded pointer then makes it do
  // nothing.
  QPointer<VelmoraWindowRoot> self(this);
  return [self] {
    if (self) self->model_.openSettingsInMainWindow();
  };
}

// Leaving a page discards it; every visit builds a new one.
void VelmoraWindowRoot::rebuildPage() {
  if (page_) {
    layout()->removeWidget(page_);
    page_->hide();
    // Deletion is deferred because the mode change may come from a callback of this very page,
    // whose code is still on the stack. Removing and hiding it first keeps it from sharing the
    // layout with its successor.
    page_->deleteLater();
  }
  AppState& state = model_.appState();
  switch (model_.selectedMode()) {
    case VelmoraLaunchMode::home: {
      QPointer<VelmoraWindowRoot> self(this);
      page_ = new VelmoraHomeView(
          state,
          [self] {
            if (self) self->model_.startMirroringFromHome();
          },
          [self] {
            if (self) self->model_.openSettingsInMainWindow();
          },
          this);
      break;
    }
    case VelmoraLaunchMode::easy: {
      QPointer<VelmoraWindowRoot> self(this);
      EasyModeView::Environment environment{
          .selectedMode = [self] { return self ? self->model_.selectedMode() : VelmoraLaunchMode::home; }};
      // Read only while an Easy page is being built: a maker set later reaches the next Easy page,
      // not the current one, and never a page built by the constructor.
      if (easyModeServices_) environment.services = easyModeServices_();
      page_ = new EasyModeView(
          state,
          [self](VelmoraLaunchMode mode) {
            if (self) self->model_.setSelectedMode(mode);
          },
          environment, this);
      break;
    }
    case VelmoraLaunchMode::settings: {
      QPointer<VelmoraWindowRoot> self(this);
      page_ = new VelmoraEmbeddedSettingsView(
          model_.updater(),
          [self] {
            if (self) self->model_.returnToHomeFromSettings();
          },
          this);
      break;
    }
  }
  layout()->addWidget(page_);
  // A child created after its parent is visible starts hidden, so it is shown explicitly.
  page_->show();
  // Keeps the accessor below the new page, where it cannot cover it.
  if (accessor_) accessor_->lower();
}

void VelmoraWindowRoot::applyChrome() {
  VelmoraWindowChromeModifier modifier;
  modifier.aspectPolicy = VelmoraWindowAspectPolicy::disabled();
  modifier.chromeStyle = model_.chromeStyle();
  modifier.alwaysOnTop = model_.alwaysOnTop();
  modifier.presentationStandardControlsVisible = false;
  modifier.presentationStandardTitlebarEnabled = false;
  modifier.appearanceMode = model_.appAppearanceMode();
  modifier.apply(this, page_, accessor_);
}

void VelmoraWindowRoot::applyColorScheme() {
  // Only an explicitly light scheme selects the light palette; any other result passes false.
  const bool light = appearanceColorScheme(model_.appAppearanceMode()) == ColorScheme::light;
  setPalette(AppSettings::appearancePalette(light));
}

QSize VelmoraWindowRoot::sizeHint() const {
  QSize hint = QWidget::sizeHint();
  // A page can state its preferred width through a dynamic property, truncated to whole pixels.
  // The height still comes from the layout.
  if (page_) {
    const QVariant ideal = page_->property("velmoraIdealWidth");
    if (ideal.isValid()) hint.setWidth(int(ideal.toDouble()));
  }
  return hint;
}

void VelmoraWindowRoot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (appeared_) return;
  // Set before the call, so neither a later show nor one triggered from within appeared() tells
  // the model twice.
  appeared_ = true;
  model_.appeared();
}

void VelmoraWindowRoot::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The accessor is sized by hand to cover the whole root; it may still be null here.
  if (accessor_) accessor_->setGeometry(rect());
}

}  // namespace velmora
