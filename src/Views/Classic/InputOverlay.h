#pragma once

#include <QSizeF>
#include <memory>

#include "WDA/ClassicAutoUnlock.h"

namespace velmora {

class InputOverlayView;
class KeyboardExtSocket;
class WDAClient;
class WDAInputSocket;

// Wires an InputOverlayView to a new InputTranslator built from these
// values; wiring again replaces the translator (a gesture in progress ends
// on the new one).
struct InputOverlay {
  QSizeF phoneScreenSize;
  QSizeF viewSize;
  std::shared_ptr<WDAClient> wdaClient;
  std::shared_ptr<WDAInputSocket> inputSocket;
  std::shared_ptr<KeyboardExtSocket> keyboardExtSocket;
  double scrollSensitivity = 8;
  AutoUnlockEnvironment autoUnlock;

  void configureCallbacks(InputOverlayView& view) const;

  // The application's: the "autoUnlock" preference, the stored passcode and
  // the port check against Velmora's own tunnel children.
  static AutoUnlockEnvironment applicationAutoUnlock(std::shared_ptr<TimeSource> time = nullptr);
};

}  // namespace velmora
