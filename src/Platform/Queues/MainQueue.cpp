/*
 * Work is posted to the QCoreApplication object as queued Qt events, so it runs in the application
 * thread's event loop. Without an application, async and sync return without running their work.
 * Only async work is counted in `executed_`, and drain uses that count to tell when the queue has
 * gone quiet.
 */
#include "Platform/Queues/MainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <cassert>

namespace velmora {

MainQueue::MainQueue() : DispatchQueue(TimeSource::system()) {}

MainQueue& MainQueue::shared() {
  static MainQueue* instance = new MainQueue();
  return *instance;
}

void MainQueue::async(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;  // no application: nothing can run main-queue work
  QMetaObject::invokeMethod(
      app,
      [this, work = std::move(work)] {
        executed_.fetch_add(1);
        work();
      },
      Qt::QueuedConnection);
}

void MainQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    // A blocking queued call to the thread's own event loop would deadlock.
    work();
    return;
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

bool MainQueue::isCurrent() const {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

const std::string& MainQueue::label() const {
  static const std::string name = "main";
  return name;
}

QObject* MainQueue::context() { return QCoreApplication::instance(); }

void MainQueue::drain() {
  assert(isCurrent());
  for (int round = 0; round < 10000; ++round) {
    // An unchanged count means that only the sentinel ran this round. Work that queued more work
    // raises the count and forces another round, up to 10000.
    std::uint64_t before = executed_.load();
    bool sentinelRan = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&sentinelRan] { sentinelRan = true; }, Qt::QueuedConnection);
    while (!sentinelRan) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    if (executed_.load() == before) return;
  }
}

}  // namespace velmora
