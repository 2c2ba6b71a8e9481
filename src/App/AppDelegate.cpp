/*
 * Keeps one main window on screen for the application's lifetime, using calls from outside, an
 * event filter and delayed work on the main queue. launched() installs the filter and queues the
 * launch passes; from then on a closing window is noticed in eventFilter, forgotten, deleted later
 * and, if it was the main one, replaced after a short delay. Paths that bring the main window back
 * meet in ensureMainWindowVisible, which reuses the held window or builds one. mainWindow_ decides
 * between the two, so it must be cleared when that window closes. aboutToQuit() ends the cycle by
 * raising isTerminating_ and removing the filter.
 */
#include "App/AppDelegate.h"

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <set>

#include "App/AppSettings.h"
#include "App/Chrome/WindowGeometry.h"
#include "App/TunnelPortCleanup.h"
#include "Device/PortTunnelRegistry.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// Titles of windows to be closed if they are found showing during launch; the comparison is exact,
// so a window must carry precisely this title to match.
const std::set<std::string>& auxiliaryWindowTitles() {
  static const std::set<std::string> titles{AppDelegate::diagnosticsWindowTitle};
  return titles;
}

std::string titleOf(const QWidget* window) { return window->windowTitle().toStdString(); }

// Falls back from the window's own screen to the primary one, then to the first listed. The result
// is null when there is no screen, and callers then leave the window where it is.
QScreen* screenFor(const QWidget* window) {
  if (QScreen* own = window->screen()) return own;
  if (QScreen* primary = QGuiApplication::primaryScreen()) return primary;
  const auto screens = QGuiApplication::screens();
  return screens.isEmpty() ? nullptr : screens.first();
}

// Rounds to the nearest pixel where a plain cast would truncate: 899.6 becomes 900, not 899.
QSize roundedSize(const QSizeF& size) {
  return {static_cast<int>(std::lround(size.width())), static_cast<int>(std::lround(size.height()))};
}

}  // namespace

// The factory's fallback and diagnostics makers are called without a test, so both must be set;
// the launch maker and the About panel may be left empty.
AppDelegate::AppDelegate(DispatchQueue& mainQueue, UserDefaults& defaults, WindowFactory windows, QObject* parent)
    : QObject(parent),
      mainQueue_(mainQueue),
      defaults_(defaults),
      windows_(std::move(windows)),
      tunnelPorts_(TunnelPortCleanup::defaultPorts()),
      isOwnTunnelProcess_([](pid_t pid) { return PortTunnelRegistry::shared().isOwnRunningProcess(pid); }) {}

// qApp is null once the application object is gone, hence the second test.
AppDelegate::~AppDelegate() {
  if (observingWindowCloses_ && qApp) qApp->removeEventFilter(this);
}

// Both values are read only in aboutToQuit(), so a call at any time before that takes full effect.
void AppDelegate::setTunnelCleanup(std::vector<int> ports, std::function<bool(pid_t)> isOwnTunnelProcess) {
  tunnelPorts_ = std::move(ports);
  isOwnTunnelProcess_ = std::move(isOwnTunnelProcess);
}

std::vector<QWidget*> AppDelegate::applicationWindows() {
  const QWindowList handles = QGuiApplication::topLevelWindows();
  std::vector<std::pair<qsizetype, QWidget*>> ordered;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = widget->windowType();
    if (type != Qt::Window && type != Qt::Dialog) continue;  // menus, tool tips, popups
    // A widget with no native window yet, or one not in the list, gets the index one past the end.
    // With three handles it is given 3 and sorts after 0, 1 and 2; the stable sort keeps several
    // such widgets in the order they were met.
    const qsizetype index = widget->windowHandle() ? handles.indexOf(widget->windowHandle()) : -1;
    ordered.emplace_back(index < 0 ? handles.size() : index, widget);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<QWidget*> result;
  for (auto& [index, widget] : ordered) result.push_back(widget);
  return result;
}

// Qt still reports a minimised window as visible, so that state is tested separately. Null counts
// as not visible.
bool AppDelegate::isWindowVisible(const QWidget* window) {
  return window && window->isVisible() && !window->isMinimized();
}

// The window has to be shown first, because activateWindow() has no effect on a hidden one;
// raise() is needed as well, since activation alone does not promise the top of the stack.
void AppDelegate::makeKeyAndOrderFront(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

void AppDelegate::beforeLaunch() { applyStoredAppearance("willFinishLaunching"); }

QWidget* AppDelegate::openLaunchMainWindow() {
  // A repeated call returns the held window without showing or raising it.
  if (mainWindow_) return mainWindow_;
  const ColorScheme scheme = appearanceColorScheme(defaults_.stringForKey("appAppearanceMode"));
  QWidget* window =
      windows_.makeLaunchMainWindow ? windows_.makeLaunchMainWindow(scheme) : windows_.makeFallbackMainWindow(scheme);
  window->setWindowTitle(mainWindowTitle);
  mainWindow_ = window;
  window->show();
  return window;
}

void AppDelegate::launched() {
  applyStoredAppearance("didFinishLaunching");
  // The flag keeps the filter from being installed twice and tells the destructor and
  // aboutToQuit() whether there is one to remove.
  if (!observingWindowCloses_) {
    qApp->installEventFilter(this);
    observingWindowCloses_ = true;
  }
  // Queued work can run after the delegate is destroyed; the QPointer then reads null and the task
  // does nothing.
  QPointer<AppDelegate> self(this);
  mainQueue_.async([self] {
    if (self) self->closeLaunchRestoredAuxiliaryWindows("launch-immediate");
  });
  // Auxiliary windows are swept three times, at once, after 350 ms and after 1000 ms, so that one
  // appearing late is still caught. The main window is checked only in the middle pass, which also
  // fits the window opened by openLaunchMainWindow() to its screen.
  mainQueue_.asyncAfter(350ms, [self] {
    if (!self) return;
    self->closeLaunchRestoredAuxiliaryWindows("launch-delayed");
    self->ensureMainWindowVisible("launch");
  });
  mainQueue_.asyncAfter(1000ms, [self] {
    if (self) self->closeLaunchRestoredAuxiliaryWindows("launch-late");
  });
}

void AppDelegate::applicationActivated() {
  QPointer<AppDelegate> self(this);
  // State is read when the delay ends, not when activation happens, so a quit or a minimise within
  // those 100 ms is respected.
  mainQueue_.asyncAfter(100ms, [self] {
    if (!self || self->isTerminating_) return;
    // A main window the user minimised stays down while another of Velmora's windows is in use.
    if (self->mainWindow_ && self->mainWindow_->isMinimized()) return;
    if (self->visibleMainWindow()) self->normalizeVisibleMainWindows("became-active");
    else self->ensureMainWindowVisible("became-active-no-window");
  });
}

// With other windows showing, a main window that is hidden or minimised is left alone, because
// only a visible one is normalised.
bool AppDelegate::reopenRequested(bool hasVisibleWindows) {
  if (hasVisibleWindows) normalizeVisibleMainWindows("dock-reopen-visible");
  else ensureMainWindowVisible("dock-reopen");
  return true;
}

// Only the window the delegate holds counts: a window found by its title
// or its looks could be one that is hidden, remade or resized for a moment
// (the Easy restyle), and a second main window would be built beside it.
QWidget* AppDelegate::visibleMainWindow() const { return isWindowVisible(mainWindow_) ? mainWindow_.data() : nullptr; }

void AppDelegate::ensureMainWindowVisible(const std::string& reason) {
  if (QWidget* window = mainWindow_) {
    // Restored before the frame is measured, so that the fitting works on the normal geometry.
    if (window->isMinimized()) window->showNormal();
    normalizeWindowFrame(window, reason + "-reuse");
    makeKeyAndOrderFront(window);
    const QRect frame = window->frameGeometry();
    VelmoraLogger::ui().info("[AppDelegate] main window reused reason=%{public}s title=%{public}s width=%f height=%f",
                             reason, titleOf(window), double(frame.width()), double(frame.height()));
    return;
  }
  const ColorScheme scheme = appearanceColorScheme(defaults_.stringForKey("appAppearanceMode"));
  QWidget* window = windows_.makeFallbackMainWindow(scheme);
  window->setWindowTitle(mainWindowTitle);
  window->setMinimumSize(WindowGeometry::comfortableMinimumSmall.toSize());
  window->resize(WindowGeometry::dashboardLaunchContentSize.toSize());
  // Held before it is shown, so any call made from here on finds this window instead of building a
  // second.
  mainWindow_ = window;
  normalizeWindowFrame(window, reason + "-created");
  makeKeyAndOrderFront(window);
  const QRect frame = window->frameGeometry();
  VelmoraLogger::ui().info("[AppDelegate] main window created reason=%{public}s width=%f height=%f", reason,
                           double(frame.width()), double(frame.height()));
}

QSizeF AppDelegate::comfortableMinimumContentSizeIfNeeded(const std::string& reason) {
  return WindowGeometry::comfortableMinimumContentSize(reason);
}

void AppDelegate::normalizeWindowFrame(QWidget* window, const std::string& reason) {
  QScreen* screen = screenFor(window);
  if (!screen) return;
  const QRectF visible = screen->availableGeometry();
  // The plan has two independent parts: an optional new content size and a flag to recentre. The
  // frame, the content size and the available screen area all go in, since the frame includes the
  // title bar and borders and the content does not.
  const auto plan = WindowGeometry::normalizeMainWindow(window->frameGeometry(), window->geometry().size(), visible,
                                                        comfortableMinimumContentSizeIfNeeded(reason));
  // A window carrying this property has its size managed elsewhere, so it is not resized here,
  // though it may still be moved.
  if (plan.contentSize && !window->property(WindowGeometry::sizeOwnerProperty).isValid())
    window->resize(roundedSize(*plan.contentSize));
  if (!plan.recenter) return;
  // Read again because the resize above may have changed the frame; centring with the earlier size
  // would put the window off centre.
  const QRect frame = window->frameGeometry();
  window->move(WindowGeometry::centredOrigin(frame.size(), screen->availableGeometry()).toPoint());
  const QRect moved = window->frameGeometry();
  VelmoraLogger::ui().info("[AppDelegate] main window recentered reason=%{public}s width=%f height=%f x=%f y=%f",
                           reason, double(moved.width()), double(moved.height()), double(moved.x()), double(moved.y()));
}

void AppDelegate::normalizeVisibleMainWindows(const std::string& reason) {
  if (QWidget* window = visibleMainWindow()) normalizeWindowFrame(window, reason);
}

void AppDelegate::closeLaunchRestoredAuxiliaryWindows(const std::string& reason) {
  // The list is a copy, and closing leads at most to deleteLater() in anyWindowClosing, so the
  // remaining pointers stay valid during the loop.
  for (QWidget* window : applicationWindows()) {
    if (!isWindowVisible(window) || !auxiliaryWindowTitles().contains(titleOf(window))) continue;
    VelmoraLogger::ui().info("[AppDelegate] restored auxiliary window closed reason=%{public}s title=%{public}s",
                             reason, titleOf(window));
    window->close();
  }
}

void AppDelegate::applyStoredAppearance(const std::string& source) {
  // With no stored mode, "dark" is applied.
  AppSettings::applyAppAppearanceMode(defaults_.stringForKey("appAppearanceMode").value_or("dark"), source);
}

void AppDelegate::windowClosing(QWidget* window) {
  if (window && window == mainWindow_) mainWindow_ = nullptr;
}

void AppDelegate::anyWindowClosing(QObject* object) {
  if (isTerminating_) return;
  auto* window = qobject_cast<QWidget*>(object);
  if (!window || !window->isWindow()) return;
  if (window == diagnosticsWindow_) {
    diagnosticsWindow_ = nullptr;
    // Deletion waits for the event loop, because the window is still in the middle of its own
    // close event.
    window->deleteLater();  // the next Diagnostics... builds a new one
    return;
  }
  if (window == mainWindow_) {
    mainWindow_ = nullptr;
    window->deleteLater();
    QPointer<AppDelegate> self(this);
    // The delay lets the old window go first. The visibility test then avoids extra work if
    // another path, such as activation, has already brought up a main window.
    mainQueue_.asyncAfter(200ms, [self] {
      if (!self || self->isTerminating_) return;
      if (!self->visibleMainWindow()) self->ensureMainWindowVisible("main-window-closed");
    });
  }
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Close && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    const Qt::WindowType type = widget->windowType();
    if (widget->isWindow() && (type == Qt::Window || type == Qt::Dialog)) {
      // Compared before anyWindowClosing, which clears mainWindow_; afterwards the test would fail
      // for the very window being closed.
      const bool isFallback = widget == mainWindow_;
      anyWindowClosing(widget);
      if (isFallback) windowClosing(widget);
    }
  }
  // The base class returns false, so the close event still reaches the window.
  return QObject::eventFilter(watched, event);
}

void AppDelegate::showDiagnosticsWindow(AppState& appState) {
  qInfo("AppDelegate: showDiagnosticsWindow called");
  if (diagnosticsWindow_) {
    qInfo("AppDelegate: reusing existing diagnostics window");
    makeKeyAndOrderFront(diagnosticsWindow_);
    return;
  }
  qInfo("AppDelegate: creating new diagnostics window");
  const ColorScheme scheme = appearanceColorScheme(defaults_.stringForKey("appAppearanceMode"));
  // The close callback must exist before the window it closes, so both share a holder that is
  // filled once the maker returns. Its QPointer turns null when the window is deleted, which makes
  // a late callback harmless.
  auto holder = std::make_shared<QPointer<QWidget>>();
  QWidget* window = windows_.makeDiagnosticsWindow(appState, scheme, [holder] {
    if (*holder) (*holder)->close();
  });
  *holder = window;
  window->setWindowTitle(diagnosticsWindowTitle);
  window->resize(540, 580);
  if (QScreen* screen = screenFor(window))
    window->move(WindowGeometry::centredOrigin(window->frameGeometry().size(), screen->availableGeometry()).toPoint());
  makeKeyAndOrderFront(window);
  diagnosticsWindow_ = window;
  qInfo("AppDelegate: diagnostics window created and shown");
}

QString AppDelegate::aboutCredits() {
  return QStringLiteral("<span style=\"font-size:11pt; color:#8e8e93;\">Made by "
                        "<a href=\"https://quorrin.example/\">Quorrin</a></span>");
}

void AppDelegate::showAboutPanel() {
  if (windows_.showAboutPanel) windows_.showAboutPanel(aboutCredits());
}

void AppDelegate::aboutToQuit() {
  // Set first, so that delayed activation and replacement tasks still in the queue do not build a
  // new main window during shutdown.
  isTerminating_ = true;
  if (observingWindowCloses_ && qApp) qApp->removeEventFilter(this);
  observingWindowCloses_ = false;
  TunnelPortCleanup::run(tunnelPorts_, isOwnTunnelProcess_, ::getpid());
}

}  // namespace velmora
