/*
 * Tests how two services, _airplay._tcp and _raop._tcp, are announced through Avahi: first the
 * pure parts (TXT records, names, stored identifiers), then the publisher with no daemon, with a
 * running one and with one that goes away. Results come back through one event handler, which
 * Recorder collects; tests wait for a count of one event type and then inspect what arrived. A
 * start gives a PublishRequested per service, followed by DidPublish or DidNotPublish, and a stop
 * gives DidStop. Since a start is skipped while services are still present, a test that starts
 * again first waits for both DidStop events. The last test replaces the main thread with a manual
 * queue and a fake clock.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <regex>

#include "AirPlay/AirPlayBonjourPublisher.h"
#include "AirPlay/AirPlayScreenStreamManager.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/ManualQueue.h"
#include "Platform/Queues/SerialQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/AvahiService.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;
using Publisher = AirPlayBonjourPublisher;
using Event = Publisher::Event;

namespace {

Publisher::Configuration configuration(bool multiCodec = true) {
  return {"Velmora", 7000, "ab12", "0f8fad5b-d9cb-469f-a165-70867728950e", "AB:CD:EF:01:23:45", multiCodec};
}

// The ordered map makes comparisons independent of the order of the record's entries.
std::map<std::string, std::string> asText(const Publisher::TXTRecord& record) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : record) out[key] = stringFromBytes(value);
  return out;
}

// Collects a publisher's events, noting whether each came on the main thread.
struct Recorder {
  // Kept in order of arrival, which tests rely on when they index the result of all(). Nothing
  // locks it, so events must arrive on the thread that reads it.
  std::vector<Event> events;
  // Starts true and can only be cleared, so it proves something only after events have been waited
  // for.
  bool allOnMainThread = true;

  // The returned handler keeps a pointer to this recorder, so the recorder has to outlive the
  // publisher. The tests declare it first for that reason: locals are destroyed in reverse order.
  Publisher::EventHandler handler() {
    return [this](const Event& event) {
      allOnMainThread &= QThread::currentThread() == QCoreApplication::instance()->thread();
      events.push_back(event);
    };
  }
  // Copies out the events whose variant holds a T, still in order of arrival.
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    return out;
  }
  // Succeeds at count or more, so a surplus event goes unnoticed here. Tests that need an exact
  // number compare the size afterwards.
  template <typename T>
  bool waitForCount(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(15)) {
    return waitUntil([&] { return all<T>().size() >= count; }, timeout);
  }
};

}  // namespace

TEST(AirPlayBonjourPublisher, TXTRecords) {
  auto expectedAirPlay = std::map<std::string, std::string>{{"deviceid", "AB:CD:EF:01:23:45"},
                                                            {"features", "0x5A7FFFF7,0x41E"},
                                                            {"flags", "0x4"},
                                                            {"model", "AppleTV5,3"},
                                                            {"pi", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                                            {"pk", "ab12"},
                                                            {"pw", "false"},
                                                            {"srcvers", "220.68"},
                                                            {"vv", "2"}};
  EXPECT_EQ(asText(Publisher::airPlayTXTRecord(configuration())), expectedAirPlay);
  auto expectedRaop = std::map<std::string, std::string>{
      {"am", "AppleTV5,3"}, {"ft", "0x5A7FFFF7,0x1E"}, {"pk", "ab12"},   {"pw", "false"}, {"sf", "0x4"},
      {"tp", "TCP"},        {"vn", "65537"},           {"vs", "220.68"}, {"vv", "2"}};
  EXPECT_EQ(asText(Publisher::raopTXTRecord(configuration(false))), expectedRaop);
  // The multiCodec flag changes just the second word: 0x41E with it and 0x1E without, a difference
  // of 0x400. The RAOP record's ft carries the same value as features.
  EXPECT_EQ(asText(Publisher::airPlayTXTRecord(configuration(false)))["features"], "0x5A7FFFF7,0x1E");
  // The RAOP name is the device ID without its colons, then @ and the service name.
  EXPECT_EQ(Publisher::raopServiceName(configuration()), "ABCDEF012345@Velmora");
  EXPECT_EQ(Publisher::Configuration::defaultServiceName(), "Velmora");
}

TEST(AirPlayBonjourPublisher, PersistentIdentifierIsKeptOnlyWhenItIsAUUID) {
  UserDefaults& defaults = UserDefaults::standard();
  // A valid UUID is returned as stored, upper case included, although newly created ones are lower
  // case.
  defaults.set(Publisher::persistentIdentifierKey, "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(Publisher::Configuration::persistentUUIDString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");

  defaults.set(Publisher::persistentIdentifierKey, "not-a-uuid");
  std::string created = Publisher::Configuration::persistentUUIDString();
  EXPECT_TRUE(std::regex_match(created, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << created;
  // The replacement must be written back; otherwise the next call would create another identifier
  // and the receiver would change identity.
  EXPECT_EQ(defaults.stringForKey(Publisher::persistentIdentifierKey), created);
  EXPECT_EQ(Publisher::Configuration::persistentUUIDString(), created);
}

TEST(AirPlayBonjourPublisher, DeviceIDIsKeptOnlyWithSixPieces) {
  UserDefaults& defaults = UserDefaults::standard();
  // Empty pieces do not count: "::a:b:c:d:e:f" splits into eight, of which six have text, so it is
  // kept. The pieces themselves are not checked, as a single letter passes where a created ID has
  // two hex digits.
  for (std::string kept : {"a:b:c:d:e:f", "::a:b:c:d:e:f"}) {
    defaults.set(Publisher::deviceIDKey, kept);
    EXPECT_EQ(Publisher::Configuration::persistentDeviceID(), kept);
  }
  // The count has to be exactly six: five pieces and seven are both replaced by a new, stored ID.
  for (std::string replaced : {"a:b:c:d:e", "a:b:c:d:e:f:g", ""}) {
    defaults.set(Publisher::deviceIDKey, replaced);
    std::string created = Publisher::Configuration::persistentDeviceID();
    EXPECT_TRUE(std::regex_match(created, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << created;
    EXPECT_EQ(defaults.stringForKey(Publisher::deviceIDKey), created);
  }
  // A missing key is handled like an unusable value: an ID is created and saved.
  defaults.removeObject(Publisher::deviceIDKey);
  std::string created = Publisher::Configuration::persistentDeviceID();
  EXPECT_EQ(defaults.stringForKey(Publisher::deviceIDKey), created);
}

TEST(AirPlayBonjourPublisher, NoDaemonIsReportedOnceAndTheServicesWaitForIt) {
  AvahiService::useBusWithoutDaemon();
  Recorder recorder;
  auto publisher = Publisher::create(recorder.handler());
  publisher->start(configuration());
  ASSERT_TRUE(recorder.waitForCount<Event::DidNotPublish>(2));
  auto failures = recorder.all<Event::DidNotPublish>();
  // Failures come in the order the services were requested, AirPlay first and RAOP second.
  EXPECT_EQ(failures[0].type, "_airplay._tcp");
  EXPECT_EQ(failures[1].name, "ABCDEF012345@Velmora");
  EXPECT_TRUE(failures[0].daemonMissing && failures[1].daemonMissing);
  EXPECT_NE(failures[0].error.find("AvahiErrorCode"), std::string::npos) << failures[0].error;
  // Both wait for the daemon; a stop ends them without Avahi.
  EXPECT_EQ(publisher->serviceCount(), 2u);
  // Unpublished services still count as present, so this start is skipped and the number of
  // requests stays at two.
  publisher->start(configuration());
  EXPECT_EQ(recorder.all<Event::PublishRequested>().size(), 2u);
  EXPECT_TRUE(publisher->stop());
  // Services that were never published still report DidStop, so an owner can wait for the same
  // event in either case.
  ASSERT_TRUE(recorder.waitForCount<Event::DidStop>(2));
  EXPECT_EQ(publisher->serviceCount(), 0u);
  EXPECT_EQ(recorder.all<Event::DidNotPublish>().size(), 2u);
}

class BonjourWithAvahi : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
  // daemon.
  void SetUp() override { ASSERT_TRUE(avahi.ready()) << avahi.failure(); }
  AvahiService avahi;
  Recorder recorder;
};

TEST_F(BonjourWithAvahi, BothServicesResolveWithTheirTXTRecords) {
  auto publisher = Publisher::create(recorder.handler());
  publisher->start(configuration());
  publisher->start(configuration());  // skipped: services are present
  // Checked without waiting: the requests are reported before start returns, whereas DidPublish
  // has to be waited for.
  ASSERT_EQ(recorder.all<Event::PublishRequested>().size(), 2u);
  EXPECT_EQ(recorder.all<Event::PublishRequested>()[0],
            (Event::PublishRequested{"_airplay._tcp",
                                     "Velmora",
                                     7000,
                                     {"deviceid", "features", "flags", "model", "pi", "pk", "pw", "srcvers", "vv"}}));
  ASSERT_TRUE(recorder.waitForCount<Event::DidPublish>(2));
  EXPECT_EQ(recorder.all<Event::DidPublish>()[1], (Event::DidPublish{"_raop._tcp", "ABCDEF012345@Velmora", 7000}));

  // Looks the service up through Avahi instead of trusting the publisher's own events, so the port
  // and TXT record are those a client would see.
  auto airPlay = avahi.waitForService("_airplay._tcp", "Velmora");
  ASSERT_TRUE(airPlay);
  EXPECT_EQ(airPlay->port, 7000);
  EXPECT_EQ(airPlay->domain, "local");
  EXPECT_EQ(airPlay->txt, asText(Publisher::airPlayTXTRecord(configuration())));
  auto raop = avahi.waitForService("_raop._tcp", "ABCDEF012345@Velmora");
  ASSERT_TRUE(raop);
  EXPECT_EQ(raop->port, 7000);
  EXPECT_EQ(raop->txt, asText(Publisher::raopTXTRecord(configuration())));
  EXPECT_TRUE(recorder.allOnMainThread);
}

TEST_F(BonjourWithAvahi, StopWithdrawsBothServicesOnceAndStartWaitsForIt) {
  auto publisher = Publisher::create(recorder.handler());
  publisher->start(configuration());
  ASSERT_TRUE(recorder.waitForCount<Event::DidPublish>(2));

  EXPECT_TRUE(publisher->stop());
  EXPECT_TRUE(publisher->stop());  // already stopping
  publisher->start(configuration());  // skipped until both have stopped
  EXPECT_EQ(recorder.all<Event::PublishRequested>().size(), 2u);
  ASSERT_TRUE(recorder.waitForCount<Event::DidStop>(2));
  // Runs whatever is still queued, so that a surplus DidStop would show up in the exact count
  // below.
  MainQueue::shared().drain();
  auto stops = recorder.all<Event::DidStop>();
  ASSERT_EQ(stops.size(), 2u);
  // remainingServices is counted after the stopped service has been removed: 1 after the first, 0
  // after the second. Zero marks the point from which a new start is accepted.
  EXPECT_EQ(stops[0].remainingServices, 1);
  EXPECT_EQ(stops[1].remainingServices, 0);
  EXPECT_EQ(stops[1].publisherID, publisher->identifier());
  EXPECT_FALSE(publisher->isStopping());
  EXPECT_TRUE(avahi.waitForServiceGone("_airplay._tcp", "Velmora"));

  publisher->start(configuration(false));
  // The recorder is not cleared between rounds, so two events from the first start and two from
  // this one make four.
  ASSERT_TRUE(recorder.waitForCount<Event::DidPublish>(4));
  auto airPlay = avahi.waitForService("_airplay._tcp", "Velmora");
  ASSERT_TRUE(airPlay);
  EXPECT_EQ(airPlay->txt["features"], "0x5A7FFFF7,0x1E");
}

TEST_F(BonjourWithAvahi, ATakenNameIsReplacedByAvahisAlternative) {
  auto other = avahi.startInNamespace({"avahi-publish", "-s", "Velmora", "_airplay._tcp", "7100"});
  // The competing service must be visible before the publisher starts, or the publisher could
  // claim the plain name first and no conflict would arise.
  ASSERT_TRUE(avahi.waitForService("_airplay._tcp", "Velmora"));
  auto publisher = Publisher::create(recorder.handler());
  publisher->start(configuration());
  ASSERT_TRUE(recorder.waitForCount<Event::DidPublish>(2));
  auto published = recorder.all<Event::DidPublish>();
  // Searched by type, since a rename can make the AirPlay service finish after the RAOP one.
  auto airPlay = std::find_if(published.begin(), published.end(), [](auto& e) { return e.type == "_airplay._tcp"; });
  ASSERT_NE(airPlay, published.end());
  // The event carries the name actually registered, not the requested one.
  EXPECT_EQ(airPlay->name, "Velmora #2");
  auto resolved = avahi.waitForService("_airplay._tcp", "Velmora #2");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->port, 7000);
}

TEST_F(BonjourWithAvahi, StopFromTheSessionQueueRunsOnThePublishersThread) {
  auto publisher = Publisher::create(recorder.handler());
  publisher->start(configuration());
  ASSERT_TRUE(recorder.waitForCount<Event::DidPublish>(2));
  SerialQueue session("com.tamsel.Velmora.test.session");
  // Starts with the opposite of the expected result, so the check passes only if stop really
  // returned true. The later call does the same the other way round.
  bool stopping = false;
  session.sync([&] { stopping = publisher->stop(); });
  EXPECT_TRUE(stopping);
  ASSERT_TRUE(recorder.waitForCount<Event::DidStop>(2));
  EXPECT_TRUE(recorder.allOnMainThread);
  EXPECT_EQ(publisher->serviceCount(), 0u);
  bool again = true;
  session.sync([&] { again = publisher->stop(); });
  // With no services left there is nothing to stop, and stop returns false; while a stop is still
  // in progress it returns true.
  EXPECT_FALSE(again);
}

TEST_F(BonjourWithAvahi, ADaemonThatGoesAwayStopsThePublishedServices) {
  auto publisher = Publisher::create(recorder.handler());
  publisher->start(configuration());
  ASSERT_TRUE(recorder.waitForCount<Event::DidPublish>(2));
  avahi.stopDaemon();
  // Losing the daemon after publishing counts as a stop, not as a failure to publish. The services
  // are dropped and the count falls to 0, unlike services that never got published, which stay and
  // wait.
  ASSERT_TRUE(recorder.waitForCount<Event::DidStop>(2));
  EXPECT_EQ(publisher->serviceCount(), 0u);
  EXPECT_TRUE(recorder.all<Event::DidNotPublish>().empty());
}

// The receiver as a whole: its daemon stopped under it and started again in
// the namespace, the services come back without a restart of the receiver.
TEST_F(BonjourWithAvahi, AReceiverIsSeenAgainOnceItsDaemonIsBack) {
  TempDir dir;
  // A private defaults file keeps the receiver away from the standard store. The receiver gets a
  // pointer to it, so it is declared earlier and destroyed later.
  UserDefaults defaults(dir / "defaults.plist");
  AirPlayScreenStreamManager::Options options;
  options.defaults = &defaults;
  auto receiver = AirPlayScreenStreamManager::create(options);
  // Drains the main queue before each check, because state changes that are queued there would
  // otherwise not show.
  auto pumpUntil = [&](const std::function<bool()>& done) {
    return waitUntil(
        [&] {
          MainQueue::shared().drain();
          return done();
        },
        std::chrono::seconds(60));
  };
  receiver->start();
  // The port is awaited too, since it is optional and gets dereferenced below.
  ASSERT_TRUE(pumpUntil([&] { return receiver->state().isAdvertising && receiver->state().controlPort; }));
  ASSERT_TRUE(avahi.waitForService("_airplay._tcp", "Velmora"));

  avahi.stopDaemon();
  ASSERT_TRUE(pumpUntil([&] {
    return receiver->state().statusMessage ==
           "Avahi is not running, so the iPhone cannot find Velmora. Start it with: sudo systemctl start avahi-daemon";
  }));
  ASSERT_TRUE(avahi.restartDaemon()) << avahi.failure();
  ASSERT_TRUE(pumpUntil([&] { return receiver->state().isAdvertising; }));
  auto seen = avahi.waitForService("_airplay._tcp", "Velmora", std::chrono::seconds(30));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->port, *receiver->state().controlPort);
  EXPECT_EQ(receiver->state().statusMessage, "AirPlay advertising as Velmora");
  receiver->stop();
  // Runs work left over from the stop while the receiver, its defaults and the directory still
  // exist.
  MainQueue::shared().drain();
}

// The retries run on a fake clock: 1, 2, 4 … seconds up to a minute, each
// quiet while Avahi stays missing; the daemon started meanwhile is taken at
// the next one.
TEST(AirPlayBonjourPublisher, RetriesBackOffQuietlyAndTakeTheDaemonOnceItRuns) {
  AvahiService::useBusWithoutDaemon();
  auto clock = std::make_shared<ManualTimeSource>();
  // Work on this queue runs when the test pumps it, and its timers follow the fake clock, so a
  // minute of back-off takes no real time.
  ManualQueue queue("bonjour-backoff", clock);
  Recorder recorder;
  auto publisher = Publisher::create(recorder.handler(), queue);
  // Avahi answers in real time even though the clock is fake, so the queue is pumped repeatedly
  // until the condition holds.
  auto settle = [&](std::function<bool()> done) {
    return waitUntil([&] {
      queue.runPending();
      return done();
    });
  };
  LogCapture log;
  queue.sync([&] { publisher->start(configuration()); });
  ASSERT_TRUE(settle([&] { return recorder.all<Event::DidNotPublish>().size() == 2; }));
  ASSERT_EQ(clock->pendingTimerCount(), 2u);
  const std::size_t linesAfterFirstFailure = log.lines().size();
  // Every step fires both timers, fails again and must leave two new ones waiting. The steps add
  // up to 63 fake seconds, and the next doubling, 64, is cut to 60.
  for (int seconds : {1, 2, 4, 8, 16, 32}) {
    clock->advance(std::chrono::seconds(seconds));
    queue.runPending();
    ASSERT_EQ(clock->pendingTimerCount(), 2u) << "after the retry at " << seconds << " s";
  }
  EXPECT_EQ(recorder.all<Event::DidNotPublish>().size(), 2u);
  EXPECT_EQ(recorder.events.size(), 4u);  // two requests, two failures
  // Repeated failures must add neither events nor log lines, or a machine without Avahi would fill
  // its log.
  EXPECT_EQ(log.lines().size(), linesAfterFirstFailure);

  AvahiService avahi;
  // The back-off checks above have already run by now; just the part that needs a real daemon is
  // skipped.
  if (!avahi.ready() && geteuid() != 0) GTEST_SKIP() << avahi.failure();
  if (!avahi.ready()) VELMORA_SKIP_UNLESS_CI() << avahi.failure();
  // The next wait is capped at a minute: not yet at 59.999 s, then at once.
  clock->advance(std::chrono::milliseconds(59999));
  queue.runPending();
  EXPECT_EQ(clock->pendingTimerCount(), 2u);
  EXPECT_TRUE(recorder.all<Event::DidPublish>().empty());
  // 59,999 ms plus this one makes exactly 60,000, the capped wait, so the retry fires here.
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(settle([&] { return recorder.all<Event::DidPublish>().size() == 2; }));
  // Success must leave no retry timer behind, or a published service would be published again.
  EXPECT_EQ(clock->pendingTimerCount(), 0u);
  EXPECT_TRUE(avahi.waitForService("_airplay._tcp", "Velmora"));
  queue.sync([&] { publisher->stop(); });
  ASSERT_TRUE(settle([&] { return recorder.all<Event::DidStop>().size() == 2; }));
}
