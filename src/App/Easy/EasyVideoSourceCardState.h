#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "App/Easy/EasyNamedColor.h"

namespace velmora {

enum class EasyVideoSourceCardKind { broadcast, airPlay, usbNative };

std::string toString(EasyVideoSourceCardKind kind);  // the raw value
// Exactly the three raw values, in their letter case.
std::optional<EasyVideoSourceCardKind> easyVideoSourceCardKindFromRawValue(std::string_view raw);

// What one video-source card shows; the card widget draws nothing else.
struct EasyVideoSourceCardState {
  EasyVideoSourceCardKind kind = EasyVideoSourceCardKind::airPlay;
  std::string title;
  std::string status;
  std::string detail;
  std::string systemImage;
  EasyNamedColor dotColor = EasyNamedColor::secondary;
  bool isDisplayed = false;
  bool isDimmed = false;
  std::string actionTitle;
  std::string help;

  bool operator==(const EasyVideoSourceCardState&) const = default;

  // A list of cards holds each kind at most once.
  std::string id() const { return toString(kind); }
  std::string cardAccessibilityIdentifier() const;
  std::string actionAccessibilityIdentifier() const;
  std::string refreshAccessibilityIdentifier() const;
  // The fields as they are, unquoted. A pending PIN never appears in clear
  // here: log lines are kept, the screen is not.
  std::string logSummary() const;
};

}  // namespace velmora
