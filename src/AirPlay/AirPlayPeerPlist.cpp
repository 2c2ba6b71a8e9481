/*
 * Runs a bounded shape check ahead of the property-list parser, so an unfit body is logged and
 * refused without being parsed.
 */
#include "AirPlay/AirPlayPeerPlist.h"

#include "Utilities/VelmoraLogger.h"

namespace velmora::AirPlayPeerPlist {

std::expected<void, std::string> check(ByteSpan body) { return Plist::checkShape(body, maximumDepth); }

std::expected<PlistValue, std::string> parse(ByteSpan body) {
  // An empty body skips the check and its log line; the parser's own answer is returned.
  if (body.empty()) return Plist::parse(body);
  if (auto fit = check(body); !fit) {
    VelmoraLogger::airPlay().error("[AirPlayPlist] body refused bytes=%ld reason=%{public}s",
                                   static_cast<long>(body.size()), fit.error());
    return std::unexpected(fit.error());
  }
  return Plist::parse(body);
}

}  // namespace velmora::AirPlayPeerPlist
