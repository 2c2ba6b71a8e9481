#pragma once

#include <optional>
#include <string>

namespace velmora {

// The phone's unlock passcode, kept only in the Secret Service as the
// generic password of service "com.tamsel.Velmora", account "devicePasscode".
struct PasscodeManager {
  static constexpr const char* service = "com.tamsel.Velmora";
  static constexpr const char* account = "devicePasscode";

  static std::optional<std::string> load();
  static bool save(const std::string& passcode);
  // True when no item remains.
  static bool remove();
};

}  // namespace velmora
