/*
 * Supplies the guide's video links. The configured address goes through one filter that either
 * accepts it or turns it into no address, and the resulting link is kept for the rest of the
 * process.
 */
#include "Onboarding/VelmoraVideoLinks.h"

#include <QHostAddress>
#include <cstdlib>

#include "Utilities/VelmoraLogger.h"

#ifndef VELMORA_SETUP_GUIDE_VIDEO_URL
#define VELMORA_SETUP_GUIDE_VIDEO_URL ""
#endif

namespace velmora {

namespace {

bool isLoopbackLiteral(const QString& host) {
  QHostAddress address;
  // setAddress parses numeric addresses and looks up no names, so a literal loopback address
  // passes while the name localhost does not.
  return address.setAddress(host) && address.isLoopback();
}

// Returns the first reason that applies, as a word for the log, or null when the address may be
// used.
const char* refusal(const QUrl& url) {
  if (!url.isValid() || url.isRelative()) return "not-absolute";
  if (!url.userInfo().isEmpty()) return "credentials";
  const QString scheme = url.scheme().toLower();
  if (scheme == "http") {
    if (!isLoopbackLiteral(url.host())) return "http-not-loopback";
  } else if (scheme != "https") {
    return "scheme";
  }
  if (url.host().isEmpty()) return "no-host";
  if (url.path(QUrl::FullyEncoded) != "/tutorial.mp4") return "path";
  return nullptr;
}

}  // namespace

std::string VelmoraVideoLinks::configuredGuideVideoAddress() {
  // A variable that is set but empty still wins over the build's value.
  if (const char* configured = std::getenv("VELMORA_SETUP_GUIDE_VIDEO_URL")) return configured;
  return VELMORA_SETUP_GUIDE_VIDEO_URL;
}

std::optional<QUrl> VelmoraVideoLinks::guideVideoURL(std::string_view address) {
  if (address.empty()) return std::nullopt;
  const QUrl url(QString::fromUtf8(address.data(), qsizetype(address.size())), QUrl::StrictMode);
  if (const char* reason = refusal(url)) {
    // The address itself may carry a password: only the reason is logged.
    VelmoraLogger::video().info("[VelmoraVideoLinks] guide video address refused branch=no-address reason=%{public}s",
                                reason);
    return std::nullopt;
  }
  return url;
}

const VelmoraVideoLink& VelmoraVideoLinks::bluetoothConnectionExample() {
  // A function-local static is initialised once, even with several threads, so later changes to
  // the environment have no effect.
  static const VelmoraVideoLink link{"bluetooth-connection-example", "Bluetooth connection guide",
                                     guideVideoURL(configuredGuideVideoAddress())};
  return link;
}

const VelmoraVideoLink& VelmoraVideoLinks::iphoneSetupPlaceholder() {
  static const VelmoraVideoLink link{"iphone-setup-placeholder", "iPhone setup guide placeholder", std::nullopt};
  return link;
}

}  // namespace velmora
