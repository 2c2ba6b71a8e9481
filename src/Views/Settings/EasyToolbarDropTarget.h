#pragma once

#include <optional>

#include "App/EasyToolbarCommand.h"
#include "Views/Settings/EasyToolbarSettingsBucket.h"

namespace velmora {

// One place a chip can be dropped: before `command`, or at the row's end.
struct EasyToolbarDropTarget {
  EasyToolbarSettingsBucket bucket = EasyToolbarSettingsBucket::visible;
  std::optional<EasyToolbarCommand> command;

  bool operator==(const EasyToolbarDropTarget&) const = default;
};

}  // namespace velmora
