#include "Display/USBVideoCaptureManager.h"

#include <gtest/gtest.h>

#include "Platform/CaptureDevice.h"
#include "Platform/ManualQueue.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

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
  ASSERT_TRUE(velmora::test::waitUntil([&] { return manager->frameCounter() == 30; }, 30s)) << manager->frameCounter();
  time->advance(1s);
  EXPECT_DOUBLE_EQ(manager->currentFPS(), 30);
  time->advance(1s);
  EXPECT_DOUBLE_EQ(manager->currentFPS(), 0);

  manager->captureOutput(nullptr);
  manager->captureOutput(nullptr);
  EXPECT_EQ(manager->frameCounter(), 32);

  manager->stopCapture();
  EXPECT_FALSE(manager->isCapturing());
  EXPECT_FALSE(manager->previewLayer());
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
