#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The seventeen commands of the Easy floating toolbar; each raw value is its case name.
enum class EasyToolbarCommand {
  dashboard,
  search,
  volumeDown,
  volumeUp,
  mute,
  home,
  showCursor,
  controlBarPosition,
  autoUnlock,
  appearance,
  rotateScreen,
  privacyBlur,
  screenshot,
  switchApps,
  appSwitcher,
  disconnect,
  showShortcuts,
};

namespace EasyToolbarCommands {

const std::vector<EasyToolbarCommand>& allCases();  // declaration order
const std::vector<EasyToolbarCommand>& defaultOrder();
std::vector<EasyToolbarCommand> defaultVisibleOrder();
std::vector<EasyToolbarCommand> defaultOverflowOrder();

std::string rawValue(EasyToolbarCommand command);
std::optional<EasyToolbarCommand> fromRawValue(std::string_view raw);
std::string title(EasyToolbarCommand command);
std::string systemImage(EasyToolbarCommand command);
std::string shortcutDescription(EasyToolbarCommand command);
std::string actionTitle(EasyToolbarCommand command, std::string_view floatingToolbarAnchor);
std::string actionSystemImage(EasyToolbarCommand command, std::string_view floatingToolbarAnchor);

// Known and unique commands of a stored order, in stored order.
std::vector<EasyToolbarCommand> parsedCommands(std::string_view stored);
// The parsed commands followed by the rest of defaultOrder: always all seventeen.
std::vector<EasyToolbarCommand> orderedCommands(std::string_view stored);
std::string storageValue(const std::vector<EasyToolbarCommand>& commands);

}  // namespace EasyToolbarCommands

std::string toString(EasyToolbarCommand command);

// One computed toolbar arrangement: every command appears exactly once.
struct EasyToolbarCommandLayout {
  std::vector<EasyToolbarCommand> visibleCommands;
  std::vector<EasyToolbarCommand> overflowCommands;
  int maximumVisibleCommandCount = 6;

  struct Lists {
    std::vector<EasyToolbarCommand> visible;
    std::vector<EasyToolbarCommand> overflow;
  };
  static Lists normalized(const std::vector<EasyToolbarCommand>& visibleCommands,
                          const std::vector<EasyToolbarCommand>& overflowCommands,
                          const std::vector<EasyToolbarCommand>& fallbackOrder, int maximumVisibleCommandCount);
  // A storage value that is absent means its key is not in the defaults.
  static EasyToolbarCommandLayout resolved(const std::optional<std::string>& visibleStorageValue,
                                           const std::optional<std::string>& overflowStorageValue,
                                           const std::string& legacyStorageValue, int maximumVisibleCommandCount);
  static int clampedVisibleLimit(long long limit);
};

}  // namespace velmora
