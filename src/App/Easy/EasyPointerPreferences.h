#pragma once

#include <string>

#include "Shared/VelmoraVideoSourceKind.h"

namespace velmora {

class AppSettings;
class EasyBluetoothHIDPanelPort;

// The Easy page's pointer preferences as they change: each is logged, and
// those the HID controller has a mode for go to its port (none on a page
// without one).
class EasyPointerPreferences {
 public:
  EasyPointerPreferences(EasyBluetoothHIDPanelPort* hid, AppSettings& settings) : hid_(hid), settings_(settings) {}

  void handleClutchPreferenceChanged(bool enabled);
  void handleLiveMousePreferenceChanged(bool enabled);
  void handleHideLocalCursorPreferenceChanged(bool enabled);
  void handlePointerTransportEnabledChanged(bool enabled);
  void handlePointerTransportOverlayPreferenceChanged(bool enabled);
  // Where the blur is shown: over the active source's frame, when there is one.
  void handleMirrorPrivacyBlurChanged(bool enabled, bool hasFrame, VelmoraVideoSourceKind activeSource);
  void handlePointerTransportVariantChanged(const std::string& variant);
  void handleTrackpadSwipeToDragChanged(bool from, bool to);
  // A mode other than "live" or "delayed" is stored back as "live"; that
  // change comes here again and reaches the controller.
  void handleTrackpadSwipeToDragModeChanged(const std::string& from, const std::string& to);

 private:
  EasyBluetoothHIDPanelPort* hid_;
  AppSettings& settings_;
};

}  // namespace velmora
