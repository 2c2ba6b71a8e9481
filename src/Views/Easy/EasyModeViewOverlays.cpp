// The Easy page's overlays over the picture, read from the page's model.
#include "App/AppState.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Views/Easy/EasyModeView.h"
#include "Views/Easy/EasyPhoneSurfaceOverlays.h"

namespace velmora {

// Gathers the callbacks through which the overlays read the page and send taps back, installs them
// on the surface stack, and later refreshes from that same stored set. State is read when a
// callback runs, so a refresh needs no new set. Most callbacks hold a bare model pointer, which
// does not keep the model alive.
EasyPhoneSurfaceOverlays::Sources EasyModeView::overlaySources() {
  EasyModeModel* m = model_.get();
  EasyPhoneSurfaceOverlays::Sources s;
  s.lightScheme = [this] { return prefersLightScheme(); };
  s.phoneScreenSize = [this] { return phoneScreenSize(); };
  s.hideLocalCursor = [m] { return m->settings().easyHideLocalCursor(); };
  s.airPlayIdleFrameAge = [m] { return m->airPlayVideoIdleFrameAgeSeconds(); };
  s.broadcastSnapshot = [m] { return m->broadcastUISnapshot(); };
  s.rotationWarning = [m] { return m->visibleRotationMismatchWarning(); };
  s.autoConnectState = [m]() -> std::optional<BluetoothAutoConnectOverlayState> {
    const auto& panel = m->services().bluetoothHIDPanel;
    // Having no HID panel gives an empty state here, so callers need no separate null check.
    return panel ? panel->bluetoothAutoConnectOverlay() : std::nullopt;
  };
  s.dismissRotationWarning = [m](const EasyRotationMismatchWarning& w) { m->dismissRotationMismatchWarning(w); };
  s.retryBroadcast = [m] { m->videoSources().startAirPlayReceiver("recovery overlay retry", true); };
  s.autoConnectTapped = [m](const BluetoothAutoConnectOverlayState& state) {
    m->videoSources().handleBluetoothAutoConnectOverlayTapped(state);
  };
  return s;
}

void EasyModeView::installOverlays() {
  // Kept in the member first, because refreshOverlays passes this set again; refreshing before
  // this step would hand over empty callbacks.
  overlaySources_ = overlaySources();
  EasyPhoneSurfaceOverlays::install(*stack_, overlaySources_, NotificationCenter::defaultCenter(), model_->mainQueue());
}

void EasyModeView::refreshOverlays() { EasyPhoneSurfaceOverlays::refresh(*stack_, overlaySources_); }

}  // namespace velmora
