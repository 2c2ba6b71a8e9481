/*
 * Checks the toolbar's command table, the comma-separated form in which command orders are stored,
 * and how stored strings become a visible row and an overflow list. A stored order is parsed
 * first, dropping what it cannot use; resolving then removes overlaps, fills in absent commands
 * and applies the limit. Throughout the layout cases the 17 commands are split between the two
 * lists, so a damaged or outdated setting does not make a command unreachable.
 */
#include <gtest/gtest.h>

#include "App/EasyToolbarCommand.h"

using namespace velmora;
using C = EasyToolbarCommand;
namespace T = EasyToolbarCommands;

namespace {
// Comparing the stored form as one string checks content and order together and keeps failure
// messages readable.
std::string join(const std::vector<C>& v) { return T::storageValue(v); }
const std::string kDefaultLegacy = T::storageValue(T::defaultOrder());
}  // namespace

TEST(EasyToolbarCommand, TableAndDefaultOrders) {
  EXPECT_EQ(T::allCases().size(), 17u);
  EXPECT_EQ(T::rawValue(C::controlBarPosition), "controlBarPosition");
  EXPECT_EQ(T::title(C::home), "iPhone Home");
  EXPECT_EQ(T::systemImage(C::appearance), "circle.lefthalf.filled");
  EXPECT_EQ(T::shortcutDescription(C::screenshot), "Command-Shift-3");
  EXPECT_EQ(join(T::defaultVisibleOrder()), "dashboard,volumeDown,volumeUp,mute,home,showCursor");
  EXPECT_EQ(join(T::defaultOverflowOrder()),
            "controlBarPosition,appearance,autoUnlock,rotateScreen,privacyBlur,search,switchApps,appSwitcher,"
            "screenshot,disconnect,showShortcuts");
  EXPECT_EQ(T::storageValue({}), "");
  // An empty stored order means the default order, although storing an empty list also gives an
  // empty string.
  EXPECT_EQ(T::orderedCommands(""), T::defaultOrder());
  // Raw values are matched by exact case.
  EXPECT_EQ(T::fromRawValue("Home"), std::nullopt);
  // The position command names the move it would make, so its title and image depend on the
  // current position: from "above" it offers below, from "left" it offers above. Other commands
  // ignore the position.
  EXPECT_EQ(T::actionTitle(C::controlBarPosition, "left"), "Move Toolbar Above");
  EXPECT_EQ(T::actionSystemImage(C::controlBarPosition, "left"), "arrow.up.to.line");
  EXPECT_EQ(T::actionTitle(C::controlBarPosition, "above"), "Move Toolbar Below");
  EXPECT_EQ(T::actionSystemImage(C::controlBarPosition, "above"), "arrow.down.to.line");
  EXPECT_EQ(T::actionTitle(C::mute, "above"), "Mute");
}

TEST(EasyToolbarCommand, ParsingDropsUnknownRepeatedAndEmptyPieces) {
  // Pieces are not trimmed, so " mute" and "mute " are unknown names and mute is missing from the
  // result. The first occurrence sets a command's place.
  EXPECT_EQ(join(T::parsedCommands(",home,,Home, mute,home,mute ,dashboard,")), "home,dashboard");
}

TEST(EasyToolbarCommandLayout, ResolvesStoredArrangements) {
  struct Case {
    const char* name;
    std::optional<std::string> visible, overflow;
    std::string legacy;
    int limit;
    std::string expectedVisible;
    std::string expectedOverflowPrefix;
    int expectedLimit;
  };
  // In the first case the repeated home collapses and dashboard stays visible because the visible
  // list wins over the overflow. Four places remain and are filled in default order, skipping mute
  // since the overflow already claims it. In the last case the row is over its limit, so
  // showCursor and appearance move to the front of the overflow, ahead of the stored disconnect.
  const Case cases[] = {
      {"duplicates and overlap", "home,home,dashboard", "dashboard,mute", kDefaultLegacy, 6,
       "home,dashboard,volumeDown,volumeUp,showCursor,controlBarPosition", "mute,appearance,autoUnlock", 6},
      {"commas only", ",,,", "", kDefaultLegacy, 6, "dashboard,volumeDown,volumeUp,mute,home,showCursor",
       "controlBarPosition,appearance", 6},
      {"legacy only", std::nullopt, std::nullopt, "screenshot,home", 6,
       "screenshot,home,dashboard,volumeDown,volumeUp,mute", "showCursor,controlBarPosition", 6},
      {"limit 0 clamps to 1", std::nullopt, std::nullopt, kDefaultLegacy, 0, "dashboard", "volumeDown", 1},
      {"limit 50 clamps to 10", std::nullopt, std::nullopt, kDefaultLegacy, 50,
       "dashboard,volumeDown,volumeUp,mute,home,showCursor,controlBarPosition,appearance,autoUnlock,rotateScreen",
       "privacyBlur", 10},
      {"eight visible over a limit of six", "dashboard,search,volumeDown,volumeUp,mute,home,showCursor,appearance",
       "disconnect", kDefaultLegacy, 6, "dashboard,search,volumeDown,volumeUp,mute,home",
       "showCursor,appearance,disconnect,controlBarPosition", 6},
  };
  for (const auto& c : cases) {
    auto layout = EasyToolbarCommandLayout::resolved(c.visible, c.overflow, c.legacy, c.limit);
    EXPECT_EQ(join(layout.visibleCommands), c.expectedVisible) << c.name;
    // A search confined to position 0 is a prefix test, so the cases need to spell out only the
    // start of the overflow.
    EXPECT_EQ(join(layout.overflowCommands).rfind(c.expectedOverflowPrefix, 0), 0u)
        << c.name << ": " << join(layout.overflowCommands);
    EXPECT_EQ(layout.maximumVisibleCommandCount, c.expectedLimit) << c.name;
    EXPECT_EQ(layout.visibleCommands.size() + layout.overflowCommands.size(), 17u) << c.name;
  }
}

// An empty row is refilled only from commands that neither list mentions. Here the overflow claims
// them all, so nothing is left to fill it with.
TEST(EasyToolbarCommandLayout, AnEmptyVisibleRowStaysEmptyWhenOverflowHoldsEverything) {
  auto layout = EasyToolbarCommandLayout::resolved("", kDefaultLegacy, kDefaultLegacy, 6);
  EXPECT_TRUE(layout.visibleCommands.empty());
  EXPECT_EQ(layout.overflowCommands, T::defaultOrder());
  // With a limit of 0 the visible row is empty here, whereas resolved raises a limit of 0 to 1.
  auto none = EasyToolbarCommandLayout::normalized(T::defaultOrder(), {}, T::defaultOrder(), 0);
  EXPECT_TRUE(none.visible.empty());
  EXPECT_EQ(none.overflow.size(), 17u);
}
