/*
 * Supplies the phone surface stack with factories that build its overlay widgets and with
 * departures that animate leaving cards, then keeps the shown overlays current. install puts the
 * source callbacks into one shared object, so values are read when a layer appears and not when
 * install runs. refresh pushes newer values into widgets that already exist and never builds one.
 * install belongs before the stack's first apply, because a factory is called only in the apply in
 * which its layer appears.
 */
#include "Views/Easy/EasyPhoneSurfaceOverlays.h"

#include <QWindow>
#include <memory>

#include "Views/Easy/EasyAirPlayVideoIdleOverlay.h"
#include "Views/Easy/EasyBluetoothAutoConnectOverlay.h"
#include "Views/Easy/EasyBluetoothGestureFeedbackOverlay.h"
#include "Views/Easy/EasyBroadcastRecoveryOverlay.h"
#include "Views/Easy/EasyLocalCursorVisibilityBridge.h"
#include "Views/Easy/EasyMirrorPrivacyBlurVeil.h"
#include "Views/Easy/EasyOverlayTransition.h"
#include "Views/Easy/EasyPhoneSurfaceStack.h"
#include "Views/Easy/EasyPointerTransportOverlay.h"
#include "Views/Easy/EasyRotationMismatchOverlay.h"

namespace velmora {

namespace {

using Layer = EasyPhoneSurfaceStack::Layer;

// Null when the layer has no widget at the moment or its widget is of another type, so callers
// test the result before use.
template <typename T>
T* shown(const EasyPhoneSurfaceStack& stack, Layer l) {
  return qobject_cast<T*>(stack.layerWidget(l));
}

}  // namespace

void EasyPhoneSurfaceOverlays::install(EasyPhoneSurfaceStack& stack, Sources sources, NotificationCenter& center,
                                       DispatchQueue& main) {
  // The factories are stored in the stack and outlive this call; shared ownership keeps the
  // callbacks alive for them and for the handlers they hand to widgets. center and main are
  // captured by reference and must outlive the factories.
  auto s = std::make_shared<Sources>(std::move(sources));
  EasyPhoneSurfaceStack* st = &stack;
  // The size is set right after construction because refresh reaches only overlays that are
  // already in the stack.
  stack.setLayerFactory(Layer::gestureFeedback, [s, &center, &main](QWidget* parent) {
    auto* overlay = new EasyBluetoothGestureFeedbackOverlay(center, main, parent);
    overlay->setPhoneScreenSize(s->phoneScreenSize());
    return overlay;
  });
  stack.setLayerFactory(Layer::cursorBridge, [s](QWidget* parent) {
    auto* bridge = new EasyLocalCursorVisibilityBridge(parent);
    bridge->setHideCursor(s->hideLocalCursor());
    return bridge;
  });
  stack.setLayerFactory(Layer::pointerTransport, [s, &center, &main](QWidget* parent) {
    auto* overlay = new EasyPointerTransportOverlay(center, main, parent);
    overlay->setPhoneScreenSize(s->phoneScreenSize());
    return overlay;
  });
  stack.setLayerFactory(Layer::privacyVeil, [](QWidget* parent) { return new EasyMirrorPrivacyBlurVeil(parent); });
  stack.setLayerFactory(Layer::airPlayIdle, [s](QWidget* parent) {
    auto* overlay = new EasyAirPlayVideoIdleOverlay(s->airPlayIdleFrameAge(), s->lightScheme(), parent);
    EasyOverlayTransition::enter(overlay);
    return overlay;
  });
  // The explicit return type lets the lambda return both nullptr and an overlay. After a nullptr
  // the layer counts as present without a widget, and the stack asks again only once the layer has
  // gone and come back.
  stack.setLayerFactory(Layer::rotationWarning, [s](QWidget* parent) -> QWidget* {
    const std::optional<EasyRotationMismatchWarning> warning = s->rotationWarning();
    if (!warning) return nullptr;
    return new EasyRotationMismatchOverlay(
        *warning, [s, warning] { s->dismissRotationWarning(*warning); }, s->lightScheme(), parent);
  });
  stack.setLayerFactory(Layer::recovery, [s](QWidget* parent) {
    auto* overlay =
        new EasyBroadcastRecoveryOverlay(s->broadcastSnapshot(), s->retryBroadcast, s->lightScheme(), parent);
    EasyOverlayTransition::enter(overlay);
    return overlay;
  });
  stack.setLayerFactory(Layer::autoConnect, [s, st](QWidget* parent) -> QWidget* {
    const std::optional<BluetoothAutoConnectOverlayState> state = s->autoConnectState();
    if (!state) return nullptr;
    return new EasyBluetoothAutoConnectOverlay(
        *state,
        [s, st] {
          // The state is read from the card at the moment of the tap, since refresh may have
          // replaced the one it was built with. A leaving card is no longer the layer's widget, so
          // its state is not used here.
          if (auto* overlay = shown<EasyBluetoothAutoConnectOverlay>(*st, Layer::autoConnect))
            s->autoConnectTapped(overlay->state());
        },
        s->lightScheme(), parent);
  });
  // Leaving cards fade out where they were; the auto-connect card also
  // moves out at the bottom.
  stack.setLayerDeparture(Layer::airPlayIdle, [](QWidget* w) { EasyOverlayTransition::leave(w); });
  stack.setLayerDeparture(Layer::recovery, [](QWidget* w) { EasyOverlayTransition::leave(w); });
  // The stack has already reparented the card to itself, so y() is in stack coordinates. The
  // offset is the way from the card's top to the stack's bottom edge: a card at y = 760 in a stack
  // 844 high moves 84 down.
  stack.setLayerDeparture(Layer::autoConnect, [st](QWidget* w) {
    if (auto* overlay = qobject_cast<EasyBluetoothAutoConnectOverlay*>(w)) overlay->markDeparted();
    EasyOverlayTransition::leave(w, QPoint(0, st->height() - w->y()));
  });
}

void EasyPhoneSurfaceOverlays::refresh(EasyPhoneSurfaceStack& stack, const Sources& s) {
  if (auto* bridge = shown<EasyLocalCursorVisibilityBridge>(stack, Layer::cursorBridge))
    bridge->update(s.hideLocalCursor());
  if (auto* feedback = shown<EasyBluetoothGestureFeedbackOverlay>(stack, Layer::gestureFeedback))
    feedback->setPhoneScreenSize(s.phoneScreenSize());
  if (auto* transportMode = shown<EasyPointerTransportOverlay>(stack, Layer::pointerTransport))
    transportMode->setPhoneScreenSize(s.phoneScreenSize());
  if (auto* idle = shown<EasyAirPlayVideoIdleOverlay>(stack, Layer::airPlayIdle))
    idle->setLastFrameAgeSeconds(s.airPlayIdleFrameAge());
  // Text and dismiss handler are replaced together, so dismissing reports the warning on show. The
  // handler copies the callback because it outlives this call and the reference s may not.
  if (auto* warning = shown<EasyRotationMismatchOverlay>(stack, Layer::rotationWarning))
    if (const auto w = s.rotationWarning(); w && !(*w == warning->warning()))
      warning->setWarning(*w, [dismiss = s.dismissRotationWarning, w] { dismiss(*w); });
  if (auto* recovery = shown<EasyBroadcastRecoveryOverlay>(stack, Layer::recovery))
    recovery->setSnapshot(s.broadcastSnapshot());
  // Without a state the card keeps its last one until apply removes the layer.
  if (auto* autoConnect = shown<EasyBluetoothAutoConnectOverlay>(stack, Layer::autoConnect))
    if (const auto state = s.autoConnectState()) autoConnect->setState(*state);
  // New content can change a card's height, and with it the overlay groups and the room left for
  // the waiting view.
  stack.relayout();
}

}  // namespace velmora
