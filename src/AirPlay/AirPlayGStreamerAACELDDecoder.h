#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AirPlay/AirPlayAudioDecoder.h"
#include "AirPlay/AirPlayDecodedAudioFrame.h"
#include "Platform/Core/Bytes.h"

class QProcess;

namespace velmora {

class DispatchQueue;

// Decodes the AAC-ELD stream in a gst-launch-1.0 child: access units go to
// its standard input as one byte stream, interleaved Float32 PCM comes back
// on its standard output and is cut into whole sample frames. Lives on the
// owner's queue (which must run a Qt event loop for the child's pipes);
// hold it in a shared_ptr.
class AirPlayGStreamerAACELDDecoder final : public AirPlayAudioDecoder,
                                            public std::enable_shared_from_this<AirPlayGStreamerAACELDDecoder> {
 public:
  struct PCMMetadata {
    std::uint16_t sequenceNumber = 0;
    std::uint32_t rtpTimestamp = 0;
    long submittedAccessUnits = 0;
    bool operator==(const PCMMetadata&) const = default;
  };
  using OnPCM = std::function<void(const AirPlayDecodedAudioFrame& frame, std::uint16_t sequenceNumber,
                                   std::uint32_t rtpTimestamp, long submittedAccessUnits)>;

  // A decoder bound to the first executable of the search list, or nothing.
  // The child is not started yet.
  static std::shared_ptr<AirPlayGStreamerAACELDDecoder> makeIfAvailable(double sampleRate, long channelCount,
                                                                        DispatchQueue& callbackQueue, OnPCM onPCM);
  ~AirPlayGStreamerAACELDDecoder() override;

  Kind kind() const override { return Kind::gstreamer; }
  // The units go to the child; their PCM comes through OnPCM.
  Submission submitPacket(const std::vector<Bytes>& units, std::uint16_t sequenceNumber, std::uint32_t rtpTimestamp,
                          long transportPacketCount) override;
  std::string_view pendingAction() const override { return "submitted-gstreamer"; }

  bool start();
  bool submit(const std::vector<Bytes>& frames, std::uint16_t sequenceNumber, std::uint32_t rtpTimestamp,
              long transportPacketCount);
  void stop(std::string_view reason) override;

  const std::string& executablePath() const { return executablePath_; }
  bool isRunning() const;
  long submittedAccessUnits() const { return submittedAccessUnits_; }
  long submittedBytes() const { return submittedBytes_; }
  long emittedPCMChunks() const { return emittedPCMChunks_; }
  long emittedPCMBytes() const { return emittedPCMBytes_; }
  std::size_t pcmRemainderBytes() const { return pcmRemainder_.size(); }

  AirPlayGStreamerAACELDDecoder(std::string executablePath, double sampleRate, long channelCount,
                                DispatchQueue& callbackQueue, OnPCM onPCM);

 private:
  void handlePCMOutput(const Bytes& bytes);
  void handleTermination(int status, std::uint64_t generation);
  void stopProcessOnly(std::string_view reason);
  int releaseProcess();  // returns the child's exit status

  std::string executablePath_;
  double sampleRate_;
  long channelCount_;
  DispatchQueue* callbackQueue_;
  OnPCM onPCM_;
  QProcess* process_ = nullptr;  // owns the child and its output pipes
  // Our end of the child's standard input: a packet socket, so that each
  // access unit is one read of the child's however far behind it is (raw
  // AAC has no framing of its own). -1 while there is no child.
  int unitSocket_ = -1;
  std::uint64_t generation_ = 0;
  Bytes pcmRemainder_;
  PCMMetadata lastMetadata_;
  long submittedAccessUnits_ = 0;
  long submittedBytes_ = 0;
  long emittedPCMBytes_ = 0;
  long emittedPCMChunks_ = 0;
  bool loggedFirstPCM_ = false;
  bool loggedNoPCMYet_ = false;
  bool isStopping_ = false;
};

}  // namespace velmora
