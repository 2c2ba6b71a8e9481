#pragma once

namespace velmora {

// What the user reads where a system service Velmora needs is not running:
// what it costs them and how to start it. The README's section on starting
// services gives the same steps.
namespace MissingServiceText {

inline constexpr const char* avahi =
    "Avahi is not running, so the iPhone cannot find Velmora. Start it with: sudo systemctl start avahi-daemon";
inline constexpr const char* bluetooth =
    "Bluetooth (bluetoothd) is not running, so Velmora cannot type or click on the iPhone. Start it with: sudo "
    "systemctl start bluetooth";
inline constexpr const char* sound =
    "The sound server is not running, so the iPhone's sound cannot play. Start it with: systemctl --user start "
    "pipewire-pulse (or pulseaudio)";
inline constexpr const char* secretService =
    "The Secret Service is not running, so Velmora cannot keep the passcode. Start it with: gnome-keyring-daemon "
    "--start --components=secrets";

}  // namespace MissingServiceText

}  // namespace velmora
