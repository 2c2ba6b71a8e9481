/*
 * Drives the advertiser through publishing, stopping and republishing against fake publishers. The
 * fixture plays the receiver: the advertiser asks it for a publisher, and the events a test fires
 * on that fake come back through handle(). Restarts the advertiser asks for are only queued, and
 * run when a test calls runDeferred(), so a test decides when a republish may happen. What the
 * advertiser reports lands in plain fields that the tests compare.
 */
#include <gtest/gtest.h>

#include "AirPlay/AirPlayReceiverAdvertiser.h"
#include "AirPlay/ReceiverSessionHarness.h"
#include "Platform/Core/MissingServiceText.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The advertiser alone, with a receiver that records what it is told and
// runs deferred work when the test says so.
struct AdvertiserFixture final : AirPlayReceiverAdvertiser::Session {
  // Both switches are on before a test begins, so a test that needs one off, as the refresh test
  // does, has to turn it off itself.
  AdvertiserFixture() {
    advertiser.setControlServerPresent(true);
    advertiser.setShouldAdvertise();
  }

  std::shared_ptr<AirPlayBonjourPublishing> makeBonjourPublisher() override {
    // Publishers are appended and stay alive after being replaced, so the size of the list tells
    // how many times the advertiser has published.
    publishers.push_back(std::make_shared<FakeBonjourPublisher>(
        [this](const AirPlayBonjourPublisher::Event& event) { advertiser.handle(event); }));
    return publishers.back();
  }
  AirPlayBonjourPublisher::Configuration receiverConfiguration(std::uint16_t port) const override {
    AirPlayBonjourPublisher::Configuration configuration;
    configuration.serviceName = "Velmora";
    configuration.controlPort = port;
    return configuration;
  }
  AirPlayReceiverDisplayConfiguration offeredDisplay() const override {
    return AirPlayReceiverDisplayConfiguration::fromStoredQuality(std::nullopt);
  }
  // An empty port stands for having no listener; the refresh test uses that to keep anything from
  // being published.
  std::optional<std::uint16_t> listeningControlPort() const override { return controlPort; }
  bool shownAsAdvertising() const override { return advertising; }
  void showAdvertising(bool value) override { advertising = value; }
  void showStatus(const std::string& text) override { status = text; }
  void showHealth(const AirPlayStreamHealth& value) override { health = value; }
  void clearShownError() override { error.reset(); }
  void reportHealth(const AirPlayStreamHealth& value, const std::string&) override { health = value; }
  void reportError(const std::string& message, const std::string&) override { error = message; }
  void restartAdvertiserLater(const std::string& type, const std::string& name) override {
    deferred.emplace_back(type, name);
  }
  void runDeferred() {
    // The list is emptied before the loop, so a restart requested while these run goes into a
    // fresh list and waits for the next call instead of disturbing the iteration.
    auto restarts = std::exchange(deferred, {});
    for (const auto& [type, name] : restarts) advertiser.restartAfterStop(type, name);
  }
  // Returns the newest publisher. At least one must exist, since back() on an empty vector is
  // undefined; this is why tests assert the count first where it could be short.
  FakeBonjourPublisher& publisher() { return *publishers.back(); }

  std::optional<std::uint16_t> controlPort = 7000;
  bool advertising = false;
  std::string status;
  AirPlayStreamHealth health;
  std::optional<std::string> error;
  std::vector<std::pair<std::string, std::string>> deferred;  // type, name
  std::vector<std::shared_ptr<FakeBonjourPublisher>> publishers;
  // Declared last so that the fields its callbacks write to are built before it and destroyed
  // after it.
  AirPlayReceiverAdvertiser advertiser{*this};
};

}  // namespace

TEST(AirPlayReceiverAdvertiser, PublishesRepublishesAfterAStopItDidNotAskForAndNotAfterShutdown) {
  AdvertiserFixture f;
  f.advertiser.start(7000, "test");
  ASSERT_EQ(f.publishers.size(), 1u);
  EXPECT_TRUE(f.advertising);
  EXPECT_EQ(f.status, "AirPlay advertising as Velmora");
  EXPECT_EQ(f.advertiser.publishedConfiguration()->controlPort, 7000);
  f.publisher().didPublishBoth();
  EXPECT_EQ(f.health, AirPlayStreamHealth::waitingForPhone());
  // A second start while published keeps the one publisher.
  f.advertiser.start(7000, "again");
  EXPECT_EQ(f.publishers.size(), 1u);

  // Avahi dropped both services: the advertiser republishes by itself.
  f.publisher().didStopOne();
  // One call for each of the two services. A count of 2 after runDeferred() means the stops
  // together led to exactly one new publisher.
  f.publisher().didStopOne();
  f.runDeferred();
  ASSERT_EQ(f.publishers.size(), 2u);
  EXPECT_TRUE(f.advertising);

  // A stop event of an earlier publisher changes nothing.
  f.publisher().didStopFromElsewhere();
  EXPECT_TRUE(f.deferred.empty());

  // The same two stops and runDeferred() as above follow, so the count staying at 2 is due to the
  // shutdown alone.
  f.advertiser.stopForShutdown();
  f.publisher().didStopOne();
  f.publisher().didStopOne();
  f.runDeferred();
  EXPECT_EQ(f.publishers.size(), 2u);
  EXPECT_FALSE(f.advertising);
  EXPECT_FALSE(f.advertiser.publishedConfiguration());
}

TEST(AirPlayReceiverAdvertiser, WaitsForAvahiWithoutRepublishingAndRecoversWhenItPublishes) {
  AdvertiserFixture f;
  f.advertiser.start(7000, "test");
  f.publisher().didNotPublish(AirPlayBonjourPublisher::airPlayServiceType, true);
  EXPECT_FALSE(f.advertising);
  EXPECT_EQ(f.error, MissingServiceText::avahi);
  // Ensure leaves the publisher's own retries alone.
  f.advertiser.ensure("test");
  EXPECT_EQ(f.publisher().stopCalls, 0);
  f.publisher().didPublishBoth();
  EXPECT_TRUE(f.advertising);
  // The error shown on the failure must be withdrawn once the same publisher succeeds.
  EXPECT_FALSE(f.error);
  EXPECT_EQ(f.status, "AirPlay advertising as Velmora");
}

TEST(AirPlayReceiverAdvertiser, RefreshNeedsAListenerAndRepublishesOnTheNewPort) {
  AdvertiserFixture f;
  // The two conditions are taken away one at a time, first the port and then the server, so each
  // refusal has a single cause.
  f.controlPort.reset();
  f.advertiser.refresh("no port");
  EXPECT_TRUE(f.publishers.empty());
  f.controlPort = 7000;
  f.advertiser.setControlServerPresent(false);
  f.advertiser.refresh("no server");
  EXPECT_TRUE(f.publishers.empty());

  f.advertiser.setControlServerPresent(true);
  f.advertiser.start(7000, "test");
  f.publisher().didPublishBoth();
  // The listener was replaced: the start refreshes onto its port, after the old services stopped.
  f.controlPort = 7001;
  f.advertiser.start(7001, "new listener");
  EXPECT_FALSE(f.advertising);
  EXPECT_EQ(f.publisher().stopCalls, 1);
  // The fake was asked to stop once, but the stop events come from the test, which is why
  // advertising is still off just before this.
  f.publisher().didStopOne();
  f.publisher().didStopOne();
  f.runDeferred();
  ASSERT_EQ(f.publishers.size(), 2u);
  EXPECT_EQ(f.publisher().configuration().controlPort, 7001);
  EXPECT_TRUE(f.advertising);
}
