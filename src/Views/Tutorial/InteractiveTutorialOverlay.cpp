#include "Views/Tutorial/InteractiveTutorialOverlay.h"

#include "Onboarding/InteractiveTutorialCoordinator.h"

namespace velmora {

InteractiveTutorialOverlay::InteractiveTutorialOverlay(InteractiveTutorialCoordinator& coordinator, bool pulse,
                                                       QWidget* parent)
    : QWidget(parent), coordinator_(coordinator), pulse_(pulse) {
  setObjectName("interactive-tutorial-overlay");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
}

bool InteractiveTutorialOverlay::drawsSomething() const { return coordinator_.currentStep() != nullptr; }

// The steps and their spotlights come with the tutorial's flows.
void InteractiveTutorialOverlay::paintEvent(QPaintEvent*) {}

}  // namespace velmora
