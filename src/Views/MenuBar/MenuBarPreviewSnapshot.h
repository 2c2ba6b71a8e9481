#pragma once

#include <QImage>
#include <QSizeF>
#include <optional>
#include <string>

#include "App/RunningSources.h"
#include "Device/ConnectionState.h"
#include "Shared/VelmoraVideoSourceKind.h"

namespace velmora {

class AppState;

// A source of the popover's thumbnail, built anew at each evaluation.
struct MenuBarPreviewSource {
  std::string id;
  std::string label;
  QImage frame;
};

// What the popover reads of AppState and its sources, copied once per
// refresh (frames are shared, not copied). Its rules are pure functions of
// this value. A source that AppState does not hold is absent.
struct MenuBarPreviewSnapshot {
  using Capture = PreviewPresencePort::Capture;
  using Receiver = PreviewPresencePort::Receiver;
  struct Frames {
    std::optional<QImage> frame;
  };

  ConnectionState connectionState = ConnectionState::disconnected();
  VelmoraVideoSourceKind activeVideoSource = VelmoraVideoSourceKind::none;
  QSizeF phoneScreenSize{390, 844};
  bool privacyBlurEnabled = false;
  std::optional<Capture> iosScreenCapture;
  std::optional<Receiver> airPlay;
  std::optional<Receiver> broadcast;
  std::optional<Frames> h264;
  std::optional<Frames> mjpeg;
  std::optional<Frames> screenshot;

  // The one place that reads the sources out of AppState.
  static MenuBarPreviewSnapshot of(const AppState& state);

  bool hasActivePreviewSession() const;
  std::optional<MenuBarPreviewSource> currentPreviewSource() const;
  std::string connectionLabel() const;
  // Live with no phone yet: only a receiver waits for one to come.
  bool isWaitingForPhone() const;
  // What the live popover waits for while it has no picture, in words.
  std::string waitingText() const;
  // Live only through a receiver whose phone has gone: nothing to show as live.
  bool isPhoneGone() const;
  // Why no phone can come, when the receiver is there but cannot be found; empty otherwise.
  std::string unreachableReason() const;
  double phoneAspectRatio() const;
};

}  // namespace velmora
