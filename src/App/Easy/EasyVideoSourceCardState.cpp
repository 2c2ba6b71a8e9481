/*
 * Turns a card kind into its raw string and back, and builds a card's accessibility identifiers
 * and log line. The parser, the three identifiers and the log line all go through toString, so a
 * changed raw value changes them together.
 */
#include "App/Easy/EasyVideoSourceCardState.h"

namespace velmora {

std::string toString(EasyVideoSourceCardKind kind) {
  switch (kind) {
    case EasyVideoSourceCardKind::broadcast: return "replayKit";
    case EasyVideoSourceCardKind::airPlay: return "airPlay";
    case EasyVideoSourceCardKind::usbNative: return "usbNative";
  }
  return "airPlay";
}

// Compares the text with toString of each kind instead of keeping a second table: "replayKit"
// gives broadcast, while the enumerator's own name "broadcast" gives nullopt.
std::optional<EasyVideoSourceCardKind> easyVideoSourceCardKindFromRawValue(std::string_view raw) {
  for (auto kind :
       {EasyVideoSourceCardKind::broadcast, EasyVideoSourceCardKind::airPlay, EasyVideoSourceCardKind::usbNative})
    if (raw == toString(kind)) return kind;
  return std::nullopt;
}

std::string EasyVideoSourceCardState::cardAccessibilityIdentifier() const {
  return "easy-video-source-" + toString(kind);
}

std::string EasyVideoSourceCardState::actionAccessibilityIdentifier() const {
  return "easy-video-source-action-" + toString(kind);
}

std::string EasyVideoSourceCardState::refreshAccessibilityIdentifier() const {
  return "easy-video-source-refresh-" + toString(kind);
}

namespace {

constexpr std::string_view pinStatusPrefix = "PIN ";

// A pending pairing PIN reads "PIN ****" in logs: the digits stay on screen.
std::string redactedStatus(const std::string& status) {
  // One star replaces each character after the prefix, so "PIN 1234" becomes "PIN ****" and its
  // length still shows. A bare "PIN " has nothing to hide and is returned as it is.
  if (status.size() <= pinStatusPrefix.size() || status.compare(0, pinStatusPrefix.size(), pinStatusPrefix) != 0)
    return status;
  return "PIN " + std::string(status.size() - pinStatusPrefix.size(), '*');
}

}  // namespace

std::string EasyVideoSourceCardState::logSummary() const {
  return "kind=" + toString(kind) + " title=" + title + " status=" + redactedStatus(status) + " detail=" + detail +
         " displayed=" + (isDisplayed ? "true" : "false") + " dimmed=" + (isDimmed ? "true" : "false") +
         " action=" + actionTitle;
}

}  // namespace velmora
