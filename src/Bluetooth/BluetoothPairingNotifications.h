#pragma once

namespace velmora::NotificationName {

// Posted on the main thread on the default centre with no object. User
// info: "address" (colon form), "name", "peer" (the device's object path,
// a std::string), "peerDescription" and, for a failure, "error".
inline constexpr const char* easyBluetoothPairingCompleted = "VelmoraEasyBluetoothPairingCompleted";
inline constexpr const char* easyBluetoothPairingFailed = "VelmoraEasyBluetoothPairingFailed";
inline constexpr const char* easyBluetoothPeerUnpaired = "VelmoraEasyBluetoothPeerUnpaired";

// Posted by the input side. Pointer feedback: no object, "kind" (std::string),
// "x", "y", "width", "height" (double). Input observation: the controller as
// object; the payload's keys are listed where it is built.
inline constexpr const char* easyBluetoothPointerFeedback = "VelmoraEasyBluetoothPointerFeedback";
inline constexpr const char* easyAutomationInputObserved = "VelmoraEasyAutomationInputObserved";

// Pointer-transport mode, no object. Visualization: "phase", "sequence",
// "variant", "targetX", "targetY", "surfaceWidth", "surfaceHeight", "note"
// and, when given, "mappedX"/"mappedY", "virtualX"/"virtualY",
// "actualX"/"actualY". Metrics: "reset" (bool) and "variant".
inline constexpr const char* easyPointerTransportVisualization = "VelmoraEasyPointerSpikeVisualization";
inline constexpr const char* easyPointerTransportMetrics = "VelmoraEasyPointerSpikeMetrics";

}  // namespace velmora::NotificationName
