#pragma once

#include <memory>

#include "App/AppState.h"
#include "App/Easy/EasyModeFakes.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/TimeSource.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/TestSupport.h"

namespace velmora::test {

// What an Easy model stands on in a test: the manual clock and main queue, a
// defaults file of its own, the application state and a stand-in for every
// manager. Fixtures derive from it and build their model after it.
struct EasyModelGround {
  std::shared_ptr<ManualTimeSource> time_ = std::make_shared<ManualTimeSource>();
  ManualQueue main_{"main", time_};
  TempDir dir_;
  UserDefaults defaults_{dir_ / "defaults.plist"};
  NotificationCenter center_;
  AppState appState_{center_};
  FakeEasyModeServices fakes_;
};

}  // namespace velmora::test
