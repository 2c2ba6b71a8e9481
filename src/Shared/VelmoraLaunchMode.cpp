/*
 * Turns a launch mode into its lower-case name; a value outside the enumerators reads as "home".
 */
#include "Shared/VelmoraLaunchMode.h"

namespace velmora {

std::string toString(VelmoraLaunchMode mode) {
  switch (mode) {
    case VelmoraLaunchMode::home: return "home";
    case VelmoraLaunchMode::easy: return "easy";
    case VelmoraLaunchMode::settings: return "settings";
  }
  return "home";
}

}  // namespace velmora
