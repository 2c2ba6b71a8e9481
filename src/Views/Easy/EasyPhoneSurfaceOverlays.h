#pragma once

#include <QSizeF>
#include <functional>
#include <optional>

#include "App/Easy/EasyBroadcastUISnapshot.h"
#include "App/Easy/EasyRotationMismatchWarning.h"
#include "Bluetooth/BluetoothAutoConnectOverlayState.h"

namespace velmora {

class DispatchQueue;
class EasyPhoneSurfaceStack;
class NotificationCenter;

// The overlays of the phone surface's stack: what each is built from when
// its layer appears, what each re-reads on every change, how the cards leave.
struct EasyPhoneSurfaceOverlays {
  struct Sources {
    std::function<bool()> lightScheme;
    std::function<QSizeF()> phoneScreenSize;
    std::function<bool()> hideLocalCursor;
    std::function<std::optional<double>()> airPlayIdleFrameAge;
    std::function<EasyBroadcastUISnapshot()> broadcastSnapshot;
    std::function<std::optional<EasyRotationMismatchWarning>()> rotationWarning;
    std::function<std::optional<BluetoothAutoConnectOverlayState>()> autoConnectState;
    std::function<void(const EasyRotationMismatchWarning&)> dismissRotationWarning;
    std::function<void()> retryBroadcast;
    std::function<void(const BluetoothAutoConnectOverlayState&)> autoConnectTapped;
  };

  static void install(EasyPhoneSurfaceStack& stack, Sources sources, NotificationCenter& center,
                      DispatchQueue& mainQueue);
  // Hands the shown overlays their current values, then places them again.
  static void refresh(EasyPhoneSurfaceStack& stack, const Sources& sources);
};

}  // namespace velmora
