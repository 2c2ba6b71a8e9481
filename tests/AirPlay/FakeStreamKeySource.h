/*
 * Answers a session's questions about stream keys with values set by a test, and records the calls
 * it receives. Source and test share one State through a shared pointer, so answers can change in
 * the middle of a session and the counts outlive the source. An empty reason lets the step go
 * ahead; a text is handed back as the refusal. No key is derived from the material received.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AirPlay/AirPlayStreamKeySource.h"

namespace velmora::test {

// A stream-key source whose answers the test sets: video payloads pass
// through unchanged unless a decrypt reason is set. It runs on the session
// queue; the test reads and changes its State under the lock.
class FakeStreamKeySource final : public AirPlayStreamKeySource {
 public:
  struct State {
    std::mutex mutex;
    std::optional<std::string> streamReason;
    std::optional<std::string> keyMaterialRefusal;
    std::optional<std::string> videoReason;
    std::optional<std::string> audioReason;
    std::optional<std::string> decryptReason;
    int keyMaterialCalls = 0;
    bool lastSecretPresent = false;
    // Calls without an ID are kept as empty entries, so the length equals the number of calls.
    std::vector<std::optional<std::string>> connectionIDs;
    int mirrorConnections = 0;
    int decrypted = 0;
    int clears = 0;
  };

  explicit FakeStreamKeySource(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The call is counted even when it is refused. Of the arguments only the presence of the shared
  // secret is noted, and a later call overwrites it.
  std::optional<std::string> receiveKeyMaterial(const std::optional<Bytes>&, const std::optional<Bytes>&,
                                                std::optional<std::int64_t>,
                                                const std::optional<Bytes>& sharedSecret) override {
    std::lock_guard lock(state_->mutex);
    ++state_->keyMaterialCalls;
    state_->lastSecretPresent = sharedSecret.has_value();
    return state_->keyMaterialRefusal;
  }
  std::optional<std::string> streamKeyUnavailableReason(const std::string&) override {
    std::lock_guard lock(state_->mutex);
    return state_->streamReason;
  }
  void receiveStreamConnectionID(const std::optional<std::string>& id, const std::optional<Bytes>&) override {
    std::lock_guard lock(state_->mutex);
    state_->connectionIDs.push_back(id);
  }
  std::optional<std::string> videoKeyUnavailableReason(const std::string&) override {
    std::lock_guard lock(state_->mutex);
    return state_->videoReason;
  }
  void beginMirrorConnection() override {
    std::lock_guard lock(state_->mutex);
    ++state_->mirrorConnections;
  }
  std::optional<std::string> decryptVideoPayload(std::span<std::uint8_t>) override {
    std::lock_guard lock(state_->mutex);
    // Checked before the count, so decrypted holds only the payloads that were let through.
    if (state_->decryptReason) return state_->decryptReason;
    ++state_->decrypted;
    return std::nullopt;
  }
  std::optional<std::string> audioKeyUnavailableReason(const std::string&) override {
    std::lock_guard lock(state_->mutex);
    return state_->audioReason;
  }
  std::optional<AudioKey> audioKey() override {
    std::lock_guard lock(state_->mutex);
    // The same field drives audioKeyUnavailableReason, so a key is handed out exactly when no
    // reason is given.
    if (state_->audioReason) return std::nullopt;
    return AudioKey{Bytes(16, 0x11), Bytes(16, 0x22)};
  }
  // Only counted: the answers set by the test stay in force afterwards.
  void clear() override {
    std::lock_guard lock(state_->mutex);
    ++state_->clears;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::test
