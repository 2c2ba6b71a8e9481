// The Easy page's agent endpoint and automation wiring: the real loopback
// server with the page's providers, asked by curl and ImageMagick's
// identify; the token on the clipboard; recording and replay guards.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>

#include "Agent/EasyAgentEndpointServer.h"
#include "App/AppState.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeLifecycle.h"
#include "App/Easy/EasyModeModel.h"
#include "Platform/Queues/MainQueue.h"
#include "Platform/Queues/NotificationCenter.h"
#include "Platform/Queues/SerialQueue.h"
#include "Platform/Storage/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace velmora;

namespace {

// curl run beside the main thread, which must keep routing its request.
test::CommandResult curlWhilePumping(const QStringList& arguments) {
  QProcess curl;
  // curl gives up by itself after 20 seconds, before the 30-second wait below runs out, so a
  // server that never answers shows up as a curl exit code and error text rather than as a process
  // still running.
  curl.start("curl", QStringList{"-sS", "--max-time", "20"} + arguments);
  // QProcess notices the end of its child through the event loop. Blocking here instead would also
  // hold up the main queue, which the server was created with.
  test::waitUntil([&] { return curl.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
  return {curl.exitCode(), curl.readAllStandardOutput().toStdString(), curl.readAllStandardError().toStdString()};
}

}  // namespace

// Joins a real endpoint server to a model whose other services are fakes. Members are destroyed in
// reverse order, so the model goes before the server, the server before its queue, and the
// defaults before the directory that holds their file.
class EasyAgentWiring : public ::testing::Test {
 protected:
  test::TempDir dir_;
  UserDefaults defaults_{dir_ / "defaults.plist"};
  NotificationCenter center_;
  AppState appState_{center_};
  test::FakeEasyModeServices fakes_;
  SerialQueue agentQueue_{"com.quorrin.Velmora.test.agent"};
  std::shared_ptr<EasyAgentEndpointServer> server_ = EasyAgentEndpointServer::create(agentQueue_, MainQueue::shared());
  std::shared_ptr<EasyModeModel> model_;
  test::LogCapture logs_;

  void SetUp() override {
    EasyModeServices services = fakes_.services();
    // Only the adapted endpoint is taken from this second bundle, which is why its other arguments
    // may be null. The rest of `services` still comes from the fakes.
    services.agentEndpointServer =
        EasyModeServices::adapt({.agentEndpointServer = server_}, nullptr, nullptr, nullptr, nullptr, nullptr)
            .agentEndpointServer;
    model_ = std::make_shared<EasyModeModel>(appState_, services, EasyModeModel::ModeBinding{}, defaults_,
                                             MainQueue::shared());
    // The owner can be set only now, because it is the shared pointer that `make_shared` has just
    // returned.
    model_->lifecycle().setOwner(model_);
    // Port 0 lets the system choose a free port, so tests running side by side don't collide. It
    // has to be set before anything starts the endpoint, and the real number is then read from the
    // server.
    model_->lifecycle().setAgentEndpointPort(0);
    model_->attachChangeObservers();
  }
  void TearDown() override {
    // Stopping is not taken as finished when the call returns, so the wait keeps the queue and the
    // server in place until the listener is down.
    server_->stop("test end");
    test::waitUntil([&] { return !server_->isListening(); });
  }
  // Call this only once the server listens. Before that the port falls back to 0 and the request
  // has nowhere to go.
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(server_->listeningPort().value_or(0)) + path;
  }
  std::string bearer() const { return "Authorization: Bearer " + server_->accessToken(); }
};

TEST_F(EasyAgentWiring, StatusAndFrameComeFromThePageWhileVisibleAndEnabledAndStopWithThePage) {
  // The first toggle turns the setting on while the page is still hidden. The request to sync is
  // logged, but visibility is a second condition and nothing starts.
  model_->lifecycle().toggleAgentEndpointServer("test");
  EXPECT_TRUE(model_->state().agentEndpointEnabled);
  EXPECT_TRUE(logs_.contains("[AgentEndpoint] sync requested reason=toggle-test enabled=true visible=false"));
  EXPECT_FALSE(logs_.contains("[AgentEndpoint] EasyMode start requested")) << "not visible: nothing starts";

  // The phone's picture arrives over AirPlay.
  QImage frame(720, 1280, QImage::Format_RGB32);
  // The size matters more than the colour: 720 by 1280 must come back both in the status JSON and
  // in the served JPEG.
  frame.fill(Qt::red);
  fakes_.airPlay->frame = frame;
  fakes_.airPlay->setHealth(AirPlayStreamHealth::receivingVideo());
  appState_.setActiveVideoSource(VelmoraVideoSourceKind::airPlay);
  // Visibility is written straight into the state, and the sync is then asked for by name, so the
  // start below does not depend on a real page appearing.
  model_->updateState([](EasyModeViewState& s) { s.isEasyModeVisible = true; });
  model_->lifecycle().syncAgentEndpointServer("test-visible");
  // This is fatal on failure because the requests below need the port of a listening server.
  ASSERT_TRUE(test::waitUntil([&] { return server_->isListening(); }, std::chrono::seconds(20)));

  auto status =
      curlWhilePumping({"-H", QString::fromStdString(bearer()), QString::fromStdString(url("/agent/v1/status"))});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  const auto json = QJsonDocument::fromJson(QByteArray::fromStdString(status.out)).object();
  const auto snapshot = json["easyMode"].toObject();
  EXPECT_EQ(snapshot["activeVideoSource"].toString(), "airPlay") << status.out;
  EXPECT_EQ(snapshot["streamHealth"].toString(), "receivingVideo") << status.out;
  EXPECT_TRUE(snapshot["framePresent"].toBool()) << status.out;
  EXPECT_EQ(snapshot["frameWidth"].toInt(), 720) << status.out;
  EXPECT_EQ(snapshot["frameHeight"].toInt(), 1280) << status.out;
  EXPECT_TRUE(snapshot["activeVideoIsLive"].toBool()) << status.out;
  EXPECT_TRUE(logs_.contains("[AgentEndpoint] status snapshot source=airPlay health=receivingVideo framePresent=true "
                             "inputReady=false"));

  // With `-o` the body goes to a file and not to standard output, so `identify` can read the
  // format and size from the image bytes themselves. The name ending in .jpg would prove nothing.
  const auto jpeg = (dir_ / "frame.jpg").string();
  auto got = curlWhilePumping({"-H", QString::fromStdString(bearer()), "-o", QString::fromStdString(jpeg),
                               QString::fromStdString(url("/agent/v1/frame/latest.jpg"))});
  ASSERT_EQ(got.exitCode, 0) << got.err;
  auto identify = test::runCommand({"identify", "-format", "%m %wx%h", jpeg});
  EXPECT_EQ(identify.out, "JPEG 720x1280") << identify.err;

  // Turned off: the endpoint stops and takes the providers with it.
  model_->lifecycle().toggleAgentEndpointServer("test");
  EXPECT_TRUE(test::waitUntil([&] { return !server_->isListening(); }, std::chrono::seconds(20)));

  // On again, then the page ends without its clean-up: the endpoint stops all the same.
  model_->lifecycle().toggleAgentEndpointServer("test");
  // Without this check, a server that never came back would already count as stopped after the
  // reset below.
  ASSERT_TRUE(test::waitUntil([&] { return server_->isListening(); }, std::chrono::seconds(20)));
  // Drops the fixture's hold on the model. `server_` is a separate shared pointer, so the listener
  // can still be asked about its state afterwards.
  model_.reset();
  EXPECT_TRUE(test::waitUntil([&] { return !server_->isListening(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(logs_.contains("[AgentEndpoint] EasyMode stop requested reason=EasyModeView disappeared"));
}

TEST_F(EasyAgentWiring, TheTokenGoesToTheClipboardMarkedSecretAndIntoNoLogLine) {
  // Older text is put there first, so a copy that did nothing would leave the wrong value behind
  // and be noticed.
  QGuiApplication::clipboard()->setText("something older");
  model_->lifecycle().copyAgentEndpointAccessToken("toolbar");
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text().toStdString(), server_->accessToken());
  // Clipboard managers that know this KDE hint keep such an entry out of their history.
  EXPECT_EQ(data->data("x-kde-passwordManagerHint"), QByteArray("secret"));
  EXPECT_TRUE(logs_.contains("[AgentEndpoint] access token copied source=toolbar"));
  EXPECT_FALSE(logs_.contains(server_->accessToken()));
}

TEST_F(EasyAgentWiring, RecordingAndReplayExcludeEachOtherAndAReplayWaitsForReadyInput) {
  auto& recorder = *fakes_.recorder;
  auto& replay = *fakes_.replay;
  // A replay is marked as running before recording is toggled, so starting the recording has to
  // stop it. The expected reason is "recording-started-" followed by the caller's "toolbar".
  replay.replaying = true;
  model_->lifecycle().toggleEasyAutomationRecording("toolbar");
  EXPECT_EQ(replay.calls, std::vector<std::string>{"stop recording-started-toolbar"});
  // Fatal on failure, since `back()` on an empty vector is undefined.
  ASSERT_FALSE(recorder.calls.empty());
  EXPECT_EQ(recorder.calls.back().rfind("start", 0), 0u) << recorder.calls.back();

  // Playing while recording saves the recording first, even when the replay is then refused.
  recorder.recording = true;
  replay.calls.clear();
  EasyAutomationReplaySessionSummary session;
  session.id = "s1";
  model_->lifecycle().playEasyAutomationSession(session, false, "menu");
  EXPECT_EQ(recorder.calls.back().rfind("stop", 0), 0u) << recorder.calls.back();
  EXPECT_EQ(replay.calls, std::vector<std::string>{"refresh recording stopped before replay"});
  EXPECT_TRUE(logs_.contains("[EasyAutomationReplay] play blocked source=menu session=s1 loop=false "
                             "reason=input-not-ready connected=false"));

  // Ready but for a surface of zero height: still refused.
  recorder.recording = false;
  // Every flag is now true and the width is 390, leaving the zero height as the sole reason to
  // refuse.
  fakes_.hid->input = {.bluetoothHIDConnected = true,
                       .interruptChannelConnected = true,
                       .inputGateEnabled = true,
                       .pointerSurfaceWidth = 390,
                       .pointerSurfaceHeight = 0};
  model_->lifecycle().playEasyAutomationSession(session, true, "menu");
  // The one call is still the refresh from the step above, as the list was not cleared.
  EXPECT_EQ(replay.calls.size(), 1u);
  fakes_.hid->input.pointerSurfaceHeight = 844;
  model_->lifecycle().playEasyAutomationSession(session, true, "menu");
  EXPECT_EQ(replay.calls.back(), "play s1 loop");

  // Input observed while not recording is dropped.
  const auto before = recorder.calls.size();
  // `recording` has been false since the surface step, so the notification must leave the
  // recorder's call count as it was.
  model_->lifecycle().handleEasyAutomationInputObserved(
      Notification{"VelmoraEasyAutomationInputObserved", nullptr, {}});
  EXPECT_EQ(recorder.calls.size(), before);
}
