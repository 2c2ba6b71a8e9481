#include "Platform/PopulatedMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace velmora {

namespace {

// The block's capacity is kept in front of the memory; this much keeps the
// memory itself aligned for vector code.
constexpr std::size_t kHeaderBytes = 64;

std::size_t& capacityOf(void* memory) {
  return *reinterpret_cast<std::size_t*>(static_cast<std::uint8_t*>(memory) - kHeaderBytes);
}

void* mapFresh(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
  const std::size_t total = bytes + kHeaderBytes;
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  // One call instead of a fault per page; without the kernel's support the
  // pages come in on first touch.
  madvise(base, total, MADV_POPULATE_WRITE);
  void* memory = static_cast<std::uint8_t*>(base) + kHeaderBytes;
  capacityOf(memory) = bytes;
  return memory;
}

void unmap(void* memory) { munmap(static_cast<std::uint8_t*>(memory) - kHeaderBytes, capacityOf(memory) + kHeaderBytes); }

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
    if (heldBytes_ + capacityOf(block) > populatedMemoryReserveBytes) return false;
    heldBytes_ += capacityOf(block);
    blocks_.push_back(block);
    return true;
  }

  void warm(std::vector<std::size_t> sizes) {
    std::lock_guard lock(mutex_);
    queued_.insert(queued_.end(), sizes.begin(), sizes.end());
    // A few blocks written at once: a stream may be about to start.
    while (warmers_ < kWarmers && warmers_ < queued_.size()) {
      ++warmers_;
      std::thread([this] { runWarmer(); }).detach();
    }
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
      void* block = mapFresh(bytes);
      if (block) std::memset(block, 0, bytes);  // the first write is what costs
      lock.lock();
      warming_.erase(std::find(warming_.begin(), warming_.end(), bytes));
      if (block && heldBytes_ + bytes <= populatedMemoryReserveBytes) {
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

void warmPopulatedMemory(std::vector<std::size_t> sizes) { reserve().warm(std::move(sizes)); }

void waitForPopulatedMemoryWarming() { reserve().waitForWarming(); }

std::size_t populatedMemoryReserveHeldBytes() { return reserve().heldBytes(); }

}  // namespace velmora
