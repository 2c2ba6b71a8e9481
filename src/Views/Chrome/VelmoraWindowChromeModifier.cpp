/*
 * Turns a page's window parameters into size limits and sets up the widget that configures the
 * hosting window. The caller holds the accessor pointer: apply() fills it while it is null and
 * updates that same widget on later calls.
 */
#include "Views/Chrome/VelmoraWindowChromeModifier.h"

#include <QWidget>
#include <cmath>

namespace velmora {

VelmoraWindowChromeModifier::FrameRule VelmoraWindowChromeModifier::frameRule() const {
  const bool presentation = chromeStyle == VelmoraWindowChromeStyle::iPhoneMirroringPresentation;
  if (aspectPolicy.isDisabled()) {
    if (presentation) return {333, std::nullopt, std::nullopt};
    return {360, std::nullopt, 460};
  }
  // The policy's width is passed on as it is, even below the minimum.
  return {presentation ? 333.0 : 300.0, aspectPolicy.size.width(), std::nullopt};
}

VelmoraWindowAccessor VelmoraWindowChromeModifier::accessor() const {
  VelmoraWindowAccessor accessor;
  // Assigning through the shared base copies the whole parameter set at once.
  static_cast<VelmoraWindowParameters&>(accessor) = *this;
  return accessor;
}

void VelmoraWindowChromeModifier::apply(QWidget* host, QWidget* page,
                                        VelmoraWindowAccessor::AspectRatioView*& accessorView) const {
  const FrameRule rule = frameRule();
  if (page) {
    page->setMinimumSize(int(std::ceil(rule.minimumWidth)), int(std::ceil(rule.minimumHeight.value_or(0))));
    // An invalid QVariant removes the dynamic property, so an earlier ideal width does not linger.
    page->setProperty("velmoraIdealWidth", rule.idealWidth ? QVariant(*rule.idealWidth) : QVariant());
  }
  if (!accessorView) {
    accessorView = accessor().makeWidget(host);
    accessorView->setGeometry(host->rect());
    accessorView->lower();
    // A child added to an already visible parent stays hidden until shown.
    accessorView->show();
  } else {
    accessor().updateWidget(accessorView);
  }
}

}  // namespace velmora
