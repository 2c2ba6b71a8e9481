#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "Platform/DispatchQueue.h"

namespace velmora {

// A queue for tests: work runs only when the test calls runPending() (or
// drain()), on the test's thread, in submission order.
class ManualQueue final : public DispatchQueue {
 public:
  explicit ManualQueue(std::string label = "manual", std::shared_ptr<TimeSource> time = nullptr);
  ~ManualQueue() override;

  void async(std::function<void()> work) override;
  void sync(const std::function<void()>& work) override;
  bool isCurrent() const override { return running_; }
  const std::string& label() const override { return label_; }
  QObject* context() override;
  void drain() override { runPending(); }

  // Runs queued work, including work queued while running; returns how many ran.
  std::size_t runPending();
  std::size_t pendingCount() const;

 private:
  std::string label_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  bool running_ = false;
  std::unique_ptr<QObject> context_;
};

}  // namespace velmora
