#pragma once

#include <QObject>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Onboarding/InteractiveTutorialModel.h"

namespace velmora {

// One slide of the guide shown beside the Bluetooth selector.
struct InteractiveTutorialSelectorInstructionStep {
  std::string context;
  std::string title;
  std::string detail;
  bool isRequired = false;
  std::optional<std::string> alertLabel;  // turns the slide red
  std::optional<InteractiveTutorialMedia> media;

  bool operator==(const InteractiveTutorialSelectorInstructionStep&) const = default;
};

// The ten items beside the selector: two intro pages, the required warning,
// then the seven slides.
namespace selector_sequence {

const std::vector<InteractiveTutorialSelectorInstructionStep>& instructionSteps();
const std::array<std::string, 2>& introPages();
int itemCount();
constexpr int requiredIndex = 2;
constexpr int firstInstructionIndex = 3;
// The zero-based slide for an item, none for the intro, the warning and past the end.
std::optional<int> instructionIndex(int activeIndex);
std::string progressLabel(int activeIndex);
// How log lines name an item: "intro-1", "required-warning", "instruction-3-Find your iPhone", "unknown".
std::string activeDescription(int activeIndex);

}  // namespace selector_sequence

// Where the user is in the selector guide, and which step it belongs to.
// One per instruction panel, for the panel's whole life.
class InteractiveTutorialSelectorSequenceState : public QObject {
  Q_OBJECT

 public:
  int activeIndex() const { return activeIndex_; }
  const std::optional<InteractiveTutorialStepID>& ownerStepID() const { return ownerStepID_; }

  void resetIfNeeded(const std::string& reason);
  void updateOwnership(const InteractiveTutorialStep& step, const std::string& reason);
  // Callers clamp; this only records.
  void setActiveIndex(int index, const InteractiveTutorialStep& step, const std::string& source);

 signals:
  // Published on every set, even to the same value by a reset.
  void activeIndexChanged(int index);

 private:
  void publish(int index);

  int activeIndex_ = 0;
  std::optional<InteractiveTutorialStepID> ownerStepID_;
};

}  // namespace velmora
