#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "App/Chrome/VelmoraWindowChrome.h"
#include "App/Chrome/WindowGeometry.h"

namespace velmora {

// The parameters with which a page configures the window that hosts it.
struct VelmoraWindowParameters {
  VelmoraWindowAspectPolicy aspectPolicy;
  VelmoraWindowChromeStyle chromeStyle = VelmoraWindowChromeStyle::standard;
  bool alwaysOnTop = false;
  bool presentationStandardControlsVisible = false;
  bool presentationStandardTitlebarEnabled = false;
  std::string appearanceMode = "dark";
};

struct VelmoraWindowAccessor : VelmoraWindowParameters {

  class AspectRatioView;
  AspectRatioView* makeWidget(QWidget* parent) const;
  void updateWidget(AspectRatioView* view) const;

 private:
  void applyParameters(AspectRatioView* view) const;
};

// An invisible widget behind a page that configures the page's window and
// keeps it configured: identity, look, level, appearance, minimum and launch
// sizes, placement, and the width that an aspect policy asks for. All of it
// runs on the main thread; deferred steps hold the view and window weakly.
class VelmoraWindowAccessor::AspectRatioView : public QWidget, public VelmoraWindowParameters {
  Q_OBJECT

 public:
  explicit AspectRatioView(QWidget* parent = nullptr);
  ~AspectRatioView() override;

  QSizeF dashboardMinSize = WindowGeometry::dashboardMinimumContentSize;
  QSizeF dashboardLaunchSize = WindowGeometry::dashboardLaunchContentSize;

  QWidget* hostWindow() const;
  bool isAdjusting() const { return isAdjusting_; }
  bool shouldRestoreDashboardSizeOnNextStandardConfigure() const { return restoreDashboardOnNextStandardConfigure_; }
  const WindowGeometry::WindowChromeDeferral& deferral() const { return deferral_; }

  void scheduleConfigureWindow(const std::string& reason);
  void configureWindow(const std::string& reason);
  void applyChromeStyle(QWidget* window, const std::string& reason);
  void enforceDashboardLaunchSizeIfNeeded(QWidget* window, const std::string& reason, bool force);
  void restoreDashboardSizeOnNextStandardConfigure(const std::string& reason);
  void normalizeStandardWindowPlacementIfNeeded(QWidget* window, const std::string& reason);
  void placeDashboardWindowOnPrimaryScreen(QWidget* window, const std::string& reason);
  void enforceAspectRatio(QWidget* window, const std::string& reason);
  void scheduleContentWidth(double width, double contentHeight, const std::string& reason,
                            const std::string& policyName);
  void cancelScheduledResize(const std::string& reason);
  double minimumContentWidth(QWidget* window) const;
  bool applyStyleMaskIfSafe(unsigned long mask, QWidget* window, const std::string& reason);
  void applyStandardAppearance(QWidget* window);
  void restoreStandardWindowBacking(QWidget* window, const std::string& reason);
  void clearPresentationBacking(QWidget* view, QWidget* excluding, const std::string& reason);

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void viewDidMoveToWindow();
  // False once the window has left the dashboard style or another component
  // keeps its size: a deferred dashboard step then leaves it alone.
  bool keepsDashboardFrame(const QWidget* window) const;
  void observedWindowResized(QWidget* window);
  void observeResizes(QWidget* window);

  bool isAdjusting_ = false;
  bool restoreDashboardOnNextStandardConfigure_ = false;
  std::optional<QSizeF> sizeBeforeMinimum_;
  WindowGeometry::WindowChromeDeferral deferral_;
  QPointer<QWidget> lastWindow_;
  QPointer<QWidget> observedWindow_;
};

}  // namespace velmora
