#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Onboarding/VelmoraSetupChecklistItem.h"
#include "Onboarding/VelmoraSetupTutorialSlide.h"

namespace velmora {

// The setup guide's state without a window: the slide, the ticks and what
// follows from them. It starts at the welcome slide with nothing ticked and
// stores nothing; the view is built over it.
class VelmoraSetupTutorialModel {
 public:
  // Told why the guide ends: "not-now" or "ready-to-go".
  using Dismiss = std::function<void(const std::string& reason)>;

  struct InfoRow {
    std::string icon;
    std::string title;
    std::string text;
  };

  explicit VelmoraSetupTutorialModel(Dismiss onDismiss);

  VelmoraSetupTutorialSlide selectedSlide() const { return selectedSlide_; }
  const std::set<std::string>& completedChecklistIDs() const { return completedChecklistIDs_; }
  long completedCount() const { return long(completedChecklistIDs_.size()); }
  bool canFinish() const { return completedCount() == long(allSetupChecklistItems.size()); }
  bool isCompleted(VelmoraSetupChecklistItem item) const;

  std::string primaryButtonTitle() const;
  std::string primaryButtonHelp() const;
  bool primaryButtonEnabled() const;
  bool showsBackButton() const { return selectedSlide_ != VelmoraSetupTutorialSlide::welcome; }
  bool showsVerificationHint() const {
    return selectedSlide_ == VelmoraSetupTutorialSlide::verification && !canFinish();
  }

  // The three rows of the first three slides; none on the last.
  static std::vector<InfoRow> infoRows(VelmoraSetupTutorialSlide slide);

  void moveForward();
  void moveBackward();
  void handlePrimaryAction();
  void notNow();
  void setChecklistItem(VelmoraSetupChecklistItem item, bool isOn);
  // The view came on screen.
  void appeared() const;

  // Told after the slide or the ticks change.
  std::function<void()> changed;

 private:
  void select(VelmoraSetupTutorialSlide slide);

  Dismiss onDismiss_;
  VelmoraSetupTutorialSlide selectedSlide_ = VelmoraSetupTutorialSlide::welcome;
  std::set<std::string> completedChecklistIDs_;
};

}  // namespace velmora
