#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Turns a technical connection error into one of eight plain sentences that
// say what to do.
struct CustomerFacingConnectionError {
  // A text that already is one of the sentences comes back unchanged, so a
  // message mapped twice on its way up keeps its meaning.
  static std::string message(std::string_view rawMessage);
};

}  // namespace velmora
