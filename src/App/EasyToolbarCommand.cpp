/*
 * Describes the toolbar's commands in one table and arranges them into a visible and an overflow
 * list. Stored layouts are comma-separated raw names, which are parsed, stripped of unknown and
 * repeated entries, and completed from a fallback order. Normalizing then places each command
 * exactly once, whatever the stored text held. The default order is the last source, so it has to
 * contain every command for none to go missing.
 */
#include "App/EasyToolbarCommand.h"

#include <algorithm>
#include <set>

namespace velmora {

namespace {

using C = EasyToolbarCommand;

// Points at string literals, so a row owns nothing and the table can be constexpr.
struct Row {
  C command;
  const char* raw;
  const char* title;
  const char* image;
  const char* shortcut;
};

// Each row must stand at the position of its enum value, because row() uses that value as an
// index. The raw names are what layouts are stored under, so renaming one makes existing stored
// entries unknown.
constexpr Row kRows[] = {
    {C::dashboard, "dashboard", "Dashboard", "sidebar.left", "Return to Velmora dashboard"},
    {C::search, "search", "Search", "magnifyingglass", "Command-Space"},
    {C::volumeDown, "volumeDown", "Volume Down", "speaker.wave.1", "Consumer Control: Volume Down"},
    {C::volumeUp, "volumeUp", "Volume Up", "speaker.wave.3", "Consumer Control: Volume Up"},
    {C::mute, "mute", "Mute", "speaker.slash", "Consumer Control: Mute"},
    {C::home, "home", "iPhone Home", "house", "Send Home to iPhone"},
    {C::showCursor, "showCursor", "Show Cursor", "cursorarrow", "Show the desktop cursor over the mirrored screen"},
    {C::controlBarPosition, "controlBarPosition", "Move Toolbar", "arrow.up.arrow.down",
     "Move the toolbar above or below the iPhone screen"},
    {C::autoUnlock, "autoUnlock", "Unlock", "lock.open", "Auto-Unlock sequence"},
    {C::appearance, "appearance", "Theme", "circle.lefthalf.filled", "Toggle light and dark mode"},
    {C::rotateScreen, "rotateScreen", "Rotate Screen", "rotate.right", "Velmora display rotation"},
    {C::privacyBlur, "privacyBlur", "Privacy Blur", "eye.slash", "Velmora privacy blur"},
    {C::screenshot, "screenshot", "Screenshot", "camera", "Command-Shift-3"},
    {C::switchApps, "switchApps", "Switch Apps", "arrow.left.arrow.right", "Command-Tab"},
    {C::appSwitcher, "appSwitcher", "App Switcher", "square.grid.2x2", "Command-Tab hold"},
    {C::disconnect, "disconnect", "Disconnect", "xmark.circle", "Stop current stream"},
    {C::showShortcuts, "showShortcuts", "Show Shortcuts", "command", "Velmora shortcut panel"},
};

// There is no bounds check; the command must be a real enumerator that has a row.
const Row& row(C command) { return kRows[static_cast<int>(command)]; }

// The first placement of a command wins and later ones are ignored. A command meant to be visible
// goes to the overflow once the limit is reached, so it is moved rather than dropped.
void place(C command, std::set<C>& placed, std::vector<C>& visible, std::vector<C>& overflow, int limit,
           bool mayBeVisible) {
  if (!placed.insert(command).second) return;
  if (mayBeVisible && static_cast<int>(visible.size()) < limit) {
    visible.push_back(command);
  } else {
    overflow.push_back(command);
  }
}

}  // namespace

namespace EasyToolbarCommands {

const std::vector<C>& allCases() {
  // Built once, on the first call, and shared by reference from then on.
  static const std::vector<C> all = [] {
    std::vector<C> v;
    for (const Row& r : kRows) v.push_back(r.command);
    return v;
  }();
  return all;
}

const std::vector<C>& defaultOrder() {
  static const std::vector<C> order{
      C::dashboard,          C::volumeDown,  C::volumeUp,   C::mute,         C::home,         C::showCursor,
      C::controlBarPosition, C::appearance,  C::autoUnlock, C::rotateScreen, C::privacyBlur,  C::search,
      C::switchApps,         C::appSwitcher, C::screenshot, C::disconnect,   C::showShortcuts};
  return order;
}

// Both default lists split the same order at 6, and the two numbers must change together or
// commands would be repeated or left out.
std::vector<C> defaultVisibleOrder() { return {defaultOrder().begin(), defaultOrder().begin() + 6}; }
std::vector<C> defaultOverflowOrder() { return {defaultOrder().begin() + 6, defaultOrder().end()}; }

std::string rawValue(C command) { return row(command).raw; }

std::optional<C> fromRawValue(std::string_view raw) {
  // The match is exact, including case.
  for (const Row& r : kRows)
    if (raw == r.raw) return r.command;
  return std::nullopt;
}

std::string title(C command) { return row(command).title; }
std::string systemImage(C command) { return row(command).image; }
std::string shortcutDescription(C command) { return row(command).shortcut; }

std::string actionTitle(C command, std::string_view anchor) {
  if (command != C::controlBarPosition) return title(command);
  // The title names the move to come, so a toolbar now above offers to go below; any other anchor
  // text counts as not above.
  return anchor == "above" ? "Move Toolbar Below" : "Move Toolbar Above";
}

std::string actionSystemImage(C command, std::string_view anchor) {
  if (command != C::controlBarPosition) return systemImage(command);
  return anchor == "above" ? "arrow.down.to.line" : "arrow.up.to.line";
}

// Keeps the first appearance of each known name: "mute,,bogus,mute,home" yields mute and home.
// Spaces are not trimmed, so " home" is unknown.
std::vector<C> parsedCommands(std::string_view stored) {
  std::vector<C> out;
  std::set<C> seen;
  std::size_t start = 0;
  // Equality is allowed for the empty piece after a trailing comma. The start then moves past the
  // end and the loop stops before substr could throw.
  while (start <= stored.size()) {
    std::size_t comma = stored.find(',', start);
    if (comma == std::string_view::npos) comma = stored.size();
    std::string_view piece = stored.substr(start, comma - start);
    if (!piece.empty()) {
      if (auto c = fromRawValue(piece); c && seen.insert(*c).second) out.push_back(*c);
    }
    start = comma + 1;
  }
  return out;
}

// Stored commands come first in their own order, followed by the missing ones in default order, so
// the result holds every command even for an empty text.
std::vector<C> orderedCommands(std::string_view stored) {
  std::vector<C> out = parsedCommands(stored);
  for (C c : defaultOrder())
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

// The inverse of parsedCommands for a list without duplicates.
std::string storageValue(const std::vector<C>& commands) {
  std::string out;
  for (C c : commands) {
    if (!out.empty()) out.push_back(',');
    out += rawValue(c);
  }
  return out;
}

}  // namespace EasyToolbarCommands

std::string toString(EasyToolbarCommand command) { return EasyToolbarCommands::rawValue(command); }

EasyToolbarCommandLayout::Lists EasyToolbarCommandLayout::normalized(const std::vector<C>& visibleCommands,
                                                                     const std::vector<C>& overflowCommands,
                                                                     const std::vector<C>& fallbackOrder, int limit) {
  Lists out;
  std::set<C> placed;
  // The order of these passes sets the priority: a command in both stored lists is handled as a
  // visible one.
  for (C c : visibleCommands) place(c, placed, out.visible, out.overflow, limit, true);
  for (C c : overflowCommands) place(c, placed, out.visible, out.overflow, limit, false);
  // Commands absent from both lists fill free visible places first. With mute visible, home in the
  // overflow, a limit of 3 and the default order as fallback, dashboard and volumeDown become
  // visible and the rest follow home.
  for (C c : fallbackOrder) place(c, placed, out.visible, out.overflow, limit, true);
  for (C c : EasyToolbarCommands::defaultOrder()) place(c, placed, out.visible, out.overflow, limit, true);
  return out;
}

int EasyToolbarCommandLayout::clampedVisibleLimit(long long limit) {
  // Clamping happens in the wide type before the cast, so a huge value gives 10 instead of
  // wrapping; 0 gives 1.
  return static_cast<int>(std::clamp<long long>(limit, 1, 10));
}

EasyToolbarCommandLayout EasyToolbarCommandLayout::resolved(const std::optional<std::string>& visibleStorageValue,
                                                            const std::optional<std::string>& overflowStorageValue,
                                                            const std::string& legacyStorageValue,
                                                            int maximumVisibleCommandCount) {
  using namespace EasyToolbarCommands;
  int limit = clampedVisibleLimit(maximumVisibleCommandCount);
  std::vector<C> fallback = orderedCommands(legacyStorageValue);
  Lists lists;
  // The legacy order decides the split only when neither list is stored; otherwise it just places
  // the commands that both lists lack.
  if (!visibleStorageValue && !overflowStorageValue) {
    std::vector<C> visible(fallback.begin(), fallback.begin() + std::min<std::size_t>(limit, fallback.size()));
    // Starts where the visible part ended, so the two lists together are exactly the fallback
    // order.
    std::vector<C> overflow(fallback.begin() + visible.size(), fallback.end());
    lists = normalized(visible, overflow, fallback, limit);
  } else {
    // A single missing list takes its default. Commands that the stored list also names are sorted
    // out by normalized, where the visible list goes first.
    std::string visible = visibleStorageValue.value_or(storageValue(defaultVisibleOrder()));
    std::string overflow = overflowStorageValue.value_or(storageValue(defaultOverflowOrder()));
    lists = normalized(parsedCommands(visible), parsedCommands(overflow), fallback, limit);
  }
  return {std::move(lists.visible), std::move(lists.overflow), limit};
}

}  // namespace velmora
