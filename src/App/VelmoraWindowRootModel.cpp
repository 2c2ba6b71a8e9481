/*
 * Keeps one window's page in selectedMode_ and sends page changes through changeMode, which
 * stores, logs and then signals them. Requests from elsewhere arrive as notifications, while
 * preference and app-state changes arrive as Qt signals. hasSeenActiveMirrorSession_ links the
 * two: activity in Easy mode sets it, and a disconnect notification returns home only while it is
 * set. appeared() first settles the toolbar style and then compares the preferences once.
 */
#include "App/VelmoraWindowRootModel.h"

#include <QPointer>
#include <QUuid>

#include "App/AppState.h"
#include "Shared/VelmoraNotifications.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

// This and the next constant only go into the log lines; nothing here is decided by them.
constexpr const char* windowPolicy = "disabled";
constexpr bool presentationStandardTitlebarEnabled = false;

}  // namespace

// The last-seen preferences are read from settings_, which works because settings_ is declared
// before them in the class. They are the baseline that preferencesChanged compares with, so values
// already stored at creation do not count as changes.
VelmoraWindowRootModel::VelmoraWindowRootModel(AppState& appState, SoftwareUpdater* updater, UserDefaults& defaults,
                                               NotificationCenter& center, QObject* parent)
    : QObject(parent),
      appState_(appState),
      updater_(updater),
      settings_(defaults),
      windowID_(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString()),
      lastAlwaysOnTop_(settings_.alwaysOnTop()),
      lastToolbarStyle_(settings_.easyToolbarStyle()),
      lastAppearance_(settings_.appAppearanceMode()) {
  // Becomes null when the model is destroyed, so a notification that still reaches a callback does
  // nothing.
  QPointer<VelmoraWindowRootModel> self(this);
  openSettingsObserver_ = center.addObserver(NotificationName::velmoraOpenMainSettings, [self](const Notification&) {
    if (self) self->openSettingsInMainWindow();
  });
  disconnectObserver_ =
      center.addObserver(NotificationName::velmoraMirroringDidDisconnect, [self](const Notification&) {
        if (!self) return;
        // A disconnect that comes before this stay in Easy mode has seen any activity is only
        // logged, so it can't end a session that is still starting.
        if (self->hasSeenActiveMirrorSession_) {
          self->returnToHomeAfterMirroringExit("disconnect-notification");
        } else {
          VelmoraLogger::ui().info("[VelmoraWindowRoot] mirroring disconnect ignored before active session");
        }
      });
  connect(&settings_, &AppSettings::changed, this, [this] { preferencesChanged(); });
  connect(&appState_, &AppState::activeVideoSourceChanged, this, [this] { onActiveVideoSourceChanged(); });
  connect(&appState_, &AppState::connectionStateChanged, this, [this] { onConnectionStateChanged(); });
}

VelmoraWindowChromeStyle VelmoraWindowRootModel::chromeStyle() const {
  return selectedMode_ == VelmoraLaunchMode::easy ? VelmoraWindowChromeStyle::iPhoneMirroringPresentation
                                                  : VelmoraWindowChromeStyle::standard;
}

void VelmoraWindowRootModel::setSelectedMode(VelmoraLaunchMode mode) { changeMode(mode); }

// Page-change reactions follow the operation that changed the page, as a
// view's change handler does.
void VelmoraWindowRootModel::changeMode(VelmoraLaunchMode to) {
  const VelmoraLaunchMode from = selectedMode_;
  // Choosing the current page again neither signals nor clears the session flag.
  if (from == to) return;
  // Stored before the log and the signal, so that chromeStyle() and the receivers already see the
  // new page.
  selectedMode_ = to;
  VelmoraLogger::easyMode().info(
      "[VelmoraWindowRoot] mode changed windowID=%{public}s from=%{public}s to=%{public}s windowPolicy=%{public}s "
      "chromeStyle=%{public}s easyToolbarStyle=%{public}s presentationStandardTitlebarEnabled=%{bool}d "
      "alwaysOnTop=%{bool}d",
      windowID_, toString(from), toString(to), windowPolicy, toString(chromeStyle()), settings_.easyToolbarStyle(),
      presentationStandardTitlebarEnabled, settings_.alwaysOnTop());
  // Each entry into Easy mode starts afresh: activity seen on an earlier visit must not let a
  // disconnect send the user home.
  if (to == VelmoraLaunchMode::easy && from != VelmoraLaunchMode::easy) hasSeenActiveMirrorSession_ = false;
  emit selectedModeChanged(from, to);
}

void VelmoraWindowRootModel::startMirroringFromHome() {
  VelmoraLogger::ui().info("[VelmoraWindowRoot] start mirroring selected from home");
  changeMode(VelmoraLaunchMode::easy);
}

void VelmoraWindowRootModel::openSettingsInMainWindow() {
  VelmoraLogger::ui().info("[VelmoraWindowRoot] Settings selected inside main window");
  changeMode(VelmoraLaunchMode::settings);
}

void VelmoraWindowRootModel::returnToHomeFromSettings() {
  VelmoraLogger::ui().info("[VelmoraWindowRoot] Home selected from embedded Settings");
  changeMode(VelmoraLaunchMode::home);
}

void VelmoraWindowRootModel::returnToHomeAfterMirroringExit(const std::string& source) {
  // On the home or settings page a disconnect leaves the user where they are.
  if (selectedMode_ != VelmoraLaunchMode::easy) return;
  VelmoraLogger::ui().info("[VelmoraWindowRoot] returning home after mirroring exit source=%{public}s", source);
  hasSeenActiveMirrorSession_ = false;
  changeMode(VelmoraLaunchMode::home);
}

// Inactivity alone never leaves Easy mode. It also keeps the flag, so that a disconnect
// notification arriving afterwards can still return home.
void VelmoraWindowRootModel::handleMirrorRuntimeStateChanged(const std::string& source, bool isActive) {
  if (selectedMode_ != VelmoraLaunchMode::easy) return;
  if (isActive) {
    hasSeenActiveMirrorSession_ = true;
    return;
  }
  VelmoraLogger::ui().info("[VelmoraWindowRoot] inactive mirror state retained in Easy mode source=%{public}s "
                           "hasSeenActiveMirrorSession=%{bool}d",
                           source, hasSeenActiveMirrorSession_);
}

void VelmoraWindowRootModel::appeared() {
  // Resetting the style below can bring a changed signal in the middle of this method; the flag
  // makes preferencesChanged ignore it. The call at the end then handles the difference once,
  // after the lines about appearing are logged.
  appearing_ = true;
  const std::string style = settings_.easyToolbarStyle();
  if (style != "floating") {
    VelmoraLogger::easyMode().info(
        "[VelmoraWindowRoot] legacy toolbar style reset requested=%{public}s applied=floating", style);
    settings_.setEasyToolbarStyle("floating");
  }
  VelmoraLogger::easyMode().info(
      "[VelmoraWindowRoot] appeared windowID=%{public}s mode=%{public}s windowPolicy=%{public}s chromeStyle=%{public}s "
      "easyToolbarStyle=%{public}s presentationStandardTitlebarEnabled=%{bool}d alwaysOnTop=%{bool}d",
      windowID_, toString(selectedMode_), windowPolicy, toString(chromeStyle()), settings_.easyToolbarStyle(),
      presentationStandardTitlebarEnabled, settings_.alwaysOnTop());
  VelmoraLogger::easyMode().info(
      "[VelmoraWindowRoot] easy launch size rule source=%{public}s launchWidth=%f launchHeight=%f "
      "toolbarWindowSeparate=true",
      "live-AX-main-window-2026-06-12", 333.0, 729.0);
  appearing_ = false;
  preferencesChanged();
}

// The changed signal does not say which preference it was, so each is compared with its last seen
// value. An unrelated preference therefore causes no log line and no signal.
void VelmoraWindowRootModel::preferencesChanged() {
  if (appearing_) return;
  const bool alwaysOnTop = settings_.alwaysOnTop();
  const std::string style = settings_.easyToolbarStyle();
  const std::string appearance = settings_.appAppearanceMode();
  bool chromeChanged = false;
  if (alwaysOnTop != lastAlwaysOnTop_) {
    lastAlwaysOnTop_ = alwaysOnTop;
    chromeChanged = true;
    VelmoraLogger::easyMode().info(
        "[VelmoraWindowRoot] alwaysOnTop changed windowID=%{public}s enabled=%{bool}d chromeStyle=%{public}s",
        windowID_, alwaysOnTop, toString(chromeStyle()));
  }
  // A new toolbar style is only logged; unlike the other two, it does not count as a chrome
  // change.
  if (style != lastToolbarStyle_) {
    lastToolbarStyle_ = style;
    VelmoraLogger::easyMode().info(
        "[VelmoraWindowRoot] easy toolbar style changed windowID=%{public}s style=%{public}s "
        "presentationStandardTitlebarEnabled=%{bool}d",
        windowID_, style, presentationStandardTitlebarEnabled);
  }
  if (appearance != lastAppearance_) {
    lastAppearance_ = appearance;
    chromeChanged = true;
  }
  // Sent once even when both preferences changed, and after the last values are updated, so a
  // nested call finds nothing left to report.
  if (chromeChanged) emit chromePreferencesChanged();
}

// Either sign is enough: with no video source but a live connection the runtime is active, and it
// is inactive only when both are missing.
bool VelmoraWindowRootModel::mirrorRuntimeActive(VelmoraVideoSourceKind source) const {
  return source != VelmoraVideoSourceKind::none || appState_.connectionState().isConnected();
}

void VelmoraWindowRootModel::onActiveVideoSourceChanged() {
  handleMirrorRuntimeStateChanged("active-video-source", mirrorRuntimeActive(appState_.activeVideoSource()));
}

// Works from both the source and the connection, as the handler above does, so losing the
// connection while a video source remains still counts as active.
void VelmoraWindowRootModel::onConnectionStateChanged() {
  handleMirrorRuntimeStateChanged("connection-state", mirrorRuntimeActive(appState_.activeVideoSource()));
}

}  // namespace velmora
