/*
 * Ties deferred work and callback log lines to the life of one owner object. Each closure carries
 * a copy of the owner's QPointer and tests it when it runs, not when it is queued, so work already
 * waiting on the main queue does nothing once the owner is destroyed. The clock reading and the
 * delays share one injected TimeSource.
 */
#include "Bluetooth/BluetoothHIDServices.h"

#include <chrono>

#include "Bluetooth/HIDInputText.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

double BluetoothHIDServices::now() const {
  return std::chrono::duration<double>(time_->now().time_since_epoch()).count();
}

WorkItemHandle BluetoothHIDServices::after(double seconds, std::function<void()> work) const {
  auto item = std::make_shared<WorkItem>();
  time_->schedule(main_, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)), item,
                  [weak = owner_, work = std::move(work)] {
                    if (weak) work();
                  });
  return item;
}

std::function<void(const std::string&)> BluetoothHIDServices::logFunction(BluetoothLogCategory category,
                                                                          std::string prefix) const {
  return [weak = owner_, log = log_, category, prefix = std::move(prefix)](const std::string& line) {
    if (weak) log(category, prefix + line);
  };
}

void BluetoothHIDServices::async(std::function<void()> work) const {
  main_.async([weak = owner_, work = std::move(work)] {
    if (weak) work();
  });
}

bool BluetoothHIDServices::redispatchedToMain(const char* name, std::function<void()> again, PanelLog panelLog) const {
  // False on the main thread tells the caller to carry on itself; after true it must return, or
  // the operation would run twice.
  if (hidlog::onMainThread()) return false;
  if (panelLog == PanelLog::yes)
    log(BluetoothLogCategory::panel, std::string("[BTUI] Dispatching UI update to main: ") + name);
  else VelmoraLogger::ui().info("[BTUI] Dispatching UI update to main: %{public}s", name);
  async(std::move(again));
  return true;
}

}  // namespace velmora
