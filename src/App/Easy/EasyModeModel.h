#pragma once

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "App/AppSettings.h"
#include "App/Easy/EasyAutoUnlockFeedback.h"
#include "App/Easy/EasyBroadcastUISnapshot.h"
#include "App/Easy/EasyChangeEngine.h"
#include "App/Easy/EasyConnectionTutorialStage.h"
#include "App/Easy/EasyModeServices.h"
#include "App/Easy/EasyNamedColor.h"
#include "App/Easy/EasyRotationMismatchWarning.h"
#include "App/Easy/EasyVideoSourceCardState.h"
#include "App/EasyToolbarCommand.h"
#include "Shared/VelmoraLaunchMode.h"
#include "Shared/VelmoraVideoSourceKind.h"

namespace velmora {

class AppState;
class DispatchQueue;
class EasyModeLifecycle;
class EasyVideoSourceCoordinator;
class UserDefaults;

// The Easy page's own state, with the initial values of a new page.
struct EasyModeViewState {
  QPointF mouseLocation{0, 0};
  QSizeF viewSize{0, 0};
  QSizeF phoneScreenSize{390, 844};
  double controlBarHeight = 0;
  double controlBarWidth = 0;
  QSizeF phoneSurfaceSize{0, 0};
  QSizeF phoneSurfaceAvailableSize{0, 0};
  std::optional<std::string> lastAirPlayRenderGeometrySignature;
  bool isUSBNativeIsolationActive = false;
  bool mirrorPrivacyBlurEnabled = false;
  bool showEasyShortcutHelp = false;
  int phoneDisplayRotationDegrees = 0;
  bool isUSBNativeStartDeferred = false;
  bool isEasyModeVisible = false;
  std::optional<std::string> dismissedRotationMismatchWarningKey;
  bool isPresentationHeaderRevealedByTopEdge = false;
  bool isPresentationWindowKey = false;
  bool isPresentationApplicationActive = false;
  double presentationHeaderNativeControlsLeadingPadding = 0;
  std::set<std::string> bluetoothAutoConnectVideoStartAttemptedSources;
  std::optional<EasyVideoSourceCardKind> selectedVideoSourceCardKind;
  std::optional<EasyConnectionTutorialStage> connectionTutorialStage;
  std::optional<EasyAutoUnlockFeedback> easyAutoUnlockFeedback;
  bool agentEndpointEnabled = false;

  bool operator==(const EasyModeViewState&) const = default;
};

// The model of the Easy page, as the window root's page model serves the
// window root: its state, the preferences it reads, the managers it owns and
// the values derived from them. It never touches a widget; the page widget
// re-reads what it shows on `refreshed()`. Main thread only.
class EasyModeModel : public QObject {
  Q_OBJECT

 public:
  // The window root's page; writing home leaves Easy mode.
  struct ModeBinding {
    std::function<VelmoraLaunchMode()> get;
    std::function<void(VelmoraLaunchMode)> set;
  };

  // `mainQueue` stands for the main thread and its clock (tests pass a
  // ManualQueue over a ManualTimeSource).
  EasyModeModel(AppState& appState, EasyModeServices services, ModeBinding selectedMode, UserDefaults& defaults,
                DispatchQueue& mainQueue, QObject* parent = nullptr);
  ~EasyModeModel() override;

  AppState& appState() const { return appState_; }
  const EasyModeServices& services() const { return services_; }
  AppSettings& settings() { return settings_; }
  const AppSettings& settings() const { return settings_; }
  DispatchQueue& mainQueue() const { return mainQueue_; }
  EasyChangeEngine& changes() { return changes_; }
  // The source choice, the receivers' isolation and the input gate.
  EasyVideoSourceCoordinator& videoSources() const { return *videoSources_; }
  // Appear, disappear, the start-up and the clean-up.
  EasyModeLifecycle& lifecycle() const { return *lifecycle_; }
  // The page widget is going; the model may stay for a pending clean-up.
  void detachPage();
  VelmoraLaunchMode selectedMode() const;

  const EasyModeViewState& state() const { return state_; }
  // Changes the page's state; a real change is announced like any other.
  void updateState(const std::function<void(EasyModeViewState&)>& change);

  // Starts the change watches: the values found now call nothing.
  void attachChangeObservers();

  // Derived values, computed on every read.
  std::optional<QImage> activeFrame() const;
  bool easyMirrorUsesLightBacking() const;
  // "light" or "dark": anything but "light" reads as dark.
  std::string normalizedAppearanceMode() const;
  bool easyPrefersLightColorScheme() const { return normalizedAppearanceMode() == "light"; }
  bool airPlayVideoIdleOverlayVisible() const;
  std::optional<double> airPlayVideoIdleFrameAgeSeconds() const;
  QSizeF displayedPhoneScreenSize() const;
  std::optional<QSizeF> videoFrameSizeForSizing() const;
  bool activeVideoIsLive() const;
  bool isUSBNativeReadyToStart() const;
  EasyNamedColor airPlayDotColor() const;
  std::string activeVideoStatusBadge() const;
  EasyVideoSourceCardState airPlayVideoSourceCard() const;
  EasyVideoSourceCardState usbNativeVideoSourceCard() const;
  std::string videoSourceCardsLogSummary() const;
  bool isVideoSourceCardDimmed(EasyVideoSourceCardKind kind) const;
  EasyBroadcastUISnapshot broadcastUISnapshot() const;

  // The toolbar's arrangement from the stored order keys and limit, and
  // their rewrite into normalized form where they differ from it.
  EasyToolbarCommandLayout easyToolbarLayout() const;
  void normalizeEasyToolbarLayoutIfNeeded(const std::string& reason);
  // The rotation-mismatch warning of the active source, and what the overlay shows of it.
  std::optional<EasyRotationMismatchWarning> rotationMismatchWarning() const;
  std::optional<EasyRotationMismatchWarning> visibleRotationMismatchWarning() const;
  void handleRotationMismatchWarningChanged(const std::optional<EasyRotationMismatchWarning>& from,
                                            const std::optional<EasyRotationMismatchWarning>& to);
  void recordRotationMismatchWarning(const EasyRotationMismatchWarning& warning, const std::string& phase);
  void dismissRotationMismatchWarning(const EasyRotationMismatchWarning& warning);

  void handleActiveFramePresentationChanged(bool isWaitingForFrame);
  void handleVideoFramePresenceChanged(const std::string& source, bool isWaitingForFrame);

  // The floating toolbars' syncs, installed by the page's toolbar sync.
  struct ToolbarSyncs {
    std::function<void(const std::string& reason)> floating, automation;
  };
  void setToolbarSyncs(ToolbarSyncs syncs) { toolbarSyncs_ = std::move(syncs); }
  void syncFloatingToolbarPanel(const std::string& reason) const {
    if (toolbarSyncs_.floating) toolbarSyncs_.floating(reason);
  }
  void syncAutomationToolbarPanel(const std::string& reason) const {
    if (toolbarSyncs_.automation) toolbarSyncs_.automation(reason);
  }

  void returnToDashboard(const std::string& source);
  void resetPresentationHeaderReveal(const std::string& reason);

  // 0...359; -90 reads as 270.
  static int normalizedRotation(int degrees);
  static bool isSideways(int degrees);

 signals:
  // Once per change pass, after its handlers: the page refreshes its widgets.
  void refreshed();
  // A frame of the active source's manager, for the video frame layer.
  void activeFramePublished(const QImage& frame);

 private:
  void connectChangeSignals();
  void addOwnWatches();
  void forwardFrame(VelmoraVideoSourceKind source, const QImage& frame);

  AppState& appState_;
  EasyModeServices services_;
  ModeBinding selectedMode_;
  AppSettings settings_;
  DispatchQueue& mainQueue_;
  EasyChangeEngine changes_;
  EasyModeViewState state_;
  ToolbarSyncs toolbarSyncs_;
  std::map<VelmoraVideoSourceKind, bool> framePresent_;  // by the page's video sources
  EasyVideoSourceCoordinator* videoSources_ = nullptr;  // a child
  EasyModeLifecycle* lifecycle_ = nullptr;              // a child
};

}  // namespace velmora
