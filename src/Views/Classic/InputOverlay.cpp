/*
 * Connects the overlay's gesture callbacks to a translator that talks to the phone, and assembles
 * the auto-unlock settings the application uses. The translator is built from the struct's values
 * at the moment of the call.
 */
#include "Views/Classic/InputOverlay.h"

#include "App/AppSettings.h"
#include "App/PasscodeManager.h"
#include "Device/PortTunnelRegistry.h"
#include "Views/Classic/InputOverlayView.h"
#include "WDA/InputTranslator.h"

namespace velmora {

void InputOverlay::configureCallbacks(InputOverlayView& view) const {
  // The callbacks share this one translator, which lives as long as any of them holds it. The
  // sizes are fixed in its mapper, so a new view or phone size needs another call.
  auto translator = std::make_shared<InputTranslator>(wdaClient, CoordinateMapper{phoneScreenSize, viewSize},
                                                      inputSocket, keyboardExtSocket, scrollSensitivity, autoUnlock);
  view.onTap = [translator](QPointF p) { translator->handleTap(p); };
  view.onDrag = [translator](std::vector<QPointF> points, double duration) {
    translator->handleDrag(points, duration);
  };
  view.onScroll = [translator](QPointF p, double dx, double dy) { translator->handleScroll(p, dx, dy); };
  view.onKeyDown = [translator](std::string key) { translator->handleKeyInput(key); };
  view.onKeyCommand = [translator](std::string name) { translator->handleCommand(name); };
  view.onPinch = [translator](QPointF centre, double scale) { translator->handlePinch(centre, scale); };
}

AutoUnlockEnvironment InputOverlay::applicationAutoUnlock(std::shared_ptr<TimeSource> time) {
  AutoUnlockEnvironment environment;
  // Read when asked, not when the environment is built, so a later change of the preference
  // counts.
  environment.autoUnlockEnabled = [] { return AppSettings().autoUnlock(); };
  environment.readPasscode = PasscodeManager::readOrNone;
  environment.isOwnTunnelPort = [](std::uint16_t port) {
    return PortTunnelRegistry::shared().isOwnListeningPort(port);
  };
  environment.time = std::move(time);
  return environment;
}

}  // namespace velmora
