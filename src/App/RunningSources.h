#pragma once

#include <QImage>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace velmora {

class AirPlayScreenStreamManager;
class IOSScreenCaptureManager;
class BroadcastScreenStreamManager;
class VideoSource;

// What the menu-bar preview reads of the receivers and the capture together,
// whichever source is active: the AirPlay receiver keeps advertising while
// the cable captures.
class PreviewPresencePort {
 public:
  struct Capture {
    std::optional<QImage> frame;
    bool isCapturing = false;
  };
  struct Receiver {
    Receiver(std::optional<QImage> frame = {}, bool isClientConnected = false, bool isListening = false)
        : frame(std::move(frame)), isClientConnected(isClientConnected), isListening(isListening) {}
    std::optional<QImage> frame;
    bool isClientConnected = false;
    bool isListening = false;  // the AirPlay receiver: advertising
    // The AirPlay receiver: its phone was mirroring and has gone since.
    bool stoppedMirroring = false;
    // The AirPlay receiver: why it cannot be found, in the user's words, while it cannot.
    std::string problem;
  };
  virtual ~PreviewPresencePort() = default;
  virtual std::optional<Receiver> airPlay() const = 0;
  virtual std::optional<Receiver> broadcast() const = 0;
  virtual std::optional<Capture> capture() const = 0;
};

// What the diagnostics show that only the real managers have.
class SourceDetailsPort {
 public:
  virtual ~SourceDetailsPort() = default;
  virtual const AirPlayScreenStreamManager* airPlayDetails() const = 0;
  virtual const IOSScreenCaptureManager* captureDetails() const = 0;
};

// What the classic window's cable view reads of the capture beyond the
// common source: its own status words, and the stop that clears its frame.
class CableStatusPort {
 public:
  virtual ~CableStatusPort() = default;
  // The capture as a video source; null when none runs.
  virtual std::shared_ptr<VideoSource> cableSource() const = 0;
  virtual std::string cableStatusText() const = 0;
  // Stops the capture with its frame cleared.
  virtual void stopCapture(const std::string& reason) const = 0;
};

// The managers a mode keeps running beside its active source, as AppState
// holds them: each rule that reads several at once sees its own port, and a
// disconnect stops them. Main thread only.
class RunningSources final : public PreviewPresencePort, public SourceDetailsPort, public CableStatusPort {
 public:
  RunningSources(std::shared_ptr<AirPlayScreenStreamManager> airPlay, std::shared_ptr<IOSScreenCaptureManager> capture,
                 std::shared_ptr<BroadcastScreenStreamManager> broadcast = nullptr);
  ~RunningSources() override;

  std::optional<Receiver> airPlay() const override;
  std::optional<Receiver> broadcast() const override;
  std::optional<Capture> capture() const override;
  const AirPlayScreenStreamManager* airPlayDetails() const override { return airPlay_.get(); }
  const IOSScreenCaptureManager* captureDetails() const override { return capture_.get(); }
  std::shared_ptr<VideoSource> cableSource() const override;
  std::string cableStatusText() const override;

  bool hasAirPlay() const { return airPlay_ != nullptr; }
  bool hasCapture() const { return capture_ != nullptr; }
  bool hasBroadcast() const { return broadcast_ != nullptr; }
  // A disconnect's steps: the capture stops with its frame cleared; the
  // receiver stops; the broadcast shell is only let go.
  void stopCapture(const std::string& reason) const override;
  void stopAirPlay() const;

 private:
  std::shared_ptr<AirPlayScreenStreamManager> airPlay_;
  std::shared_ptr<IOSScreenCaptureManager> capture_;
  std::shared_ptr<BroadcastScreenStreamManager> broadcast_;
  // Follows the receiver's health from the start, so that a phone that has
  // gone is told apart from one that never came.
  struct AirPlayWatch;
  std::shared_ptr<AirPlayWatch> airPlayWatch_;
  std::unique_ptr<QObject> airPlayWatchContext_;
};

}  // namespace velmora
