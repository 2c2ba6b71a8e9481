/*
 * Reads the auto-connect preference and scales scroll deltas, keeping no state of its own.
 */
#include "Shared/BluetoothInputSettings.h"

#include <algorithm>
#include <cmath>

#include "Platform/Storage/UserDefaults.h"

namespace velmora {

bool BluetoothInputSettings::bluetoothAutoConnectEnabled(const UserDefaults& defaults) {
  auto v = defaults.object("bluetoothAutoConnect");
  if (!v) return true;
  if (auto b = v->asBool()) return *b;
  if (auto n = v->asNumber()) return *n != 0;
  return true;
}

double BluetoothInputSettings::scaledScrollDelta(double delta, double sensitivity) {
  if (!std::isfinite(delta)) return 0;
  double factor;
  if (!std::isfinite(sensitivity)) factor = 1;
  else if (sensitivity <= 1) factor = 0.125;
  else factor = std::min(sensitivity, 20.0) * 0.125;
  // A sensitivity of 4 gives a factor of 0.5, so a delta of 10 becomes 5; from 20 up the factor
  // stays 2.5.
  return delta * factor;
}

}  // namespace velmora
