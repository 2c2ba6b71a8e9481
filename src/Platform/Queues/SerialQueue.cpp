#include "Platform/Queues/SerialQueue.h"

#include <QObject>
#include <QThread>
#include <thread>

#include "Platform/Core/DetachedThread.h"

namespace velmora {

SerialQueue::SerialQueue(std::string label, std::shared_ptr<TimeSource> time)
    : DispatchQueue(std::move(time)), label_(std::move(label)), thread_(std::make_unique<QThread>()) {
  // Linux keeps only 15 characters of a thread name; logs use the whole label.
  thread_->setObjectName(QString::fromStdString(label_).right(15));
  context_ = new QObject();
  context_->moveToThread(thread_.get());
  thread_->start();
  started_ = thread_->isRunning();
}

SerialQueue::~SerialQueue() {
  if (!started_) {
    delete context_;
    return;
  }
  // Work already queued still runs; the loop stops after it.
  QThread* thread = thread_.get();
  QMetaObject::invokeMethod(
      context_, [thread] { thread->quit(); }, Qt::QueuedConnection);
  if (isCurrent()) {
    // The last owner was a block on this queue, and a thread cannot wait for
    // itself. A helper waits instead, so this works after the main loop ends.
    QThread* ending = thread_.release();
    QObject* context = context_;
    // With no thread to be had the two are left to the process's end.
    startDetachedThread([ending, context] {
      ending->wait();
      delete context;
      delete ending;
    });
    return;
  }
  thread_->wait();
  delete context_;
}

void SerialQueue::async(std::function<void()> work) {
  if (!started_) return;
  QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (!started_) return;
  if (isCurrent()) {
    work();
    return;
  }
  QMetaObject::invokeMethod(
      context_, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

bool SerialQueue::isCurrent() const { return QThread::currentThread() == thread_.get(); }

QObject* SerialQueue::context() { return context_; }

void SerialQueue::drain() {
  if (isCurrent()) return;
  // Two barriers: the second catches work that the first batch queued again.
  sync([] {});
  sync([] {});
}

}  // namespace velmora
