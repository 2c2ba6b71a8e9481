#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Display/ScreenshotStreamManager.h"
#include "Platform/Queues/ManualQueue.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

std::filesystem::path makePNG(const TempDir& dir) {
  auto path = dir / "screen.png";
  auto r = runCommand(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=78x44", "-frames:v", "1", path.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return path;
}

// Counts the pauses the polling loop schedules between fetches (the
// exchanges' own timeouts are far longer), so that a test knows when a
// reply has been handled.
class PollingClock final : public ManualTimeSource {
 public:
  void schedule(DispatchQueue& queue, Duration delay, WorkItemHandle item, std::function<void()> work) override {
    ManualTimeSource::schedule(queue, delay, std::move(item), std::move(work));
    if (queue.label() == "screenshot.polling" && delay < std::chrono::seconds(1)) ++pauses;
  }
  std::atomic<int> pauses{0};
};

// The manager against the automation-server stand-in, on a manual main
// queue whose clock also paces the polling. Each screenshot reply waits
// until the test lets it go.
struct Harness {
  TempDir gates;
  std::unique_ptr<ServiceProcess> server;
  std::shared_ptr<PollingClock> time = std::make_shared<PollingClock>();
  ManualQueue main{"main", time};
  std::shared_ptr<ScreenshotStreamManager> manager;
  int published = 0;

  Harness(const std::filesystem::path& png, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        python(), sourcePath("tests/peers/wda_server.py"), "--png", png.string(), "--gate", (gates / "reply").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    server = std::make_unique<ServiceProcess>(argv, ServiceProcess::Options{});
    auto port = server->readLine().value_or("0");
    manager =
        std::make_shared<ScreenshotStreamManager>(QUrl(QString::fromStdString("http://127.0.0.1:" + port)), &main);
    QObject::connect(manager.get(), &ScreenshotStreamManager::framePublished, [this](const QImage&) { ++published; });
  }
  // True when a screenshot request reaches the server within the wait.
  bool requested(std::chrono::milliseconds wait) {
    auto line = server->readLine(wait);
    return line && nlohmann::json::parse(*line)["path"] == "/screenshot";
  }
  void reply() { std::ofstream(gates / "reply").put('\n'); }
  // Waits until the loop has handled its `count`th reply and paused for the
  // next, then runs what that reply posted to the main queue.
  bool handled(int count) {
    bool done = waitUntil([&] { return time->pauses.load() >= count; }, 30s);
    main.runPending();
    return done;
  }
  void advance(Duration d) {
    time->advance(d);
    main.runPending();
  }
};

}  // namespace

TEST(ScreenshotStreamManager, RatePacingAndBase64) {
  EXPECT_EQ(ScreenshotStreamManager::clampedFPS(0.5), 1);
  EXPECT_EQ(ScreenshotStreamManager::clampedFPS(60), 30);
  EXPECT_EQ(ScreenshotStreamManager::clampedFPS(15), 15);
  EXPECT_EQ(ScreenshotStreamManager::clampedFPS(std::nan("")), 1);

  auto interval = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / 15));
  EXPECT_EQ(ScreenshotStreamManager::pauseBeforeNext(interval, 100ms, false), Duration::zero());
  using Ms = std::chrono::duration<double, std::milli>;
  EXPECT_NEAR(Ms(ScreenshotStreamManager::pauseBeforeNext(interval, 20ms, false)).count(), 46.667, 0.001);
  EXPECT_EQ(ScreenshotStreamManager::pauseBeforeNext(interval, 100ms, true), interval);  // after a failure

  EXPECT_EQ(ScreenshotStreamManager::decodeBase64("aGk="), (Bytes{'h', 'i'}));
  EXPECT_EQ(ScreenshotStreamManager::decodeBase64(""), Bytes{});
  for (const char* bad : {"aGk", "aGk=\n", "aG\nk=", "a=Gk", "aGk====", "aG!=", "aGk= "})
    EXPECT_FALSE(ScreenshotStreamManager::decodeBase64(bad)) << bad;
}

TEST(ScreenshotStreamManagerPeer, PacesRequestsAndPublishesEachFrameOnce) {
  TempDir dir;
  Harness h(makePNG(dir), {});
  h.manager->start(15);
  ASSERT_TRUE(h.requested(10s));
  h.advance(40ms);  // the fetch takes 40 ms on the manager's clock
  h.reply();
  ASSERT_TRUE(h.handled(1));
  EXPECT_DOUBLE_EQ(h.manager->latencyMs(), 40);
  h.advance(26ms);  // 66 ms after the first request began
  EXPECT_FALSE(h.requested(300ms));
  h.advance(1ms);
  ASSERT_TRUE(h.requested(10s));
  EXPECT_EQ(h.published, 1);  // published on the first tick after it arrived, once
  EXPECT_EQ(h.manager->currentFrame().size(), QSize(78, 44));
  h.reply();
  ASSERT_TRUE(h.handled(2));
  h.advance(70ms);
  EXPECT_EQ(h.published, 2);
  // After stop nothing more is published, even from a fetch under way.
  ASSERT_TRUE(h.requested(10s));
  h.manager->stop();
  h.reply();
  h.advance(1s);
  EXPECT_EQ(h.published, 2);
  EXPECT_FALSE(h.manager->isStreaming());
}

TEST(ScreenshotStreamManagerPeer, AFailureWaitsAFullInterval) {
  TempDir dir;
  Harness h(makePNG(dir), {"--screenshot", "500"});
  h.manager->start(15);
  ASSERT_TRUE(h.requested(10s));
  h.advance(40ms);
  h.reply();
  ASSERT_TRUE(h.handled(1));
  h.advance(66ms);  // a success would have asked again by now
  EXPECT_FALSE(h.requested(300ms));
  h.advance(1ms);
  EXPECT_TRUE(h.requested(10s));
  EXPECT_EQ(h.published, 0);
  EXPECT_EQ(h.manager->latencyMs(), 0);
  h.manager->stop();
}

TEST(ScreenshotStreamManagerPeer, Base64WithLineBreaksPublishesNothing) {
  TempDir dir;
  for (const char* mode : {"encodebytes", "missing"}) {
    SCOPED_TRACE(mode);
    Harness h(makePNG(dir), {"--screenshot", mode});
    h.manager->start(30);
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(h.requested(10s));
      h.reply();
      ASSERT_TRUE(h.handled(i));
      h.advance(34ms);
    }
    EXPECT_EQ(h.published, 0);
    EXPECT_TRUE(h.manager->currentFrame().isNull());
    EXPECT_EQ(h.manager->latencyMs(), 0);
    EXPECT_TRUE(h.manager->isStreaming());  // failures never change it
    h.manager->stop();
  }
}
