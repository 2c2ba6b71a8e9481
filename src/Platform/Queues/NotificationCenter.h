/*
 * Observers register by name with a center and get a move-only token whose lifetime is that of the
 * registration. The token's owner must keep it for as long as notifications are wanted, since
 * discarding it removes the observer at once. State, Entry and Shared are only declared here and
 * are defined in the source file.
 */
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

struct Notification {
  std::string name;
  // Matched by address only; the center never dereferences it.
  const void* object = nullptr;
  std::map<std::string, std::any> userInfo;
};

class NotificationCenter;

// Removes its observer when destroyed or reset.
class ObserverToken {
 public:
  ObserverToken() = default;
  ObserverToken(ObserverToken&&) noexcept = default;
  // Not defaulted, because the registration already held must be removed before the new one is
  // taken over.
  ObserverToken& operator=(ObserverToken&& other) noexcept;
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  ~ObserverToken() { reset(); }

  void reset();
  bool isActive() const { return static_cast<bool>(state_); }

 private:
  friend class NotificationCenter;
  struct State;
  // Null in a default-constructed, moved-from or reset token, which makes a repeated reset
  // harmless.
  std::shared_ptr<State> state_;
};

// Observers by notification name; delivery is synchronous, on the posting thread.
class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  NotificationCenter();
  ~NotificationCenter();
  static NotificationCenter& defaultCenter();

  // `object` filters by sender when not null.
  [[nodiscard]] ObserverToken addObserver(std::string name, Handler handler, const void* object = nullptr);
  void post(const Notification& notification);
  void post(std::string name, const void* object = nullptr, std::map<std::string, std::any> userInfo = {});
  std::size_t observerCount(const std::string& name) const;

 private:
  friend class ObserverToken;
  struct Entry;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
