/*
 * Brings a main window to the front, or runs the reopen callback when there is none. Focus changes
 * feed a process-wide list of main windows, latest first; candidates() puts that list ahead of the
 * application's other windows, and perform() takes the first entry. The list holds guarded
 * pointers, so a destroyed window turns null instead of dangling.
 */
#include "Views/MenuBar/MenuBarShowAppAction.h"

#include <QApplication>
#include <QWindow>
#include <algorithm>

#include "App/AppDelegate.h"
#include "Views/Root/VelmoraWindowRoot.h"

namespace velmora {

namespace {

std::vector<QPointer<QWidget>>& recent() {
  static std::vector<QPointer<QWidget>> windows;
  return windows;
}

// Removes dead entries and the window's old position before inserting it in front, so a window is
// listed once.
void noteActive(QWidget* window) {
  if (!window || !MenuBarShowAppAction::isMainWindow(window)) return;
  auto& list = recent();
  std::erase_if(list, [window](const QPointer<QWidget>& w) { return !w || w == window; });
  list.insert(list.begin(), window);
}

bool shownOrMinimised(const QWidget* window) {
  return window->isVisible() || (window->windowState() & Qt::WindowMinimized);
}

}  // namespace

bool MenuBarShowAppAction::isMainWindow(const QWidget* window) {
  return window && window->isWindow() && VelmoraWindowRoot::of(const_cast<QWidget*>(window)) != nullptr;
}

void MenuBarShowAppAction::trackActivations() {
  // The static initialiser runs once per process, so repeated calls do not connect the handler
  // again.
  static const bool once = [] {
    QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget* now) {
      if (now) noteActive(now->window());
    });
    return true;
  }();
  (void)once;
  // The signal reports only later changes, so a window that is already active is recorded here.
  noteActive(QApplication::activeWindow());
}

std::vector<QWidget*> MenuBarShowAppAction::candidates() {
  std::vector<QWidget*> result;
  auto add = [&](QWidget* w) {
    if (w && isMainWindow(w) && shownOrMinimised(w) && std::find(result.begin(), result.end(), w) == result.end())
      result.push_back(w);
  };
  for (const auto& w : recent()) add(w);
  for (QWidget* w : AppDelegate::applicationWindows()) add(w);
  return result;
}

void MenuBarShowAppAction::perform(const std::function<void()>& reopen) {
  const auto windows = candidates();
  if (windows.empty()) {
    if (reopen) reopen();
    return;
  }
  QWidget* window = windows.front();
  // Clears only the minimised bit, so a maximised or full-screen window keeps that state.
  if (window->windowState() & Qt::WindowMinimized) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
  if (QWindow* handle = window->windowHandle()) handle->requestActivate();
  noteActive(window);
}

}  // namespace velmora
