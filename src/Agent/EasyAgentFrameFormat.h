#pragma once

namespace velmora {

enum class EasyAgentFrameFormat { jpeg, png };

}  // namespace velmora
