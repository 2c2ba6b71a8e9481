/*
 * Converts tutorial stages to their raw names and back, and tells the AirPlay stages from the
 * mouse one.
 */
#include "App/Easy/EasyConnectionTutorialStage.h"

namespace velmora {

std::string toString(EasyConnectionTutorialStage stage) {
  switch (stage) {
    case EasyConnectionTutorialStage::airPlayStart: return "airPlayStart";
    case EasyConnectionTutorialStage::airPlayTroubleshooting: return "airPlayTroubleshooting";
    case EasyConnectionTutorialStage::mouseSetup: return "mouseSetup";
  }
  return "airPlayStart";
}

std::string toString(const std::optional<EasyConnectionTutorialStage>& stage) {
  return stage ? toString(*stage) : "none";
}

// Compares against toString, so both directions share one spelling. The match is exact; "none" and
// unknown text give no stage. A stage missing from this list could be written but not read back.
std::optional<EasyConnectionTutorialStage> easyConnectionTutorialStageFromRawValue(std::string_view raw) {
  for (auto stage : {EasyConnectionTutorialStage::airPlayStart, EasyConnectionTutorialStage::airPlayTroubleshooting,
                     EasyConnectionTutorialStage::mouseSetup})
    if (raw == toString(stage)) return stage;
  return std::nullopt;
}

// Defined by exclusion: a stage added to the enum counts as AirPlay unless it is excluded here.
bool isAirPlayStage(EasyConnectionTutorialStage stage) { return stage != EasyConnectionTutorialStage::mouseSetup; }

}  // namespace velmora
