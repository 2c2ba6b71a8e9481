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
  // After a call that failed: no Secret Service answers on the session bus.
  // Any thread may ask.
  static bool secretServiceMissing();
};

}  // namespace velmora
