#pragma once

#include <memory>

#include "Platform/Queues/DispatchQueue.h"

class QThread;

namespace velmora {

// A named thread running a Qt event loop. Sockets and timers created by work
// on this queue belong to its thread. Owners must destroy the objects they
// created on the queue before the queue itself. When the system gives no
// thread (out of address space or tasks), started() is false and the queue
// runs nothing: async drops the work and sync returns at once, so that the
// owner can fail with a message instead of the process hanging or ending.
class SerialQueue final : public DispatchQueue {
 public:
  explicit SerialQueue(std::string label, std::shared_ptr<TimeSource> time = nullptr);
  ~SerialQueue() override;

  void async(std::function<void()> work) override;
  void sync(const std::function<void()>& work) override;
  bool isCurrent() const override;
  const std::string& label() const override { return label_; }
  QObject* context() override;
  void drain() override;
  bool started() const { return started_; }

 private:
  std::string label_;
  std::unique_ptr<QThread> thread_;
  QObject* context_ = nullptr;
  bool started_ = false;
};

}  // namespace velmora
