/*
 * Puts the list back to empty and not scanning, signalling only real changes, and cancels any held
 * task.
 */
#include "Device/WiFiDeviceDiscovery.h"

namespace velmora {

void WiFiDeviceDiscovery::scanLocalNetwork() {
  if (isScanning_) {
    isScanning_ = false;
    emit isScanningChanged();
  }
  if (!discoveredDevices_.empty()) {
    discoveredDevices_.clear();
    emit discoveredDevicesChanged();
  }
  if (scanTask_) scanTask_->cancel();
  scanTask_.reset();
}

}  // namespace velmora
