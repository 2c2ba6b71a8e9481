/*
 * Turns the state of the video receivers, the settings and the page's own view state into what the
 * Easy page shows, and tells the page when to read it again. The constructor wires the change
 * signals of the services and settings into one change engine, whose finished pass is emitted as
 * refreshed(). Derived values such as cards, badges and sizes are then computed anew on each read,
 * so there is no cached copy to keep in step. Frames take a second path: each source's callback
 * records whether a frame is present and passes the image on only if that source is the active
 * one. Several services may be absent, and the getters answer with idle or empty values for them.
 */
#include "App/Easy/EasyModeModel.h"

#include <cmath>

#include "App/AppState.h"
#include "App/Easy/EasyModeLifecycle.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "Platform/Queues/DispatchQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

using AirPlayKind = AirPlayStreamHealth::Kind;
using CableKind = IOSScreenCaptureHealth::Kind;

// Stands in wherever a stored or measured size is unusable. It is given upright, so callers still
// pass it through swappedIf for a sideways display.
constexpr QSizeF defaultPhoneScreenSize{390, 844};

// Returns a transposed copy and leaves the argument as it was: 390 x 844 becomes 844 x 390 when
// sideways.
QSizeF swappedIf(bool sideways, QSizeF size) { return sideways ? size.transposed() : size; }

std::string orFallback(const std::string& reason, const char* fallback) {
  return reason.empty() ? std::string(fallback) : reason;
}

// The part of the AirPlay receiver's state an Easy page shows.
struct EasyShownAirPlayState {
  bool advertising = false, connected = false;
  std::string status;
  AirPlayStreamHealth health;
  std::optional<std::string> pin;
  std::optional<QSizeF> frameSize;
  // The braces fill the members by position, so their order here must follow the order of
  // declaration above.
  static EasyShownAirPlayState of(const AirPlayReceiverState& s) {
    return {s.isAdvertising, s.isClientConnected, s.statusMessage,
            s.streamHealth,  s.currentPairingPIN, s.lastFrameSize};
  }
  // Compares all members, so a field added to this struct takes part in the change check without
  // further code, provided of() fills it.
  bool operator==(const EasyShownAirPlayState&) const = default;
};

}  // namespace

// The order in the body matters. The pass callback has to exist before the signals are connected,
// and the two helpers come last because they receive a model whose services, settings and change
// engine are already set up.
EasyModeModel::EasyModeModel(AppState& appState, EasyModeServices services, ModeBinding selectedMode,
                             UserDefaults& defaults, DispatchQueue& mainQueue, QObject* parent)
    : QObject(parent),
      appState_(appState),
      services_(std::move(services)),
      selectedMode_(std::move(selectedMode)),
      settings_(defaults),
      mainQueue_(mainQueue),
      changes_(mainQueue) {
  // connectChangeSignals() may move this callback into a wrapper of its own. Assigning it after
  // that call would throw the wrapper away, and with it the renewal of the AirPlay snapshot.
  changes_.onPassFinished = [this] { emit refreshed(); };
  connectChangeSignals();
  addOwnWatches();
  videoSources_ = new EasyVideoSourceCoordinator(*this);
  lifecycle_ = new EasyModeLifecycle(*this);
}

EasyModeModel::~EasyModeModel() {
  // A page that went without its clean-up (its window closed on Easy mode)
  // must not leave its providers in the shared endpoint or its managers in
  // the shared state.
  if (lifecycle_->needsCleanup()) lifecycle_->performDisappearCleanup();
}

// Drops the callbacks that lead into the page widget, so that a model kept for its clean-up no
// longer calls it. Only the mode setter is cleared: selectedMode() still asks the getter, while
// returnToDashboard() from here on does no more than log.
void EasyModeModel::detachPage() {
  selectedMode_.set = nullptr;
  videoSources_->setPanels({});
  lifecycle_->setHooks({});
}

// Without a getter the model answers easy, the mode it belongs to.
VelmoraLaunchMode EasyModeModel::selectedMode() const {
  return selectedMode_.get ? selectedMode_.get() : VelmoraLaunchMode::easy;
}

void EasyModeModel::connectChangeSignals() {
  // Shared by the connections that need no check of their own. With the model as context object,
  // Qt drops the connect() calls below when the model is destroyed.
  auto signalled = [this] { changes_.changeSignalled(); };
  connect(&settings_, &AppSettings::changed, this, signalled);
  connect(&appState_, &AppState::activeVideoSourceChanged, this, signalled);
  connect(&appState_, &AppState::runningSourcesChanged, this, signalled);
  connect(&appState_, &AppState::lastVideoFallbackReasonChanged, this, signalled);
  // Frames arrive many times a second; only their appearing or vanishing
  // is a change of what the page shows. Any other change of a video port
  // may have taken its frame too.
  auto sourceChanged = [this] {
    // Brings every flag up to date before the single signal, so that the next frame is not
    // reported a second time as an appearance. The map only gets entries for sources that were
    // found below, which is why the lookup result is used without a null check.
    for (auto& [kind, present] : framePresent_) present = services_.videoSource(kind)->latestFrame().has_value();
    changes_.changeSignalled();
  };
  if (auto* p = services_.stream.get()) p->connectChanges(this, sourceChanged);
  if (auto* p = services_.airPlayStream.get()) {
    // Only a change of the part of the receiver's state a page shows, since
    // the page last read it or was last told.
    auto shown = std::make_shared<EasyShownAirPlayState>(EasyShownAirPlayState::of(p->state()));
    // The receiver may report changes the page has no use for. If all six shown fields equal the
    // snapshot, the callback returns without starting a pass; otherwise the snapshot is replaced
    // first and the change is signalled after. The snapshot is shared with the pass callback
    // below.
    p->connectStateChanges(this, [p, shown, sourceChanged] {
      auto now = EasyShownAirPlayState::of(p->state());
      if (now == *shown) return;
      *shown = std::move(now);
      sourceChanged();
    });
    // Wraps the callback set in the constructor. The capture moves the old function out before the
    // assignment puts the wrapper in its place. At the end of a pass the snapshot is renewed
    // before refreshed() goes out, so a later notice that brings only values the page has just
    // been told to read is ignored.
    changes_.onPassFinished = [p, shown, finished = std::move(changes_.onPassFinished)] {
      *shown = EasyShownAirPlayState::of(p->state());
      if (finished) finished();
    };
  }
  if (auto* p = services_.iosScreenCapture.get()) p->connectChanges(this, sourceChanged);
  // Each source's frames come straight from the source.
  for (auto kind : easyVideoSourceKinds) {
    auto* source = services_.videoSource(kind);
    if (!source) continue;
    // Records the state at connection time, so a source that already has a frame does not signal a
    // change with its next one.
    framePresent_[kind] = source->latestFrame().has_value();
    source->connectFrames(this, [this, kind, source](const QImage& frame) {
      bool present = source->latestFrame().has_value();
      // std::exchange stores the new flag and returns the old one, so only a flip signals. Of
      // thirty frames in a row from a source that had none, the first changes false to true and
      // signals; the other twenty-nine find true and do not.
      if (std::exchange(framePresent_[kind], present) != present) changes_.changeSignalled();
      // Runs for each frame, whether or not its presence changed, since the video layer needs the
      // images themselves.
      forwardFrame(kind, frame);
    });
  }
  if (auto* p = services_.iosScreenCaptureMonitor.get())
    connect(p, &EasyCableDeviceMonitorPort::changed, this, signalled);
  if (auto* p = services_.bluetoothHIDPanel.get()) {
    connect(p, &EasyBluetoothHIDPanelPort::panelChanged, this, signalled);
    connect(p, &EasyBluetoothHIDPanelPort::connectedChanged, this, signalled);
    connect(p, &EasyBluetoothHIDPanelPort::overlayChanged, this, signalled);
  }
  if (auto* p = services_.agentEndpointServer.get()) connect(p, &EasyAgentEndpointPort::changed, this, signalled);
  if (auto* p = services_.automationRecorder.get()) connect(p, &EasyAutomationRecorderPort::changed, this, signalled);
  if (auto* p = services_.automationReplayEngine.get()) connect(p, &EasyAutomationReplayPort::changed, this, signalled);
}

void EasyModeModel::attachChangeObservers() { changes_.attach(); }

// The change is applied to a copy and compared, so writing a value that is already there signals
// nothing. The new state is stored before the signal, and whoever reacts reads the new values. The
// callback must not call updateState() itself: the copy was taken earlier and would overwrite the
// inner change.
void EasyModeModel::updateState(const std::function<void(EasyModeViewState&)>& change) {
  EasyModeViewState next = state_;
  change(next);
  if (next == state_) return;
  state_ = std::move(next);
  changes_.changeSignalled();
}

// Treats no chosen source as broadcast, the same rule activeFrame() follows, so the pushed and the
// polled frame come from the same source. Frames of other sources are dropped here, not kept for
// later.
void EasyModeModel::forwardFrame(VelmoraVideoSourceKind source, const QImage& frame) {
  auto active = appState_.activeVideoSource();
  if (active == VelmoraVideoSourceKind::none) active = VelmoraVideoSourceKind::broadcast;
  if (active == source) emit activeFramePublished(frame);
}

// The remainder keeps the sign of the dividend in C++, hence the correction: -450 % 360 gives -90,
// which becomes 270, while 720 gives 0.
int EasyModeModel::normalizedRotation(int degrees) {
  int r = degrees % 360;
  return r < 0 ? r + 360 : r;
}

// Only exact quarter turns count. 180 is upright for sizing, and so is an angle such as 45.
bool EasyModeModel::isSideways(int degrees) {
  int r = normalizedRotation(degrees);
  return r == 90 || r == 270;
}

std::optional<QImage> EasyModeModel::activeFrame() const {
  // With no source chosen the broadcast shell's frame counts, as it always has.
  auto active = appState_.activeVideoSource();
  const VideoSource* source =
      services_.videoSource(active == VelmoraVideoSourceKind::none ? VelmoraVideoSourceKind::broadcast : active);
  // A source may still hold its last picture after it stopped being live. That picture is not
  // returned, so every value built on activeFrame() treats such a source as having no video.
  if (!source || source->videoHealth().kind != VideoSourceHealth::Kind::live) return std::nullopt;
  return source->latestFrame();
}

// Stricter than activeFrame(), which falls back to the broadcast frame when no source is chosen;
// here that case is not live video.
bool EasyModeModel::activeVideoIsLive() const {
  return appState_.activeVideoSource() != VelmoraVideoSourceKind::none && activeFrame().has_value();
}

std::string EasyModeModel::normalizedAppearanceMode() const {
  return settings_.appAppearanceMode() == "light" ? "light" : "dark";
}

bool EasyModeModel::easyMirrorUsesLightBacking() const {
  return normalizedAppearanceMode() == "light" && activeFrame().has_value();
}

// Asks the receiver for its frame directly. activeFrame() would answer with nothing unless the
// source's health is live, and the overlay depends on the idle state instead.
bool EasyModeModel::airPlayVideoIdleOverlayVisible() const {
  const auto& airPlay = services_.airPlayStream;
  return appState_.activeVideoSource() == VelmoraVideoSourceKind::airPlay && airPlay && airPlay->latestFrame() &&
         airPlay->state().streamHealth.kind == AirPlayKind::videoIdle;
}

// Does not depend on which source is active. The age is measured against the main queue's clock,
// so it grows between reads: a last frame at 10.0 s read at 12.5 s gives 2.5. Only without such a
// time does the age stored in the health value serve.
std::optional<double> EasyModeModel::airPlayVideoIdleFrameAgeSeconds() const {
  const auto& airPlay = services_.airPlayStream;
  if (!airPlay) return std::nullopt;
  auto health = airPlay->state().streamHealth;
  if (health.kind != AirPlayKind::videoIdle) return std::nullopt;
  if (auto at = airPlay->lastFrameAt()) return std::chrono::duration<double>(mainQueue_.now() - *at).count();
  return health.lastFrameAge;
}

// The comparisons are written as negations so that a NaN side falls back to the default too. The
// stored size is unrotated and turned only here: 390 x 844 at 90 degrees is displayed as 844 x
// 390.
QSizeF EasyModeModel::displayedPhoneScreenSize() const {
  QSizeF size = state_.phoneScreenSize;
  if (!(size.width() > 0) || !(size.height() > 0)) size = defaultPhoneScreenSize;
  return swappedIf(isSideways(state_.phoneDisplayRotationDegrees), size);
}

// Gives a size only once the stored phone size matches the live frame to within half a pixel on
// both sides. With 390 x 844 stored and a frame of 1170 x 2532 the result is empty until the state
// takes over the frame's size. The comparison uses unrotated sizes; rotation is applied last.
std::optional<QSizeF> EasyModeModel::videoFrameSizeForSizing() const {
  auto frame = activeFrame();
  if (!frame) return std::nullopt;
  QSizeF pixels(frame->width(), frame->height());
  const QSizeF& phone = state_.phoneScreenSize;
  // Not yet adopted from this frame.
  if (!(std::abs(pixels.width() - phone.width()) <= 0.5) || !(std::abs(pixels.height() - phone.height()) <= 0.5))
    return std::nullopt;
  // An empty frame can match a stored size of zero and get this far, so the default replaces it
  // before a zero size reaches the layout.
  if (pixels.width() < 1 || pixels.height() < 1) pixels = defaultPhoneScreenSize;
  return swappedIf(isSideways(state_.phoneDisplayRotationDegrees), pixels);
}

// True when a start was put off, a cable device is selected and the cable is not already the
// active source. activeVideoStatusBadge() gives this precedence over all else.
bool EasyModeModel::isUSBNativeReadyToStart() const {
  return state_.isUSBNativeStartDeferred && services_.iosScreenCaptureMonitor &&
         services_.iosScreenCaptureMonitor->selectedDevice().has_value() &&
         appState_.activeVideoSource() != VelmoraVideoSourceKind::iosScreenCaptureUSB;
}

EasyNamedColor EasyModeModel::airPlayDotColor() const {
  if (!services_.airPlayStream) return EasyNamedColor::secondary;
  switch (services_.airPlayStream->state().streamHealth.kind) {
    case AirPlayKind::videoIdle:
    case AirPlayKind::stale: return EasyNamedColor::orange;
    case AirPlayKind::failed: return EasyNamedColor::red;
    case AirPlayKind::disconnected:
    case AirPlayKind::idle: return EasyNamedColor::secondary;
    case AirPlayKind::advertising:
    case AirPlayKind::waitingForPhone:
    case AirPlayKind::pairing:
    case AirPlayKind::settingUp: return EasyNamedColor::blue;
    case AirPlayKind::receivingVideo: return EasyNamedColor::indigo;
  }
  return EasyNamedColor::secondary;
}

// Without a stream service the snapshot is a default one, and the status badge for broadcast is
// then whatever that default holds.
EasyBroadcastUISnapshot EasyModeModel::broadcastUISnapshot() const {
  if (!services_.stream) return {};
  return EasyBroadcastUISnapshot::make(*services_.stream);
}

// The order of the checks is the order of precedence: a cable start waiting for the user, then a
// pairing PIN, then the active source. A PIN is therefore shown even while broadcast is the active
// source.
std::string EasyModeModel::activeVideoStatusBadge() const {
  if (isUSBNativeReadyToStart()) return "Video Ready";
  if (services_.airPlayStream)
    if (auto pin = services_.airPlayStream->state().currentPairingPIN) return "AirPlay PIN: " + *pin;
  switch (appState_.activeVideoSource()) {
    case VelmoraVideoSourceKind::broadcast:
    case VelmoraVideoSourceKind::none: return broadcastUISnapshot().statusBadge;
    case VelmoraVideoSourceKind::airPlay:
      return services_.airPlayStream ? services_.airPlayStream->state().streamHealth.statusText()
                                     : AirPlayStreamHealth::idle().statusText();
    case VelmoraVideoSourceKind::iosScreenCaptureUSB: {
      // A missing capture service reads as idle, so the badge is "Cable idle" and not empty.
      auto kind = services_.iosScreenCapture ? services_.iosScreenCapture->streamHealth().kind : CableKind::idle;
      switch (kind) {
        case CableKind::starting: return "Cable starting";
        case CableKind::stale: return "Cable stale";
        case CableKind::interrupted: return "Cable interrupted";
        case CableKind::disconnected: return "Cable disconnected";
        case CableKind::failed: return "Cable failed";
        case CableKind::idle: return "Cable idle";
        case CableKind::discovering: return "Cable discovery";
        case CableKind::live: return "Cable";
      }
      return "Cable idle";
    }
    case VelmoraVideoSourceKind::screenshot: return "Screenshot";
    case VelmoraVideoSourceKind::mjpeg:
    case VelmoraVideoSourceKind::h264: return "Wireless";
  }
  return {};
}

// Dimming only guides the choice while there is no live picture. With AirPlay selected and no
// frame the cable card is dimmed; once a live frame arrives, or with nothing selected, neither is.
bool EasyModeModel::isVideoSourceCardDimmed(EasyVideoSourceCardKind kind) const {
  if (activeFrame()) return false;
  return state_.selectedVideoSourceCardKind && *state_.selectedVideoSourceCardKind != kind;
}

// Built in steps that depend on each other: the fixed fields, then whether the card is displayed,
// then a PIN, which ends the method early, and last the texts by health. isDisplayed must be
// settled before the switch, because some action titles are chosen by it.
EasyVideoSourceCardState EasyModeModel::airPlayVideoSourceCard() const {
  EasyVideoSourceCardState card;
  card.kind = EasyVideoSourceCardKind::airPlay;
  card.title = "AirPlay";
  card.systemImage = "airplayvideo";
  card.dotColor = airPlayDotColor();
  card.isDisplayed = appState_.activeVideoSource() == VelmoraVideoSourceKind::airPlay;
  card.isDimmed = isVideoSourceCardDimmed(EasyVideoSourceCardKind::airPlay);
  card.help = "AirPlay screen mirroring receiver";
  // Leaves the dot alone, since airPlayDotColor() has already chosen it from the same health.
  auto set = [&](std::string status, std::string detail, std::string action) {
    card.status = std::move(status);
    card.detail = std::move(detail);
    card.actionTitle = std::move(action);
  };
  const auto& airPlay = services_.airPlayStream;
  // Without a receiver the idle health leads to the card that offers "Advertise".
  auto health = airPlay ? airPlay->state().streamHealth : AirPlayStreamHealth::idle();
  // A source that failed shows nothing, whichever source is chosen.
  if (health.kind == AirPlayKind::failed) card.isDisplayed = false;
  // A PIN outranks every health state, so that the user can finish pairing. The dot colour and
  // isDisplayed set above stay as they are.
  if (auto pin = airPlay ? airPlay->state().currentPairingPIN : std::nullopt) {
    set("PIN " + *pin, "Enter this PIN on iPhone.", "Pair");
    return card;
  }
  std::string statusMessage = airPlay ? airPlay->state().statusMessage : std::string();
  switch (health.kind) {
    case AirPlayKind::videoIdle:
      set("AirPlay Idle", "AirPlay is connected; waiting for new frames.", card.isDisplayed ? "Shown" : "Show");
      break;
    case AirPlayKind::stale: set("AirPlay Stale", "AirPlay stopped sending fresh frames.", "Advertise"); break;
    case AirPlayKind::failed:
      set("AirPlay Failed", orFallback(health.reason, "AirPlay setup failed."), "Advertise");
      break;
    case AirPlayKind::disconnected:
      set("AirPlay Disconnected", orFallback(health.reason, "Waiting for a new AirPlay connection."), "Advertise");
      break;
    case AirPlayKind::idle: set("AirPlay Idle", "Receiver is not advertising.", "Advertise"); break;
    case AirPlayKind::advertising: set("AirPlay Ready", "Available in Screen Mirroring.", "Advertise"); break;
    case AirPlayKind::waitingForPhone: set("Start Video", statusMessage, "Advertise"); break;
    case AirPlayKind::pairing: set("Pairing", statusMessage, "Pair"); break;
    case AirPlayKind::settingUp: set("Setting up", statusMessage, "Show"); break;
    // The action depends on the chosen source as well as on health: video that arrives while
    // another source is active offers "Show", not "Live".
    case AirPlayKind::receivingVideo: set("AirPlay Live", "Receiving video", card.isDisplayed ? "Live" : "Show"); break;
  }
  return card;
}

// Follows the same steps as the AirPlay card, but takes the dot colour together with the texts,
// because in the idle state it depends on the device and its availability and not on health alone.
EasyVideoSourceCardState EasyModeModel::usbNativeVideoSourceCard() const {
  EasyVideoSourceCardState card;
  card.kind = EasyVideoSourceCardKind::usbNative;
  card.title = "Cable";
  card.systemImage = "cable.connector";
  card.isDisplayed = appState_.activeVideoSource() == VelmoraVideoSourceKind::iosScreenCaptureUSB;
  card.isDimmed = isVideoSourceCardDimmed(EasyVideoSourceCardKind::usbNative);
  card.help = "Cable video";
  auto set = [&](std::string status, std::string detail, std::string action, EasyNamedColor dot) {
    card.status = std::move(status);
    card.detail = std::move(detail);
    card.actionTitle = std::move(action);
    card.dotColor = dot;
  };
  const char* reconnect = "Unplug and reconnect the cable, then try again.";
  auto health =
      services_.iosScreenCapture ? services_.iosScreenCapture->streamHealth() : IOSScreenCaptureHealth::idle();
  // Must come before the switch, where isDisplayed chooses the action title. Stale and interrupted
  // are not listed, so an active cable source in those states still counts as displayed.
  if (health.kind == CableKind::failed || health.kind == CableKind::disconnected) card.isDisplayed = false;
  const auto& monitor = services_.iosScreenCaptureMonitor;
  auto availability = monitor ? monitor->availability() : IOSScreenCaptureAvailability::unknown();
  bool deviceSelected = monitor && monitor->selectedDevice().has_value();
  // Called only from the idle branches below, so the text is not built for the other states.
  auto availabilityDetail = [&] {
    switch (availability.kind) {
      case IOSScreenCaptureAvailability::Kind::unavailable:
        return std::string("Connect and unlock your iPhone, then choose Trust on the iPhone.");
      case IOSScreenCaptureAvailability::Kind::available: return availability.deviceName + " is ready for cable video.";
      case IOSScreenCaptureAvailability::Kind::unknown: return std::string("Looking for an iPhone connected by cable.");
    }
    return std::string();
  };
  switch (health.kind) {
    case CableKind::starting:
      set("Cable Starting", "Waiting for video frames from " + health.text + ".", "Starting", EasyNamedColor::blue);
      break;
    case CableKind::stale: set("Cable Stale", reconnect, "Retry", EasyNamedColor::orange); break;
    case CableKind::interrupted: set("Cable Interrupted", reconnect, "Retry", EasyNamedColor::orange); break;
    case CableKind::disconnected: set("Cable Disconnected", reconnect, "Refresh", EasyNamedColor::red); break;
    case CableKind::failed: set("Cable Failed", reconnect, "Retry", EasyNamedColor::red); break;
    case CableKind::discovering:
      set("Cable Discovery", "Looking for a native iPhone video device.", "Refresh", EasyNamedColor::blue);
      break;
    case CableKind::live:
      set("Cable Live", "Native video is running.", card.isDisplayed ? "Live" : "Show", EasyNamedColor::cyan);
      break;
    case CableKind::idle:
      // The first match wins. A put-off start comes before a merely selected device, and a
      // selected device before the reported availability, which in that case only supplies the
      // detail text.
      if (deviceSelected && state_.isUSBNativeStartDeferred)
        set("Cable Ready", "Start cable video when ready.", "Start", EasyNamedColor::cyan);
      else if (deviceSelected) set("Cable Available", availabilityDetail(), "Start", EasyNamedColor::cyan);
      else if (availability.kind == IOSScreenCaptureAvailability::Kind::unavailable)
        set("Cable Not Connected", "Connect iPhone by cable.", "Refresh", EasyNamedColor::secondary);
      else if (availability.kind == IOSScreenCaptureAvailability::Kind::available)
        set("Cable Available", availabilityDetail(), "Start", EasyNamedColor::cyan);
      else set("Cable Unknown", "Looking for cable video devices.", "Refresh", EasyNamedColor::secondary);
      break;
  }
  return card;
}

// Builds both cards afresh, so the line describes the moment of the call.
std::string EasyModeModel::videoSourceCardsLogSummary() const {
  return airPlayVideoSourceCard().logSummary() + " | " + usbNativeVideoSourceCard().logSummary();
}

// Logs before switching, so the entry shows the source and frame as they were while the page was
// still in Easy mode. Without a setter, as after detachPage(), the request is logged and nothing
// else happens.
void EasyModeModel::returnToDashboard(const std::string& source) {
  VelmoraLogger::easyMode().info(
      "[EasyModeModel] dashboard return requested source=%{public}s activeSource=%{public}s framePresent=%{bool}d",
      source, toString(appState_.activeVideoSource()), activeFrame().has_value());
  if (selectedMode_.set) selectedMode_.set(VelmoraLaunchMode::home);
}

void EasyModeModel::resetPresentationHeaderReveal(const std::string& reason) {
  const auto& log = VelmoraLogger::easyMode();
  // Read for the log entries only: a toolbar set to stay visible has its reveal flag cleared like
  // any other.
  bool alwaysVisible = settings_.easyToolbarAlwaysVisible();
  // updateState() would ignore a repeated false by itself. The check is there to tell an applied
  // reset from a skipped one in the log, at different levels.
  if (state_.isPresentationHeaderRevealedByTopEdge) {
    updateState([](EasyModeViewState& s) { s.isPresentationHeaderRevealedByTopEdge = false; });
    log.info("[EasyPresentationHeader] reset applied reason=%{public}s alwaysVisible=%{bool}d appActive=%{bool}d "
             "windowKey=%{bool}d",
             reason, alwaysVisible, state_.isPresentationApplicationActive, state_.isPresentationWindowKey);
    return;
  }
  log.debug("[EasyPresentationHeader] reset skipped reason=%{public}s branch=already-hidden alwaysVisible=%{bool}d "
            "appActive=%{bool}d windowKey=%{bool}d",
            reason, alwaysVisible, state_.isPresentationApplicationActive, state_.isPresentationWindowKey);
}

}  // namespace velmora
