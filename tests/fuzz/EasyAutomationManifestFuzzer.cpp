// libFuzzer target for the automation manifest reader and the replay
// readers of what it decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Automation/EasyAutomationReplayManifest.h"

// Input that doesn't decode ends the run early. For a scroll event, isReplayable and
// replayWheelDelta must agree; when one says yes and the other no, the trap makes libFuzzer report
// a crash. Events without an input are skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest =
      velmora::EasyAutomationReplayManifest::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (const auto& event : manifest->events) {
    if (!event.input) continue;
    const auto& in = *event.input;
    const bool replayable = in.isReplayable();
    if (auto keys = in.replayKeys()) {
      for (auto k : *keys) (void)k;
    }
    auto wheel = in.replayWheelDelta();
    if (in.kind == "scroll" && replayable != wheel.has_value()) __builtin_trap();
    (void)in.detailInt("modifiers");
    (void)in.detailInt("value");
  }
  return 0;
}
