/*
 * Two timer facilities share one contract: schedule takes a WorkItem, and the work runs on the
 * given queue unless that item is cancelled first. The system one creates a QTimer on the queue's
 * thread and gives the item a release function that disposes of it early. The manual one keeps a
 * list of deadlines that moves only when advance is called. Both test for cancellation again just
 * before the work runs.
 */
#include "Platform/Queues/TimeSource.h"

#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>

#include "Platform/Queues/DispatchQueue.h"

namespace velmora {

void WorkItem::cancel() {
  cancelled_.store(true);
  std::function<void()> release;
  {
    std::lock_guard lock(mutex_);
    release = std::move(release_);
    release_ = nullptr;
  }
  // Called outside the lock, and at most once, since `release_` was emptied under it.
  if (release) release();
}

void WorkItem::setRelease(std::function<void()> release) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load()) {
      release_ = std::move(release);
      return;
    }
  }
  // The cancel came before the release was stored and found nothing to call, so it is run here
  // instead.
  release();
}

namespace {

class SystemTimeSource final : public TimeSource {
 public:
  TimePoint now() const override { return Clock::now(); }

  void schedule(DispatchQueue& queue, Duration delay, WorkItemHandle item, std::function<void()> work) override {
    // Rounding up keeps a timer from firing early: 1.2 ms becomes 2 ms, where truncation would
    // give 1.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    if (ms < 0) ms = 0;
    // The timer is created on the queue's own thread so that it belongs to
    // that thread's event loop.
    DispatchQueue* target = &queue;
    queue.async([target, ms, item = std::move(item), work = std::move(work)]() mutable {
      if (item->isCancelled()) return;
      auto* timer = new QTimer(target->context());
      timer->setSingleShot(true);
      timer->setTimerType(Qt::PreciseTimer);
      QObject::connect(timer, &QTimer::timeout, timer, [timer, item, work = std::move(work)]() {
        timer->deleteLater();
        if (!item->isCancelled()) work();
      });
      QPointer<QTimer> guard(timer);
      item->setRelease([guard] {
        // The guard is null once the timer is deleted. A QTimer may be stopped only from its own
        // thread, so after a cancel from elsewhere it fires as planned and the timeout handler
        // skips the work.
        if (!guard || guard->thread() != QThread::currentThread()) return;
        guard->stop();
        guard->deleteLater();
      });
      timer->start(static_cast<int>(ms));
    });
  }
};

}  // namespace

std::shared_ptr<TimeSource> TimeSource::system() {
  static std::shared_ptr<TimeSource> instance = std::make_shared<SystemTimeSource>();
  return instance;
}

ManualTimeSource::ManualTimeSource(TimePoint start) : now_(start) {}

TimePoint ManualTimeSource::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualTimeSource::schedule(DispatchQueue& queue, Duration delay, WorkItemHandle item, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (delay < Duration::zero()) delay = Duration::zero();
  // `nextOrder_` breaks ties, so equal deadlines fire in the order they were scheduled.
  pending_.push_back({now_ + delay, nextOrder_++, &queue, std::move(item), std::move(work)});
}

void ManualTimeSource::advance(Duration by) {
  TimePoint target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  for (;;) {
    Pending next;
    {
      std::lock_guard lock(mutex_);
      auto it = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
      });
      if (it == pending_.end() || it->deadline > target) {
        now_ = target;
        return;
      }
      next = std::move(*it);
      pending_.erase(it);
      // The clock steps to each deadline before its work runs. Advancing by 10 with a timer due at
      // 3 whose work schedules another after 4 fires that one at 7, within the same call.
      if (next.deadline > now_) now_ = next.deadline;
    }
    if (next.item->isCancelled()) continue;
    DispatchQueue* queue = next.queue;
    queue->async([item = next.item, work = std::move(next.work)] {
      if (!item->isCancelled()) work();
    });
    queue->drain();
  }
}

std::size_t ManualTimeSource::pendingTimerCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [](const Pending& p) { return !p.item->isCancelled(); }));
}

}  // namespace velmora
