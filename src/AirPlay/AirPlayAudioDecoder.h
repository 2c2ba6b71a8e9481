#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AirPlay/AirPlayDecodedAudioFrame.h"
#include "Platform/Core/Bytes.h"

namespace velmora {

// One AAC-ELD decoder of the audio pipeline, whichever back-end it is: the
// pipeline chooses one when the stream starts and hands it each packet's
// access units.
class AirPlayAudioDecoder {
 public:
  enum class Kind { inProcess, gstreamer };
  // A packet the decoder could not take: the drop reason and the action
  // text of the sink's packet log.
  struct Drop {
    std::string reason;
    std::string action;
  };
  // The PCM of all of the packet's units when they were decoded at once;
  // nothing when their PCM follows later through the decoder's callback.
  using Submission = std::expected<std::optional<AirPlayDecodedAudioFrame>, Drop>;

  virtual ~AirPlayAudioDecoder() = default;
  virtual Kind kind() const = 0;
  virtual Submission submitPacket(const std::vector<Bytes>& units, std::uint16_t sequenceNumber,
                                  std::uint32_t rtpTimestamp, long transportPacketCount) = 0;
  // The action text of a packet taken for later PCM.
  virtual std::string_view pendingAction() const = 0;
  virtual void stop(std::string_view reason) = 0;
};

}  // namespace velmora
