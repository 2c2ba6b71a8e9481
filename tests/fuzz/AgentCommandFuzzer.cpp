// libFuzzer target for the agent endpoint's command parser: the first byte
// picks the path, the second the pointer surface, the rest is the body.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "Agent/EasyAgentEndpointCommand.h"

using velmora::EasyAgentEndpointCommand;

namespace {

// The array holds nine entries, matching the % 9 that picks one; changing its length means
// changing both.
constexpr const char* paths[] = {"/agent/v1/mouse/move",    "/agent/v1/mouse/down",   "/agent/v1/mouse/up",
                                 "/agent/v1/mouse/click",   "/agent/v1/mouse/drag",   "/agent/v1/mouse/scroll",
                                 "/agent/v1/keyboard/type", "/agent/v1/keyboard/key", "/agent/v1/other"};

bool finite(QPointF p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

}  // namespace

// Any outcome is acceptable as long as it is consistent; a broken rule traps, which libFuzzer
// reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both selector bytes must exist before the body can start at data + 2. The body itself may be
  // empty.
  if (size < 2) return 0;
  velmora::EasyAgentStatusSnapshot status;
  // An odd second byte gives a 390 by 844 surface, an even one a surface of zero size.
  const bool ready = data[1] & 1;
  status.input.pointerSurfaceWidth = ready ? 390 : 0;
  status.input.pointerSurfaceHeight = ready ? 844 : 0;
  auto command =
      EasyAgentEndpointCommand::makeCommand(paths[data[0] % 9], velmora::ByteSpan(data + 2, size - 2), status);
  if (!command) {
    // A refusal must explain itself with a message.
    if (command.error().refusal && command.error().refusal->message.empty()) __builtin_trap();
    return 0;
  }
  if (command->requestID.empty() || command->name().empty()) __builtin_trap();
  if (auto* drag = std::get_if<EasyAgentEndpointCommand::Drag>(&command->payload)) {
    // An accepted drag has 2 to 240 points, both ends included.
    if (drag->points.size() < 2 || drag->points.size() > 240) __builtin_trap();
    for (QPointF p : drag->points)
      if (!finite(p)) __builtin_trap();
  }
  if (auto* move = std::get_if<EasyAgentEndpointCommand::PointerMove>(&command->payload))
    if (!finite(move->point)) __builtin_trap();
  return 0;
}
