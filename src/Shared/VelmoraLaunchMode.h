#pragma once

#include <string>

namespace velmora {

// The page a main window shows.
enum class VelmoraLaunchMode { home, easy, settings };

std::string toString(VelmoraLaunchMode mode);

}  // namespace velmora
