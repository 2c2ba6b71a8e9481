/*
 * Describes the tutorial as plain data: a flow holds ordered steps, and a step combines what is
 * shown, how it is shown and which event completes it. Events reported by the program have the
 * same type as the completions that steps wait for, so finishing a step comes down to an equality
 * test. Separate helpers turn the enums into text and back and gather the frames of the targets
 * that spotlights point at.
 */
#pragma once

#include <QRectF>
#include <QSizeF>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Onboarding/InteractiveTutorialMedia.h"

namespace velmora {

// Also the key type of InteractiveTutorialTargetFrames, so each target has at most one frame
// there.
enum class InteractiveTutorialTarget {
  easyConnectKeyboard,
  easySetupMouseControl,
  bluetoothPrepareButton,
  bluetoothChooseIPhoneButton,
  easyAirPlayCard
};
std::string toString(InteractiveTutorialTarget target);
std::optional<InteractiveTutorialTarget> interactiveTutorialTargetFromRawValue(std::string_view raw);

// The names double as text through toString, so renaming a case means changing that text and its
// lookup table together.
enum class InteractiveTutorialStepID {
  welcome,
  seeIPhoneScreen,
  openKeyboardPanel,
  prepareBluetooth,
  chooseIPhone,
  macBluetoothSelector,
  restartAlert,
  postBluetoothRestart,
  setupMouseControl
};
std::string toString(InteractiveTutorialStepID id);
std::optional<InteractiveTutorialStepID> interactiveTutorialStepIDFromRawValue(std::string_view raw);

enum class InteractiveTutorialAttentionStyle { standard, emphasized, critical, celebratory };

// What a step waits for and what the rest of the program reports share one shape.
struct InteractiveTutorialEvent {
  enum class Kind {
    targetAction,
    primaryAction,
    bluetoothPrepared,
    savedBluetoothDevicePresent,
    bluetoothSelectorAccepted,
    firstPairingRestartAlertShown,
    pictureArrived
  };
  Kind kind;
  // The default just fills the field for the other kinds; equality and diagnosticName do not look
  // at it there.
  InteractiveTutorialTarget target = InteractiveTutorialTarget::easyConnectKeyboard;  // targetAction only

  static InteractiveTutorialEvent targetAction(InteractiveTutorialTarget t) { return {Kind::targetAction, t}; }
  bool operator==(const InteractiveTutorialEvent& other) const {
    // Two primaryAction events are equal whatever their targets hold, while targetAction for
    // easyConnectKeyboard differs from targetAction for easyAirPlayCard.
    return kind == other.kind && (kind != Kind::targetAction || target == other.target);
  }
  // "targetAction:" and the target's name, or the case name.
  std::string diagnosticName() const;
};
using InteractiveTutorialCompletion = InteractiveTutorialEvent;

// "none" for an absent completion.
std::string diagnosticName(const std::optional<InteractiveTutorialCompletion>& completion);
// False when the step has no completion, so such a step is not finished by this test.
bool completionMatches(const std::optional<InteractiveTutorialCompletion>& completion,
                       const InteractiveTutorialEvent& event);

// A tagged record: kase decides which of the other fields count. The factories below set the
// unused ones to defaults, so build values through them.
struct InteractiveTutorialStepKind {
  enum class Case { message, spotlight, systemSheetInstructions, wait };
  Case kase = Case::message;
  std::string primaryActionTitle;  // message; a spotlight's optional way on
  InteractiveTutorialTarget target = InteractiveTutorialTarget::easyConnectKeyboard;  // spotlight

  static InteractiveTutorialStepKind message(std::string title) { return {Case::message, std::move(title), {}}; }
  // An empty title means no button: completedBy then refuses primaryAction for this spotlight.
  static InteractiveTutorialStepKind spotlight(InteractiveTutorialTarget t, std::string title = {}) {
    return {Case::spotlight, std::move(title), t};
  }
  static InteractiveTutorialStepKind systemSheetInstructions() { return {Case::systemSheetInstructions, {}, {}}; }
  static InteractiveTutorialStepKind wait() { return {Case::wait, {}, {}}; }
  // Compares just the fields the case uses, so a leftover target in a message or a title in a wait
  // does not make two kinds differ.
  bool operator==(const InteractiveTutorialStepKind& o) const {
    if (kase != o.kase) return false;
    if (kase == Case::message) return primaryActionTitle == o.primaryActionTitle;
    if (kase == Case::spotlight) return target == o.target && primaryActionTitle == o.primaryActionTitle;
    return true;
  }
  // "message", "spotlight:TARGET", "systemSheetInstructions" or "wait".
  std::string logName() const;
};

// An aggregate that the flows fill by position. Inserting or reordering members shifts the meaning
// of those initializers, so both must change together.
struct InteractiveTutorialStep {
  InteractiveTutorialStepID id;
  InteractiveTutorialStepKind kind;
  std::string title;
  std::string body;
  std::vector<std::string> bullets;
  InteractiveTutorialAttentionStyle attentionStyle = InteractiveTutorialAttentionStyle::standard;
  std::optional<InteractiveTutorialMedia> media;
  // Absent means no event matches; a spotlight with a button title can then still finish through
  // primaryAction.
  std::optional<InteractiveTutorialCompletion> completion;
  // Independent of retryStepID: the selector step has a retry step but no timeout, while
  // restartAlert has both.
  std::optional<double> timeoutSeconds;
  std::optional<std::string> timeoutMessage;
  std::optional<InteractiveTutorialStepID> retryStepID;

  // Compares every member, with the custom equality of the kind and the completion applied inside
  // it.
  bool operator==(const InteractiveTutorialStep&) const = default;
  QSizeF systemInstructionPanelSize() const;
  // Its completion, or the primary action a spotlight may offer beside it.
  bool completedBy(const InteractiveTutorialEvent& event) const;
};

// The order of steps is the order of the tour. Both built-in flows are returned as references to
// shared constants, so copy one before changing it.
struct InteractiveTutorialFlow {
  enum class FlowID { firstBluetoothSetup, postBluetoothRestart };
  FlowID id;
  std::vector<InteractiveTutorialStep> steps;

  bool operator==(const InteractiveTutorialFlow&) const = default;
  static const InteractiveTutorialFlow& firstBluetoothSetup();
  static const InteractiveTutorialFlow& postBluetoothRestart();
};
std::string toString(InteractiveTutorialFlow::FlowID id);
std::optional<InteractiveTutorialFlow::FlowID> interactiveTutorialFlowIDFromRawValue(std::string_view raw);

enum class InteractiveTutorialPhase { fresh, bluetoothRestartPending, completed };
std::string toString(InteractiveTutorialPhase phase);
// Returns nullopt for unknown text, where the stored-text reader below falls back to fresh.
std::optional<InteractiveTutorialPhase> interactiveTutorialPhaseFromRawValue(std::string_view raw);
// How a stored phase text reads: anything but the two later phases is fresh.
InteractiveTutorialPhase interactiveTutorialPhaseFromStored(const std::optional<std::string>& stored);

using InteractiveTutorialTargetFrames = std::map<InteractiveTutorialTarget, QRectF>;

// The coordinate space spotlight targets are measured in: the Easy page.
struct InteractiveTutorialCoordinateSpace {
  static constexpr const char* name = "velmora-interactive-tutorial";
};

// Merges a child's reported frames into the accumulated ones; the child wins.
struct InteractiveTutorialTargetPreferenceKey {
  static InteractiveTutorialTargetFrames defaultValue() { return {}; }
  static void reduce(InteractiveTutorialTargetFrames& value, const InteractiveTutorialTargetFrames& next) {
    // Assignment overwrites an existing entry, and targets missing from next keep their old frame.
    // With A and B held and a new B and C arriving, the result is the old A, the new B and C.
    for (const auto& [target, frame] : next) value[target] = frame;
  }
};

}  // namespace velmora
