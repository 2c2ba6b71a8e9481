// Listing stored sessions and replaying one on the injected clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <QEventLoop>
#include <QTimer>

#include "Automation/EasyAutomationReplayEngine.h"
#include "AutomationFixtures.h"
#include "Platform/Queues/ManualQueue.h"
#include "ReplayTargetRecorder.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

class ReplayEngine : public AutomationHome {
 public:
  std::shared_ptr<ManualTimeSource> time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  std::shared_ptr<EasyAutomationReplayEngine> engine = EasyAutomationReplayEngine::make({.mainQueue = &main});
  std::shared_ptr<ReplayTargetRecorder> target = std::make_shared<ReplayTargetRecorder>(time);

  std::vector<std::string> listedIDs(bool damaged = false) const {
    std::vector<std::string> ids;
    for (const auto& s : engine->sessions())
      if (s.isDamaged() == damaged) ids.push_back(s.id);
    return ids;
  }
  // Stores a session and returns its summary as a refresh lists it.
  EasyAutomationReplaySessionSummary session(const std::string& id, Json events) {
    storeSession(id, manifest(id, 1000, std::move(events)).dump());
    engine->refreshSessions("test");
    for (const auto& s : engine->sessions())
      if (s.id == id) return s;
    ADD_FAILURE() << id << " not listed";
    return {};
  }
  void advance(std::chrono::milliseconds ms) {
    main.runPending();
    time->advance(ms);
    main.runPending();
  }
  // Every value of statusText published from now on.
  std::vector<std::string>& watchStatus() {
    QObject::connect(engine.get(), &EasyAutomationReplayEngine::changed, [this] {
      if (statuses.empty() || statuses.back() != engine->statusText()) statuses.push_back(engine->statusText());
    });
    return statuses;
  }

  std::vector<std::string> statuses;
};

// Replayable pointer events at 300, 300 and 800 ms between the start and
// stop events, and one input that cannot be replayed.
Json timedEvents() {
  Json unreplayable = AutomationHome::pointer(4, 500, "tap");
  return Json::array({AutomationHome::lifecycle(1, 0, "started"), AutomationHome::pointer(2, 300, "down"),
                      AutomationHome::pointer(3, 300, "up"), unreplayable, AutomationHome::pointer(5, 800, "move"),
                      AutomationHome::lifecycle(6, 900, "stopped")});
}

}  // namespace

TEST_F(ReplayEngine, ListsReadableSessionsNewestFirst) {
  engine->refreshSessions("no root");
  EXPECT_TRUE(engine->sessions().empty());
  EXPECT_EQ(engine->statusText(), "No recordings");
  std::filesystem::create_directories(root());
  engine->refreshSessions("empty root");
  EXPECT_EQ(engine->statusText(), "No recordings");

  auto valid = [](const std::string& id, double startedAt) {
    return manifest(id, startedAt, Json::array({lifecycle(1, 0, "started"), pointer(2, 10, "down")})).dump();
  };
  storeSession("older", valid("older", 1000));
  storeSession("newest", valid("newest", 3000));
  storeSession(".hidden", valid("hidden", 5000));
  std::filesystem::create_directories(root() / "running-recording" / "frames");
  Json noDetails = manifest("no-details", 4000, Json::array({pointer(1, 10, "down")}));
  noDetails["events"][0]["input"].erase("details");
  storeSession("no-details", noDetails.dump());
  Json version2 = Json::parse(valid("version-2", 2000));
  version2["schemaVersion"] = 2;
  version2["futureMember"] = {{"anything", true}};
  storeSession("version-2", version2.dump());
  storeSession("same-start-a", valid("same-start-a", 1500));
  storeSession("same-start-b", valid("same-start-b", 1500));
  storeSession("not-json", "{\"schemaVersion\": 1, \"id\": ");
  Json badDetail = Json::parse(valid("detail-not-text", 4500));
  badDetail["events"][1]["input"]["details"] = {{"buttons", 1}};
  storeSession("detail-not-text", badDetail.dump());

  engine->refreshSessions("fixtures");
  // Equal start times keep the folder listing's order.
  std::vector<std::string> sameStart;
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("same-start")) sameStart.push_back(name);
  }
  ASSERT_EQ(sameStart.size(), 2u);
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"newest", "version-2", sameStart[0], sameStart[1], "older"}));
  auto damaged = listedIDs(true);
  std::ranges::sort(damaged);
  EXPECT_EQ(damaged, (std::vector<std::string>{"detail-not-text", "no-details", "not-json", "running-recording"}));
  EXPECT_EQ(engine->sessions().size(), 9u);  // damaged ones last, as their names hold no time
  EXPECT_EQ(engine->statusText(), "Ready");
  const auto& newest = engine->sessions().front();
  EXPECT_EQ(newest.manifestURL, root() / "newest" / "automation.json");
  EXPECT_EQ(newest.eventCount, 2);
  EXPECT_EQ(newest.replayableEventCount, 1);
  EXPECT_EQ(newest.durationMilliseconds, 1000);

  // A root that is not a folder cannot be listed.
  std::filesystem::remove_all(root());
  writeFile(root(), "not a folder");
  engine->refreshSessions("root is a file");
  EXPECT_TRUE(engine->sessions().empty());
  EXPECT_EQ(engine->statusText(), "Refresh failed");
}

// Only what the recorder writes is read: a regular manifest of at most the
// cap in a real folder under the root. Every other session folder is listed
// as damaged, with the reason, and listing never waits on a FIFO or a
// device; a folder linked from elsewhere is no session.
TEST_F(ReplayEngine, ListsEverySessionFolderAndSaysWhyADamagedOneCannotReplay) {
  auto valid = [](const std::string& id) {
    return manifest(id, 1000, Json::array({lifecycle(1, 0, "started"), pointer(2, 10, "down")})).dump();
  };
  storeSession("kept", valid("kept"));
  TempDir outside("velmora-automation-outside");
  std::filesystem::create_directories(outside / "session");
  writeFile(outside / "session" / "automation.json", valid("outside"));

  std::filesystem::create_directories(root() / "zero");
  std::filesystem::create_symlink("/dev/zero", root() / "zero" / "automation.json");
  std::filesystem::create_directories(root() / "linked-manifest");
  std::filesystem::create_symlink(outside / "session" / "automation.json",
                                  root() / "linked-manifest" / "automation.json");
  std::filesystem::create_symlink(outside / "session", root() / "linked-folder");
  std::filesystem::create_directories(root() / "fifo");
  ASSERT_EQ(::mkfifo((root() / "fifo" / "automation.json").c_str(), 0600), 0);
  // One byte over the cap, as a sparse file.
  const auto huge = storeSession("huge", valid("huge"));
  std::filesystem::resize_file(huge / "automation.json", EasyAutomationReplayEngine::maximumManifestBytes + 1);
  storeSession("garbled", valid("garbled").substr(0, 40));
  storeSession("wrong-type", R"({"id":"wrong-type","events":"none"})");
  std::filesystem::create_directories(root() / "frames-only" / "frames");
  writeFile(root() / "frames-only" / "frames" / "event-00001.jpg", "jpeg");
  std::filesystem::create_directories(root() / "bad-journal");
  writeFile(root() / "bad-journal" / "journal.jsonl", std::string(200000, '[') + "\n");

  engine->refreshSessions("hostile folders");
  std::map<std::string, std::string> listed;
  for (const auto& s : engine->sessions()) listed[s.id] = s.damage;
  const std::map<std::string, std::string> expected = {
      {"kept", ""},
      {"zero", "manifest unreadable"},
      {"linked-manifest", "manifest unreadable"},
      {"fifo", "manifest unreadable"},
      {"huge", "manifest too large (16.0 MiB, limit 16 MiB)"},
      {"garbled", "manifest not parseable: the data is not valid JSON"},
      {"wrong-type", "manifest not parseable"},
      {"frames-only", "missing manifest"},
      {"bad-journal", "unfinished, not repaired: journal has no readable first line"},
  };
  ASSERT_EQ(listed.size(), expected.size());
  for (const auto& [id, reason] : expected) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(listed.contains(id));
    EXPECT_TRUE(listed[id].starts_with(reason)) << listed[id];
    EXPECT_EQ(listed[id].empty(), reason.empty());
  }
  EXPECT_EQ(engine->statusText(), "Ready");

  for (const auto& s : engine->sessions()) {
    if (s.id != "huge") continue;
    engine->play(s, false, target);
    EXPECT_EQ(engine->statusText(), "Cannot replay: manifest too large (16.0 MiB, limit 16 MiB)");
    EXPECT_FALSE(engine->isReplaying());
  }

  // A manifest swapped for a FIFO after listing is not waited on at play either.
  auto kept = *std::ranges::find_if(engine->sessions(), [](const auto& s) { return s.id == "kept"; });
  std::filesystem::remove(kept.manifestURL);
  ASSERT_EQ(::mkfifo(kept.manifestURL.c_str(), 0600), 0);
  engine->play(kept, false, target);
  EXPECT_TRUE(engine->statusText().starts_with("Load failed: manifest unreadable")) << engine->statusText();
  EXPECT_FALSE(engine->isReplaying());
}

TEST_F(ReplayEngine, ReplaysWithTheRecordedGaps) {
  const auto s = session("timed", timedEvents());
  EXPECT_EQ(s.replayableEventCount, 3);
  const TimePoint origin = time->now();
  engine->play(s, false, target);
  EXPECT_TRUE(engine->isReplaying());
  EXPECT_EQ(engine->statusText(), "Playing");
  EXPECT_EQ(engine->eventCount(), 3);
  advance(299ms);
  EXPECT_TRUE(target->calls.empty());
  EXPECT_EQ(engine->loopCount(), 1);
  advance(1ms);
  EXPECT_EQ(target->calls.size(), 2u);
  advance(499ms);
  EXPECT_EQ(target->calls.size(), 2u);
  advance(1ms);
  // The last move holds the button: the end lets it go, and the keys with it.
  EXPECT_EQ(target->callTimes(origin), (std::vector<long>{300, 300, 800, 800, 800}));
  EXPECT_EQ(target->calls[0], "pointer down (100,200) buttons=1 automation-replay-2-pointer-down");
  EXPECT_EQ(target->calls[3], "keyboard 0 [] automation-replay-release");
  EXPECT_EQ(target->calls[4], "pointer dragEnd (100,200) buttons=0 automation-replay-release");
  EXPECT_FALSE(engine->isReplaying());
  EXPECT_EQ(engine->statusText(), "Done");
  EXPECT_EQ(engine->currentSessionID(), "timed");
  EXPECT_EQ(engine->eventIndex(), 3);
  EXPECT_EQ(time->pendingTimerCount(), 0u);
}

TEST_F(ReplayEngine, LoopWaitsTheFirstGapAgainAndStopsDuringAWait) {
  const auto s = session("timed", timedEvents());
  auto& statuses = watchStatus();
  const TimePoint origin = time->now();
  engine->play(s, true, target);
  EXPECT_EQ(engine->statusText(), "Looping");
  advance(1100ms);
  EXPECT_EQ(target->callTimes(origin), (std::vector<long>{300, 300, 800, 1100, 1100}));
  EXPECT_EQ(engine->loopCount(), 2);
  EXPECT_EQ(engine->eventIndex(), 2);
  advance(200ms);  // inside the wait for the third event of pass 2
  engine->stop("automation-toolbar");
  EXPECT_FALSE(engine->isReplaying());
  EXPECT_FALSE(engine->isLooping());
  advance(5000ms);
  EXPECT_EQ(target->calls.size(), 5u);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Looping", "Stopped"}));
  EXPECT_EQ(engine->eventIndex(), 2);
  EXPECT_EQ(engine->loopCount(), 2);

  engine->stop("idle");  // only logs
  EXPECT_EQ(engine->statusText(), "Stopped");
}

TEST_F(ReplayEngine, ANewReplayReplacesTheRunningOne) {
  const auto first = session("first", timedEvents());
  const auto second = session("second", Json::array({pointer(1, 50, "down", 1, 1), pointer(2, 60, "up", 1, 1)}));
  engine->play(first, true, target);
  advance(300ms);
  ASSERT_EQ(target->calls.size(), 2u);
  auto& statuses = watchStatus();
  std::vector<std::int64_t> loopCounts;
  QObject::connect(engine.get(), &EasyAutomationReplayEngine::changed,
                   [&] { loopCounts.push_back(engine->loopCount()); });
  engine->play(second, false, target);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Stopped", "Playing"}));
  advance(50ms);
  EXPECT_EQ(target->calls.back(), "pointer down (1,1) buttons=1 automation-replay-1-pointer-down");
  EXPECT_EQ(engine->currentSessionID(), "second");
  // The new one starts from pass 0 to 1; the replaced one sends no more.
  EXPECT_EQ(loopCounts.front(), 1);
  EXPECT_NE(std::find(loopCounts.begin(), loopCounts.end(), 0), loopCounts.end());
  // Stopped with the button down: released before "Stopped", nothing after.
  std::size_t callsWhenStopped = 0;
  QObject::connect(engine.get(), &EasyAutomationReplayEngine::changed, [&] {
    if (engine->statusText() == "Stopped") callsWhenStopped = target->calls.size();
  });
  engine->stop("toolbar");
  advance(2000ms);
  EXPECT_EQ(target->calls.size(), 5u);
  EXPECT_EQ(callsWhenStopped, 5u);
  EXPECT_EQ(target->calls[3], "keyboard 0 [] automation-replay-release");
  EXPECT_EQ(target->calls[4], "pointer dragEnd (1,1) buttons=0 automation-replay-release");
  EXPECT_EQ(engine->statusText(), "Stopped");
}

TEST_F(ReplayEngine, OrderRefusalsAndEndings) {
  // Times that cannot be right (back 20 ms, then an hour on in a recording of
  // one second): the recorded order stands, and no wait outlasts the recording.
  const auto s = session("unordered", Json::array({pointer(1, 40, "down", 3, 3), pointer(2, 20, "move", 1, 1),
                                                   pointer(3, 3600 * 1000 + 20, "up", 2, 2)}));
  target->accept = false;  // refused events do not end the replay
  const TimePoint origin = time->now();
  engine->play(s, false, target);
  advance(40ms);
  advance(1000ms);
  EXPECT_EQ(target->calls, (std::vector<std::string>{"pointer down (3,3) buttons=1 automation-replay-1-pointer-down",
                                                     "pointer move (1,1) buttons=1 automation-replay-2-pointer-move",
                                                     "pointer up (2,2) buttons=1 automation-replay-3-pointer-up"}));
  EXPECT_EQ(target->callTimes(origin), (std::vector<long>{40, 40, 1040}));
  EXPECT_EQ(engine->statusText(), "Done");

  // The controller goes away before an event.
  target->calls.clear();
  engine->play(s, true, target);
  advance(40ms);
  target->available = false;
  advance(1000ms);
  EXPECT_EQ(target->calls.size(), 2u);  // and no release into a link that is gone
  EXPECT_FALSE(engine->isReplaying());
  EXPECT_EQ(engine->statusText(), "Stopped");

  // Only lifecycle events; a manifest gone since the listing.
  const auto lifecycleOnly =
      session("lifecycle-only", Json::array({lifecycle(1, 0, "started"), lifecycle(2, 10, "stopped")}));
  engine->play(lifecycleOnly, false, target);
  EXPECT_FALSE(engine->isReplaying());
  EXPECT_EQ(engine->statusText(), "No input events");
  std::filesystem::remove(lifecycleOnly.manifestURL);
  engine->play(lifecycleOnly, false, target);
  EXPECT_TRUE(engine->statusText().starts_with("Load failed: manifest unreadable")) << engine->statusText();

  // A refresh during a replay changes only the status line.
  engine->play(s, false, target);
  engine->refreshSessions("during replay");
  EXPECT_EQ(engine->statusText(), "Ready");
  EXPECT_TRUE(engine->isReplaying());
  engine->stop("end");
}

TEST_F(ReplayEngine, AReplayNotYetStartedEndsWithItsEngine) {
  const auto s = session("timed", timedEvents());
  engine->play(s, false, target);
  engine.reset();
  advance(1000ms);
  EXPECT_TRUE(target->calls.empty());
}

// On the application's own main queue, a loop that never waits still lets
// a timer elsewhere fire between its passes.
TEST(ReplayEngineMainQueue, ALoopWithoutWaitsLetsTimersRun) {
  TempDir home("velmora-automation-home");
  ScopedEnvironment dataHome("XDG_DATA_HOME", home.path().string());
  const auto dir = home.path() / "Velmora" / "Automations" / "zero";
  std::filesystem::create_directories(dir);
  writeFile(dir / "automation.json",
            AutomationHome::manifest(
                "zero", 1, Json::array({AutomationHome::pointer(1, 0, "down"), AutomationHome::pointer(2, 0, "up")}))
                .dump());
  auto engine = EasyAutomationReplayEngine::make();
  engine->refreshSessions("test");
  ASSERT_EQ(engine->sessions().size(), 1u);
  auto target = std::make_shared<ReplayTargetRecorder>();
  // The application's own event loop, as it runs: a timer armed once the
  // second pass has begun fires while the loop still runs, and ends it.
  bool armed = false, fired = false, replayingWhenFired = false;
  QEventLoop loop;
  QObject::connect(engine.get(), &EasyAutomationReplayEngine::changed, [&] {
    if (armed || engine->loopCount() < 2) return;
    armed = true;
    QTimer::singleShot(0, [&] {
      fired = true;
      replayingWhenFired = engine->isReplaying();
      engine->stop("timer");
      loop.quit();
    });
  });
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);  // a loop that starves timers fails here
  engine->play(engine->sessions().front(), true, target);
  loop.exec();
  EXPECT_TRUE(fired);
  EXPECT_TRUE(replayingWhenFired);
  EXPECT_FALSE(engine->isReplaying());
  EXPECT_GE(engine->loopCount(), 2);
  EXPECT_EQ(engine->statusText(), "Stopped");
}
