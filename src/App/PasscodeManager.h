#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

class QObject;

namespace velmora {

// The phone's unlock passcode, kept only in the Secret Service as the
// generic password of service "com.tamsel.Velmora", account "devicePasscode".
struct PasscodeManager {
  static constexpr const char* service = "com.tamsel.Velmora";
  static constexpr const char* account = "devicePasscode";

  // Why a read found no passcode.
  enum class ReadFailure { noItem, locked, noSecretService, timedOut, failed };
  using ReadResult = std::expected<std::string, ReadFailure>;
  // An unlocked keyring answers within milliseconds and a locked one is told
  // without a read: only a stalled one is waited for this long.
  static constexpr std::chrono::milliseconds readDeadline{25000};

  static std::optional<std::string> load();
  // Without waiting: `done` is called on the main thread through `context`,
  // as soon as the bus answers when no Secret Service is on it or its
  // keyring is locked.
  static void read(QObject* context, std::function<void(ReadResult)> done,
                   std::chrono::milliseconds deadline = readDeadline);
  // The same for callers that only need the passcode: none for every failure.
  static void readOrNone(std::function<void(std::optional<std::string>)> done);
  static bool save(const std::string& passcode);
  // True when no item remains.
  static bool remove();
  // After a call that failed: no Secret Service answers on the session bus.
  // Any thread may ask.
  static bool secretServiceMissing();
};

}  // namespace velmora
