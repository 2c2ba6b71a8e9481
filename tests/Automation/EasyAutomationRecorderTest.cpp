// Recording scripted observations and frames on an injected clock, read
// back by python3.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Automation/EasyAutomationRecorder.h"
#include "Automation/EasyAutomationRecordingSession.h"
#include "Automation/EasyAutomationReplayEngine.h"
#include "Automation/EasyAutomationStorage.h"
#include "AutomationFixtures.h"
#include "Platform/Queues/ManualQueue.h"
#include "ReplayTargetRecorder.h"
#include "Shared/EasyAutomationRecorderActivity.h"

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Info = std::map<std::string, std::any>;

namespace {

// Drives an EasyAutomationRecorder with made-up input notifications, status snapshots and
// pictures, on two clocks that the test moves by hand. The sessions land in the fixture's private
// root, where tests read the manifest or journal back, have a Python script check it, or play it
// through a replay engine on a manual queue. A recorder holds one session from start() to stop(),
// and savedManifest() can be used only once a save has succeeded. The shared activity flag
// outlives a single test, so it is compared with the recorder after each one.
class Recorder : public AutomationHome {
 public:
  // The flag is shared by the whole process, so one left raised here would leak into later tests.
  // With the fixture's recorder idle, this also checks that a second recorder made by a test has
  // cleared it.
  void TearDown() override { EXPECT_EQ(EasyAutomationRecorderActivity::shared().isActive(), recorder.isRecording()); }

  // Public and static because the plain TEST below builds a session from it as well. The frame
  // size matches what picture() draws.
  static EasyAgentStatusSnapshot status() {
    EasyAgentStatusSnapshot s;
    s.activeVideoSource = "airPlay";
    s.streamHealth = "receiving-video";
    s.framePresent = true;
    s.frameWidth = 120;
    s.frameHeight = 260;
    s.activeVideoIsLive = true;
    s.input.bluetoothHIDConnected = true;
    s.input.interruptChannelConnected = true;
    s.input.inputGateEnabled = true;
    s.input.inputGateReason = "live picture";
    s.input.pointerSurfaceWidth = 390;
    s.input.pointerSurfaceHeight = 844;
    s.input.pointerSurfaceOrientation = "portrait";
    s.input.displayRotationDegrees = 0;
    return s;
  }
  static QImage picture(QRgb color) {
    QImage image(120, 260, QImage::Format_RGB32);
    image.fill(color);
    return image;
  }
  // Entries in `extra` replace the defaults of the same name. The values are std::any, so the
  // exact type stored matters: a std::string and a double reach the recorder as different things.
  Notification observed(std::string kind, std::string phase, std::string source, Info extra = {}) {
    Info info{{"kind", kind}, {"phase", phase}, {"source", source}, {"timestamp", 1.0}};
    for (auto& [k, v] : extra) info[k] = v;
    return Notification{"VelmoraEasyAutomationInputObserved", nullptr, std::move(info)};
  }
  // A key report as the HID controller observes one the agent sent.
  Notification keyReport(int n) {
    // Even numbers press and odd ones release, so a run counted from 0 gives whole keystrokes: 0
    // presses 0x04, 1 lets it go.
    const bool press = n % 2 == 0;
    return observed("keyboardReport", press ? "keyPress" : "keyRelease", "agent-endpoint-key",
                    {{"displayRotationDegrees", std::int64_t(0)},
                     {"absolutePointerTransportEnabled", true},
                     {"pointerSurfaceWidth", 390.0},
                     {"pointerSurfaceHeight", 844.0},
                     {"virtualPointerPointX", 195.0},
                     {"virtualPointerPointY", 422.0},
                     {"details", std::map<std::string, std::string>{{"modifiers", "0x00"},
                                                                    {"keys", press ? "[0x04]" : "[]"},
                                                                    {"writeResult", "0"},
                                                                    {"bypassInputGate", "false"}}}});
  }
  // Directory order is unspecified, so this names the right folder only while root() holds a
  // single session. An empty root gives an empty path, and a missing one throws.
  std::filesystem::path onlySession() const {
    for (const auto& entry : std::filesystem::directory_iterator(root())) return entry.path();
    return {};
  }
  // A last line without its newline is returned too, while a trailing newline adds no empty entry.
  static std::vector<std::string> lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Both clocks move together here. A test that wants the wall clock to jump changes `wall` alone.
  void after(std::chrono::milliseconds ms) {
    wall += ms;
    monotonic += ms;
  }
  // Needs a saved session, since the optional is dereferenced unchecked. Malformed JSON throws and
  // so fails the test.
  nlohmann::json savedManifest() const { return nlohmann::json::parse(readFile(*recorder.lastSavedURL())); }

  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::from_time_t(1797336000);  // 2026-12-15 12:00:00 UTC
  // Starts far from the wall clock's value, so an offset worked out from a mix of the two would
  // stand out.
  std::chrono::steady_clock::time_point monotonic{std::chrono::hours(1)};
  // The lambdas read the clocks through `this` at each call, so moving a clock takes effect at
  // once. Declared after both clocks, the recorder is built when they already hold their values
  // and is destroyed before them.
  EasyAutomationRecorder recorder{
      {.wallClock = [this] { return wall; }, .monotonicClock = [this] { return monotonic; }}};
};

}  // namespace

// The numbers in the comments are event sequences. Together they cover a frame that is written,
// throttled, absent, impossible to encode and forced, along with input values of the wrong type or
// out of JSON's range.
TEST_F(Recorder, AScriptedRecordingReadsBackAsTheSessionFormat) {
  const QImage frame = picture(qRgb(20, 120, 220));
  recorder.start(frame, status(), "automation-toolbar");
  ASSERT_TRUE(recorder.isRecording());
  EXPECT_TRUE(EasyAutomationRecorderActivity::shared().isActive());
  after(50ms);  // 1: start, framed; 2: throttled
  // One coordinate is a double while the other and the buttons are strings. Both forms must come
  // out as JSON numbers, which the checks on e[1] confirm.
  recorder.recordInputNotification(
      observed("pointer", "move", "human-mouse-relative",
               {{"phonePointX", 10.0},
                {"phonePointY", std::string("20.5")},
                {"buttons", std::string("1")},
                {"details", std::map<std::string, std::string>{{"rawDeltaX", "1.0000"}, {"liveReason", "a/b"}}}}),
      frame, status());
  after(250ms);  // 3: 0.3 s after the last frame
  // One unusable half spoils a pair: Y is 3.0 and the height is 844, yet neither the point nor the
  // surface size may be stored. Details of the wrong type become an empty object and don't cost
  // the event.
  recorder.recordInputNotification(observed("pointer", "move", "human-mouse-relative",
                                            {{"phonePointX", std::nan("")},
                                             {"phonePointY", 3.0},
                                             {"pointerSurfaceWidth", INFINITY},
                                             {"pointerSurfaceHeight", 844.0},
                                             {"details", std::string("not a dictionary")}}),
                                   frame, status());
  after(10ms);  // 4: no picture
  recorder.recordInputNotification(observed("pointer", "dragMove", "human-mouse-relative"), std::nullopt, status());
  after(10ms);  // 5: forced, but the frame cannot be encoded
  // This comes 20 ms after the last written frame, too soon for an ordinary move. The null image
  // fails to encode, and the event must still be recorded without a frame.
  recorder.recordInputNotification(observed("pointer", "down", "human-mouse", {{"buttons", std::int64_t(1)}}), QImage(),
                                   status());
  after(10ms);  // 6: forced
  // The two damaged sizes are handled differently: the NaN width is written as 0 because the
  // geometry's surface size is required, while the missing frame height drops the whole optional
  // frameSize.
  auto bad = status();
  bad.input.pointerSurfaceWidth = std::nan("");
  bad.frameHeight.reset();
  recorder.recordInputNotification(
      observed("keyboardReport", "keyPress", "Keyboard",
               {{"details", std::map<std::string, std::string>{{"modifiers", "0x02"}, {"keys", "[0x04]"}}}}),
      picture(qRgb(200, 10, 10)), bad);
  // The kind is an int where a string is expected, and the other keys are missing. The event count
  // of 7 below shows that it took no sequence number.
  recorder.recordInputNotification(Notification{"VelmoraEasyAutomationInputObserved", nullptr, {{"kind", 1}}}, frame,
                                   status());  // not an input: ignored
  after(1s);  // 7: stop, forced
  recorder.stop(frame, status(), "Replay started from toolbar/menu");

  EXPECT_FALSE(recorder.isRecording());
  EXPECT_FALSE(EasyAutomationRecorderActivity::shared().isActive());
  EXPECT_EQ(recorder.statusText(), "Saved");
  // Start, five inputs and stop make seven. Four of them have frames, since 2 was throttled, 4 had
  // no picture and 5 failed to encode.
  EXPECT_EQ(recorder.eventCount(), 7);
  EXPECT_EQ(recorder.frameCount(), 4);
  ASSERT_TRUE(recorder.lastSavedURL());
  const auto folder = recorder.lastSavedURL()->parent_path();
  EXPECT_EQ(folder.parent_path(), root());
  EXPECT_TRUE(folder.filename().string().starts_with("easy-automation-20261215-120000-"));

  // The exit code only tells that the script ran through. What it found wrong with the session is
  // in "faults", so both have to be checked.
  const auto checked = runCommand({python(), sourcePath("tests/Automation/check_session.py"), folder.string()});
  ASSERT_EQ(checked.exitCode, 0) << checked.err;
  const auto report = nlohmann::json::parse(checked.out);
  EXPECT_EQ(report["faults"], nlohmann::json::array()) << checked.out;
  EXPECT_EQ(report["framed"], nlohmann::json({1, 3, 6, 7}));

  const auto m = savedManifest();
  // The array counts from 0 and the sequences from 1, so e[3] is event 4.
  const auto& e = m["events"];
  // The steps add up to 50 + 250 + 10 + 10 + 10 + 1000 ms.
  EXPECT_EQ(m["durationMilliseconds"], 1330);
  EXPECT_EQ(e[1]["elapsedMilliseconds"], 50);
  EXPECT_EQ(e[1]["input"]["phonePoint"], nlohmann::json({{"x", 10}, {"y", 20.5}}));
  EXPECT_EQ(e[1]["input"]["buttons"], 1);
  // Values that JSON cannot hold: optional shapes left out, required numbers 0.
  EXPECT_FALSE(e[2]["input"].contains("phonePoint"));
  EXPECT_FALSE(e[2]["input"].contains("pointerSurfaceSize"));
  EXPECT_EQ(e[2]["input"]["details"], nlohmann::json::object());
  EXPECT_FALSE(e[3].contains("frame"));
  EXPECT_FALSE(e[3]["input"].contains("eventType"));
  EXPECT_FALSE(e[4].contains("frame"));
  EXPECT_EQ(e[5]["geometry"]["pointerSurfaceSize"], nlohmann::json({{"height", 844}, {"width", 0}}));
  EXPECT_FALSE(e[5]["geometry"].contains("frameSize"));
  // Frames have a count of their own: events 1 and 3 took 1 and 2, and the failed encoding at
  // event 5 used up no number, so event 6 has the third.
  EXPECT_EQ(e[5]["frame"]["sequence"], 3);
  EXPECT_EQ(e[0]["geometry"]["frameSize"], nlohmann::json({{"height", 260}, {"width", 120}}));
  EXPECT_EQ(e[6]["reason"], "Replay started from toolbar/menu");
}

// A recording whose manifest can't be written is kept in memory and tried again later. The test
// blocks the write, checks what the recorder reports meanwhile, then clears the way and starts
// anew.
TEST_F(Recorder, AFailedSaveIsWrittenByTheNextStartOrStop) {
  recorder.stop(std::nullopt, status(), "idle");  // only logs
  EXPECT_EQ(recorder.statusText(), "Ready");
  recorder.start(std::nullopt, status(), "first");
  // The folder has to be looked up now, while it is the only one under the root; the second start
  // adds another.
  const auto firstFolder = root() / [&] {
    for (const auto& entry : std::filesystem::directory_iterator(root())) return entry.path().filename();
    return std::filesystem::path();
  }();
  EXPECT_TRUE(std::filesystem::is_empty(firstFolder / "frames"));
  // A start during a recording must not open a new session or add an event, so the count stays at
  // 1 for the start already made.
  recorder.start(std::nullopt, status(), "again");  // only logs
  EXPECT_EQ(recorder.eventCount(), 1);

  // Something already stands where the manifest goes.
  std::filesystem::create_directory(firstFolder / "automation.json");
  after(100ms);
  // The directory in the manifest's place makes the save fail. The recording still ends, with its
  // stop event counted, and waits as the one unsaved recording.
  recorder.stop(std::nullopt, status(), "first stop");
  EXPECT_EQ(recorder.statusText(), "Save failed");
  EXPECT_FALSE(recorder.isRecording());
  EXPECT_EQ(recorder.lastSavedURL(), std::nullopt);
  EXPECT_EQ(recorder.eventCount(), 2);
  EXPECT_EQ(recorder.frameCount(), 0);
  EXPECT_EQ(recorder.unsavedRecordingCount(), 1u);

  std::filesystem::remove(firstFolder / "automation.json");
  after(1s);
  // The waiting recording is written as part of this start. lastSavedURL therefore names the first
  // session while the second is already running, and savedManifest() below reads the first.
  recorder.start(std::nullopt, status(), "second");
  EXPECT_EQ(recorder.unsavedRecordingCount(), 0u);
  EXPECT_EQ(recorder.lastSavedURL(), firstFolder / "automation.json");
  const auto first = savedManifest();
  EXPECT_EQ(first["events"].size(), 2u);
  EXPECT_EQ(first["events"][1]["reason"], "first stop");
  // A further second passed before the save went through; counting it would give 1100.
  EXPECT_EQ(first["durationMilliseconds"], 100);  // as it stood at the stop
  struct stat st {};
  ASSERT_EQ(::stat(recorder.lastSavedURL()->c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The late save must not leave "Saved" showing over the recording now in progress.
  EXPECT_EQ(recorder.statusText(), "Recording");
  recorder.stop(std::nullopt, status(), "second stop");
  EXPECT_EQ(recorder.statusText(), "Saved");
  EXPECT_NE(recorder.lastSavedURL()->parent_path(), firstFolder);
}

TEST_F(Recorder, StartFailsWhereTheRootCannotBeMade) {
  std::filesystem::create_directories(root().parent_path());
  // A regular file at the root's path keeps any session folder from being created under it.
  writeFile(root(), "a file where the folder goes");
  recorder.start(picture(qRgb(0, 0, 0)), status(), "automation-toolbar");
  EXPECT_FALSE(recorder.isRecording());
  EXPECT_EQ(recorder.statusText(), "Start failed");
  // A failed start must not leave the shared flag raised, or other code would take a recording to
  // be running.
  EXPECT_FALSE(EasyAutomationRecorderActivity::shared().isActive());
}

TEST(EasyAutomationRecordingSession, IdentifiersAndFrameNames) {
  // The 999 ms check that the time is cut to whole seconds: rounding up would give 120001 in the
  // name.
  const auto at = std::chrono::system_clock::from_time_t(1797336000) + 999ms;
  const auto a = EasyAutomationRecordingSession::makeIdentifier(at);
  const auto b = EasyAutomationRecordingSession::makeIdentifier(at);
  // The fixed word and its dash take 16 characters and the date, time and dashes another 16. Eight
  // varying characters bring the total to 40.
  EXPECT_EQ(a.substr(0, 32), "easy-automation-20261215-120000-");
  EXPECT_EQ(a.size(), 40u);
  EXPECT_NE(a, b);  // only the last eight characters differ
  EXPECT_EQ(a.substr(0, 32), b.substr(0, 32));

  TempDir home("velmora-automation-home");
  // Has to be in place before the session is made, or its folder would go into the real data home.
  ScopedEnvironment dataHome("XDG_DATA_HOME", home.path().string());
  auto session = EasyAutomationRecordingSession::make(Recorder::status(), at);
  ASSERT_TRUE(session) << session.error();
  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(Qt::white);
  // The file is named after the event, 7, padded to five digits, while the frame's own sequence is
  // 1 because it is the first one written.
  auto seventh = (*session)->writeFrame(image, 7, 1.5);
  ASSERT_TRUE(seventh);
  EXPECT_EQ(seventh->relativePath, "frames/event-00007.jpg");
  EXPECT_EQ(seventh->sequence, 1);
  // Five digits is a minimum width, so a six-digit event number is kept whole and not cut.
  EXPECT_EQ((*session)->writeFrame(image, 100000, 2)->relativePath, "frames/event-100000.jpg");
  // A planted link where a frame goes is not followed.
  const auto target = home.path() / "elsewhere.jpg";
  // The link dangles on purpose: a plain create would follow it and make the target, so the
  // target's absence afterwards shows that nothing was written through it.
  std::filesystem::create_symlink(target, (*session)->framesDirectory / "event-00009.jpg");
  auto planted = (*session)->writeFrame(image, 9, 3);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().code, EasyAutomationRecordingError::frameDestinationUnavailable);
  EXPECT_FALSE(std::filesystem::exists(target));
  // Only the two successful writes count.
  EXPECT_EQ((*session)->frameCount, 2);
}

// An agent typing for long: before the manifest would pass the size the
// reader takes, the recording stops on its own, is saved, says why, and the
// saved session lists and replays whole.
TEST_F(Recorder, ARecordingAtTheSizeLimitStopsSavedAndReplays) {
  recorder.start(std::nullopt, status(), "agent-endpoint");
  int sent = 0;
  // The cap of 40000 ends the loop if the recorder never stops by itself. The input that finds the
  // recording full is counted in `sent` but not stored, so sent - 1 inputs are kept, and the start
  // and closing events bring the total to sent + 1.
  for (; recorder.isRecording() && sent < 40000; ++sent) {
    after(10ms);
    recorder.recordInputNotification(keyReport(sent), std::nullopt, status());
  }
  ASSERT_FALSE(recorder.isRecording()) << "still recording after " << sent << " inputs";
  EXPECT_EQ(recorder.statusText(), "Stopped at the 16 MiB limit: saved");
  ASSERT_TRUE(recorder.lastSavedURL());
  const auto bytes = std::filesystem::file_size(*recorder.lastSavedURL());
  EXPECT_LE(bytes, EasyAutomationStorage::maximumManifestBytes);
  // The lower bound catches a recorder that gives up much too early: it has to fill all but the
  // last 128 KiB.
  EXPECT_GT(bytes, EasyAutomationStorage::maximumManifestBytes - 128 * 1024);
  // The input that found the recording full is not in it; the closing event says why.
  EXPECT_EQ(recorder.eventCount(), sent + 1);
  const auto saved = savedManifest();
  // The closing event is written by the recorder itself, so room for it must be held back before
  // the limit.
  EXPECT_EQ(saved["events"].back()["reason"], "size limit reached");
  EXPECT_FALSE(
      std::filesystem::exists(recorder.lastSavedURL()->parent_path() / EasyAutomationStorage::journalFileName));
  std::printf("at the limit: %d inputs, %ld events, %ju bytes, status \"%s\"\n", sent - 1,
              static_cast<long>(recorder.eventCount()), static_cast<std::uintmax_t>(bytes),
              recorder.statusText().c_str());

  auto time = std::make_shared<ManualTimeSource>();
  // The engine is given a pointer to this queue, so the queue is declared first and outlives it.
  ManualQueue main{"main", time};
  auto engine = EasyAutomationReplayEngine::make({.mainQueue = &main});
  auto target = std::make_shared<ReplayTargetRecorder>(time);
  engine->refreshSessions("test");
  ASSERT_EQ(engine->sessions().size(), 1u);
  const auto listed = engine->sessions().front();
  EXPECT_FALSE(listed.isDamaged()) << listed.damage;
  // The start and closing events are not replayed, which leaves the stored inputs.
  EXPECT_EQ(listed.replayableEventCount, sent - 1);
  engine->play(listed, false, target);
  // Nothing runs by itself on the manual queue: each turn runs what is due and then moves the time
  // by 10 ms, the spacing at which the inputs were recorded.
  while (engine->isReplaying()) {
    main.runPending();
    time->advance(10ms);
  }
  EXPECT_EQ(engine->statusText(), "Done");
  EXPECT_EQ(engine->eventIndex(), sent - 1);
}

// Each event reaches the journal as it is recorded. While the recorder holds
// it the session is not listed; a recorder that goes away without its stop
// (as in a crash) leaves a session that the next listing repairs from the
// journal, up to the line the end cut short, in the format an outside reader
// checks.
TEST_F(Recorder, AnUnfinishedSessionIsRepairedFromItsJournal) {
  auto time = std::make_shared<ManualTimeSource>();
  ManualQueue main{"main", time};
  auto engine = EasyAutomationReplayEngine::make({.mainQueue = &main});
  // Held by pointer so that the test can destroy it in mid-recording. The fixture's own recorder
  // stays idle throughout.
  auto crashing = std::make_unique<EasyAutomationRecorder>(EasyAutomationRecorder::Environment{
      .wallClock = [this] { return wall; }, .monotonicClock = [this] { return monotonic; }});
  const QImage frame = picture(qRgb(20, 120, 220));
  crashing->start(frame, status(), "automation-toolbar");
  for (int i = 0; i < 4; ++i) {
    after(300ms);
    crashing->recordInputNotification(keyReport(i), frame, status());
  }
  const auto folder = onlySession();
  const auto journal = folder / EasyAutomationStorage::journalFileName;
  EXPECT_EQ(lines(journal).size(), 6u);  // its first line, the start and four inputs

  // A listing that took the live session for a crashed one would repair it and remove the journal
  // under the recorder, so the journal must still be there afterwards.
  engine->refreshSessions("while recording");
  EXPECT_TRUE(engine->sessions().empty());
  EXPECT_TRUE(std::filesystem::exists(journal));

  // Destroyed without stop(), so no manifest is written and the session is no longer held.
  crashing.reset();
  {
    // The last write, cut short.
    std::ofstream out(journal, std::ios::app);
    // No closing brace and no newline: the repair has to drop this line and keep the five events
    // before it. The closing event then takes the sixth place.
    out << R"({"sequence":6,"timestamp":17973)";
  }
  // The frame the kill cut short, under its partial name and (as an older
  // recorder left it) under its own; no event names either.
  writeFile(folder / "frames" / "event-00006.jpg.partial", "");
  writeFile(folder / "frames" / "event-00007.jpg", "");
  // Taken before the repair, so it includes the two stray files just written.
  std::vector<std::string> framesBefore;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "frames"))
    framesBefore.push_back(entry.path().filename().string());
  engine->refreshSessions("next start");
  ASSERT_EQ(engine->sessions().size(), 1u);
  const auto listed = engine->sessions().front();
  EXPECT_FALSE(listed.isDamaged()) << listed.damage;
  EXPECT_EQ(listed.eventCount, 6);  // start, four inputs, and the closing event
  EXPECT_EQ(listed.replayableEventCount, 4);
  // Four inputs 300 ms apart. The duration ends at the last event in the journal, not at the time
  // of the repair.
  EXPECT_EQ(listed.durationMilliseconds, 1200);
  EXPECT_FALSE(std::filesystem::exists(journal));

  const auto checked = runCommand({python(), sourcePath("tests/Automation/check_session.py"), folder.string()});
  ASSERT_EQ(checked.exitCode, 0) << checked.err;
  const auto report = nlohmann::json::parse(checked.out);
  EXPECT_EQ(report["faults"], nlohmann::json::array()) << checked.out;
  const auto repaired = nlohmann::json::parse(readFile(folder / "automation.json"));
  // Index 4 is the fourth input, i = 3, which is a release. Its details have survived the way
  // through the journal.
  EXPECT_EQ(repaired["events"][4]["input"]["details"]["keys"], "[]");
  EXPECT_EQ(repaired["events"][5]["reason"], "recovered after the recording was interrupted");
  std::vector<std::string> framesAfter, referenced;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "frames"))
    framesAfter.push_back(entry.path().filename().string());
  for (const auto& event : repaired["events"])
    if (event.contains("frame"))
      referenced.push_back(
          std::filesystem::path(event["frame"]["relativePath"].get<std::string>()).filename().string());
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::ranges::sort(framesAfter);
  std::ranges::sort(referenced);
  // Before the repair there were exactly two files more than the manifest names, so no frame in
  // use was lost.
  EXPECT_EQ(framesBefore.size(), referenced.size() + 2);
  // Without this, two empty lists would pass the comparison below.
  EXPECT_FALSE(referenced.empty());
  EXPECT_EQ(framesAfter, referenced);
}

// The wall clock set back or forward an hour between two keys (NTP, the
// user, a suspend): the offsets and the duration follow the monotonic clock,
// so the replay sends the keys in the order typed, 100 ms apart.
TEST_F(Recorder, AWallClockJumpNeitherReordersNorStallsTheReplay) {
  for (const auto jump : {-1h, 1h}) {
    SCOPED_TRACE(jump.count());
    const auto folder = root();
    // The listing below must find only this round's session. The next start makes the root again.
    std::filesystem::remove_all(folder);
    recorder.start(std::nullopt, status(), "automation-toolbar");
    for (int i = 0; i < 4; ++i) {
      after(100ms);
      // Only the wall clock jumps, just before the third key is recorded. The later steps carry on
      // from the new time.
      if (i == 2) wall += jump;
      recorder.recordInputNotification(keyReport(i), std::nullopt, status());
    }
    after(100ms);
    recorder.stop(std::nullopt, status(), "automation-toolbar");
    ASSERT_EQ(recorder.statusText(), "Saved");
    const auto saved = savedManifest();
    EXPECT_EQ(saved["durationMilliseconds"], 500);
    std::vector<std::int64_t> offsets;
    for (const auto& e : saved["events"]) offsets.push_back(e["elapsedMilliseconds"].get<std::int64_t>());
    // The start, four keys and the stop, 100 ms apart. Offsets taken from the wall clock would be
    // an hour out from the fourth entry on.
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 100, 200, 300, 400, 500}));

    auto time = std::make_shared<ManualTimeSource>();
    ManualQueue main{"main", time};
    auto engine = EasyAutomationReplayEngine::make({.mainQueue = &main});
    auto target = std::make_shared<ReplayTargetRecorder>(time);
    engine->refreshSessions("test");
    ASSERT_EQ(engine->sessions().size(), 1u);
    const TimePoint origin = time->now();
    engine->play(engine->sessions().front(), false, target);
    // The ten seconds of manual time end the loop if a wrong offset leaves the replay waiting; the
    // checks below then fail instead of the test hanging.
    while (engine->isReplaying() && time->now() - origin < 10s) {
      main.runPending();
      time->advance(10ms);
    }
    // Times are counted from the moment of play, and each key keeps its recorded offset, so the
    // first comes after 100 ms and not at once.
    EXPECT_EQ(target->callTimes(origin), (std::vector<long>{100, 200, 300, 400}));
    // The label has the event's sequence. Event 1 is the start, so calls[0] is event 2 and
    // calls[2], the key right after the jump, is event 4.
    EXPECT_EQ(target->calls[0], "keyboard 0 [4] automation-replay-2-keyboardReport-keyPress");
    EXPECT_EQ(target->calls[2], "keyboard 0 [4] automation-replay-4-keyboardReport-keyPress");
  }
}
