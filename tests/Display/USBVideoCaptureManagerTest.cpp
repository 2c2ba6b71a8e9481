/*
 * Runs the capture manager on generated video instead of a device, checking its frame count, its
 * rate and its cleanup. Frames arrive in real time from the pipeline, while the rate is sampled on
 * a manual clock, so the test waits for the first and steps the second.
 */
#include "Display/USBVideoCaptureManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// `video` is a GStreamer pipeline description that takes the place of the device's own source.
std::shared_ptr<CaptureDevice> standIn(const std::string& video) {
  return std::make_shared<CaptureDevice>(CaptureDevice::Identity{"iPhone test capture", "standin-1", "", ""},
                                         std::vector<CaptureFormat>{embeddedDeviceScreenRecordingFormat}, video);
}

}  // namespace

TEST(USBVideoCaptureManager, CountsDeliveredFramesAndSamplesTheirRate) {
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  auto manager = std::make_shared<USBVideoCaptureManager>(&main);
  EXPECT_FALSE(manager->isCapturing());
  EXPECT_FALSE(manager->previewLayer());

  // Thirty frames in the first second, none in the next.
  ASSERT_TRUE(manager->startCapture(standIn("videotestsrc is-live=true num-buffers=30 ! "
                                            "video/x-raw,width=64,height=64,framerate=30/1")));
  EXPECT_TRUE(manager->isCapturing());
  ASSERT_TRUE(manager->previewLayer());
  EXPECT_TRUE(manager->previewLayer()->session);
  // A busy machine may replace a frame waiting for delivery: wait until the
  // source has ended and the count stands still.
  std::int64_t seen = -1;
  ASSERT_TRUE(velmora::test::waitUntil(
      [&] {
        // All thirty frames end the wait at once. Otherwise the count must be above zero and
        // unchanged for 500 ms, about fifteen frame times at 30 per second.
        if (manager->frameCounter() == 30) return true;
        const auto now = manager->frameCounter();
        std::this_thread::sleep_for(500ms);
        if (now > 0 && now == manager->frameCounter()) return true;
        seen = now;
        return false;
      },
      30s))
      << seen;
  const std::int64_t delivered = manager->frameCounter();
  EXPECT_GT(delivered, 0);
  // One manual second covers every frame so far, however long they really took.
  time->advance(1s);
  EXPECT_DOUBLE_EQ(manager->currentFPS(), double(delivered));
  time->advance(1s);
  EXPECT_DOUBLE_EQ(manager->currentFPS(), 0);

  // A null buffer still counts as a frame.
  manager->captureOutput(nullptr);
  manager->captureOutput(nullptr);
  EXPECT_EQ(manager->frameCounter(), delivered + 2);

  manager->stopCapture();
  EXPECT_FALSE(manager->isCapturing());
  EXPECT_FALSE(manager->previewLayer());
  // Stopping must also cancel the repeating rate timer.
  EXPECT_EQ(time->pendingTimerCount(), 0u);
}

TEST(USBVideoCaptureManager, SourceThatCannotBeMadeIsAnError) {
  ManualQueue main;
  auto manager = std::make_shared<USBVideoCaptureManager>(&main);
  auto started = manager->startCapture(standIn("nosuchelementvelmora"));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("Cannot open iPhone test capture: "), std::string::npos) << started.error();
  EXPECT_FALSE(manager->isCapturing());
}
