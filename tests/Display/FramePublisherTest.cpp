// The frame publisher in the mode the cable capture uses: pictures shown by
// the source, a rate of the frames that arrived, and a staleness watch.
#include <gtest/gtest.h>

#include "Display/FramePublisher.h"
#include "Platform/Queues/ManualQueue.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

struct PublisherHarness {
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  std::shared_ptr<FramePublisher> publisher = std::make_shared<FramePublisher>(
      main, FramePublisher::Timing{Duration::zero(), 1s, [](double, int counted) { return double(counted); }});
  std::vector<double> rates, ages;

  PublisherHarness() {
    publisher->countArrivals();
    publisher->onFPSChanged = [this](double fps) { rates.push_back(fps); };
    publisher->watchStaleness(3s, [this](double age) { ages.push_back(age); });
  }
};

}  // namespace

TEST(FramePublisher, CountsArrivalsAndReportsStalenessFromTheLastFrameOrTheStart) {
  PublisherHarness h;
  h.publisher->start();
  for (int i = 0; i < 5; ++i) h.publisher->countArrival();
  h.publisher->publish(QImage(2, 2, QImage::Format_ARGB32));  // shown, not counted again
  h.time->advance(1s);
  EXPECT_EQ(h.rates, std::vector<double>{5});
  EXPECT_EQ(h.publisher->currentFrame().size(), QSize(2, 2));
  h.time->advance(2s);  // 3 s since the start, no frame yet
  EXPECT_EQ(h.ages, std::vector<double>{3});

  h.publisher->frameArrived(h.time->now());
  h.time->advance(2s);
  EXPECT_EQ(h.ages.size(), 1u);
  h.time->advance(2s);
  EXPECT_EQ(h.ages.back(), 4);

  // A cleared frame leaves the start as the reference; a stop ends the watch.
  h.publisher->clearFrame();
  EXPECT_FALSE(h.publisher->lastFrameAt());
  EXPECT_TRUE(h.publisher->currentFrame().isNull());
  h.time->advance(1s);
  EXPECT_EQ(h.ages.back(), 8);
  h.publisher->stop();
  h.publisher->resetRate();
  EXPECT_EQ(h.publisher->currentFPS(), 0);
  const auto windows = h.rates.size();
  h.time->advance(5s);
  EXPECT_EQ(h.rates.size(), windows);
  EXPECT_EQ(h.time->pendingTimerCount(), 0u);
}

// A source that restarts the publisher from the staleness handler, as a
// restart after a stall does, gets one chain of windows, not two.
TEST(FramePublisher, RestartFromTheStalenessHandlerKeepsOneWindowChain) {
  PublisherHarness h;
  h.publisher->watchStaleness(1s, [&](double) {
    h.ages.push_back(0);
    h.publisher->stop();
    h.publisher->start();
  });
  h.publisher->start();
  h.time->advance(1s);
  ASSERT_EQ(h.ages.size(), 1u);
  EXPECT_EQ(h.time->pendingTimerCount(), 1u);
  h.time->advance(3s);
  EXPECT_EQ(h.rates.size(), 4u);
  EXPECT_EQ(h.ages.size(), 4u);
}
