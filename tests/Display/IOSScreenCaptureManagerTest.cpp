/*
 * Runs the cable capture manager against real GStreamer pipelines built from test sources, while
 * its main queue and clock are moved by hand. Buffers are produced in real time on other threads,
 * but their effects on the main queue show only when a test pumps it, and staleness passes only
 * when a test advances the clock. The tests therefore wait for real buffers first and then step
 * the time. They cover restart and failure, device removal, interruption, refusal, stopping, drop
 * counting and the statistics log.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Display/CableCaptureFrames.h"
#include "Display/IOSScreenCaptureManager.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/FakeCaptureDeviceDiscovery.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::test::waitUntil;

namespace {

// `video` is the GStreamer source description the pipeline is made from, so each test picks its
// frame size, rate and length there. The device name given here comes back in the disconnect
// message and in the starting health, which the tests compare word for word.
std::shared_ptr<CaptureDevice> standIn(const std::string& video) {
  return std::make_shared<CaptureDevice>(CaptureDevice::Identity{"iPhone test capture", "standin-1", "05ac:12a8", ""},
                                         std::vector<CaptureFormat>{embeddedDeviceScreenRecordingFormat}, video,
                                         "audiotestsrc is-live=true");
}

// 60 buffers at 60 per second end after about a second, leaving a capture that gets no more
// frames, which is what the staleness test needs.
const char* const shortClip =
    "videotestsrc is-live=true num-buffers=60 ! video/x-raw,width=320,height=640,framerate=60/1";

// A manager on a manual main queue and clock; the pipelines are real. A start
// still running on a capture queue when a test ends holds the manager there
// and posts to the main queue and notification centre, so they are kept.
struct Harness {
  // Order matters here: the manager is built from the queue and the centre above it. The counters
  // below it are destroyed before it would be, so the destructor lets the manager go in its body,
  // while the callbacks can still write to them.
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue& main = velmora::test::keptForTheProcess<ManualQueue>("main", time);
  NotificationCenter& center = velmora::test::keptForTheProcess<NotificationCenter>();
  FakeCaptureDeviceDiscovery discovery{center};
  std::shared_ptr<IOSScreenCaptureManager> manager = std::make_shared<IOSScreenCaptureManager>(&main, center);
  // Atomic because the direct connection below runs its handler on whichever thread emits the
  // buffer, while the test thread reads the count.
  std::atomic<int> buffers{0};
  std::vector<std::string> failures;

  Harness() {
    manager->setOnStreamFailed([this](const std::string& text) { failures.push_back(text); });
    QObject::connect(
        manager.get(), &IOSScreenCaptureManager::sampleBufferPublished, manager.get(),
        [this](const std::shared_ptr<CaptureSampleBuffer>& b) {
          if (b) ++buffers;
        },
        Qt::DirectConnection);
  }
  ~Harness() {
    manager->stopCapture("test end", true);
    // Carries out what the stop posted before the wait for the last owner begins.
    main.runPending();
    // A configuration still running on the session queue holds the manager,
    // which reads this main queue: it is released here, once nothing else holds it.
    velmora::test::releaseAsSoleOwner(manager, [&] { main.runPending(); });
  }
  // Posted work runs only when this queue is told to, so it is pumped before each check; without
  // that the condition might never come true. The manual clock stays put, so a slow pipeline start
  // cannot make the capture stale. The 60 s are real time and only bound a hang.
  bool pumpUntil(const std::function<bool()>& done) {
    return waitUntil(
        [&] {
          main.runPending();
          return done();
        },
        60s);
  }
  // Every buffer the source made has been handed over or dropped; how many
  // are dropped depends on the machine's load.
  std::int64_t accounted() const { return buffers + manager->totalDroppedSamples(); }
  // Only asks for the capture. The pipeline comes up on other threads, so a test has to pump
  // before it looks at the result.
  void start(const std::shared_ptr<CaptureDevice>& device) {
    manager->startCapture(IOSScreenCaptureDeviceMonitor::descriptor(device, CaptureMediaType::muxed), "test", false);
  }
};

}  // namespace

TEST(IOSScreenCaptureManager, StaleCaptureRestartsOnceThenFails) {
  Harness h;
  EXPECT_EQ(h.manager->statusMessage(), "Idle");
  h.start(standIn(shortClip));
  // With all 60 buffers accounted for the source has nothing left to send, so from here on only
  // the manual clock decides how old the last frame is.
  ASSERT_TRUE(h.pumpUntil([&] { return h.manager->isCapturing() && h.accounted() >= 60; }));
  h.main.runPending();
  EXPECT_EQ(h.manager->streamHealth(), IOSScreenCaptureHealth::live());
  ASSERT_TRUE(h.manager->currentFrame());
  EXPECT_EQ(h.manager->currentFrame()->size(), QSize(320, 640));
  EXPECT_EQ(h.manager->lastVideoOrientation()->orientationSignature(), "nil:0.0:320:640");
  EXPECT_TRUE(h.manager->isAudioConnectionEnabled());  // switched on by the first frame

  // 2 s is still under the 3 s limit, so the health must not change yet.
  h.time->advance(2s);
  EXPECT_EQ(h.manager->streamHealth(), IOSScreenCaptureHealth::live());
  h.time->advance(1s);  // 3 s without a frame: the one restart
  EXPECT_EQ(h.manager->streamHealth().kind, IOSScreenCaptureHealth::Kind::starting);
  EXPECT_TRUE(h.failures.empty());

  // Cleared so that the buffers handed over in the first run do not satisfy the wait for the
  // second.
  h.buffers = 0;
  ASSERT_TRUE(h.pumpUntil([&] { return h.manager->isCapturing() && h.accounted() >= 60; }));
  h.main.runPending();
  EXPECT_EQ(h.manager->streamHealth(), IOSScreenCaptureHealth::live());
  // The one restart is used up, so the same 3 s of silence now end in a failure, which also clears
  // the frame the first staleness was followed by.
  h.time->advance(3s);
  EXPECT_EQ(h.failures, std::vector<std::string>{"USB native capture stale after restart"});
  EXPECT_EQ(h.manager->lastError(), "USB native capture stale after restart");
  EXPECT_EQ(h.manager->statusMessage(), "USB native capture stale after restart");
  EXPECT_FALSE(h.manager->currentFrame());
  EXPECT_FALSE(h.manager->isCapturing());
}

TEST(IOSScreenCaptureManager, FailuresOfTheSourceAndOfTheDevice) {
  {
    Harness h;  // a source that cannot be made: one restart, then the failure
    // No such element exists, so the pipeline cannot be built. The clock is never advanced in this
    // block, so the failure comes from the start itself and not from the staleness watch.
    h.start(standIn("nosuchelementvelmora is-live=true"));
    ASSERT_TRUE(h.pumpUntil([&] { return !h.failures.empty(); }));
    // One more pass, so that a second report still waiting in the queue would break the count
    // below.
    h.main.runPending();
    ASSERT_EQ(h.failures.size(), 1u);
    // Looks just for the element's name; the rest of the message is left open.
    EXPECT_NE(h.failures[0].find("nosuchelementvelmora"), std::string::npos) << h.failures[0];
    EXPECT_EQ(h.manager->streamHealth(), IOSScreenCaptureHealth::failed(h.failures[0]));
  }
  {
    Harness h;  // removal while live: disconnected, never restarted
    // Without num-buffers the source keeps running, so the removal is what ends this capture.
    auto device = standIn("videotestsrc is-live=true ! video/x-raw,width=64,height=64,framerate=30/1");
    h.discovery.setDevices(CaptureMediaType::muxed, {device});
    h.start(device);
    ASSERT_TRUE(h.pumpUntil([&] { return h.manager->streamHealth() == IOSScreenCaptureHealth::live(); }));
    auto other = std::make_shared<CaptureDevice>(CaptureDevice::Identity{"Other", "other", "", ""},
                                                 std::vector<CaptureFormat>{}, "videotestsrc");
    // The removal of a device that is not being captured must leave the stream alone.
    h.discovery.disconnect(other);
    EXPECT_TRUE(h.failures.empty());
    h.discovery.disconnect(device);
    // There is no pump between the removal and this check: the failure has to be reported before
    // disconnect returns. The session is checked further down, after the queue has run.
    EXPECT_EQ(h.failures, std::vector<std::string>{"iPhone test capture disconnected"});
    EXPECT_EQ(h.manager->streamHealth(), IOSScreenCaptureHealth::disconnected("iPhone test capture disconnected"));
    h.main.runPending();
    EXPECT_FALSE(h.manager->captureSession());
  }
}

TEST(IOSScreenCaptureManager, InterruptionStopAndRefusal) {
  Harness h;
  h.start(standIn("videotestsrc is-live=true ! video/x-raw,width=64,height=64,framerate=30/1"));
  ASSERT_TRUE(h.pumpUntil([&] { return h.manager->streamHealth() == IOSScreenCaptureHealth::live(); }));
  // The notification carries the manager's own session as its object, and its effect is checked
  // straight away, without pumping.
  h.center.post(CaptureNotification::sessionWasInterrupted, h.manager->captureSession());
  EXPECT_EQ(h.manager->streamHealth(), IOSScreenCaptureHealth::interrupted("GStreamer pipeline interrupted"));
  EXPECT_EQ(h.manager->statusMessage(), "USB native capture interrupted");
  // The end of an interruption leads back to starting, not to live; live needs a new frame, which
  // the pump below waits for.
  h.center.post(CaptureNotification::sessionInterruptionEnded, h.manager->captureSession());
  EXPECT_EQ(h.manager->streamHealth(), IOSScreenCaptureHealth::starting("iPhone test capture"));
  ASSERT_TRUE(h.pumpUntil([&] { return h.manager->streamHealth() == IOSScreenCaptureHealth::live(); }));

  // A refused start fails loudly but leaves the capture running.
  auto camera = std::make_shared<CaptureDevice>(CaptureDevice::Identity{"Webcam", "cam", "", ""},
                                                std::vector<CaptureFormat>{}, "videotestsrc");
  // A frame handled in the same turn may already have set it live again.
  bool sawFailed = false;
  // Latches a failed state seen at any change, since a look at the health afterwards could come
  // too late.
  auto watch = QObject::connect(h.manager.get(), &IOSScreenCaptureManager::publishedStateChanged, [&] {
    sawFailed = sawFailed || h.manager->streamHealth().kind == IOSScreenCaptureHealth::Kind::failed;
  });
  h.manager->startCapture(IOSScreenCaptureDeviceMonitor::descriptor(camera, CaptureMediaType::video), "test", false);
  h.main.runPending();
  // `sawFailed` is destroyed before the harness, whose destructor stops the capture and may signal
  // changes again, so the handler must be gone by then.
  QObject::disconnect(watch);
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_TRUE(sawFailed);
  // Live again without another start, which shows that the first pipeline kept running.
  ASSERT_TRUE(h.pumpUntil([&] { return h.manager->streamHealth() == IOSScreenCaptureHealth::live(); }));

  // The second argument decides about the picture: false keeps the last frame and its size for
  // display, true drops them. The later call shows that clearing also works on a capture already
  // stopped.
  h.manager->stopCapture("keep frame", false);
  h.main.runPending();
  EXPECT_EQ(h.manager->statusMessage(), "Stopped");
  EXPECT_EQ(h.manager->streamHealth(), IOSScreenCaptureHealth::idle());
  EXPECT_EQ(h.manager->audioStatusMessage(), "USB Audio Off");
  EXPECT_TRUE(h.manager->currentFrame());
  EXPECT_TRUE(h.manager->lastFrameSize());
  h.manager->stopCapture("clear", true);
  h.main.runPending();
  EXPECT_FALSE(h.manager->currentFrame());
  EXPECT_FALSE(h.manager->lastFrameSize());
  EXPECT_FALSE(h.manager->lastFrameReceivedAt());
  // Still the one failure from the refused start: a deliberate stop is not reported.
  EXPECT_EQ(h.failures.size(), 1u);
}

TEST(IOSScreenCaptureManager, LiveFramesAreHandedOverOrCountedAsDrops) {
  Harness h;
  int images = 0;
  QObject::connect(h.manager.get(), &IOSScreenCaptureManager::framePublished, [&](const QImage& i) {
    if (!i.isNull()) ++images;
  });
  h.start(standIn("videotestsrc is-live=true pattern=smpte num-buffers=120 ! "
                  "video/x-raw,width=1170,height=2532,framerate=60/1"));
  ASSERT_TRUE(h.pumpUntil([&] { return h.manager->streamHealth() == IOSScreenCaptureHealth::live(); }));
  ASSERT_TRUE(h.pumpUntil([&] { return h.accounted() >= 120; })) << h.accounted();
  h.main.runPending();
  // Exactly 120, so no buffer is lost without a trace or counted both as handed over and as
  // dropped.
  EXPECT_EQ(h.accounted(), 120);
  EXPECT_GT(h.buffers, 0);
  // The clock stands still, so only the first buffer becomes an image.
  EXPECT_EQ(images, 1);
  ASSERT_TRUE(h.manager->currentFrame());
  EXPECT_EQ(h.manager->currentFrame()->size(), QSize(1170, 2532));
  // Closes a 1 s rate window, yet stays below the 3 s after which the capture would count as
  // stale.
  h.time->advance(1s);
  EXPECT_GT(h.manager->currentFPS(), 0);
  EXPECT_EQ(h.manager->statusMessage(), "USB native capture live");
}

// The frame statistics, completed with the manager's identity.
TEST(CableCaptureFrames, StatisticsWindowAndDetails) {
  // This manager is never started, so the details it adds are those of an idle one with no device.
  Harness h;
  CableCaptureFrames frames(h.main,
                            [&](DiagnosticDetails d) { return h.manager->nativeDiagnosticDetails(std::move(d)); });
  frames.resetStatistics("test", std::nullopt);
  auto start = h.time->now();
  // These frames reach 59 * 16 = 944 ms, inside the first second. The one at 1010 ms closes the
  // window as its 61st sample: 61 / 1.010 s gives 60.40 per second.
  for (int i = 0; i < 60; ++i)
    frames.recordFrame(start + std::chrono::milliseconds(i * 16), QSizeF(1170, 2532), i % 30 == 0, i % 30 != 0, false);
  frames.recordFrame(start + 1010ms, QSizeF(1170, 2532), false, true, false);
  // The script reads the log from another process, so the rows must be on disk before it starts.
  FrameDropDiagnostics::shared().flush();
  // The log is shared by the whole test process, so the script takes the newest matching row.
  // Printing 60.40 and not 60.4 shows that the value is stored as text with two decimals.
  auto script = R"(
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
w = [r for r in rows if r["event"] == "window" and r["source"] == "nativeAVCapture"][-1]
d = w["details"]
print(d["samples"], d["sampleFPS"], d["trigger"], d["frameWidth"], d["health"], d["configuredTargetFPS"], len(d))
)";
  auto r = velmora::test::runCommand(
      {velmora::test::python(), "-c", script, FrameDropDiagnostics::shared().logURL().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Sixteen metrics, seven completed keys, and the trigger and window length.
  EXPECT_EQ(r.out, "61 60.40 sample 1170 idle 60.00 25\n");
  // A key the caller has set wins over the manager's own value; the ones left out are filled in.
  auto details = h.manager->nativeDiagnosticDetails({{"health", "mine"}});
  EXPECT_EQ(details["health"], "mine");
  EXPECT_EQ(details["deviceName"], "unknown");
}
