/*
 * Turns a status colour into its lower-case name.
 */
#include "App/Easy/EasyNamedColor.h"

namespace velmora {

std::string toString(EasyNamedColor color) {
  switch (color) {
    case EasyNamedColor::secondary: return "secondary";
    case EasyNamedColor::blue: return "blue";
    case EasyNamedColor::indigo: return "indigo";
    case EasyNamedColor::cyan: return "cyan";
    case EasyNamedColor::green: return "green";
    case EasyNamedColor::orange: return "orange";
    case EasyNamedColor::red: return "red";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "secondary";
}

}  // namespace velmora
