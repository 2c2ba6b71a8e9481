/*
 * Registrations live in a Shared block that the center owns and each token refers to weakly, so a
 * token may outlive its center. Posting copies the matching entries under the lock and then calls
 * them in registration order. Removal both clears an entry's `active` flag and takes it off the
 * list, because a delivery in progress may still hold the entry in its copy.
 */
#include "Platform/Queues/NotificationCenter.h"

#include <algorithm>
#include <atomic>

namespace velmora {

struct NotificationCenter::Entry {
  std::string name;
  const void* object;
  Handler handler;
  std::atomic<bool> active{true};
};

struct NotificationCenter::Shared {
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;

  void remove(const std::shared_ptr<Entry>& entry) {
    // The flag is cleared before the lock is taken, so a post that has already copied this entry
    // skips it if its turn has not come.
    entry->active.store(false);
    std::lock_guard lock(mutex);
    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
  }
};

struct ObserverToken::State {
  std::weak_ptr<NotificationCenter::Shared> center;
  std::shared_ptr<NotificationCenter::Entry> entry;
};

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
  // Without this test a self-move would remove the token's own observer.
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ObserverToken::reset() {
  if (!state_) return;
  if (auto center = state_->center.lock()) {
    center->remove(state_->entry);
  } else {
    // The list is gone with the center, but a delivery may still hold the entry.
    state_->entry->active.store(false);
  }
  state_.reset();
}

NotificationCenter::NotificationCenter() : shared_(std::make_shared<Shared>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // The instance is never deleted, so tokens destroyed during static teardown can still reach it.
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

ObserverToken NotificationCenter::addObserver(std::string name, Handler handler, const void* object) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->object = object;
  entry->handler = std::move(handler);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->entries.push_back(entry);
  }
  ObserverToken token;
  token.state_ = std::make_shared<ObserverToken::State>();
  token.state_->center = shared_;
  token.state_->entry = std::move(entry);
  return token;
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& e : shared_->entries) {
      // An entry registered with a null object matches every sender; one registered for A skips a
      // post from B or from null.
      if (e->name == notification.name && (!e->object || e->object == notification.object)) {
        targets.push_back(e);
      }
    }
  }
  // Handlers run without the lock so that they may add or remove observers;
  // one removed during this delivery is skipped.
  for (const auto& e : targets) {
    if (e->active.load()) e->handler(notification);
  }
}

void NotificationCenter::post(std::string name, const void* object, std::map<std::string, std::any> userInfo) {
  post(Notification{std::move(name), object, std::move(userInfo)});
}

std::size_t NotificationCenter::observerCount(const std::string& name) const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(
      std::count_if(shared_->entries.begin(), shared_->entries.end(), [&](const auto& e) { return e->name == name; }));
}

}  // namespace velmora
