#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

namespace velmora {

// "Show Velmora": raises the main window (one hosting the window root) that
// was active most recently, restoring it when minimised. Hidden panels that
// share the product's name are never chosen. With no main window it runs
// `reopen`, the path a second launch takes.
class MenuBarShowAppAction {
 public:
  // Starts following which main window is active; call once, early.
  static void trackActivations();
  // Main windows, the most recently active first, then the others in the
  // application's window order; each either shown or minimised.
  static std::vector<QWidget*> candidates();
  static void perform(const std::function<void()>& reopen);
  static bool isMainWindow(const QWidget* window);
};

}  // namespace velmora
