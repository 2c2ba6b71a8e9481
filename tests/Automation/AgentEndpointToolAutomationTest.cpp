// agent-endpoint-tool --record and --replay as other processes: a session
// recorded from agent commands, sent with curl, replays into the same report
// stream at the phone.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "AutomationFixtures.h"
#include "Bluetooth/HIDLinkFixtures.h"
#include "support/TestPaths.h"
#include "support/TestServices.h"
#include "support/TestSupport.h"

using namespace velmora::test;
using namespace velmora::test::hid;
using json = nlohmann::json;

namespace {

std::string tool() { return velmora::test::binaryDir() + "/tests/tools/agent-endpoint-tool"; }

// The tool on a loopback link whose phone end this test holds.
struct ToolOnLink {
  ToolOnLink(const std::filesystem::path& folder, const std::filesystem::path& dataHome, std::vector<std::string> mode)
      : phone{folder, phoneAddress, {}} {
    phone.serve();
    std::vector<std::string> argv{tool(), "--loopback", folder.string(), "--paired", phoneAddress, "--no-frame"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    ServiceProcess::Options options;
    options.environment = {{"XDG_DATA_HOME", dataHome.string()}};
    process = std::make_unique<ServiceProcess>(argv, options);
    const json first = next();
    port = first.value("port", 0);
    token = first.value("token", "");
    control = phone.accept(17);
    interrupt = phone.accept(19);
  }
  json next() {
    auto line = process->readLine();
    return line ? json::parse(*line, nullptr, false) : json();
  }
  // Lines until one whose "event" is `name`.
  json event(const std::string& name) {
    for (json e = next(); !e.is_null(); e = next())
      if (e.value("event", "") == name) return e;
    return {};
  }
  CommandResult post(const std::string& path, const json& body) const {
    return runCommand({"curl", "-sS", "-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json",
                       "--data", body.dump(), "http://127.0.0.1:" + std::to_string(port) + path});
  }
  // What reaches the phone until `count` reports have come, or a second
  // passes without one.
  std::vector<Bytes8> reports(std::size_t count) const {
    std::vector<Bytes8> out;
    while (out.size() < count) {
      auto r = interrupt.receive();
      if (!r) break;
      out.push_back(*r);
    }
    return out;
  }

  Phone phone;
  std::unique_ptr<ServiceProcess> process;
  int port = 0;
  std::string token;
  PhoneEnd control, interrupt;
};

}  // namespace

TEST(AgentEndpointToolAutomation, ASessionRecordedFromAgentCommandsReplaysTheSameReports) {
  TempDir dataHome("velmora-automation-home");
  std::vector<Bytes8> recorded;
  std::string id;
  {
    TempDir folder("velmora-agent-record");
    ToolOnLink agent(folder.path(), dataHome.path(), {"--record"});
    ASSERT_GT(agent.port, 0);
    ASSERT_EQ(agent.interrupt.receive(), emptyReport);  // the link's first report
    const auto typed = agent.post("/agent/v1/keyboard/type", {{"text", "Hi"}});
    ASSERT_EQ(typed.exitCode, 0) << typed.err;
    ASSERT_NE(typed.out.find("\"accepted\":true"), std::string::npos) << typed.out;
    recorded = agent.reports(4);  // H (with Shift), release, i, release
    const auto key = agent.post("/agent/v1/keyboard/key", {{"hidUsage", 40}, {"holdMs", 30}});
    ASSERT_NE(key.out.find("\"accepted\":true"), std::string::npos) << key.out;
    for (auto& r : agent.reports(2)) recorded.push_back(r);
    ASSERT_EQ(recorded.size(), 6u);
    velmora::test::signalProcess(agent.process->pid(), SIGTERM);
    const json done = agent.event("recorded");
    EXPECT_EQ(done.value("status", ""), "Saved") << done.dump();
    EXPECT_EQ(done.value("events", 0), 8);  // start, six reports, stop
    id = done.value("id", "");
    EXPECT_EQ(std::filesystem::path(done.value("folder", "")).filename(), id);
    EXPECT_EQ(agent.process->waitForExit(), 0);
  }
  ASSERT_FALSE(id.empty());

  TempDir folder("velmora-agent-replay");
  ToolOnLink agent(folder.path(), dataHome.path(), {"--replay", id});
  ASSERT_EQ(agent.interrupt.receive(), emptyReport);
  const json done = agent.event("replayed");
  EXPECT_EQ(done.value("status", ""), "Done") << done.dump();
  EXPECT_EQ(done.value("events", 0), 6);
  EXPECT_EQ(agent.reports(recorded.size() + 1), recorded);  // and nothing more
  velmora::test::signalProcess(agent.process->pid(), SIGTERM);
  EXPECT_EQ(agent.process->waitForExit(), 0);
}

// A data home whose automations hold a manifest linked to /dev/zero, one
// that is a FIFO, one over the size cap and a folder linked to a session
// outside the root: listing never waits on them, the session stored as the
// recorder stores it replays, the linked one is not found, the one over the
// cap says why it cannot replay, and the tool still ends on SIGTERM.
TEST(AgentEndpointToolAutomation, ListingPassesOverManifestsTheRecorderDidNotWrite) {
  TempDir dataHome("velmora-automation-home");
  const auto root = dataHome.path() / "Velmora" / "Automations";
  auto store = [](const std::filesystem::path& dir, const std::string& id) {
    std::filesystem::create_directories(dir);
    nlohmann::ordered_json events = nlohmann::ordered_json::array(
        {AutomationHome::lifecycle(1, 0, "started"), AutomationHome::pointer(2, 10, "down", 100, 200),
         AutomationHome::pointer(3, 20, "up", 100, 200), AutomationHome::lifecycle(4, 30, "stopped")});
    writeFile(dir / "automation.json", AutomationHome::manifest(id, 1000, events).dump());
  };
  store(root / "stored", "stored");
  TempDir outside("velmora-automation-outside");
  store(outside / "session", "outside");
  std::filesystem::create_symlink(outside / "session", root / "linked-folder");
  std::filesystem::create_directories(root / "zero");
  std::filesystem::create_symlink("/dev/zero", root / "zero" / "automation.json");
  std::filesystem::create_directories(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo" / "automation.json").c_str(), 0600), 0);
  store(root / "huge", "huge");
  std::filesystem::resize_file(root / "huge" / "automation.json", 16 * 1024 * 1024 + 1);

  for (const std::string id : {"stored", "outside", "huge"}) {
    SCOPED_TRACE(id);
    TempDir folder("velmora-agent-replay");
    ToolOnLink agent(folder.path(), dataHome.path(), {"--replay", id});
    ASSERT_EQ(agent.interrupt.receive(), emptyReport);
    const json done = agent.event("replayed");
    const std::string expected = id == "stored"    ? "Done"
                                 : id == "outside" ? "Not found"
                                                   : "Cannot replay: manifest too large (16.0 MiB, limit 16 MiB)";
    EXPECT_EQ(done.value("status", ""), expected) << done.dump();
    velmora::test::signalProcess(agent.process->pid(), SIGTERM);
    EXPECT_EQ(agent.process->waitForExit(), 0);
  }
}

// kill -9 while recording: the events recorded up to the kill are on disk,
// and the next run lists the session, repaired, and replays what reached
// the phone.
TEST(AgentEndpointToolAutomation, ARecordingKilledMidwayIsRepairedAtTheNextStart) {
  TempDir dataHome("velmora-automation-home");
  const auto root = dataHome.path() / "Velmora" / "Automations";
  std::vector<Bytes8> recorded;
  std::filesystem::path session;
  {
    TempDir folder("velmora-agent-record");
    ToolOnLink agent(folder.path(), dataHome.path(), {"--record"});
    ASSERT_EQ(agent.interrupt.receive(), emptyReport);
    const auto typed = agent.post("/agent/v1/keyboard/type", {{"text", "Hi"}});
    ASSERT_NE(typed.out.find("\"accepted\":true"), std::string::npos) << typed.out;
    recorded = agent.reports(4);
    ASSERT_EQ(recorded.size(), 4u);
    for (const auto& entry : std::filesystem::directory_iterator(root)) session = entry.path();
    // Its first line, the start and the four reports.
    auto journalLines = [&] {
      const std::string text = readFile(session / "journal.jsonl");
      return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_TRUE(waitUntil([&] { return journalLines() == 6; }, std::chrono::seconds(20))) << journalLines();
    velmora::test::signalProcess(agent.process->pid(), SIGKILL);
    agent.process->waitForExit();
  }
  ASSERT_FALSE(std::filesystem::exists(session / "automation.json"));

  TempDir folder("velmora-agent-replay");
  ToolOnLink agent(folder.path(), dataHome.path(), {"--replay", session.filename().string()});
  ASSERT_EQ(agent.interrupt.receive(), emptyReport);
  const json done = agent.event("replayed");
  EXPECT_EQ(done.value("status", ""), "Done") << done.dump();
  EXPECT_EQ(done.value("events", 0), 4);
  EXPECT_EQ(agent.reports(recorded.size() + 1), recorded);
  velmora::test::signalProcess(agent.process->pid(), SIGTERM);
  EXPECT_EQ(agent.process->waitForExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(session / "journal.jsonl"));
  const auto repaired = json::parse(readFile(session / "automation.json"));
  EXPECT_EQ(repaired["events"].size(), 6u);
  EXPECT_EQ(repaired["events"].back()["phase"], "stopped");
}

// SIGTERM or SIGINT while a replayed key is held: the phone's last keyboard
// report lets every key go, and a no-buttons pointer report follows, before
// the tool exits.
TEST(AgentEndpointToolAutomation, ASignalDuringAHeldKeyReleasesItAtThePhone) {
  TempDir dataHome("velmora-automation-home");
  const auto dir = dataHome.path() / "Velmora" / "Automations" / "held";
  std::filesystem::create_directories(dir);
  auto manifest =
      AutomationHome::manifest("held", 1000,
                               nlohmann::ordered_json::array({AutomationHome::keyboard(1, 10, "keyPress", "[0x04]"),
                                                              AutomationHome::keyboard(2, 60000, "keyRelease", "[]")}));
  manifest["durationMilliseconds"] = 60000;
  writeFile(dir / "automation.json", manifest.dump());

  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir folder("velmora-agent-replay");
    ToolOnLink agent(folder.path(), dataHome.path(), {"--replay", "held"});
    ASSERT_EQ(agent.interrupt.receive(), emptyReport);
    ASSERT_EQ(agent.interrupt.receive(), keyboard(0, {0x04}));
    velmora::test::signalProcess(agent.process->pid(), signal);
    EXPECT_EQ(agent.process->waitForExit(), 0);
    std::vector<Bytes8> after;
    for (auto r = agent.interrupt.receive(); r; r = agent.interrupt.receive()) after.push_back(*r);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), keyboard(0));
    const bool pointerReleased = std::ranges::any_of(after, [](const Bytes8& r) {
      return r == relative(0, 0) || (r.size() > 2 && r[1] == absoluteAt(0, 0, 0)[1] && r[2] == 0);
    });
    EXPECT_TRUE(pointerReleased);
  }
}
