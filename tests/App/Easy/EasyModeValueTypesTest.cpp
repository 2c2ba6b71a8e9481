/*
 * Pins down the small value types behind the Easy page: video source cards, tutorial stages and
 * auto-unlock feedback. The raw values, identifiers and log texts are compared literally, so
 * changing one of them has to be done here as well. No model, queue or manager is involved; values
 * are built, converted and compared directly.
 */
#include <gtest/gtest.h>

#include "App/Easy/EasyAutoUnlockFeedback.h"
#include "App/Easy/EasyConnectionTutorialStage.h"
#include "App/Easy/EasyVideoSourceCardState.h"

using namespace velmora;

TEST(EasyVideoSourceCardState, KindsIdentifiersAndLogSummary) {
  EXPECT_EQ(easyVideoSourceCardKindFromRawValue("usbNative"), EasyVideoSourceCardKind::usbNative);
  // The broadcast kind's raw value differs from its enumerator's name, so the name cannot be used
  // to look it up.
  EXPECT_EQ(easyVideoSourceCardKindFromRawValue("replayKit"), EasyVideoSourceCardKind::broadcast);
  // Matching is exact: other capitals, an empty string or a trailing space give no kind at all.
  for (auto raw : {"AirPlay", "airplay", "", "usbnative ", "none"})
    EXPECT_FALSE(easyVideoSourceCardKindFromRawValue(raw)) << raw;

  EasyVideoSourceCardState airPlay{EasyVideoSourceCardKind::airPlay,
                                   "AirPlay",
                                   "AirPlay Live",
                                   "Receiving video",
                                   "airplayvideo",
                                   EasyNamedColor::indigo,
                                   true,
                                   false,
                                   "Live",
                                   "help"};
  EXPECT_EQ(airPlay.id(), "airPlay");
  EXPECT_EQ(airPlay.cardAccessibilityIdentifier(), "easy-video-source-airPlay");
  EXPECT_EQ(airPlay.refreshAccessibilityIdentifier(), "easy-video-source-refresh-airPlay");
  EXPECT_EQ(
      airPlay.logSummary(),
      "kind=airPlay title=AirPlay status=AirPlay Live detail=Receiving video displayed=true dimmed=false action=Live");

  // Only the kind changes and the title stays "AirPlay", which shows that the identifiers are
  // built from the kind and not from the visible title.
  EasyVideoSourceCardState cable = airPlay;
  cable.kind = EasyVideoSourceCardKind::usbNative;
  EXPECT_EQ(cable.actionAccessibilityIdentifier(), "easy-video-source-action-usbNative");
}

// Masking is applied while the summary is composed, so the card itself stays unaltered and can
// still show the PIN on screen.
TEST(EasyVideoSourceCardState, ALogSummaryNeverCarriesThePairingPIN) {
  EasyVideoSourceCardState card;
  card.kind = EasyVideoSourceCardKind::airPlay;
  card.title = "AirPlay";
  card.detail = "Enter this PIN on iPhone.";
  card.actionTitle = "Pair";
  // Each character after the prefix "PIN " becomes one asterisk, digit or not, so "PIN 12" gives
  // two. "Pairing" lacks the prefix and passes unchanged, and a bare "PIN " has nothing to mask.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"PIN 0427", "status=PIN ****"}, {"PIN 12", "status=PIN **"},
      {"PIN ab12", "status=PIN ****"},  // whatever it holds
      {"Pairing", "status=Pairing"},   {"PIN ", "status=PIN "},
  };
  for (const auto& [status, expected] : cases) {
    card.status = status;
    auto summary = card.logSummary();
    // Including the start of the next field fixes where the status ends. Without it "PIN **" would
    // also be found inside "PIN ****", and a wrong number of asterisks could pass.
    EXPECT_NE(summary.find(expected + " detail="), std::string::npos) << summary;
    EXPECT_EQ(card.status, status);  // the card on screen keeps the digits
  }
}

TEST(EasyConnectionTutorialStage, RawValuesAndNone) {
  // Each stage must survive the trip to text and back, which ties the two conversions to each
  // other without repeating the strings.
  for (auto stage : {EasyConnectionTutorialStage::airPlayStart, EasyConnectionTutorialStage::airPlayTroubleshooting,
                     EasyConnectionTutorialStage::mouseSetup})
    EXPECT_EQ(easyConnectionTutorialStageFromRawValue(toString(stage)), stage);
  EXPECT_EQ(toString(std::optional<EasyConnectionTutorialStage>()), "none");
  EXPECT_FALSE(easyConnectionTutorialStageFromRawValue("MouseSetup"));
  EXPECT_TRUE(isAirPlayStage(EasyConnectionTutorialStage::airPlayTroubleshooting));
  EXPECT_FALSE(isAirPlayStage(EasyConnectionTutorialStage::mouseSetup));
}

TEST(EasyAutoUnlockFeedback, EveryOutcomeHasItsIdentifierMessageAndSymbol) {
  struct Row {
    EasyAutoUnlockFeedback feedback;
    std::string id, message, symbol;
    EasyNamedColor color;
  };
  // The number of unsupported characters appears in the identifier, "unsupported-count-3", but not
  // in the message the user reads.
  const std::vector<Row> rows{
      {EasyAutoUnlockFeedback::unsupportedCharacters(3), "unsupported-count-3",
       "Passcode contains unsupported characters", "exclamationmark.triangle.fill", EasyNamedColor::orange},
      {EasyAutoUnlockFeedback::started(), "started", "Unlock sequence sent", "checkmark.circle.fill",
       EasyNamedColor::green},
      {EasyAutoUnlockFeedback::missingPasscode(), "missing-passcode", "No passcode saved", "key.slash.fill",
       EasyNamedColor::orange},
      {EasyAutoUnlockFeedback::disabled(), "disabled", "Auto-Unlock is off", "lock.slash.fill", EasyNamedColor::orange},
      {EasyAutoUnlockFeedback::bluetoothDisconnected(), "bluetooth-disconnected", "Bluetooth input is not connected",
       "antenna.radiowaves.left.and.right.slash", EasyNamedColor::orange},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.feedback.id(), row.id);
    EXPECT_EQ(row.feedback.message(), row.message);
    EXPECT_EQ(row.feedback.systemImage(), row.symbol);
    EXPECT_EQ(row.feedback.symbolColor(), row.color);
  }
  // The count is part of equality too, so two failures with different counts are distinct values
  // even though their messages are the same.
  EXPECT_NE(EasyAutoUnlockFeedback::unsupportedCharacters(2), EasyAutoUnlockFeedback::unsupportedCharacters(3));
}
