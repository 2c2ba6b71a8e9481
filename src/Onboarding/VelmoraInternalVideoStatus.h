#pragma once

#include <string>

namespace velmora {

// Whether the internal player has a player for its link's address; `ready`
// says nothing about whether the media loads.
enum class VelmoraInternalVideoStatus { loading, ready, placeholder };

// "video loading", "native video player ready", "video link is not configured".
std::string statusText(VelmoraInternalVideoStatus status);

}  // namespace velmora
