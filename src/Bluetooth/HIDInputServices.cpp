/*
 * Gives the input side its clock, delayed work and the hop to the main thread; delayed and queued
 * work check their owner just before running and do nothing once it is gone.
 */
#include "Bluetooth/HIDInputServices.h"

#include <chrono>

#include "Bluetooth/HIDInputText.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

double HIDInputServices::now() const { return std::chrono::duration<double>(time_->now().time_since_epoch()).count(); }

WorkItemHandle HIDInputServices::after(double seconds, std::function<void()> work) const {
  auto item = std::make_shared<WorkItem>();
  time_->schedule(main_, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)), item,
                  [weak = owner_, work = std::move(work)] {
                    if (weak) work();
                  });
  return item;
}

void HIDInputServices::async(std::function<void()> work) const {
  main_.async([weak = owner_, work = std::move(work)] {
    if (weak) work();
  });
}

// True tells the caller to return at once, because its work is queued. The queued call passes
// through here again on the main thread, gets false and goes on, so it is not queued twice.
bool HIDInputServices::redispatchedToMain(const char* name, std::function<void()> again, PanelLog panelLog) const {
  if (hidlog::onMainThread()) return false;
  if (panelLog == PanelLog::yes) log(std::string("[BTUI] Dispatching UI update to main: ") + name);
  else VelmoraLogger::ui().info("[BTUI] Dispatching UI update to main: %{public}s", name);
  async(std::move(again));
  return true;
}

}  // namespace velmora
