/*
 * Checks queues that run work on a thread of their own, on a clock moved by hand, and on the main
 * thread. Blocks hand results back through atomics, or through plain variables that are read only
 * after a drain, sync or join has ordered the accesses. ManualTimeSource fires timers from
 * advance, for a ManualQueue and for a real SerialQueue alike. The case without a thread runs in a
 * forked child, because its address-space limit would otherwise hold for the rest of the test
 * process.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInOrderOnItsOwnThread) {
  SerialQueue queue("com.tamsel.Velmora.test.serial-queue-with-a-long-label");
  std::vector<int> order;
  std::atomic<QThread*> worker{nullptr};
  for (int i = 0; i < 100; ++i) {
    // i is copied because the loop moves on while the block waits; order and worker may be
    // references since drain returns before they go out of scope.
    queue.async([&, i] {
      order.push_back(i);
      worker = QThread::currentThread();
    });
  }
  // Once drain returns, the 100 blocks have run, so the plain vector can be read here without a
  // lock.
  queue.drain();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(worker.load(), QThread::currentThread());
  EXPECT_EQ(queue.label(), "com.tamsel.Velmora.test.serial-queue-with-a-long-label");
}

TEST(SerialQueue, SyncFromItsOwnThreadRunsInlineInsteadOfDeadlocking) {
  SerialQueue queue("sync-inline");
  bool inner = false, wasCurrent = false;
  queue.sync([&] {
    wasCurrent = queue.isCurrent();
    queue.sync([&] { inner = true; });
  });
  EXPECT_TRUE(wasCurrent);
  EXPECT_TRUE(inner);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, TheLastOwnerMayBeABlockOnTheQueueItself) {
  // No main loop runs here, so nothing else could release the queue.
  auto queue = std::make_shared<SerialQueue>("com.tamsel.Velmora.test.self-release");
  QThread* worker = nullptr;
  queue->sync([&] { worker = QThread::currentThread(); });
  std::atomic<bool> finished{false}, gate{false}, laterRan{false};
  // Connected without a context object, the lambda runs directly in the thread that emits
  // finished, so it needs no event loop here.
  QObject::connect(worker, &QThread::finished, [&] { finished = true; });
  // Holds the worker until both later blocks are queued. Without the gate the releasing block
  // could destroy the queue before raw is used for the last async.
  queue->async([&] {
    while (!gate) std::this_thread::yield();
  });
  SerialQueue* raw = queue.get();
  raw->async([held = std::move(queue)]() mutable { held.reset(); });
  raw->async([&] { laterRan = true; });
  gate = true;
  for (int i = 0; i < 100000 && !finished; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(laterRan);
}

// With no address space left for a thread's stack, a queue says it has no
// thread, drops its work and never blocks its callers: a sync used to wait
// forever for a thread that was never there.
TEST(SerialQueue, WithoutAThreadToBeHadItRunsNothingAndBlocksNoOne) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::size_t mapped = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    // Leaves 4 MiB above what is mapped now: room for small allocations, but not for a typical 8
    // MiB thread stack.
    const rlimit limit{mapped + 4 * 1024 * 1024, RLIM_INFINITY};
    if (mapped == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    // Stacks of threads that ended earlier are kept for reuse: taken here, so that none is left.
    std::vector<std::thread> holders;
    try {
      while (holders.size() < 256) holders.emplace_back([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
    } catch (const std::system_error&) {
    }
    int ran = 0;
    {
      // The inner scope makes the destructor run before the exit, so a destructor that hangs is
      // caught by the parent as well.
      SerialQueue queue("no-thread");
      if (queue.started()) ::_exit(3);
      queue.async([&] { ++ran; });
      queue.sync([&] { ++ran; });
      queue.drain();
    }
    ::_exit(ran == 0 ? 0 : 4);
  }
  int status = 0;
  // WNOHANG keeps the parent polling with a limit; a plain waitpid would hang along with a blocked
  // child.
  const bool ended = test::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the queue blocked its caller";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SerialQueue, RealTimerFiresOnTheQueueAndCancelledOneDoesNot) {
  SerialQueue queue("timers");
  std::atomic<bool> fired{false}, cancelledFired{false}, onQueue{false};
  // Due 10 ms before the live timer, so its moment has passed by the time fired is seen.
  auto cancelled = queue.asyncAfter(10ms, [&] { cancelledFired = true; });
  cancelled->cancel();
  // The returned handle is dropped on purpose: the timer must fire without anyone keeping it.
  queue.asyncAfter(20ms, [&] {
    onQueue = queue.isCurrent();
    fired = true;
  });
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(cancelledFired);
}

TEST(ManualTimeSource, TimersFireOnlyWhenTimeReachesThemInDeadlineOrder) {
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue queue("manual", time);
  std::vector<std::string> fired;
  queue.asyncAfter(3s, [&] { fired.push_back("3s"); });
  queue.asyncAfter(1s, [&] {
    fired.push_back("1s");
    // A timer made inside the window fires within the same advance.
    queue.asyncAfter(500ms, [&] { fired.push_back("1.5s"); });
  });
  auto cancelled = queue.asyncAfter(2s, [&] { fired.push_back("2s"); });
  cancelled->cancel();

  time->advance(999ms);
  EXPECT_TRUE(fired.empty());
  time->advance(1ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s"}));
  auto before = time->now();
  // Moves from 1 s to 3 s. The timer made at 1 s is due at 1.5 s and the first one at 3 s; the one
  // for 2 s was cancelled.
  time->advance(2s);
  EXPECT_EQ(fired, (std::vector<std::string>{"1s", "1.5s", "3s"}));
  EXPECT_EQ(time->now() - before, 2s);
  EXPECT_EQ(time->pendingTimerCount(), 0u);
}

TEST(ManualTimeSource, DrivesTimersOfARealSerialQueue) {
  auto time = std::make_shared<ManualTimeSource>();
  SerialQueue queue("manual-serial", time);
  std::atomic<int> count{0};
  queue.asyncAfter(3s, [&] { ++count; });
  queue.drain();
  time->advance(2s);
  EXPECT_EQ(count, 0);
  time->advance(1s);  // advance drains the queue after firing
  EXPECT_EQ(count, 1);
}

TEST(MainQueue, RunsPostedWorkOnTheMainThreadWhenDrained) {
  std::atomic<bool> ran{false};
  std::atomic<bool> onMain{false};
  std::thread other([&] {
    EXPECT_FALSE(MainQueue::shared().isCurrent());
    MainQueue::shared().async([&] {
      onMain = MainQueue::shared().isCurrent();
      // Work queued by main-queue work is drained as well.
      MainQueue::shared().async([&] { ran = true; });
    });
  });
  other.join();
  // The join guarantees that the outer block is already posted, so false here shows that posting
  // alone runs nothing.
  EXPECT_FALSE(ran);
  MainQueue::shared().drain();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(onMain);
}

TEST(MainQueue, SyncFromAnotherThreadWaitsForTheMainThread) {
  std::atomic<bool> done{false};
  int value = 0;
  std::thread other([&] {
    // Blocks this thread until the main thread has run the block. The main thread must therefore
    // process events before it joins; joining first would deadlock.
    MainQueue::shared().sync([&] { value = 42; });
    done = true;
  });
  while (!done) QCoreApplication::processEvents();
  other.join();
  EXPECT_EQ(value, 42);
}
