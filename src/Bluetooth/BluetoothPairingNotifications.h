#pragma once

namespace velmora::NotificationName {

// Posted on the main thread on the default centre with no object. User
// info: "address" (colon form), "name", "peer" (the device's object path,
// a std::string), "peerDescription" and, for a failure, "error".
inline constexpr const char* easyBluetoothPairingCompleted = "VelmoraEasyBluetoothPairingCompleted";
inline constexpr const char* easyBluetoothPairingFailed = "VelmoraEasyBluetoothPairingFailed";
inline constexpr const char* easyBluetoothPeerUnpaired = "VelmoraEasyBluetoothPeerUnpaired";

}  // namespace velmora::NotificationName
