#pragma once

#include <sys/types.h>

#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "App/VelmoraSharedAppServices.h"


namespace velmora {

class AppState;
class DispatchQueue;
class UserDefaults;

// Owns the main window, the only one there is: opens it at launch, brings it
// back after a reopen request, after the application becomes active and
// after it closes (building a new one only once the old one is gone); fits
// it to its screen; owns the diagnostics window; ends Velmora's own port
// tunnels at quit. Main thread only.
class AppDelegate : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* mainWindowTitle = "Velmora";
  static constexpr const char* diagnosticsWindowTitle = "Velmora Diagnostics";

  // The windows the delegate builds come from the view layer.
  struct WindowFactory {
    // The window launch opens, hosting a new window root, not yet shown.
    std::function<QWidget*(ColorScheme)> makeLaunchMainWindow;
    // A window titled "Velmora" hosting a new window root, not yet shown.
    std::function<QWidget*(ColorScheme)> makeFallbackMainWindow;
    // A window titled "Velmora Diagnostics" hosting the diagnostics view, not yet shown.
    std::function<QWidget*(AppState&, ColorScheme, std::function<void()> onClose)> makeDiagnosticsWindow;
    // Shows the standard About panel with these credits (rich text).
    std::function<void(const QString& credits)> showAboutPanel;
  };

  AppDelegate(DispatchQueue& mainQueue, UserDefaults& defaults, WindowFactory windows, QObject* parent = nullptr);
  ~AppDelegate() override;

  void beforeLaunch();
  // Opens the launch main window (the fallback one when the factory has no
  // launch maker) unless the delegate already holds a main window.
  QWidget* openLaunchMainWindow();
  void launched();
  void applicationActivated();
  // A second launch of Velmora asked to be let in; always true.
  bool reopenRequested(bool hasVisibleWindows);
  bool applicationSupportsSecureRestorableState() const { return false; }
  void windowClosing(QWidget* window);
  void anyWindowClosing(QObject* object);
  void aboutToQuit();

  void ensureMainWindowVisible(const std::string& reason);
  QWidget* visibleMainWindow() const;
  void showDiagnosticsWindow(AppState& appState);
  void showAboutPanel();
  static QSizeF comfortableMinimumContentSizeIfNeeded(const std::string& reason);
  void normalizeWindowFrame(QWidget* window, const std::string& reason);
  void applyStoredAppearance(const std::string& source);
  void closeLaunchRestoredAuxiliaryWindows(const std::string& reason);
  void normalizeVisibleMainWindows(const std::string& reason);

  QWidget* mainWindow() const { return mainWindow_; }
  QWidget* diagnosticsWindow() const { return diagnosticsWindow_; }
  bool isTerminating() const { return isTerminating_; }

  // The tunnel ports examined at quit and the test for Velmora's own tunnel
  // processes (by default the port-tunnel registry).
  void setTunnelCleanup(std::vector<int> ports, std::function<bool(pid_t)> isOwnTunnelProcess);
  static QString aboutCredits();

  // The application's windows in the order it lists them (creation order).
  static std::vector<QWidget*> applicationWindows();
  static bool isWindowVisible(const QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static void makeKeyAndOrderFront(QWidget* window);

  DispatchQueue& mainQueue_;
  UserDefaults& defaults_;
  WindowFactory windows_;
  QPointer<QWidget> mainWindow_;
  QPointer<QWidget> diagnosticsWindow_;
  bool isTerminating_ = false;
  bool observingWindowCloses_ = false;
  std::vector<int> tunnelPorts_;
  std::function<bool(pid_t)> isOwnTunnelProcess_;
};

}  // namespace velmora
