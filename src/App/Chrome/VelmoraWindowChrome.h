#pragma once

#include <QSizeF>
#include <string>

namespace velmora {

// The look of a main window: the dashboard (home and settings pages) or the
// phone presentation of Easy mode.
enum class VelmoraWindowChromeStyle { standard, iPhoneMirroringPresentation };

std::string toString(VelmoraWindowChromeStyle style);

// How a hosting window's width follows an aspect ratio.
struct VelmoraWindowAspectPolicy {
  enum class Kind { contentAspect, visibleContentPhoneSurface, disabled };

  Kind kind = Kind::disabled;
  QSizeF size;                    // contentAspect: the ratio's size; visibleContentPhoneSurface: the phone's size
  double reservedTopHeight = 0;   // visibleContentPhoneSurface only

  static VelmoraWindowAspectPolicy contentAspect(QSizeF size) { return {Kind::contentAspect, size, 0}; }
  static VelmoraWindowAspectPolicy visibleContentPhoneSurface(QSizeF phoneSize, double reservedTopHeight) {
    return {Kind::visibleContentPhoneSurface, phoneSize, reservedTopHeight};
  }
  static VelmoraWindowAspectPolicy disabled() { return {}; }

  bool isDisabled() const { return kind == Kind::disabled; }
  // Plain floating-point equality: a NaN component never compares equal.
  bool operator==(const VelmoraWindowAspectPolicy& other) const;

  std::string logDescription() const;
  // "contentAspect" or "visibleContentPhoneSurface" (empty when disabled).
  std::string policyName() const;
};


}  // namespace velmora
