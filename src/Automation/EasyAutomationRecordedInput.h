#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Automation/EasyAutomationPoint.h"
#include "Platform/Queues/NotificationCenter.h"

namespace velmora {

// One input as the HID controller observed it, read from the payload of an
// input-observed notification.
struct EasyAutomationRecordedInput {
  using UserInfo = std::map<std::string, std::any>;

  std::string kind;
  std::string phase;
  std::string source;
  std::optional<std::string> eventType;
  std::optional<std::int64_t> eventNumber;
  std::optional<EasyAutomationPoint> eventLocationInWindow;
  std::optional<EasyAutomationPoint> localPoint;
  std::optional<EasyAutomationPoint> normalizedPoint;
  std::optional<EasyAutomationPoint> phonePoint;
  std::optional<EasyAutomationPoint> virtualPointerPoint;
  std::optional<EasyAutomationRect> surfaceFrameInWindow;
  std::optional<EasyAutomationSize> pointerSurfaceSize;
  std::optional<EasyAutomationRect> inputSurfaceFrameInWindow;
  std::optional<std::int64_t> displayRotationDegrees;
  std::optional<bool> absolutePointerTransportEnabled;
  std::optional<std::int64_t> buttons;
  std::map<std::string, std::string> details;

  // No input unless "kind", "phase" and "source" are texts; every other
  // value is taken when it converts.
  static std::optional<EasyAutomationRecordedInput> fromNotification(const Notification& notification);

  // Whether the input's phase always takes a key frame.
  bool requiresFrameKeypoint() const;

  // The payload's readers: an absent value, or one that does not convert,
  // gives none.
  static std::optional<std::int64_t> intValue(const std::any* value);
  static std::optional<double> doubleValue(const std::any* value);
  static std::optional<EasyAutomationPoint> point(const std::string& prefix, const UserInfo& userInfo);
  static std::optional<EasyAutomationRect> rect(const std::string& prefix, const UserInfo& userInfo);
  static std::optional<EasyAutomationSize> size(const std::string& prefix, const UserInfo& userInfo);

  nlohmann::ordered_json toJSON() const;
};

}  // namespace velmora
