#include "App/Chrome/VelmoraWindowChrome.h"

#include <charconv>
#include <cmath>

namespace velmora {

std::string toString(VelmoraWindowChromeStyle style) {
  return style == VelmoraWindowChromeStyle::standard ? "standard" : "iPhoneMirroringPresentation";
}

bool VelmoraWindowAspectPolicy::operator==(const VelmoraWindowAspectPolicy& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::disabled: return true;
    case Kind::contentAspect: return size.width() == other.size.width() && size.height() == other.size.height();
    case Kind::visibleContentPhoneSurface:
      return size.width() == other.size.width() && size.height() == other.size.height() &&
             reservedTopHeight == other.reservedTopHeight;
  }
  return false;
}

std::string shortestDoubleText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string VelmoraWindowAspectPolicy::logDescription() const {
  switch (kind) {
    case Kind::contentAspect:
      return "contentAspect(width:" + shortestDoubleText(size.width()) + ",height:" + shortestDoubleText(size.height()) +
             ")";
    case Kind::visibleContentPhoneSurface:
      return "visibleContentPhoneSurface(phoneWidth:" + shortestDoubleText(size.width()) +
             ",phoneHeight:" + shortestDoubleText(size.height()) +
             ",reservedTopHeight:" + shortestDoubleText(reservedTopHeight) + ")";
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
