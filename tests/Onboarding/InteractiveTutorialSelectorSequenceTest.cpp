// The guide beside the Bluetooth selector: its ten items and the position
// that survives the panel's rebuilds but not a change of step.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Onboarding/InteractiveTutorialSelectorSequence.h"

using namespace velmora;
using namespace velmora::test;

namespace {

namespace seq = selector_sequence;
using ID = InteractiveTutorialStepID;

const InteractiveTutorialStep& stepWithID(ID id) {
  for (const auto& step : InteractiveTutorialFlow::firstBluetoothSetup().steps)
    if (step.id == id) return step;
  throw std::logic_error("no such step");
}

TEST(InteractiveTutorialSelectorSequence, ItemTable) {
  struct Case {
    int index;
    const char* progress;
    const char* description;
    std::optional<int> slide;
  };
  const Case cases[] = {
      {0, "Read this first", "intro-1", std::nullopt},
      {1, "Read this first", "intro-2", std::nullopt},
      {2, "Required before connecting", "required-warning", std::nullopt},
      {3, "Guided step 1 of 7", "instruction-1-Open Bluetooth Settings", 0},
      {5, "Guided step 3 of 7", "instruction-3-Tap this computer", 2},
      {9, "Guided step 7 of 7", "instruction-7-Select your iPhone, then press Select", 6},
      {10, "Guided setup", "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(seq::progressLabel(c.index), c.progress);
    EXPECT_EQ(seq::activeDescription(c.index), c.description);
    EXPECT_EQ(seq::instructionIndex(c.index), c.slide);
  }
  EXPECT_EQ(seq::itemCount(), 10);
  // Red slides: the required one, and "Important" though it is not required.
  const auto& slides = seq::instructionSteps();
  EXPECT_EQ(slides[1].alertLabel, "Required");
  EXPECT_TRUE(slides[1].isRequired);
  EXPECT_EQ(slides[3].alertLabel, "Important");
  EXPECT_FALSE(slides[3].isRequired);
  // Our own selector is named, never the system's.
  EXPECT_EQ(
      slides[5].detail,
      "In the Bluetooth selector, look for your iPhone in the Bluetooth devices list. It can take a few seconds to "
      "appear.");
}

TEST(InteractiveTutorialSelectorSequence, OwnershipKeepsOrResetsThePosition) {
  InteractiveTutorialSelectorSequenceState state;
  QSignalSpy published(&state, &InteractiveTutorialSelectorSequenceState::activeIndexChanged);
  const auto& selector = stepWithID(ID::macBluetoothSelector);
  const auto& restart = stepWithID(ID::restartAlert);

  state.resetIfNeeded("new");
  EXPECT_EQ(published.count(), 0);
  EXPECT_FALSE(state.ownerStepID());

  state.updateOwnership(selector, "first show");
  EXPECT_EQ(state.ownerStepID(), ID::macBluetoothSelector);
  EXPECT_EQ(state.activeIndex(), 0);
  EXPECT_EQ(published.count(), 1);

  state.setActiveIndex(5, selector, "test");
  published.clear();
  state.updateOwnership(selector, "refresh");
  EXPECT_EQ(state.activeIndex(), 5);
  EXPECT_EQ(published.count(), 0);

  // The same index publishes nothing but still claims the owner.
  published.clear();
  state.setActiveIndex(5, restart, "again");
  EXPECT_EQ(published.count(), 0);
  EXPECT_EQ(state.ownerStepID(), ID::restartAlert);

  state.setActiveIndex(5, selector, "back");
  state.updateOwnership(restart, "advance");
  EXPECT_EQ(state.activeIndex(), 0);
  EXPECT_FALSE(state.ownerStepID());

  // A reset from index 0 with an owner still publishes.
  state.updateOwnership(selector, "again");
  published.clear();
  state.resetIfNeeded("panel hidden test");
  EXPECT_EQ(published.count(), 1);
}

}  // namespace
