#pragma once

#include <QWidget>
#include <functional>

namespace velmora {

class AppState;

// The panel of the menu-bar extra.
class MenuBarPopoverView : public QWidget {
  Q_OBJECT

 public:
  MenuBarPopoverView(AppState& appState, std::function<void()> quit, QWidget* parent = nullptr);

 private:
  AppState& appState_;
};

}  // namespace velmora
