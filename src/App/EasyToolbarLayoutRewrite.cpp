/*
 * Compares the toolbar order strings held in the settings with the strings their resolved layout
 * serializes to, and writes back those that differ. Planning only reads: it snapshots the stored
 * strings, resolves them into one layout and sets a write flag per key. Applying then works from
 * those flags and target strings alone, so a plan should be used before the settings change again.
 */
#include "App/EasyToolbarLayoutRewrite.h"

#include "App/AppSettings.h"

namespace velmora {

namespace {

constexpr const char* visibleKey = "easyToolbarVisibleCommandOrder";
constexpr const char* overflowKey = "easyToolbarOverflowCommandOrder";

}  // namespace

EasyToolbarCommandLayout EasyToolbarLayoutRewrite::storedLayout(const AppSettings& settings,
                                                                long long maximumVisibleCommandCount) {
  // The getters return a plain string, so presence is asked separately. An absent key becomes
  // nullopt, which the resolver can tell apart from a key stored with an empty value.
  auto stored = [&](const char* key, std::string value) -> std::optional<std::string> {
    if (!settings.hasStoredValue(key)) return std::nullopt;
    return value;
  };
  return EasyToolbarCommandLayout::resolved(stored(visibleKey, settings.easyToolbarVisibleCommandOrder()),
                                            stored(overflowKey, settings.easyToolbarOverflowCommandOrder()),
                                            settings.easyToolbarCommandOrder(),
                                            EasyToolbarCommandLayout::clampedVisibleLimit(maximumVisibleCommandCount));
}

EasyToolbarLayoutRewrite EasyToolbarLayoutRewrite::plan(const AppSettings& settings,
                                                        long long maximumVisibleCommandCount) {
  EasyToolbarLayoutRewrite r;
  r.hadVisibleKey = settings.hasStoredValue(visibleKey);
  r.hadOverflowKey = settings.hasStoredValue(overflowKey);
  r.fromVisible = settings.easyToolbarVisibleCommandOrder();
  r.fromOverflow = settings.easyToolbarOverflowCommandOrder();
  r.fromLegacy = settings.easyToolbarCommandOrder();
  r.layout = storedLayout(settings, maximumVisibleCommandCount);
  // The combined order is the visible commands followed by the overflow ones: with six visible,
  // the first overflow command becomes the seventh entry.
  std::vector<EasyToolbarCommand> all = r.layout.visibleCommands;
  all.insert(all.end(), r.layout.overflowCommands.begin(), r.layout.overflowCommands.end());
  r.toVisible = EasyToolbarCommands::storageValue(r.layout.visibleCommands);
  r.toOverflow = EasyToolbarCommands::storageValue(r.layout.overflowCommands);
  r.toLegacy = EasyToolbarCommands::storageValue(all);
  // Comparing strings cannot reveal an absent key, because its getter may already return the
  // target text; hence the separate presence test.
  r.writeVisible = !r.hadVisibleKey || r.fromVisible != r.toVisible;
  r.writeOverflow = !r.hadOverflowKey || r.fromOverflow != r.toOverflow;
  r.writeLegacy = r.fromLegacy != r.toLegacy;
  return r;
}

void EasyToolbarLayoutRewrite::apply(AppSettings& settings) const {
  if (writeVisible) settings.setEasyToolbarVisibleCommandOrder(toVisible);
  if (writeOverflow) settings.setEasyToolbarOverflowCommandOrder(toOverflow);
  if (writeLegacy) settings.setEasyToolbarCommandOrder(toLegacy);
}

}  // namespace velmora
