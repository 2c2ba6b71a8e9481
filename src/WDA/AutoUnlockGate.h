#pragma once

#include <atomic>
#include <memory>

namespace velmora {

// Lets one automatic unlock run at a time on a connection: two sequences
// side by side would type the passcode twice, and every failed attempt
// counts towards the phone's lock-out.
class AutoUnlockGate {
 public:
  struct Hold {
    explicit Hold(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
    ~Hold() { busy_->store(false); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<std::atomic<bool>> busy_;
  };

  // Held for as long as the sequence runs; none while another one holds it.
  std::shared_ptr<Hold> tryEnter();
  bool isBusy() const { return busy_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmora
