#pragma once

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <optional>
#include <string>

#include "App/Easy/EasyWindowAspectPolicy.h"
#include "Platform/Queues/TimeSource.h"
#include "Views/Easy/EasyWindowCornerResize.h"
#include "Views/Easy/EasyWindowFrameTracker.h"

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
// yields to the user's own moves. It composes a frame tracker (its own
// geometry changes told from the user's and others'), the corner resize
// and the aspect policy, and applies every automatic frame change through
// one clamped, scheduled, cancellable path.
class EasyWindowSizingController : public QObject,
                                   private EasyWindowFrameTracker::Listener,
                                   private EasyWindowCornerResize::Host {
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

  static constexpr Duration userMoveSuppression = std::chrono::milliseconds(750);

  explicit EasyWindowSizingController(DispatchQueue& queue, QObject* parent = nullptr);
  EasyWindowSizingController();
  ~EasyWindowSizingController() override;

  // The update of the Easy view with its inputs.
  void update(const Inputs& inputs, const std::string& reason);
  void attach(QWidget* window, const std::string& reason);
  void detachWindow(const std::string& reason);
  void noteLayout(const std::string& reason);

  // The one path of automatic frame changes.
  void applyContentSize(QSizeF size, const std::string& reason, const std::string& source);
  void enforceCurrentAspectIfNeeded(const std::string& reason, std::optional<EasyWindowResizeDriver> forcedDriver);

  QWidget* window() const { return tracker_.window(); }
  EasyWindowFrameTracker& frameTracker() { return tracker_; }
  EasyWindowCornerResize& cornerResize() { return cornerResize_; }
  std::optional<QPointF> userPreferredWindowTopLeft() const { return userPreferredWindowTopLeft_; }
  bool hasPendingProgrammaticFrame() const { return pendingProgrammaticFrameToken_.has_value(); }

 private:
  // What the window system reports.
  void frameChanged() override;
  void moved() override;
  void resized(QSize oldContentSize) override;
  void placed(QSize ownContentSize) override;
  void activated() override;
  void deactivated() override;
  bool isPresentation() const;
  bool mouseEvent(QMouseEvent* event) override;
  // What the corner resize asks.
  EasyWindowAspectState aspectState() const override;
  bool hasVideoFrame() const override { return videoFrameSize_.has_value(); }
  void cornerResizeEnded(EasyWindowResizeDriver driver) override;

  void scheduleConfigureWindow(const std::string& reason);
  void configureWindow(const std::string& reason);
  void reapplyChrome(const char* reason);
  void refitAfterDecorationsWentAway(const std::string& reason);

  // Minimums and the height that is not video.
  void applyMinimumContentWidth(QWidget* window, const std::string& reason);
  QSizeF minimumContentSize(QWidget* window) const;
  double effectiveTopChromeHeight(QWidget* window) const;
  double effectiveNonVideoHeight(QWidget* window) const;
  std::optional<QRectF> visibleFrame(QWidget* window) const;

  // The sizing rules.
  void enforceCurrentAspectAfterAttachIfNeeded(const std::string& reason);
  void handleInitialVideoFrameSizingIfNeeded(const std::string& reason);
  void applyLaunchPreferredContentSizeIfNeeded(const std::string& reason);
  void applyLaunchMinimumContentSizeIfNeeded(QWidget* window, QSizeF maximumContentSize, const std::string& reason);
  void applyRotationResize(int from, int to, const std::string& reason);

  bool isBeforeNow(TimePoint until) const;
  void suppressAutomaticFrameChanges(const std::string& reason);
  void scheduleProgrammaticFrameApply(const QRectF& target, QSizeF requested, QSizeF clamped, const std::string& reason,
                                      const std::string& source);
  void applyProgrammaticFrame(const QRectF& target, QSizeF requested, QSizeF clamped, const std::string& reason,
                              const std::string& source);
  void logWindowGeometryProbe(const std::string& reason, const std::string& source, QSizeF requested,
                              QSizeF clamped) const;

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
  bool launchSizedWithTitleBar_ = false;  // the launch size left room for decorations
  std::optional<std::string> skipNextAttachAspectEnforceReason_;
  int rotationDegrees_ = 0;
  std::optional<int> lastAppliedRotationDegrees_;
  // The key state the chrome last answered; none until it answered one.
  std::optional<bool> chromeKeyState_;

  bool isApplyingProgrammaticFrame_ = false;
  TimePoint suppressAutomaticFrameChangesUntil_ = TimePoint::min();
  std::optional<QPointF> userPreferredWindowTopLeft_;
  std::optional<std::uint64_t> pendingConfigureToken_;
  std::optional<std::uint64_t> pendingProgrammaticFrameToken_;
  std::uint64_t nextToken_ = 0;
  EasyWaitingWindowAspectEnforcementGate waitingAspectEnforcementGate_;

  EasyWindowFrameTracker tracker_;
  EasyWindowCornerResize cornerResize_;
};

}  // namespace velmora
