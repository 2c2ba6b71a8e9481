/*
 * Reacts to changes of the Easy page's pointer, trackpad and privacy preferences by logging each
 * one and, where the HID side is concerned, sending it on. Each update fills in just the
 * preference that changed, with a short reason beside it. The HID port may be absent, in which
 * case the change is still logged but goes no further. Transport updates also read the settings,
 * and the trackpad mode handler may write to them.
 */
#include "App/Easy/EasyPointerPreferences.h"

#include "App/AppSettings.h"
#include "App/Easy/EasyModeServices.h"
#include "Utilities/FrameDropDiagnostics.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {
// Diagnostic details hold text, so Booleans are written out as words.
const char* flag(bool value) { return value ? "true" : "false"; }
}  // namespace

void EasyPointerPreferences::handleClutchPreferenceChanged(bool enabled) {
  VelmoraLogger::easyMode().info("[EasyPointerPreferences] clutch preference changed enabled=%{bool}d", enabled);
  if (hid_) hid_->setPointerPreferences({.mouseClutchMode = enabled}, "EasyMode preference changed");
}

void EasyPointerPreferences::handleLiveMousePreferenceChanged(bool enabled) {
  VelmoraLogger::easyMode().info("[EasyPointerPreferences] live mouse preference changed enabled=%{bool}d", enabled);
  if (hid_) hid_->setPointerPreferences({.liveMouse = enabled}, "EasyMode preference changed");
}

// Writes a log line and nothing more; the HID port is not told about the local cursor.
void EasyPointerPreferences::handleHideLocalCursorPreferenceChanged(bool enabled) {
  VelmoraLogger::easyMode().info("[EasyPointerPreferences] hide local cursor preference changed enabled=%{bool}d",
                                 enabled);
}

void EasyPointerPreferences::handlePointerTransportOverlayPreferenceChanged(bool enabled) {
  VelmoraLogger::easyMode().info("[EasyPointerPreferences] pointer spike overlay preference changed enabled=%{bool}d",
                                 enabled);
}

void EasyPointerPreferences::handlePointerTransportEnabledChanged(bool enabled) {
  // The transport preference carries the switch and the variant as a pair. Only the switch is
  // passed in, so the variant comes from the settings.
  auto variant = settings_.easyPointerTransportVariant();
  VelmoraLogger::easyMode().info(
      "[EasyPointerPreferences] pointer spike preference changed enabled=%{bool}d variant=%s", enabled, variant);
  if (hid_)
    hid_->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{enabled, variant}},
                                "EasyMode preference changed");
}

void EasyPointerPreferences::handlePointerTransportVariantChanged(const std::string& variant) {
  // The mirror of the handler above: the variant is the new value and the switch is read from the
  // settings, so the HID side gets a full pair whichever of the two changed.
  bool enabled = settings_.easyPointerTransportEnabled();
  VelmoraLogger::easyMode().info("[EasyPointerPreferences] pointer spike transport changed variant=%s enabled=%{bool}d",
                                 variant, enabled);
  if (hid_)
    hid_->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{enabled, variant}},
                                "EasyMode preference changed");
}

// Takes the frame state and the source just for the log. The blur counts as visible only when it
// is enabled and there is a frame to cover.
void EasyPointerPreferences::handleMirrorPrivacyBlurChanged(bool enabled, bool hasFrame,
                                                            VelmoraVideoSourceKind activeSource) {
  VelmoraLogger::easyMode().info(
      "[EasyPointerPreferences] privacy blur changed enabled=%{bool}d hasFrame=%{bool}d activeSource=%{public}s "
      "visible=%{bool}d",
      enabled, hasFrame, toString(activeSource), enabled && hasFrame);
}

void EasyPointerPreferences::handleTrackpadSwipeToDragChanged(bool from, bool to) {
  VelmoraLogger::easyMode().info("[TrackpadSwipeDrag] EasyMode setting changed from=%{bool}d to=%{bool}d", from, to);
  FrameDropDiagnostics::shared().recordLifecycle("easyTrackpadGesture", "settingChanged", "easy-mode-app-storage",
                                                 {{"previousEnabled", flag(from)}, {"enabled", flag(to)}}, "info");
  // Only the new value is sent; the previous one serves the log and the diagnostics.
  if (hid_) hid_->setPointerPreferences({.trackpadSwipeToDrag = to}, "EasyMode setting changed");
}

void EasyPointerPreferences::handleTrackpadSwipeToDragModeChanged(const std::string& from, const std::string& to) {
  // Only live and delayed are accepted, in exactly that spelling; anything else, an empty string
  // included, becomes live. A request for "Delayed" is therefore recorded with the mode live.
  std::string sanitized = (to == "live" || to == "delayed") ? to : "live";
  VelmoraLogger::easyMode().info(
      "[TrackpadSwipeDrag] EasyMode mode changed from=%{public}s to=%{public}s sanitized=%{public}s", from, to,
      sanitized);
  FrameDropDiagnostics::shared().recordLifecycle("easyTrackpadGesture", "settingChanged", "easy-mode-app-storage-mode",
                                                 {{"previousMode", from}, {"requestedMode", to}, {"mode", sanitized}},
                                                 "info");
  // Equality here means that the requested mode was valid, so it can go to the HID port and the
  // settings need no correction.
  if (sanitized == to) {
    if (hid_) hid_->setPointerPreferences({.trackpadSwipeToDragMode = sanitized}, "EasyMode mode changed");
    return;
  }
  // An unknown mode is replaced in the settings, and this call sends nothing to the HID port. The
  // value written is one of the accepted two, so handling it as a new change takes the branch
  // above and does not write again.
  settings_.setEasyTrackpadSwipeToDragMode(sanitized);
}

}  // namespace velmora
