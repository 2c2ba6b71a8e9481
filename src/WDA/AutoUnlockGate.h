#pragma once

#include <functional>
#include <memory>

namespace velmora {

// Lets one automatic unlock run at a time on a connection: two sequences
// side by side would type the passcode twice, and every failed attempt
// counts towards the phone's lock-out. A request made while one runs is
// kept (one at most) and starts when the running one ends, unless that one
// left the phone unlocked: the user's Home press is then answered already.
// Main thread only.
class AutoUnlockGate {
 public:
  // How a sequence ended, as far as a kept request is concerned.
  enum class Outcome { unlocked, notUnlocked };

  class Hold;
  using Start = std::function<void(std::shared_ptr<Hold>)>;

  struct State {
    bool busy = false;
    Start pending;
    std::function<void()> pendingDropped;
  };

  // Held for as long as the sequence runs; its end starts the kept request.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void setOutcome(Outcome outcome) { outcome_ = outcome; }

   private:
    std::shared_ptr<State> state_;
    Outcome outcome_ = Outcome::notUnlocked;
  };

  enum class Entry { started, queued, refused };
  // Starts `start` at once, or keeps it for the running sequence's end
  // (`dropped` is called if it never starts), or refuses it when a request
  // is kept already; `start` and `dropped` are not called then.
  Entry enter(Start start, std::function<void()> dropped);
  bool isBusy() const { return state_->busy; }
  bool hasQueued() const { return static_cast<bool>(state_->pending); }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora
