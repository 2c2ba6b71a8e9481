#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The seven panels of the settings page, in the order the sidebar and the
// compact picker list them.
enum class SettingsPanel { general, connection, keyboardMouse, videoMirroring, toolbar, updates, experiments };

struct SettingsPanelInfo {
  SettingsPanel panel;
  std::string_view rawValue;
  std::string_view logName;
  std::string_view title;
  std::string_view subtitle;
  std::string_view systemImage;
};

struct SettingsPanels {
  static const std::vector<SettingsPanel>& allCases();
  static const SettingsPanelInfo& info(SettingsPanel panel);
  // Exactly the seven raw values; anything else gives no panel.
  static std::optional<SettingsPanel> fromRawValue(std::string_view raw);
  // The log names of every panel joined by ",".
  static std::string allLogNames();
  // "settings-panel-" followed by the raw value.
  static std::string identifier(SettingsPanel panel);
};

inline std::string_view toString(SettingsPanel panel) { return SettingsPanels::info(panel).logName; }

}  // namespace velmora
