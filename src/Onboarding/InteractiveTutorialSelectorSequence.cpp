/*
 * Holds the text of the guided Bluetooth selector sequence and tracks which of its items is
 * active. The items form one index range: two intro pages, a required warning and the instruction
 * steps, and the label functions translate an index into text. The state object pairs that index
 * with the step that owns it. updateOwnership starts the sequence at 0 when the selector step is
 * entered, keeps the position while it stays current and resets it on leaving; setActiveIndex
 * moves within it, and changes go out through activeIndexChanged.
 */
#include "Onboarding/InteractiveTutorialSelectorSequence.h"

#include <algorithm>

#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {
const Logger& log() { return VelmoraLogger::easyMode(); }
}  // namespace

namespace selector_sequence {

// Built on first use and shared by reference. Progress labels and itemCount take their totals from
// this list, so adding a step updates both.
const std::vector<InteractiveTutorialSelectorInstructionStep>& instructionSteps() {
  static const std::vector<InteractiveTutorialSelectorInstructionStep> steps{
      {"On your iPhone", "Open Bluetooth Settings", "Open Settings > Bluetooth and keep this screen visible.", false,
       std::nullopt, std::nullopt},
      {"On your iPhone", "Forget this computer if it is already paired",
       "If you already see this computer in My Devices, tap the info button and choose Forget This Device before "
       "continuing.",
       true, "Required", std::nullopt},
      // The phone starts the pairing; the selector only lists and selects.
      {"On your iPhone", "Tap this computer",
       "Under Other Devices, tap this computer's name. It can take a few seconds to appear there.", false, std::nullopt,
       std::nullopt},
      {"On this computer", "Confirm the pairing code",
       "When Velmora shows a pairing code, check that the iPhone shows the same one, then confirm it here.", false,
       "Important", std::nullopt},
      {"Back on your iPhone", "Confirm pairing on the iPhone",
       "When your iPhone asks for permission, confirm the pairing request.", false, std::nullopt, std::nullopt},
      {"On this computer", "Find your iPhone",
       "In the Bluetooth selector, look for your iPhone in the Bluetooth devices list. It can take a few seconds to "
       "appear.",
       false, std::nullopt, std::nullopt},
      {"Back on this computer", "Select your iPhone, then press Select",
       "Make sure your iPhone is highlighted in the list, then press Select. Velmora continues by itself once the "
       "selection is confirmed.",
       false, std::nullopt, std::nullopt},
  };
  return steps;
}

const std::array<std::string, 2>& introPages() {
  static const std::array<std::string, 2> pages{
      "Some steps happen on your iPhone. Others happen here on this computer.",
      "Follow them in order. Velmora will keep the next action visible."};
  return pages;
}

// The three extra items are the two intro pages and the required warning; with the seven
// instructions that makes 10.
int itemCount() { return static_cast<int>(instructionSteps().size()) + 3; }

std::optional<int> instructionIndex(int activeIndex) {
  // Converts a position in the whole sequence to a zero-based position in the instructions. Items
  // before the first instruction come out negative, and those past the end reach the list's size;
  // both give nullopt, so callers can index with the result.
  const int index = activeIndex - firstInstructionIndex;
  if (index < 0 || index >= static_cast<int>(instructionSteps().size())) return std::nullopt;
  return index;
}

std::string progressLabel(int activeIndex) {
  if (activeIndex == 0 || activeIndex == 1) return "Read this first";
  if (activeIndex == requiredIndex) return "Required before connecting";
  // The stored index counts from zero and the label from one, so the first instruction reads
  // "Guided step 1 of 7". An index in none of the groups falls through to the general label.
  if (const auto index = instructionIndex(activeIndex))
    return "Guided step " + std::to_string(*index + 1) + " of " + std::to_string(instructionSteps().size());
  return "Guided setup";
}

// Uses the same groups as progressLabel but names the exact item: index 0 gives "intro-1", and the
// first instruction gives "instruction-1-Open Bluetooth Settings".
std::string activeDescription(int activeIndex) {
  if (activeIndex == 0 || activeIndex == 1) return "intro-" + std::to_string(activeIndex + 1);
  if (activeIndex == requiredIndex) return "required-warning";
  if (const auto index = instructionIndex(activeIndex))
    return "instruction-" + std::to_string(*index + 1) + "-" + instructionSteps()[*index].title;
  return "unknown";
}

}  // namespace selector_sequence

void InteractiveTutorialSelectorSequenceState::publish(int index) {
  // Stored before the signal, so a directly connected slot that reads the state sees the new
  // index. The signal goes out even when the value is the same; callers wanting silence must check
  // first.
  activeIndex_ = index;
  emit activeIndexChanged(index);
}

void InteractiveTutorialSelectorSequenceState::resetIfNeeded(const std::string& reason) {
  // Both parts matter: an owner may be set while the index is still 0, and that ownership has to
  // be cleared too. With nothing to clear, no signal is sent.
  if (!ownerStepID_ && activeIndex_ == 0) {
    log().debug("[InteractiveTutorialSelectorSequence] reset skipped reason=%{public}s branch=already-initial", reason);
    return;
  }
  // Copied before the reset, because the log line below reports the values that were replaced.
  const std::string previous = ownerStepID_ ? toString(*ownerStepID_) : "none";
  const long previousIndex = activeIndex_;
  ownerStepID_.reset();
  publish(0);
  log().info("[InteractiveTutorialSelectorSequence] state reset reason=%{public}s previousStep=%{public}s "
             "previousIndex=%ld",
             reason, previous, previousIndex);
}

void InteractiveTutorialSelectorSequenceState::updateOwnership(const InteractiveTutorialStep& step,
                                                               const std::string& reason) {
  constexpr auto selector = InteractiveTutorialStepID::macBluetoothSelector;
  if (step.id != selector) {
    // Any step other than the selector ends the sequence, so coming back to the selector later
    // starts at the first intro page.
    resetIfNeeded(reason + " leaving selector for " + toString(step.id));
    return;
  }
  // Repeated calls for the same step must not restart the sequence; the reader keeps their place
  // and no signal is sent.
  if (ownerStepID_ == selector) {
    log().debug("[InteractiveTutorialSelectorSequence] state preserved reason=%{public}s step=%{public}s "
                "activeIndex=%ld",
                reason, toString(step.id), static_cast<long>(activeIndex_));
    return;
  }
  // Ownership is set before publishing, so a slot reacting to the signal already finds the
  // sequence owned.
  ownerStepID_ = selector;
  publish(0);
  log().info("[InteractiveTutorialSelectorSequence] state initialized reason=%{public}s step=%{public}s activeIndex=0",
             reason, toString(step.id));
}

void InteractiveTutorialSelectorSequenceState::setActiveIndex(int index, const InteractiveTutorialStep& step,
                                                              const std::string& source) {
  // Taken over before the comparison, so the step becomes the owner even if the index does not
  // move. If that step is not the selector, the next updateOwnership for the selector starts again
  // at 0.
  ownerStepID_ = step.id;
  if (index == activeIndex_) {
    log().debug("[InteractiveTutorialSelectorSequence] active index unchanged source=%{public}s step=%{public}s "
                "index=%ld",
                source, toString(step.id), static_cast<long>(index));
    return;
  }
  // Saved first, since publish overwrites the member and the log needs the old index.
  const long from = activeIndex_;
  publish(index);
  log().info("[InteractiveTutorialSelectorSequence] active index changed source=%{public}s step=%{public}s from=%ld "
             "to=%ld",
             source, toString(step.id), from, static_cast<long>(index));
}

}  // namespace velmora
