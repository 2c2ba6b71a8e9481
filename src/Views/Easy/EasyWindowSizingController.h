#pragma once

#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <optional>
#include <string>
#include <vector>

#include "App/Easy/EasyWindowVideoSizing.h"
#include "Platform/TimeSource.h"

class QWidget;
class QMouseEvent;

namespace velmora {

class DispatchQueue;

inline constexpr const char* easyModeProgrammaticWindowFrameDidChange =
    "VelmoraEasyModeProgrammaticWindowFrameDidChange";

// Set once a video-less update asked for the default phone's aspect, so that
// later video-less updates leave the window alone.
struct EasyWaitingWindowAspectEnforcementGate {
  bool hasRequestedStableAspect = false;
};

// Owns every size and frame decision of the Easy window: keeps the phone's
// aspect through launch, rotation, corner resizes and screen edges, and
// yields to the user's own moves. It watches a top-level widget through an
// event filter: a move or size change the window system reports is
// Velmora's own when Velmora asked for that place or size, else the user's
// (a move once the window is mapped) or someone else's (a size change,
// answered at once as a one-step resize); a press in a corner outside the
// phone outline runs a resize that it drives.
class EasyWindowSizingController : public QObject {
  Q_OBJECT

 public:
  struct Inputs {
    QSizeF displayedPhoneSize{390, 844};
    double topChromeHeight = 0;
    QSizeF contentSize;
    QSizeF phoneSurfaceAvailableSize;
    std::optional<QSizeF> videoFrameSize;
    int rotationDegrees = 0;
    double minimumTopChromeHeight = 0;
    double minimumContentWidth = 0;
    bool countsWindowLayoutInsetAsChrome = true;
    bool standardControlsVisible = false;
    bool standardTitlebarEnabled = false;
  };

  static constexpr double screenMargin = 64;
  static constexpr Duration programmaticGrace = std::chrono::milliseconds(500);
  static constexpr Duration userMoveSuppression = std::chrono::milliseconds(750);

  explicit EasyWindowSizingController(DispatchQueue& queue, QObject* parent = nullptr);
  EasyWindowSizingController();
  ~EasyWindowSizingController() override;

  // The update of the Easy view with its inputs.
  void update(const Inputs& inputs, const std::string& reason);
  void attach(QWidget* window, const std::string& reason);
  void detachWindow(const std::string& reason);
  void noteLayout(const std::string& reason);

  void scheduleConfigureWindow(const std::string& reason);
  void configureWindow(const std::string& reason);

  // Minimums and the height that is not video.
  void applyMinimumContentWidth(QWidget* window, const std::string& reason);
  QSizeF minimumContentSize(QWidget* window) const;
  double effectiveTopChromeHeight(QWidget* window) const;
  double effectiveNonVideoHeight(QWidget* window) const;

  // The one path of automatic frame changes.
  void applyContentSize(QSizeF size, const std::string& reason, const std::string& source);
  QSizeF contentSizeByClampingToVisibleScreen(QSizeF size, QWidget* window) const;
  QRectF frameForAutomaticContentResize(QSizeF targetFrameSize, const QRectF& currentFrame,
                                        const std::optional<QRectF>& visibleFrame) const;

  // The sizing rules.
  void enforceCurrentAspectIfNeeded(const std::string& reason, std::optional<EasyWindowResizeDriver> forcedDriver);
  void enforceCurrentAspectAfterAttachIfNeeded(const std::string& reason);
  void handleInitialVideoFrameSizingIfNeeded(const std::string& reason);
  void applyLaunchPreferredContentSizeIfNeeded(const std::string& reason);
  void applyLaunchMinimumContentSizeIfNeeded(QWidget* window, QSizeF maximumContentSize, const std::string& reason);
  void applyRotationResize(int from, int to, const std::string& reason);

  // Window events as the window system reports them.
  void windowWillMove();
  void windowDidMove();
  void suppressAutomaticFrameChanges(const std::string& reason);
  void windowWillStartLiveResize(QPointF mouseLocation);
  // Answers a proposed frame size during a live resize.
  QSizeF windowWillResize(QSizeF proposedFrameSize, QPointF mouseLocation);
  void windowDidResize();
  void windowDidEndLiveResize();
  void windowDidBecomeKey();
  void windowDidResignKey();
  void windowDidBecomeMain();
  void windowDidResignMain();

  QWidget* window() const { return window_; }
  bool isInLiveResize() const { return inLiveResize_; }
  std::optional<QPointF> userPreferredWindowTopLeft() const { return userPreferredWindowTopLeft_; }
  bool hasPendingProgrammaticFrame() const { return pendingProgrammaticFrameToken_.has_value(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Frame and content in Qt's screen coordinates; the frame adds the window
  // manager's decorations, when there are any.
  QSizeF contentSize() const;
  QRectF frame() const;
  QPoint decorationOffset() const;  // from the frame's origin to the content's
  QSizeF frameExtra() const;
  std::optional<QRectF> visibleFrame(QWidget* window) const;
  void setFrame(const QRectF& frame);
  bool isBeforeNow(TimePoint until) const;
  double chromeReserve() const;
  QSizeF sanitizedMinimums() const;
  void scheduleProgrammaticFrameApply(const QRectF& target, QSizeF requested, QSizeF clamped,
                                      const std::string& reason, const std::string& source);
  void applyProgrammaticFrame(const QRectF& target, QSizeF requested, QSizeF clamped, const std::string& reason,
                              const std::string& source);
  void logWindowGeometryProbe(const std::string& reason, const std::string& source, QSizeF requested,
                              QSizeF clamped) const;
  void reapplyChrome(const char* reason);
  bool handleMouse(QWidget* target, QMouseEvent* event);
  void handleForeignResize(QSizeF oldContentSize);
  void keepSizeThroughPlacement(QSize ownContentSize);
  template <typename T>
  static void noteRequested(std::vector<T>& requests, T value);
  // True, and forgotten with those before it, when Velmora asked for this value.
  template <typename T>
  static bool takeRequested(std::vector<T>& requests, T value);

  DispatchQueue& queue_;

  // The inputs of the last update.
  QSizeF displayedPhoneSize_{390, 844};
  double reportedTopChromeHeight_ = 0;
  double effectiveTopChromeHeight_ = 0;
  double minimumTopChromeHeight_ = 0;
  double minimumContentWidth_ = 0;
  bool countsWindowLayoutInsetAsChrome_ = true;
  bool standardControlsVisible_ = false;
  bool standardTitlebarEnabled_ = false;
  double phoneSurfaceAvailableHeight_ = 0;
  std::optional<QSizeF> videoFrameSize_;

  bool hasHandledInitialVideoFrameSizing_ = false;
  bool hasAppliedLaunchPreferredContentSize_ = false;
  std::optional<std::string> skipNextAttachAspectEnforceReason_;
  int rotationDegrees_ = 0;
  std::optional<int> lastAppliedRotationDegrees_;

  QPointer<QWidget> window_;
  bool isApplyingProgrammaticFrame_ = false;
  TimePoint programmaticFrameMoveGraceUntil_ = TimePoint::min();
  TimePoint suppressAutomaticFrameChangesUntil_ = TimePoint::min();
  std::optional<QPointF> userPreferredWindowTopLeft_;
  std::optional<QSizeF> liveResizeStartContentSize_;
  std::optional<QSizeF> liveResizeStartFrameSize_;
  std::optional<bool> liveResizeIsCornerAuthorized_;
  std::optional<std::uint64_t> pendingConfigureToken_;
  std::optional<std::uint64_t> pendingProgrammaticFrameToken_;
  std::uint64_t nextToken_ = 0;
  EasyWaitingWindowAspectEnforcementGate waitingAspectEnforcementGate_;

  // A resize that Velmora drives from a corner press.
  bool inLiveResize_ = false;
  bool settingResizeFrame_ = false;
  struct CornerDrag {
    QPointF pressGlobal;
    QRectF startFrame;
    bool left = false, top = false;
  };
  std::optional<CornerDrag> cornerDrag_;
  bool appFilterInstalled_ = false;
  // Sizes Velmora gave the window that the window system has not confirmed yet.
  std::vector<QSize> requestedSizes_;
  std::vector<QPoint> requestedPositions_;
  // Shown and not mapped yet: the window manager is still placing it.
  bool awaitingPlacement_ = false;
  // The configure just reported to the native window was one of them.
  bool configureWasRequested_ = false;
  // The content size the window had once its last resize was dealt with.
  // A remade native window reports the size the old one last confirmed as
  // the size it had, which may be long out of date.
  QSize settledSize_;
};

}  // namespace velmora
