/*
 * Runs the setup guide as a small state machine made of the current slide and a set of ticked
 * checklist items. Moves go through select, which stores the slide and then calls the changed
 * callback; a tick calls it only when the set really changes. The primary button's title, help
 * text and enabled state are worked out from those two values at each call, so no copy can go
 * stale. The guide ends by calling the dismiss callback with a reason, which leaves the slide and
 * the ticks as they were.
 */
#include "Onboarding/VelmoraSetupTutorialModel.h"

#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {

const Logger& log() { return VelmoraLogger::easyMode(); }

// Cast to long to match %ld in the log format, since std::size_t can differ from it in width.
constexpr long totalItems = long(allSetupChecklistItems.size());

}  // namespace

VelmoraSetupTutorialModel::VelmoraSetupTutorialModel(Dismiss onDismiss) : onDismiss_(std::move(onDismiss)) {}

bool VelmoraSetupTutorialModel::isCompleted(VelmoraSetupChecklistItem item) const {
  // Ticks are held under their toString names, so lookup, insert and erase must all build the key
  // the same way.
  return completedChecklistIDs_.contains(toString(item));
}

std::string VelmoraSetupTutorialModel::primaryButtonTitle() const {
  return selectedSlide_ == VelmoraSetupTutorialSlide::verification ? "Ready to Go" : "Continue";
}

std::string VelmoraSetupTutorialModel::primaryButtonHelp() const {
  // This is the condition that disables the button, so the help text says why: with two of three
  // items ticked it asks for the rest, with three it falls back to the title.
  if (selectedSlide_ == VelmoraSetupTutorialSlide::verification && !canFinish())
    return "Complete all setup checks first";
  return primaryButtonTitle();
}

bool VelmoraSetupTutorialModel::primaryButtonEnabled() const {
  // The earlier slides can be passed with nothing ticked; the last one waits for canFinish.
  return selectedSlide_ != VelmoraSetupTutorialSlide::verification || canFinish();
}

std::vector<VelmoraSetupTutorialModel::InfoRow> VelmoraSetupTutorialModel::infoRows(VelmoraSetupTutorialSlide slide) {
  switch (slide) {
    case VelmoraSetupTutorialSlide::welcome:
      return {{"iphone", "Mirror your iPhone on your computer",
               "Velmora brings your iPhone screen into a desktop window for quick access."},
              {"keyboard", "Use computer input through Bluetooth",
               "Bluetooth lets Velmora forward keyboard and pointer actions to the iPhone."},
              {"checkmark.seal", "Finish with a short readiness check",
               "Confirm the basic setup items before starting your first session."}};
    case VelmoraSetupTutorialSlide::bluetooth:
      return {{"1.circle", "Open the Bluetooth setup", "Velmora prepares a Bluetooth HID connection for the iPhone."},
              {"2.circle", "Pair from iPhone settings",
               "On iPhone, open Settings, then Bluetooth, and select Velmora when it appears."},
              {"3.circle", "Return to Velmora", "Once paired, come back to this computer and finish connecting."}};
    case VelmoraSetupTutorialSlide::iphone:
      return {{"hand.tap", "Follow the iPhone prompts",
               "Allow the pairing when the iPhone asks, and type the PIN Velmora shows after choosing it in Screen "
               "Mirroring."},
              {"lock.open", "Keep the iPhone unlocked",
               "The first setup is easiest when the iPhone stays awake and near this computer."},
              {"arrowshape.turn.up.left", "Come back to this computer",
               "After the iPhone steps are done, continue to the final checks."}};
    case VelmoraSetupTutorialSlide::verification: return {};
  }
  return {};
}

void VelmoraSetupTutorialModel::select(VelmoraSetupTutorialSlide slide) {
  const auto previous = selectedSlide_;
  // Stored before changed is called, so a listener that reads the model sees the new slide.
  selectedSlide_ = slide;
  log().info("[SetupTutorial] slide changed from=%{public}s to=%{public}s", toString(previous), toString(slide));
  if (changed) changed();
}

void VelmoraSetupTutorialModel::moveForward() {
  // On the verification slide the raw value is 3, so this asks for 4, gets nothing and the slide
  // stays.
  const auto next = setupTutorialSlideFromRawValue(rawValue(selectedSlide_) + 1);
  if (!next) {
    log().info("[SetupTutorial] next skipped slide=%{public}s branch=no-next-slide", toString(selectedSlide_));
    return;
  }
  log().info("[SetupTutorial] next applied from=%{public}s to=%{public}s", toString(selectedSlide_), toString(*next));
  select(*next);
}

void VelmoraSetupTutorialModel::moveBackward() {
  // Welcome is 0, so this asks for -1 and gets nothing; from iphone, 2 - 1 gives bluetooth.
  const auto previous = setupTutorialSlideFromRawValue(rawValue(selectedSlide_) - 1);
  if (!previous) {
    log().info("[SetupTutorial] back skipped slide=%{public}s branch=no-previous-slide", toString(selectedSlide_));
    return;
  }
  log().info("[SetupTutorial] back applied from=%{public}s to=%{public}s", toString(selectedSlide_),
             toString(*previous));
  select(*previous);
}

void VelmoraSetupTutorialModel::handlePrimaryAction() {
  log().info("[SetupTutorial] primary tapped slide=%{public}s canFinish=%{bool}d", toString(selectedSlide_),
             canFinish());
  if (selectedSlide_ != VelmoraSetupTutorialSlide::verification) {
    moveForward();
  } else if (canFinish()) {
    log().info("[SetupTutorial] primary completed branch=ready-to-go");
    // The callback may be empty, and calling an empty std::function throws.
    if (onDismiss_) onDismiss_("ready-to-go");
  } else {
    // Repeats the check behind primaryButtonEnabled, so a call that arrives while the button
    // should be disabled is logged and changes nothing.
    log().info("[SetupTutorial] primary blocked branch=verification-incomplete completed=%ld", completedCount());
  }
}

void VelmoraSetupTutorialModel::notNow() {
  log().info("[SetupTutorial] not-now tapped slide=%{public}s", toString(selectedSlide_));
  if (onDismiss_) onDismiss_("not-now");
}

void VelmoraSetupTutorialModel::setChecklistItem(VelmoraSetupChecklistItem item, bool isOn) {
  const std::string id = toString(item);
  log().info("[SetupTutorial] checklist toggle requested item=%{public}s isOn=%{bool}d alreadyCompleted=%{bool}d", id,
             isOn, completedChecklistIDs_.contains(id));
  bool didChange = false;
  if (isOn) {
    // The second member is false when the item was already ticked, just as erase below returns 0
    // when it was not.
    didChange = completedChecklistIDs_.insert(id).second;
    log().info("[SetupTutorial] checklist branch=mark-complete item=%{public}s inserted=%{bool}d", id, didChange);
  } else {
    didChange = completedChecklistIDs_.erase(id) > 0;
    log().info("[SetupTutorial] checklist branch=mark-incomplete item=%{public}s removed=%{bool}d", id, didChange);
  }
  // A repeated toggle stops here without calling changed, so a view that sets the same value again
  // from that callback does not start a loop.
  if (!didChange) return;
  log().info("[SetupTutorial] checklist state changed completed=%ld total=%ld canFinish=%{bool}d", completedCount(),
             totalItems, canFinish());
  if (changed) changed();
}

void VelmoraSetupTutorialModel::appeared() const {
  log().info("[SetupTutorial] appeared slide=%{public}s checklistCompleted=%ld", toString(selectedSlide_),
             completedCount());
}

}  // namespace velmora
