#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "App/Easy/EasyModeServices.h"
#include "App/VelmoraWindowRootModel.h"
#include "Views/Chrome/VelmoraWindowAccessor.h"

namespace velmora {

class AppState;
class NotificationCenter;
class SoftwareUpdater;
class UserDefaults;

// The root of every main window: shows the window's page (home, Easy mode
// or the embedded settings) with the page's window chrome.
class VelmoraWindowRoot : public QWidget {
  Q_OBJECT

 public:
  VelmoraWindowRoot(AppState& appState, SoftwareUpdater* updater, UserDefaults& defaults, NotificationCenter& center,
                    QWidget* parent = nullptr);
  VelmoraWindowRoot(AppState& appState, SoftwareUpdater* updater, QWidget* parent = nullptr);

  VelmoraWindowRootModel& model() { return model_; }
  QWidget* page() const { return page_; }
  VelmoraWindowAccessor::AspectRatioView* accessorView() const { return accessor_; }
  // The focused value the menu commands use while this root's window is key.
  std::function<void()> openSettingsAction();
  // Where each new Easy page gets its managers; the process's real ones when unset.
  void setEasyModeServices(std::function<EasyModeServices()> make) { easyModeServices_ = std::move(make); }
  // The root hosted by a window, if any.
  static VelmoraWindowRoot* of(QWidget* window);

  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuildPage();
  void applyChrome();
  void applyColorScheme();

  VelmoraWindowRootModel model_;
  QPointer<QWidget> page_;
  VelmoraWindowAccessor::AspectRatioView* accessor_ = nullptr;
  bool appeared_ = false;
  std::function<EasyModeServices()> easyModeServices_;
};

}  // namespace velmora
