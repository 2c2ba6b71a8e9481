/*
 * Resets the audio receiver and publishes its state. Work goes in two stages: a block on queue()
 * releases the sockets, timer and playback objects, then blocks on mainQueue_ set the fields the
 * getters read and emit publishedStateChanged. Here queue() is mainQueue_ itself, so both stages
 * share one queue. Each posted block holds only a weak pointer and does nothing once the manager
 * is gone, so the manager must be owned by a shared_ptr for the blocks to have any effect.
 */
#include "Display/BroadcastAudioStreamManager.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "Platform/Queues/MainQueue.h"
#include "Utilities/VelmoraLogger.h"

namespace velmora {

namespace {
const Logger& broadcastAudioLog() {
  static const Logger& logger = VelmoraLogger::broadcast();
  return logger;
}
}  // namespace

std::string toString(BroadcastAudioStreamState state) {
  switch (state) {
    case BroadcastAudioStreamState::off: return "off";
    case BroadcastAudioStreamState::waiting: return "waiting";
    case BroadcastAudioStreamState::live: return "live";
    case BroadcastAudioStreamState::error: return "error";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "off";
}

// Finds the state by comparing with toString(), so the two directions cannot disagree. The match
// is exact: "live" is found, "Live" gives nullopt. A new enumerator must be added to this list as
// well.
std::optional<BroadcastAudioStreamState> broadcastAudioStreamStateFromRawValue(std::string_view raw) {
  for (auto s : {BroadcastAudioStreamState::off, BroadcastAudioStreamState::waiting, BroadcastAudioStreamState::live,
                 BroadcastAudioStreamState::error})
    if (toString(s) == raw) return s;
  return std::nullopt;
}

// The queue is kept by reference, so one passed in must outlive the manager. Null selects the
// shared main queue.
BroadcastAudioStreamManager::BroadcastAudioStreamManager(std::uint16_t port, DispatchQueue* mainQueue)
    : port_(port), mainQueue_(mainQueue ? *mainQueue : MainQueue::shared()) {
  broadcastAudioLog().info("[ReceiverAudio] initialized port=%hu service=%{public}s type=%{public}s", port_,
                           serviceName, serviceType);
}

BroadcastAudioStreamManager::~BroadcastAudioStreamManager() = default;

DispatchQueue& BroadcastAudioStreamManager::queue() { return mainQueue_; }

// Returns before anything is released, as the work is only posted. A second call finds null
// pointers and publishes the same final state again.
void BroadcastAudioStreamManager::stop() {
  broadcastAudioLog().info("[ReceiverAudio] stop requested");
  std::weak_ptr<BroadcastAudioStreamManager> weak = weak_from_this();
  queue().async([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->connection_) {
      // abort() closes the socket at once without waiting for unsent data. The pointer is cleared
      // after the delete so that a later stop() skips it.
      self->connection_->abort();
      delete self->connection_;
      self->connection_ = nullptr;
    }
    if (self->listener_) {
      self->listener_->close();
      delete self->listener_;
      self->listener_ = nullptr;
    }
    self->bonjourService_.reset();
    if (self->silenceTimer_) {
      // Cuts all the timer's connections first, so no handler is called for it while it is being
      // removed.
      QObject::disconnect(self->silenceTimer_, nullptr, nullptr, nullptr);
      self->silenceTimer_->stop();
      delete self->silenceTimer_;
      self->silenceTimer_ = nullptr;
    }
    // Each of these two calls posts its own update to the main queue, and a third follows below,
    // so listeners get up to three signals for one stop. Only the third clears isListening_.
    self->stopPlaybackLocked("stop");
    self->resetSessionStateLocked("stop");
    self->mainQueue_.async([weak] {
      auto s = weak.lock();
      if (!s) return;
      s->isListening_ = s->isClientConnected_ = s->isAudioPlaying_ = false;
      s->audioStatusMessage_ = "Audio Off";
      s->audioState_ = BroadcastAudioStreamState::off;
      emit s->publishedStateChanged();
    });
  });
}

// Logs first, because the message reads the engine, the player and the buffered time that the next
// lines clear. The published state and status text stay as they are; the caller sets those.
void BroadcastAudioStreamManager::stopPlaybackLocked(const std::string& reason) {
  broadcastAudioLog().info(
      "[ReceiverAudio] engine stop reason=%{public}s enginePresent=%{bool}d playerPresent=%{bool}d bufferedMs=%f",
      reason, engine_ != nullptr, player_ != nullptr, jitterBuffer_.bufferedMilliseconds);
  player_.reset();
  engine_.reset();
  currentAVFormat_.reset();
  jitterBuffer_.bufferedMilliseconds = 0;
  isPlayerStarted_ = false;
  std::weak_ptr<BroadcastAudioStreamManager> weak = weak_from_this();
  mainQueue_.async([weak] {
    auto s = weak.lock();
    if (!s) return;
    s->isAudioPlaying_ = false;
    s->audioLatencyMilliseconds_ = 0;
    emit s->publishedStateChanged();
  });
}

void BroadcastAudioStreamManager::resetSessionStateLocked(const std::string& reason) {
  broadcastAudioLog().info("[ReceiverAudio] session reset reason=%{public}s", reason);
  sequenceTracker_ = {};
  jitterBuffer_.bufferedMilliseconds = 0;
  lastAudioPacketArrivedAt_.reset();
  currentFormatPayload_.reset();
  currentAVFormat_.reset();
  // The reason is more than log text: exactly "stop" ends in "Audio Off" and off, while any other
  // word, say "disconnect", ends in "Audio Waiting" and waiting.
  bool stopped = reason == "stop";
  std::weak_ptr<BroadcastAudioStreamManager> weak = weak_from_this();
  mainQueue_.async([weak, stopped] {
    auto s = weak.lock();
    if (!s) return;
    s->isClientConnected_ = s->isAudioPlaying_ = false;
    s->lastAudioPacketReceivedAt_.reset();
    s->receivedAudioPacketCount_ = s->droppedAudioPacketCount_ = 0;
    s->audioSampleRate_ = 0;
    s->audioChannelCount_ = 0;
    s->audioLatencyMilliseconds_ = 0;
    s->audioStatusMessage_ = stopped ? "Audio Off" : "Audio Waiting";
    s->audioState_ = stopped ? BroadcastAudioStreamState::off : BroadcastAudioStreamState::waiting;
    emit s->publishedStateChanged();
  });
}

// The playing flag is derived from the state, so only live turns it on. The message is taken as
// given and is not checked against the state.
void BroadcastAudioStreamManager::publishAudioState(BroadcastAudioStreamState state, const std::string& message) {
  std::weak_ptr<BroadcastAudioStreamManager> weak = weak_from_this();
  mainQueue_.async([weak, state, message] {
    auto s = weak.lock();
    if (!s) return;
    s->audioState_ = state;
    s->audioStatusMessage_ = message;
    s->isAudioPlaying_ = state == BroadcastAudioStreamState::live;
    emit s->publishedStateChanged();
  });
}

void BroadcastAudioStreamManager::netServiceDidPublish(const std::string& name, const std::string& type,
                                                       std::int64_t port) {
  broadcastAudioLog().info("[ReceiverAudio] Bonjour published name=%{public}s type=%{public}s port=%ld", name, type,
                           port);
}

// A failed publication changes only the shown state and text and clears the playing flag; the
// listener and connection are left alone. The success report above only logs.
void BroadcastAudioStreamManager::netServiceDidNotPublish(const std::string& name,
                                                          const std::string& errorDescription) {
  broadcastAudioLog().error("[ReceiverAudio] Bonjour publish failed name=%{public}s error=%{public}s", name,
                            errorDescription);
  publishAudioState(BroadcastAudioStreamState::error, "Audio Error");
}

}  // namespace velmora
