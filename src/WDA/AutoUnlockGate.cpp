#include "WDA/AutoUnlockGate.h"

namespace velmora {

std::shared_ptr<AutoUnlockGate::Hold> AutoUnlockGate::tryEnter() {
  if (busy_->exchange(true)) return nullptr;
  return std::make_shared<Hold>(busy_);
}

}  // namespace velmora
