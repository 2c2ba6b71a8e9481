#include "Platform/Core/PopulatedMemory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/Core/DetachedThread.h"

namespace velmora {

namespace {

// The block's capacity is kept in front of the memory; this much keeps the
// memory itself aligned for vector code.
constexpr std::size_t kHeaderBytes = 64;

std::size_t& capacityOf(void* memory) {
  return *reinterpret_cast<std::size_t*>(static_cast<std::uint8_t*>(memory) - kHeaderBytes);
}

// Blocks this large start on a huge-page boundary and ask for huge pages:
// a picture's memory then comes in a few faults of 2 MB instead of
// thousands of 4 KB ones, several times faster on a virtual machine.
constexpr std::size_t kHugePageBytes = 2u << 20;

std::size_t pageRounded(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// `written` says whether the kernel wrote every page in; without its
// support the pages come in on first touch.
void* mapFresh(std::size_t bytes, bool* written = nullptr) {
  if (bytes == 0 || bytes > SIZE_MAX / 4) return nullptr;
  const std::size_t total = pageRounded(bytes + kHeaderBytes);
  const bool huge = total >= kHugePageBytes;
  const std::size_t slack = huge ? kHugePageBytes : 0;
  void* mapped = mmap(nullptr, total + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* base = static_cast<std::uint8_t*>(mapped);
  if (huge) {
    auto* aligned = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(base) + kHugePageBytes - 1) &
                                                    ~(std::uintptr_t(kHugePageBytes) - 1));
    if (aligned > base) munmap(base, static_cast<std::size_t>(aligned - base));
    const std::size_t tail = static_cast<std::size_t>(base + total + slack - (aligned + total));
    if (tail) munmap(aligned + total, tail);
    base = aligned;
    madvise(base, total, MADV_HUGEPAGE);
  }
  // One call instead of a fault per page.
  const bool populated = madvise(base, total, MADV_POPULATE_WRITE) == 0;
  if (written) *written = populated;
  void* memory = base + kHeaderBytes;
  capacityOf(memory) = bytes;
  return memory;
}

void unmap(void* memory) {
  munmap(static_cast<std::uint8_t*>(memory) - kHeaderBytes, pageRounded(capacityOf(memory) + kHeaderBytes));
}

// Lives as long as the process: pictures may be let go during exit.
class Reserve {
 public:
  // A block that suits the request, or one the warmer is writing: waiting
  // for it costs less than writing fresh memory alongside the warmer.
  void* take(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto best = blocks_.end();
      for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        const std::size_t capacity = capacityOf(*it);
        if (suits(capacity, bytes) && (best == blocks_.end() || capacity < capacityOf(*best))) best = it;
      }
      if (best != blocks_.end()) {
        void* block = *best;
        blocks_.erase(best);
        heldBytes_ -= capacityOf(block);
        return block;
      }
      auto suitsRequest = [&](std::size_t capacity) { return suits(capacity, bytes); };
      const bool coming = std::any_of(warming_.begin(), warming_.end(), suitsRequest) ||
                          std::any_of(queued_.begin(), queued_.end(), suitsRequest);
      if (!coming) return nullptr;
      warmed_.wait(lock);
    }
  }

  bool keep(void* block) {
    std::lock_guard lock(mutex_);
    if (holds_ == 0 || heldBytes_ + capacityOf(block) > populatedMemoryReserveBytes) return false;
    heldBytes_ += capacityOf(block);
    blocks_.push_back(block);
    return true;
  }

  void warm(std::vector<std::size_t> sizes) {
    std::lock_guard lock(mutex_);
    if (holds_ == 0) return;
    queued_.insert(queued_.end(), sizes.begin(), sizes.end());
    // A few blocks written at once: a stream may be about to start.
    while (warmers_ < kWarmers && warmers_ < queued_.size()) {
      ++warmers_;
      if (!startDetachedThread([this] { runWarmer(); })) {
        --warmers_;  // the blocks are written when a stream needs them
        break;
      }
    }
  }

  void hold() {
    std::lock_guard lock(mutex_);
    ++holds_;
  }

  // The last hold gone: what the reserve keeps, or is about to warm, goes
  // back to the system.
  void letGo() {
    std::vector<void*> blocks;
    {
      std::lock_guard lock(mutex_);
      if (--holds_ > 0) return;
      queued_.clear();
      blocks.swap(blocks_);
      heldBytes_ = 0;
    }
    for (void* block : blocks) unmap(block);
  }

  std::size_t heldBytes() {
    std::lock_guard lock(mutex_);
    return heldBytes_;
  }

  void waitForWarming() {
    std::unique_lock lock(mutex_);
    warmed_.wait(lock, [&] { return warmers_ == 0; });
  }

 private:
  static bool suits(std::size_t capacity, std::size_t bytes) { return capacity >= bytes && capacity / 2 <= bytes; }

  void runWarmer() {
    std::unique_lock lock(mutex_);
    while (!queued_.empty()) {
      const std::size_t bytes = queued_.front();
      queued_.erase(queued_.begin());
      if (heldBytes_ + bytes > populatedMemoryReserveBytes) continue;
      warming_.push_back(bytes);
      lock.unlock();
      bool written = false;
      void* block = mapFresh(bytes, &written);
      if (block && !written) std::memset(block, 0, bytes);  // the first write is what costs
      lock.lock();
      warming_.erase(std::find(warming_.begin(), warming_.end(), bytes));
      if (block && holds_ > 0 && heldBytes_ + bytes <= populatedMemoryReserveBytes) {
        heldBytes_ += bytes;
        blocks_.push_back(block);
      } else if (block) {
        unmap(block);
      }
      warmed_.notify_all();
    }
    --warmers_;
    warmed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable warmed_;
  std::vector<void*> blocks_;
  std::size_t heldBytes_ = 0;
  std::vector<std::size_t> queued_;
  std::vector<std::size_t> warming_;  // the blocks being written
  std::size_t warmers_ = 0;
  std::size_t holds_ = 0;
  static constexpr std::size_t kWarmers = 3;
};

Reserve& reserve() {
  static Reserve* instance = new Reserve;
  return *instance;
}

}  // namespace

void* allocatePopulatedMemory(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (void* block = reserve().take(bytes)) return block;
  return mapFresh(bytes);
}

void releasePopulatedMemory(void* memory) {
  if (!memory) return;
  if (!reserve().keep(memory)) unmap(memory);
}

std::shared_ptr<void> holdPopulatedMemoryReserve() {
  reserve().hold();
  // Not null, so that a holder can tell a hold from none.
  static int token;
  return std::shared_ptr<void>(&token, [](void*) { reserve().letGo(); });
}

void warmPopulatedMemory(std::vector<std::size_t> sizes) { reserve().warm(std::move(sizes)); }

void waitForPopulatedMemoryWarming() { reserve().waitForWarming(); }

std::size_t populatedMemoryReserveHeldBytes() { return reserve().heldBytes(); }

void warmHeapOfThisThread(std::size_t bytes) {
  static std::once_flag kept;
  std::call_once(kept, [] {
    // Fixed thresholds: the largest the allocator takes from its heaps, and
    // twice that as the free top a heap keeps.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
  if (bytes == 0 || bytes > (32u << 20)) return;
  auto* block = static_cast<std::uint8_t*>(std::malloc(bytes));
  if (!block) return;
  const std::size_t page = pageRounded(1);
  auto* begin = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1));
  auto* end = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(block + bytes) & ~(page - 1));
  // One call instead of a fault per page; without it, a write per page.
  if (end > begin && madvise(begin, static_cast<std::size_t>(end - begin), MADV_POPULATE_WRITE) != 0)
    for (std::uint8_t* at = begin; at < end; at += page) *static_cast<volatile std::uint8_t*>(at) = 0;
  std::free(block);
}

void trimHeaps() { malloc_trim(0); }

// Mirroring runs some forty threads. With the defaults each reserves an
// 8 MiB stack and may get a 64 MiB malloc arena of its own, 2.5 GB of
// address space in all, so that a 1 GiB limit left no room for the next
// thread; and each session's new threads took new arenas whose freed
// memory stayed resident, so that memory rose with every reconnect.
// Even four arenas kept it unsteady: a session's new threads take whichever
// arena comes next, so its pictures' working memory lands in another heap
// than the last session freed, and what stays resident after a trim moves by
// megabytes from one reconnect to the next. With one heap a session reuses
// what the last one freed; the per-thread caches take the small
// allocations, and the pictures come from pools.
void sizeThreadsForAModestFootprint() {
  constexpr std::size_t stackBytes = 2 * 1024 * 1024;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    std::size_t current = 0;
    if (pthread_attr_getstacksize(&attributes, &current) == 0 && current > stackBytes &&
        pthread_attr_setstacksize(&attributes, stackBytes) == 0)
      pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace velmora
