#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The connection tutorial's stage; no stage means no tutorial.
enum class EasyConnectionTutorialStage { airPlayStart, airPlayTroubleshooting, mouseSetup };

std::string toString(EasyConnectionTutorialStage stage);  // the raw value
// "none" for no stage, as log lines write it.
std::string toString(const std::optional<EasyConnectionTutorialStage>& stage);
std::optional<EasyConnectionTutorialStage> easyConnectionTutorialStageFromRawValue(std::string_view raw);
// The two stages that share the AirPlay panel title.
bool isAirPlayStage(EasyConnectionTutorialStage stage);

}  // namespace velmora
