#pragma once

#include <QWidget>
#include <functional>

#include "Onboarding/VelmoraSetupChecklistItem.h"

class QCheckBox;

namespace velmora {

// One tickable readiness item: a check box named by the item's label, its
// detail below. The ticked state is the caller's, read and written through
// the two functions; the row keeps none of its own.
class VelmoraSetupChecklistRow : public QWidget {
 public:
  struct Binding {
    std::function<bool()> get;
    std::function<void(bool)> set;
  };
  VelmoraSetupChecklistRow(VelmoraSetupChecklistItem item, Binding isOn, QWidget* parent = nullptr);

  // Shows the binding's value again.
  void refresh();
  QCheckBox* checkBox() const { return checkBox_; }

 private:
  VelmoraSetupChecklistItem item_;
  Binding isOn_;
  QCheckBox* checkBox_ = nullptr;
};

}  // namespace velmora
