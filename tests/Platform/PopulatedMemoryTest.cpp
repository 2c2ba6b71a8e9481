#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Core/PopulatedMemory.h"

namespace velmora {
namespace {

// Sizes no other test in this process asks for, so the blocks seen are ours.
constexpr std::size_t kBlock = 5'000'003;

TEST(PopulatedMemory, ReleasedBlocksServeRequestsTheyFitWithinTwice) {
  auto hold = holdPopulatedMemoryReserve();
  auto* first = static_cast<std::uint8_t*>(allocatePopulatedMemory(kBlock));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
  EXPECT_EQ(first[0], 0);  // fresh memory is zero-filled
  EXPECT_EQ(first[kBlock - 1], 0);
  std::memset(first, 0x5A, kBlock);
  releasePopulatedMemory(first);

  // Far smaller: the block stays for a request it suits.
  void* small = allocatePopulatedMemory(kBlock / 3);
  EXPECT_NE(small, first);
  // Within twice: the same block again, holding what was written.
  auto* again = static_cast<std::uint8_t*>(allocatePopulatedMemory(kBlock - 1000));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again[kBlock - 1], 0x5A);
  // Larger than any block held: fresh memory.
  void* larger = allocatePopulatedMemory(kBlock + 1);
  EXPECT_NE(larger, first);
  for (void* memory : {small, static_cast<void*>(again), larger}) releasePopulatedMemory(memory);
  releasePopulatedMemory(nullptr);
  EXPECT_EQ(allocatePopulatedMemory(0), nullptr);
}

TEST(PopulatedMemory, WarmedBlocksAreHeldUntilTaken) {
  auto hold = holdPopulatedMemoryReserve();
  constexpr std::size_t kWarmed = 3'000'017;
  const std::size_t before = populatedMemoryReserveHeldBytes();
  warmPopulatedMemory({kWarmed, kWarmed});
  waitForPopulatedMemoryWarming();
  EXPECT_EQ(populatedMemoryReserveHeldBytes(), before + 2 * kWarmed);
  void* one = allocatePopulatedMemory(kWarmed);
  void* two = allocatePopulatedMemory(kWarmed);
  EXPECT_EQ(populatedMemoryReserveHeldBytes(), before);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);
  releasePopulatedMemory(one);
  releasePopulatedMemory(two);
  EXPECT_EQ(populatedMemoryReserveHeldBytes(), before + 2 * kWarmed);
}

TEST(PopulatedMemory, TheReserveKeepsMemoryOnlyWhileHeld) {
  constexpr std::size_t kKept = 2'500'009;
  ASSERT_EQ(populatedMemoryReserveHeldBytes(), 0u);
  // Nothing holds it: released and warmed memory goes back to the system.
  releasePopulatedMemory(allocatePopulatedMemory(kKept));
  warmPopulatedMemory({kKept});
  waitForPopulatedMemoryWarming();
  EXPECT_EQ(populatedMemoryReserveHeldBytes(), 0u);

  auto hold = holdPopulatedMemoryReserve();
  auto other = holdPopulatedMemoryReserve();
  warmPopulatedMemory({kKept});
  void* taken = allocatePopulatedMemory(kKept);  // waits for the block being warmed
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(populatedMemoryReserveHeldBytes(), 0u);
  std::memset(taken, 0x5A, kKept);
  releasePopulatedMemory(taken);
  EXPECT_EQ(populatedMemoryReserveHeldBytes(), kKept);
  other.reset();
  EXPECT_EQ(populatedMemoryReserveHeldBytes(), kKept);  // one hold is left
  hold.reset();
  EXPECT_EQ(populatedMemoryReserveHeldBytes(), 0u);
  // The block it kept went to the system: the next one is fresh memory.
  auto* fresh = static_cast<std::uint8_t*>(allocatePopulatedMemory(kKept));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh[kKept - 1], 0);
  releasePopulatedMemory(fresh);
}

// Blocks of the size of a decoder's tables, each page written, as a stream's
// first pictures ask for them: the page faults of the calling thread.
long faultsOfTablesOnThisThread() {
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  std::vector<void*> tables;
  for (int i = 0; i < 24; ++i) {
    tables.push_back(std::malloc(256 << 10));
    std::memset(tables.back(), 1, 256 << 10);
  }
  getrusage(RUSAGE_THREAD, &after);
  for (void* table : tables) std::free(table);
  return after.ru_minflt - before.ru_minflt;
}

TEST(PopulatedMemory, AWarmedHeapServesTablesFromWrittenPagesUntilTrimmed) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator has heaps of its own";
#endif
  constexpr long kPages = 24 * (256 << 10) / 4096;
  long warmed = 0, trimmed = 0;
  std::thread([&] {
    warmHeapOfThisThread(8u << 20);
    warmed = faultsOfTablesOnThisThread();
    trimHeaps();
    trimmed = faultsOfTablesOnThisThread();
  }).join();
  EXPECT_LT(warmed, kPages / 10);
  EXPECT_GT(trimmed, kPages / 2);  // given back: written in page by page again
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The bytes of address space this process has mapped now.
std::size_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// With no address space left for a thread's stack, warming the reserve is
// skipped, and the process goes on: it used to end on an uncaught
// std::system_error.
TEST(PopulatedMemory, WarmingWithoutAThreadToBeHadIsSkipped) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto hold = holdPopulatedMemoryReserve();
    const rlimit limit{mappedBytes() + 4 * 1024 * 1024, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    warmPopulatedMemory({64 * 1024, 64 * 1024});
    waitForPopulatedMemoryWarming();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora
