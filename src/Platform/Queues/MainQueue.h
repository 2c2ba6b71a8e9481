#pragma once

#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

// The application's GUI thread. Needs a QCoreApplication (or QApplication).
class MainQueue final : public DispatchQueue {
 public:
  static MainQueue& shared();

  void async(std::function<void()> work) override;
  void sync(const std::function<void()>& work) override;
  bool isCurrent() const override;
  const std::string& label() const override;
  QObject* context() override;
  // Must be called on the main thread: runs queued main-queue work until none is left.
  void drain() override;

 private:
  MainQueue();
  std::atomic<std::uint64_t> executed_{0};
};

}  // namespace velmora
