#pragma once

#include <QUrl>
#include <optional>
#include <string_view>

#include "Onboarding/VelmoraVideoLink.h"

namespace velmora {

// The two built-in guide videos, each made once on first use.
struct VelmoraVideoLinks {
  static const VelmoraVideoLink& bluetoothConnectionExample();
  static const VelmoraVideoLink& iphoneSetupPlaceholder();

  // The guide-video address the build set, unless VELMORA_SETUP_GUIDE_VIDEO_URL
  // is set in the environment when the links are first made.
  static std::string configuredGuideVideoAddress();

  // The address as the player may use it: https, or http to a loopback
  // address; the path "/tutorial.mp4"; no user or password. Anything else
  // (file:// included, which the media framework would open too) counts as
  // no address, with one log line; empty text is no address without one.
  static std::optional<QUrl> guideVideoURL(std::string_view address);
};

}  // namespace velmora
