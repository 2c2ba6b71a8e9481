/*
 * Checks which calls to PeerLogLimit may write a line. next() counts each call and returns the
 * count when the line is due, or nullopt when it is held back; log() writes due lines and ends
 * them with that count. The sampled pace goes by the number of calls, the per-second pace by a
 * clock that moves only when the test moves it.
 */
#include <gtest/gtest.h>

#include <string>

#include "Utilities/PeerLogLimit.h"
#include "support/LogCapture.h"

using namespace velmora;

namespace {

// The limiter takes a plain function as its clock, so the time it returns is kept outside the
// tests.
std::chrono::steady_clock::time_point peerLogClockNow{};
std::chrono::steady_clock::time_point peerLogTestClock() { return peerLogClockNow; }

}  // namespace

TEST(PeerLogLimit, SampledLinesFollowTheScheduleAndShareOneCount) {
  PeerLogLimit limit;
  long written = 0, last = 0;
  for (long i = 1; i <= 2 * PeerLogLimit::sparseOneIn; ++i) {
    if (auto count = limit.next()) {
      ++written;
      last = *count;
    }
  }
  // 20 at first, one in 120 up to 12000 (100 of them), then one in 12000.
  EXPECT_EQ(written, 20 + 100 + 1);
  EXPECT_EQ(last, 2 * PeerLogLimit::sparseOneIn);
  EXPECT_EQ(limit.count(), 2 * PeerLogLimit::sparseOneIn);

  velmora::test::LogCapture capture;
  PeerLogLimit lines;
  // 25 rounds of two kinds are 50 calls on one count. The 20th is the second line of round ten,
  // and nothing after it is due.
  for (int i = 0; i < PeerLogLimit::firstLines + 5; ++i) {
    lines.log(VelmoraLogger::airPlay(), LogLevel::info, "[Test] first kind value=%d", i);
    lines.log(VelmoraLogger::airPlay(), LogLevel::info, "[Test] second kind");
  }
  const auto seen = capture.lines();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(PeerLogLimit::firstLines));
  EXPECT_EQ(seen.back().message, "[Test] second kind count=20");
}

TEST(PeerLogLimit, PerSecondLinesAreCountedByKindAndPacedByTheClock) {
  peerLogClockNow = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  PeerLogLimit limit(PeerLogLimit::Pace::perSecond, &peerLogTestClock);
  for (long i = 1; i <= PeerLogLimit::firstLines; ++i) ASSERT_EQ(limit.next("a"), i);
  EXPECT_EQ(limit.next("a"), std::nullopt);
  EXPECT_EQ(limit.next("b"), 1);
  peerLogClockNow += PeerLogLimit::interval - std::chrono::milliseconds(1);
  EXPECT_EQ(limit.next("a"), std::nullopt);
  peerLogClockNow += std::chrono::milliseconds(1);
  // Held-back calls are counted too: 20 written, one refused at once, one refused a millisecond
  // early, so this is number 23.
  EXPECT_EQ(limit.next("a"), PeerLogLimit::firstLines + 3);
  EXPECT_EQ(limit.next("a"), std::nullopt);

  // Kinds from outside cannot grow the table: past its bound they share one.
  for (std::size_t i = 0; i < 3 * PeerLogLimit::maximumKinds; ++i) (void)limit.next("kind-" + std::to_string(i));
  long shared = 0;
  while (limit.next("yet another kind")) ++shared;
  // The shared count was partly used up by the kinds in the loop above, so fewer than the first
  // lines remain.
  EXPECT_LT(shared, PeerLogLimit::firstLines);

  velmora::test::LogCapture capture;
  PeerLogLimit lines(PeerLogLimit::Pace::perSecond, &peerLogTestClock);
  for (int i = 0; i < PeerLogLimit::firstLines + 5; ++i) {
    lines.log(VelmoraLogger::video(), LogLevel::info, "[Test] first kind value=%d", i);
    lines.log(VelmoraLogger::video(), LogLevel::info, "[Test] second kind");
  }
  const auto seen = capture.lines();
  // Each format is a kind of its own, whatever its values, so both get their full 20 lines.
  ASSERT_EQ(seen.size(), 2u * PeerLogLimit::firstLines);
  EXPECT_EQ(seen.back().message, "[Test] second kind count=20");
}
