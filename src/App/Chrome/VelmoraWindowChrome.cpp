/*
 * Turns the chrome style and the aspect policy into text and compares two policies. In a policy,
 * kind decides which of the other fields count, so each policy method here switches on kind and
 * reads only the fields which that kind uses. The return after each switch covers a kind value
 * outside the enumerators.
 */
#include "App/Chrome/VelmoraWindowChrome.h"

#include "Utilities/LogFormat.h"

#include <charconv>
#include <cmath>

namespace velmora {

std::string toString(VelmoraWindowChromeStyle style) {
  return style == VelmoraWindowChromeStyle::standard ? "standard" : "iPhoneMirroringPresentation";
}

bool VelmoraWindowAspectPolicy::operator==(const VelmoraWindowAspectPolicy& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    // Two disabled policies are equal whatever size they carry.
    case Kind::disabled: return true;
    // QSizeF's own == compares fuzzily and would treat nearly equal sizes as the same, so width
    // and height are compared one by one.
    case Kind::contentAspect: return size.width() == other.size.width() && size.height() == other.size.height();
    case Kind::visibleContentPhoneSurface:
      return size.width() == other.size.width() && size.height() == other.size.height() &&
             reservedTopHeight == other.reservedTopHeight;
  }
  return false;
}

std::string VelmoraWindowAspectPolicy::logDescription() const {
  switch (kind) {
    case Kind::contentAspect:
      return "contentAspect(width:" + shortestDecimalText(size.width()) +
             ",height:" + shortestDecimalText(size.height()) + ")";
    case Kind::visibleContentPhoneSurface:
      return "visibleContentPhoneSurface(phoneWidth:" + shortestDecimalText(size.width()) +
             ",phoneHeight:" + shortestDecimalText(size.height()) +
             ",reservedTopHeight:" + shortestDecimalText(reservedTopHeight) + ")";
    case Kind::disabled: return "disabled";
  }
  return "disabled";
}

std::string VelmoraWindowAspectPolicy::policyName() const {
  switch (kind) {
    case Kind::contentAspect: return "contentAspect";
    case Kind::visibleContentPhoneSurface: return "visibleContentPhoneSurface";
    case Kind::disabled: return {};
  }
  return {};
}

}  // namespace velmora
