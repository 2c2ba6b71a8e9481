#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "Platform/PopulatedMemory.h"

namespace velmora {
namespace {

// Sizes no other test in this process asks for, so the blocks seen are ours.
constexpr std::size_t kBlock = 5'000'003;

TEST(PopulatedMemory, ReleasedBlocksServeRequestsTheyFitWithinTwice) {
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

}  // namespace
}  // namespace velmora
