// The Easy page's overlays over the picture: what each is built from and
// what each re-reads on every change of the page.
#include "App/AppState.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include <QWindow>

#include "Views/Easy/EasyAirPlayVideoIdleOverlay.h"
#include "Views/Easy/EasyBluetoothAutoConnectOverlay.h"
#include "Views/Easy/EasyBluetoothGestureFeedbackOverlay.h"
#include "Views/Easy/EasyLocalCursorVisibilityBridge.h"
#include "Views/Easy/EasyModeView.h"
#include "Views/Easy/EasyOverlayTransition.h"
#include "Views/Easy/EasyPhoneSurfaceStack.h"
#include "Views/Easy/EasyPointerSpikeOverlay.h"
#include "Views/Easy/EasyReplayKitPrivacyBlurVeil.h"
#include "Views/Easy/EasyReplayKitRecoveryOverlay.h"
#include "Views/Easy/EasyRotationMismatchOverlay.h"

namespace velmora {

namespace {

using Layer = EasyPhoneSurfaceStack::Layer;

template <typename T>
T* layer(EasyPhoneSurfaceStack* stack, Layer l) {
  return qobject_cast<T*>(stack->layerWidget(l));
}

std::optional<BluetoothAutoConnectOverlayState> autoConnectState(const EasyModeModel& model) {
  const auto& panel = model.services().bluetoothHIDPanel;
  return panel ? panel->bluetoothAutoConnectOverlay() : std::nullopt;
}

}  // namespace

void EasyModeView::installOverlays() {
  EasyModeModel* model = model_.get();
  DispatchQueue& main = model->mainQueue();
  stack_->setLayerFactory(Layer::gestureFeedback, [this, &main](QWidget* parent) {
    auto* overlay = new EasyBluetoothGestureFeedbackOverlay(NotificationCenter::defaultCenter(), main, parent);
    overlay->setPhoneScreenSize(phoneScreenSize());
    return overlay;
  });
  stack_->setLayerFactory(Layer::cursorBridge, [](QWidget* parent) {
    return new EasyLocalCursorVisibilityBridge(parent);
  });
  stack_->setLayerFactory(Layer::pointerSpike, [this, &main](QWidget* parent) {
    auto* overlay = new EasyPointerSpikeOverlay(NotificationCenter::defaultCenter(), main, parent);
    overlay->setPhoneScreenSize(phoneScreenSize());
    return overlay;
  });
  stack_->setLayerFactory(Layer::privacyVeil, [](QWidget* parent) { return new EasyReplayKitPrivacyBlurVeil(parent); });
  stack_->setLayerFactory(Layer::airPlayIdle, [this, model](QWidget* parent) {
    auto* overlay = new EasyAirPlayVideoIdleOverlay(model->airPlayVideoIdleFrameAgeSeconds(), prefersLightScheme(), parent);
    EasyOverlayTransition::enter(overlay);
    return overlay;
  });
  stack_->setLayerFactory(Layer::recovery, [this, model](QWidget* parent) {
    auto* overlay = new EasyReplayKitRecoveryOverlay(
        model->replayKitUISnapshot(),
        [model] { model->videoSources().startReplayKitReceiver("recovery overlay retry", true); },
        prefersLightScheme(), parent);
    EasyOverlayTransition::enter(overlay);
    return overlay;
  });
  stack_->setLayerFactory(Layer::autoConnect, [this, model](QWidget* parent) -> QWidget* {
    const std::optional<BluetoothAutoConnectOverlayState> state = autoConnectState(*model);
    if (!state) return nullptr;
    return new EasyBluetoothAutoConnectOverlay(
        *state,
        [this, model] {
          if (auto* shown = layer<EasyBluetoothAutoConnectOverlay>(stack_, Layer::autoConnect))
            model->videoSources().handleBluetoothAutoConnectOverlayTapped(shown->state());
        },
        prefersLightScheme(), parent);
  });
  // Leaving cards fade out where they were; the auto-connect card also
  // moves out at the bottom.
  stack_->setLayerDeparture(Layer::airPlayIdle, [](QWidget* w) { EasyOverlayTransition::leave(w); });
  stack_->setLayerDeparture(Layer::recovery, [](QWidget* w) { EasyOverlayTransition::leave(w); });
  stack_->setLayerDeparture(Layer::autoConnect, [this](QWidget* w) {
    if (auto* overlay = qobject_cast<EasyBluetoothAutoConnectOverlay*>(w)) overlay->markDeparted();
    EasyOverlayTransition::leave(w, QPoint(0, stack_->height() - w->y()));
  });
}

void EasyModeView::refreshOverlays() {
  EasyModeModel& m = *model_;
  if (auto* bridge = layer<EasyLocalCursorVisibilityBridge>(stack_, Layer::cursorBridge))
    bridge->update(m.settings().easyHideLocalCursor());
  if (auto* feedback = layer<EasyBluetoothGestureFeedbackOverlay>(stack_, Layer::gestureFeedback))
    feedback->setPhoneScreenSize(phoneScreenSize());
  if (auto* spike = layer<EasyPointerSpikeOverlay>(stack_, Layer::pointerSpike))
    spike->setPhoneScreenSize(phoneScreenSize());
  if (auto* idle = layer<EasyAirPlayVideoIdleOverlay>(stack_, Layer::airPlayIdle))
    idle->setLastFrameAgeSeconds(m.airPlayVideoIdleFrameAgeSeconds());
  if (auto* recovery = layer<EasyReplayKitRecoveryOverlay>(stack_, Layer::recovery))
    recovery->setSnapshot(m.replayKitUISnapshot());
  if (auto* autoConnect = layer<EasyBluetoothAutoConnectOverlay>(stack_, Layer::autoConnect))
    if (const auto state = autoConnectState(m)) autoConnect->setState(*state);
  stack_->relayout();
}

}  // namespace velmora
