/*
 * Stores, reads and deletes one keychain item and translates keychain status codes into simple
 * results. Each operation also feeds its outcome into a process-wide flag that records whether the
 * Secret Service is gone. The synchronous calls probe the bus after a failure to set that flag,
 * while the asynchronous read takes the answer from its own status.
 */
#include "App/PasscodeManager.h"

#include <QCoreApplication>
#include <atomic>

#include "Platform/Storage/Keychain.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {
const Logger& log() { return VelmoraLogger::unlock(); }

// Atomic because it is written after keychain calls and may be queried from any thread.
std::atomic<bool> secretServiceGone{false};

void noteSecretServiceGone(bool gone, int status) {
  // The exchange lets only the first of several failures in a row write the log line. A later
  // success clears the flag, so a new outage is logged again.
  if (gone && !secretServiceGone.exchange(true))
    log().error("Secret Service not reachable on the session bus: status %d", status);
  if (!gone) secretServiceGone = false;
}

// After each call: a failure is looked into once, to tell a missing service from a refusal.
void noteKeychainStatus(int status) {
  // A missing item still proves that the service answered, so it clears the flag just as success
  // does.
  if (status == Keychain::success || status == Keychain::itemNotFound) return noteSecretServiceGone(false, status);
  noteSecretServiceGone(!Keychain::secretServiceReachable(), status);
}
}  // namespace

bool PasscodeManager::secretServiceMissing() { return secretServiceGone.load(); }

std::optional<std::string> PasscodeManager::load() {
  Keychain::ReadResult result = Keychain::read(service, account);
  noteKeychainStatus(result.status);
  if (result.status != Keychain::success || !result.data) return std::nullopt;
  std::string text = stringFromBytes(*result.data);
  // Wiped before the UTF-8 test, so that both ways out leave the raw bytes cleared.
  secureWipe(*result.data);
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

void PasscodeManager::read(QObject* context, std::function<void(ReadResult)> done, std::chrono::milliseconds deadline) {
  Keychain::readAsync(service, account, context, deadline, [done = std::move(done)](Keychain::ReadResult result) {
    // The read has told a missing service already; asking the bus again here would wait on it.
    noteSecretServiceGone(result.status == Keychain::notAvailable, result.status);
    if (result.status == Keychain::success && result.data) {
      std::string text = stringFromBytes(*result.data);
      secureWipe(*result.data);
      if (isValidUtf8(text)) return done(std::move(text));
      text.assign(text.size(), '\0');
      return done(std::unexpected(ReadFailure::failed));
    }
    if (result.status == Keychain::notAvailable) return done(std::unexpected(ReadFailure::noSecretService));
    if (result.status == Keychain::locked) return done(std::unexpected(ReadFailure::locked));
    // Success without data is reported as no item, because there is no passcode to hand over.
    if (result.status == Keychain::itemNotFound || result.status == Keychain::success)
      return done(std::unexpected(ReadFailure::noItem));
    // Only the less expected failures reach this log line; a missing service, a locked keyring and
    // an absent item have returned above.
    log().error("Keychain read failed: %d", result.status);
    done(std::unexpected(result.status == Keychain::timedOut ? ReadFailure::timedOut : ReadFailure::failed));
  });
}

void PasscodeManager::readOrNone(std::function<void(std::optional<std::string>)> done) {
  // The application outlives every read; its callers guard their own lifetime.
  read(QCoreApplication::instance(), [done = std::move(done)](ReadResult passcode) {
    done(passcode ? std::optional<std::string>(std::move(*passcode)) : std::nullopt);
  });
}

bool PasscodeManager::save(const std::string& passcode) {
  Bytes data = bytesFromString(passcode);
  // Updating comes first and adding follows only when no item exists. Any other update failure
  // ends the save without an add.
  int status = Keychain::update(service, account, data);
  noteKeychainStatus(status);
  bool ok = false;
  if (status == Keychain::itemNotFound) {
    int added = Keychain::add(service, account, data);
    noteKeychainStatus(added);
    if (added == Keychain::success) {
      log().info("Passcode saved to Keychain");
      ok = true;
    } else {
      log().error("Keychain write failed: %d", added);
    }
  } else if (status == Keychain::success) {
    log().info("Passcode updated in Keychain");
    ok = true;
  } else {
    log().error("Keychain update failed: %d", status);
  }
  // Reached on every outcome, so the byte copy is cleared after failures too; the caller's string
  // is left untouched.
  secureWipe(data);
  return ok;
}

bool PasscodeManager::remove() {
  int status = Keychain::remove(service, account);
  noteKeychainStatus(status);
  // Deleting an item that was never there counts as done, so removal can be repeated.
  if (status == Keychain::success || status == Keychain::itemNotFound) return true;
  log().error("Keychain delete failed: %d", status);
  return false;
}

}  // namespace velmora
