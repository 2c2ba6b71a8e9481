#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>

namespace velmora {

// Reading the values of a notification's user information. Numbers are
// read as numbers of any width, never from text; Booleans and strings only
// as themselves.
struct EasyNotificationValues {
  using UserInfo = std::map<std::string, std::any>;

  // An integer as itself, a floating-point number cut toward zero.
  static std::optional<long long> intValue(const std::any* value);
  static std::optional<double> doubleValue(const std::any* value);
  static std::optional<std::string> stringValue(const std::any* value);
  static std::optional<bool> boolValue(const std::any* value);
  // The value under `key`, or none.
  static const std::any* find(const UserInfo& info, const std::string& key);
};

}  // namespace velmora
