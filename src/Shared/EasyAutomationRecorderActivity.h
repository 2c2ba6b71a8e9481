#pragma once

#include <mutex>

namespace velmora {

// Whether an automation recording runs: the recorder raises the flag, the HID
// controller reads it before it builds an input observation. Readers and
// writers take `lock` around `active`.
class EasyAutomationRecorderActivity {
 public:
  static EasyAutomationRecorderActivity& shared();

  std::mutex lock;
  bool active = false;

  bool isActive() {
    std::lock_guard guard(lock);
    return active;
  }
  void setActive(bool value) {
    std::lock_guard guard(lock);
    active = value;
  }
};

}  // namespace velmora
