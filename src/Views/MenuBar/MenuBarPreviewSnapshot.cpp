/*
 * Gathers what the menu-bar popover shows into one value and answers questions about it: whether a
 * session is live, which picture to draw, and what text goes with it. The static factory fills the
 * fields once from the application state; the rules after it read only those fields, so answers
 * taken from the same snapshot agree with each other. The rules build on one another: the waiting
 * and phone-gone tests start from the session test, and the texts start from those tests. Sources
 * missing from the state stay empty optionals, which each rule checks before it looks inside.
 */
#include "Views/MenuBar/MenuBarPreviewSnapshot.h"

#include "App/AppState.h"
#include "App/ClassicStreamsPort.h"
#include "Display/VideoSource.h"

namespace velmora {

namespace {

// Must stay above the template: the template's inner call finds this overload by ordinary lookup,
// which sees only earlier declarations. An engaged optional that holds a null image counts as no
// frame.
bool hasFrame(const std::optional<QImage>& frame) { return frame && !frame->isNull(); }

// Answers for a whole source, so an absent source and a source without a picture both give false.
// Callers may dereference the source and its frame once this returns true.
template <typename T>
bool hasFrame(const std::optional<T>& manager) {
  return manager && hasFrame(manager->frame);
}

}  // namespace

MenuBarPreviewSnapshot MenuBarPreviewSnapshot::of(const AppState& state) {
  MenuBarPreviewSnapshot s;
  s.connectionState = state.connectionState();
  s.activeVideoSource = state.activeVideoSource();
  s.phoneScreenSize = state.phoneScreenSize();
  s.privacyBlurEnabled = state.mirrorPrivacyBlurEnabled();
  // Without running sources, these three fields stay empty, and the rules treat capture, AirPlay
  // and broadcast as absent.
  if (const PreviewPresencePort* running = state.runningSources().get()) {
    s.iosScreenCapture = running->capture();
    s.airPlay = running->airPlay();
    s.broadcast = running->broadcast();
  }
  if (const ClassicStreamsPort* classic = state.classicStreams()) {
    using Stream = ClassicStreamsPort::Stream;
    // Two levels of absence are kept apart here: no stream gives an empty outer optional, while a
    // stream that exists gives a Frames whose picture may still be missing.
    auto frames = [classic](Stream which) -> std::optional<Frames> {
      if (const VideoSource* source = classic->stream(which)) return Frames{source->latestFrame()};
      return std::nullopt;
    };
    s.h264 = frames(Stream::h264);
    s.mjpeg = frames(Stream::mjpeg);
    s.screenshot = frames(Stream::screenshot);
  }
  return s;
}

// The order matters. Capture and a connected phone count first; after that an AirPlay receiver
// that is present decides alone, so the broadcast receiver is asked only when AirPlay is absent.
// Listening is enough to count as live, even with no phone.
bool MenuBarPreviewSnapshot::hasActivePreviewSession() const {
  if (iosScreenCapture && (hasFrame(iosScreenCapture->frame) || iosScreenCapture->isCapturing)) return true;
  if (connectionState.isConnected()) return true;
  if (airPlay) return hasFrame(airPlay->frame) || airPlay->isClientConnected || airPlay->isListening;
  if (broadcast) return hasFrame(broadcast->frame) || broadcast->isClientConnected || broadcast->isListening;
  return false;
}

// The first match wins. Capture and AirPlay must be the active source as well as hold a frame; the
// others need only a frame. With AirPlay active but still without a picture, a broadcast frame is
// therefore returned, under the label "Easy".
std::optional<MenuBarPreviewSource> MenuBarPreviewSnapshot::currentPreviewSource() const {
  if (activeVideoSource == VelmoraVideoSourceKind::iosScreenCaptureUSB && hasFrame(iosScreenCapture))
    return MenuBarPreviewSource{"ios-screen-capture-usb", "USB Native", *iosScreenCapture->frame};
  if (activeVideoSource == VelmoraVideoSourceKind::airPlay && hasFrame(airPlay))
    return MenuBarPreviewSource{"easy-airplay", "AirPlay", *airPlay->frame};
  if (hasFrame(broadcast)) return MenuBarPreviewSource{"easy-replaykit", "Easy", *broadcast->frame};
  if (hasFrame(h264)) return MenuBarPreviewSource{"dev-h264", "Device", *h264->frame};
  if (hasFrame(mjpeg)) return MenuBarPreviewSource{"dev-mjpeg", "Device", *mjpeg->frame};
  if (hasFrame(screenshot)) {
    // Screenshots can arrive over either kind of link, so the label comes from the connection
    // state, not from the source.
    const char* label = std::holds_alternative<ConnectionState::Usb>(connectionState.value)    ? "USB"
                        : std::holds_alternative<ConnectionState::Wifi>(connectionState.value) ? "WiFi"
                                                                                               : "Connected";
    return MenuBarPreviewSource{"dev-screenshot", label, *screenshot->frame};
  }
  return std::nullopt;
}

// A picture that can be shown names itself, so label and thumbnail agree. Without one, the label
// falls back to a source that is merely running, then to the kind of connection.
std::string MenuBarPreviewSnapshot::connectionLabel() const {
  if (auto source = currentPreviewSource()) return source->label;
  if (iosScreenCapture && iosScreenCapture->isCapturing) return "USB Native";
  if (broadcast && (broadcast->isListening || broadcast->isClientConnected)) return "Easy";
  if (airPlay && (airPlay->isListening || airPlay->isClientConnected)) return "AirPlay";
  if (std::holds_alternative<ConnectionState::Usb>(connectionState.value)) return "USB";
  if (std::holds_alternative<ConnectionState::Wifi>(connectionState.value)) return "WiFi";
  return "Connected";
}

// Removes every reason for being live except a listening receiver: a connected phone, a capture,
// and a receiver that has a frame or a client each give false.
bool MenuBarPreviewSnapshot::isWaitingForPhone() const {
  if (!hasActivePreviewSession() || connectionState.isConnected()) return false;
  if (iosScreenCapture && (hasFrame(iosScreenCapture->frame) || iosScreenCapture->isCapturing)) return false;
  for (const auto& receiver : {airPlay, broadcast})
    if (receiver && (hasFrame(receiver->frame) || receiver->isClientConnected)) return false;
  return true;
}

// The phone-gone test comes first because a receiver that is still listening after its phone left
// would also pass the waiting test and get the more general text.
std::string MenuBarPreviewSnapshot::waitingText() const {
  if (isPhoneGone())
    return "The iPhone stopped mirroring. To mirror again, open Screen Mirroring on the phone and choose this "
           "computer.";
  if (isWaitingForPhone()) {
    if (airPlay && airPlay->isListening)
      return "Waiting for an iPhone: open Screen Mirroring on the phone and choose this computer.";
    // Reached only with AirPlay absent: a waiting session with AirPlay present implies that it is
    // listening, which the line above handles.
    return "Waiting for an iPhone to start its screen broadcast.";
  }
  if (iosScreenCapture && iosScreenCapture->isCapturing &&
      activeVideoSource == VelmoraVideoSourceKind::iosScreenCaptureUSB)
    return "Waiting for the first picture from the capture device.";
  return "Waiting for the first picture from the iPhone.";
}

// An AirPlay frame left over from the stopped session doesn't prevent this unless AirPlay is still
// the active source, because the picture test goes through currentPreviewSource().
bool MenuBarPreviewSnapshot::isPhoneGone() const {
  if (!airPlay || !airPlay->stoppedMirroring || !hasActivePreviewSession()) return false;
  if (connectionState.isConnected() || currentPreviewSource()) return false;
  return !(iosScreenCapture && (hasFrame(iosScreenCapture->frame) || iosScreenCapture->isCapturing));
}

std::string MenuBarPreviewSnapshot::unreachableReason() const {
  if (hasActivePreviewSession() || !airPlay) return {};
  return airPlay->problem;
}

// Height over width, so a portrait phone gives more than 1. A width of zero or less would make the
// division meaningless and falls back to 844 / 390, about 2.16.
double MenuBarPreviewSnapshot::phoneAspectRatio() const {
  if (phoneScreenSize.width() > 0) return phoneScreenSize.height() / phoneScreenSize.width();
  return 844.0 / 390.0;
}

}  // namespace velmora
