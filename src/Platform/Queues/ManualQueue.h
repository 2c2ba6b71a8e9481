#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

// A queue for tests: work runs only when the test calls runPending() (or
// drain()), on the test's thread, in submission order.
class ManualQueue final : public DispatchQueue {
 public:
  explicit ManualQueue(std::string label = "manual", std::shared_ptr<TimeSource> time = nullptr);
  ~ManualQueue() override;

  void async(std::function<void()> work) override;
  void sync(const std::function<void()>& work) override;
  // Only on the thread running the queue's work: a worker thread asking
  // meanwhile is not on this queue.
  bool isCurrent() const override { return runner_.load() == std::this_thread::get_id(); }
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
  std::atomic<std::thread::id> runner_{};
  std::unique_ptr<QObject> context_;
};

}  // namespace velmora
