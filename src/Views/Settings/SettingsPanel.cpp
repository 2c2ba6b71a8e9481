/*
 * Keeps the panels' names, texts and symbols in one static table, from which the list, the
 * lookups, the log names and the identifiers are all derived.
 */
#include "Views/Settings/SettingsPanel.h"

namespace velmora {

namespace {

// Rows must stand in the enum's order, because info() uses the enum value as an index. The table
// is built on first use and never changed, so references into it stay valid.
const std::vector<SettingsPanelInfo>& table() {
  static const std::vector<SettingsPanelInfo> rows{
      {SettingsPanel::general, "general", "general", "General", "Window behavior and app-wide preferences",
       "gearshape"},
      {SettingsPanel::connection, "connection", "connection", "Connection",
       "Reconnect, Bluetooth input, and device unlock", "antenna.radiowaves.left.and.right"},
      {SettingsPanel::keyboardMouse, "keyboardMouse", "keyboard-mouse", "Keyboard & Mouse",
       "Input behavior, cursor visibility, and shortcuts", "keyboard"},
      {SettingsPanel::videoMirroring, "videoMirroring", "video-mirroring", "Video Mirroring", "Streaming quality",
       "iphone"},
      {SettingsPanel::toolbar, "toolbar", "toolbar", "Toolbar", "Easy toolbar order and visible controls",
       "rectangle.topthird.inset.filled"},
      {SettingsPanel::updates, "updates", "updates", "Updates & About", "Update checks and application information",
       "checkmark.seal"},
      {SettingsPanel::experiments, "experiments", "experiments", "Experiments", "Try experimental interaction features",
       "testtube.2"},
  };
  return rows;
}

}  // namespace

const std::vector<SettingsPanel>& SettingsPanels::allCases() {
  static const std::vector<SettingsPanel> all = [] {
    std::vector<SettingsPanel> panels;
    for (const auto& row : table()) panels.push_back(row.panel);
    return panels;
  }();
  return all;
}

// There is no range check: the value must be one of the enumerators.
const SettingsPanelInfo& SettingsPanels::info(SettingsPanel panel) { return table()[static_cast<std::size_t>(panel)]; }

// The match is exact and on the raw value, not the log name: "keyboardMouse" is found,
// "keyboard-mouse" is not.
std::optional<SettingsPanel> SettingsPanels::fromRawValue(std::string_view raw) {
  for (const auto& row : table())
    if (row.rawValue == raw) return row.panel;
  return std::nullopt;
}

std::string SettingsPanels::allLogNames() {
  std::string joined;
  for (const auto& row : table()) {
    if (!joined.empty()) joined += ",";
    joined += row.logName;
  }
  return joined;
}

std::string SettingsPanels::identifier(SettingsPanel panel) {
  // Built on the raw value, so keyboardMouse gives "settings-panel-keyboardMouse".
  return "settings-panel-" + std::string(info(panel).rawValue);
}

}  // namespace velmora
