// The cable capture's session on real pipelines with stand-in sources, a
// manual main queue and the notification centre the session observes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "Device/IOSScreenCaptureDeviceMonitor.h"
#include "Display/CableCaptureSession.h"
#include "Platform/Capture/CaptureDeviceDiscovery.h"
#include "Platform/Capture/CaptureSession.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "support/FakeCaptureDeviceDiscovery.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::test::keptForTheProcess;
using velmora::test::waitUntil;

namespace {

std::shared_ptr<CaptureDevice> sessionStandIn(const std::string& video,
                                              std::optional<std::string> audio = std::nullopt) {
  return std::make_shared<CaptureDevice>(CaptureDevice::Identity{"iPhone test capture", "standin-session", "", ""},
                                         std::vector<CaptureFormat>{embeddedDeviceScreenRecordingFormat}, video, audio);
}

const char* const sessionPicture = "videotestsrc is-live=true ! video/x-raw,width=64,height=64,framerate=30/1";

// The session and what its callbacks said, in order, on the main queue. A
// configuration still running on the session queue when a test ends posts
// to the main queue and the centre, so they are kept.
struct SessionHarness {
  ManualQueue& main = keptForTheProcess<ManualQueue>("main", std::make_shared<ManualTimeSource>());
  NotificationCenter& center = keptForTheProcess<NotificationCenter>();
  FakeCaptureDeviceDiscovery discovery{center};
  std::shared_ptr<SerialQueue> audioQueue = std::make_shared<SerialQueue>("session test audio");
  std::shared_ptr<CableCaptureSession> session = std::make_shared<CableCaptureSession>(main, center, audioQueue);
  std::vector<std::string> events;
  std::atomic<int> videoSamples{0}, audioSamples{0}, videoEnds{0};
  std::atomic<std::uint64_t> lastVideoGeneration{0};

  SessionHarness() {
    session->setCallbacks({
        .videoSample =
            [this](const CableCaptureSession::SampleBuffer&, std::uint64_t generation) {
              lastVideoGeneration = generation;
              ++videoSamples;
            },
        .videoEnded = [this] { ++videoEnds; },
        .audioSample = [this](const CableCaptureSession::SampleBuffer&) { ++audioSamples; },
        .outputsHandedOver = [this](const std::string&,
                                    bool audio) { events.push_back(audio ? "outputs+audio" : "outputs"); },
        .runningChecked = [this](const std::string&,
                                 bool running) { events.push_back(running ? "running" : "stopped"); },
        .interrupted = [this](const std::string& text) { events.push_back("interrupted " + text); },
        .interruptionEnded = [this] { events.push_back("resumed"); },
        .deviceDisconnected = [this](const std::string& reason) { events.push_back("disconnected " + reason); },
        .restart = [this](const CableCaptureSession::Descriptor&,
                          const std::string& trigger) { events.push_back("restart " + trigger); },
        .failed = [this](const std::string& reason,
                         const std::string& trigger) { events.push_back("failed " + reason + " / " + trigger); },
    });
  }
  ~SessionHarness() {
    session->stopIntentionally();
    session->close("test end");
    velmora::test::releaseAsSoleOwner(session, [&] { main.runPending(); });
  }
  // What the capture does to start a device: the previous session goes first.
  std::uint64_t start(const std::shared_ptr<CaptureDevice>& device, bool isRetry = false) {
    auto generation =
        session->prepare(IOSScreenCaptureDeviceMonitor::descriptor(device, CaptureMediaType::muxed), isRetry);
    session->close("replaced");
    session->open("test");
    return generation;
  }
  bool pumpUntil(const std::function<bool()>& done) {
    return waitUntil(
        [&] {
          main.runPending();
          return done();
        },
        60s);
  }
  bool saw(const std::string& event) const { return std::ranges::find(events, event) != events.end(); }
  bool sawPrefix(const std::string& prefix) const {
    return std::ranges::any_of(events, [&](const std::string& e) { return e.starts_with(prefix); });
  }
};

}  // namespace

// The audio connection stays closed until the owner opens it; buffers reach
// the callbacks with their generation, and a close ends the video.
TEST(CableCaptureSession, OpensHandsOverAndKeepsAudioClosedUntilAsked) {
  SessionHarness h;
  const auto generation = h.start(sessionStandIn(sessionPicture, "audiotestsrc is-live=true"));
  ASSERT_TRUE(h.pumpUntil([&] { return h.saw("running") && h.videoSamples > 0; }));
  EXPECT_EQ(h.events, (std::vector<std::string>{"outputs+audio", "running"}));
  EXPECT_EQ(h.lastVideoGeneration, generation);
  EXPECT_FALSE(h.session->isAudioConnectionEnabled());
  EXPECT_EQ(h.audioSamples, 0);
  EXPECT_EQ(h.session->enableAudioConnection(), std::optional(true));
  EXPECT_TRUE(h.session->isAudioConnectionEnabled());
  ASSERT_TRUE(h.pumpUntil([&] { return h.audioSamples > 0; }));

  EXPECT_TRUE(h.session->close("done"));
  EXPECT_FALSE(h.session->hasSession());
  EXPECT_EQ(h.session->enableAudioConnection(), std::nullopt);
  ASSERT_TRUE(h.pumpUntil([&] { return h.videoEnds > 0; }));
  EXPECT_FALSE(h.session->close("again"));
}

// A session replaced before its configuration is handed over says nothing:
// only the new one's outputs and start arrive, and its buffers' generation.
// The capture's audio output is there without an audio source.
TEST(CableCaptureSession, AReplacedSessionsHandOverIsIgnored) {
  SessionHarness h;
  auto device = sessionStandIn(sessionPicture);
  h.start(device);
  const auto second = h.start(device);
  ASSERT_TRUE(h.pumpUntil([&] { return h.saw("running") && h.lastVideoGeneration == second; }));
  h.main.runPending();
  EXPECT_EQ(h.events, (std::vector<std::string>{"outputs+audio", "running"}));
  EXPECT_FALSE(h.session->isCurrent(second - 1));
  // An output without a source has no connection to open.
  EXPECT_EQ(h.session->enableAudioConnection(), std::nullopt);
}

// One restart per device: a second failure fails, a new start (no retry)
// has its restart again, and a stop restarts nothing.
TEST(CableCaptureSession, RestartsOnceThenFails) {
  SessionHarness h;
  h.session->restartAfterFailure("early", "probe");
  EXPECT_EQ(h.events, std::vector<std::string>{"failed early / probe no selected descriptor"});
  h.events.clear();

  auto broken = sessionStandIn("nosuchelementvelmora is-live=true");
  h.start(broken);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.events.empty(); }));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_TRUE(h.events[0].starts_with("restart retry after start failure: ")) << h.events[0];
  EXPECT_NE(h.events[0].find("nosuchelementvelmora"), std::string::npos) << h.events[0];
  EXPECT_TRUE(h.session->restartAttempted());

  h.events.clear();
  h.start(broken, true);
  ASSERT_TRUE(h.pumpUntil([&] { return !h.events.empty(); }));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_TRUE(h.events[0].starts_with("failed ")) << h.events[0];
  EXPECT_TRUE(h.events[0].ends_with(" / start failure retry already attempted")) << h.events[0];

  h.start(sessionStandIn(sessionPicture));
  EXPECT_FALSE(h.session->restartAttempted());
  h.events.clear();
  h.session->stopIntentionally();
  h.session->restartAfterFailure("after stop", "probe");
  EXPECT_TRUE(h.events.empty());
}

// The pipeline's notices, for this session's object only; a disconnection
// counts for the selected device only.
TEST(CableCaptureSession, NoticesOfTheSessionAndTheDevice) {
  SessionHarness h;
  auto device = sessionStandIn(sessionPicture);
  h.discovery.setDevices(CaptureMediaType::muxed, {device});
  h.start(device);
  ASSERT_TRUE(h.pumpUntil([&] { return h.saw("running"); }));
  h.events.clear();
  const CaptureSession* object = h.session->captureSession();

  h.center.post(CaptureNotification::sessionWasInterrupted, object);
  h.center.post(CaptureNotification::sessionWasInterrupted, object, {{"reason", 2}, {"source", std::string("usb")}});
  h.center.post(CaptureNotification::sessionInterruptionEnded, object);
  h.center.post(CaptureNotification::sessionWasInterrupted, &h);  // another object's
  EXPECT_EQ(h.events, (std::vector<std::string>{
                          "interrupted GStreamer pipeline interrupted",
                          "interrupted GStreamer pipeline interrupted userInfo={reason=2, source=usb}", "resumed"}));
  h.events.clear();

  h.center.post(CaptureNotification::sessionRuntimeError, object,
                {{CaptureNotification::sessionErrorKey, std::string("pipeline broke")}});
  EXPECT_EQ(h.events, std::vector<std::string>{"restart retry after runtime error: pipeline broke"});
  h.events.clear();

  auto other = std::make_shared<CaptureDevice>(CaptureDevice::Identity{"Other", "other", "", ""},
                                               std::vector<CaptureFormat>{}, "videotestsrc");
  h.discovery.disconnect(other);
  EXPECT_TRUE(h.events.empty());
  h.discovery.disconnect(device);
  EXPECT_EQ(h.events, std::vector<std::string>{"disconnected iPhone test capture disconnected"});
  h.events.clear();

  // A closed session's notices reach nobody.
  h.session->close("closed");
  h.center.post(CaptureNotification::sessionRuntimeError, object);
  h.center.post(CaptureNotification::sessionWasInterrupted, object);
  EXPECT_TRUE(h.events.empty());
}
