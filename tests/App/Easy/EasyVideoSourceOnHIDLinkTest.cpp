// The Easy page's input gate and auto-connect over the
// real HID controller on its loopback back-end.
#include <gtest/gtest.h>

#include "App/AppState.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyModelOnHIDLink.h"
#include "App/Easy/EasyVideoSourceCoordinator.h"
#include "Bluetooth/HIDLinkFixtures.h"
#include "support/LogCapture.h"

using namespace velmora;
using namespace velmora::test::hid;
using Source = VelmoraVideoSourceKind;
using AirPlay = AirPlayStreamHealth;

namespace {

// Adds the coordinator to the fixture that runs the model over the real controller. The base
// set-up has to come first, because the coordinator is taken from the model it prepares.
class EasyOnHIDLink : public test::EasyModelOnHIDLink {
 protected:
  void SetUp() override {
    EasyModelOnHIDLink::SetUp();
    coordinator = &model->videoSources();
  }
  // Searches the controller's own log buffer, which is separate from the lines a LogCapture
  // collects. An entry counts once, however often the text occurs in it.
  std::size_t controllerLogCount(std::string_view text) const {
    return std::count_if(controller->logBuffer().begin(), controller->logBuffer().end(),
                         [&](const std::string& e) { return e.find(text) != std::string::npos; });
  }

  // Borrowed from the model, so it is valid only while the model lives.
  EasyVideoSourceCoordinator* coordinator = nullptr;
};

}  // namespace

// Checks the gate twice per row: by the controller's status and by whether a key press really
// arrives at the phone's end. The connection stays up throughout, so a missing report can only
// come from the gate.
TEST_F(EasyOnHIDLink, TheGateOpensExactlyWhileTheActiveVideoIsLive) {
  PhoneEnd control, interrupt;
  connectLive(control, interrupt, easyWindow);  // the fixture opens the gate itself
  struct Case {
    const char* name;
    Source active;
    AirPlay health;
    bool frame;
    bool open;
  };
  // Idle AirPlay video keeps the gate open as long as its frame remains, while receiving health
  // without a frame does not open it. In the last row the frame is live but belongs to a source
  // that is not active.
  const std::vector<Case> cases{
      {"nothing shown", Source::none, AirPlay::advertising(), false, false},
      {"AirPlay live", Source::airPlay, AirPlay::receivingVideo(), true, true},
      {"AirPlay idle keeps its frame", Source::airPlay, AirPlay::videoIdle(4), true, true},
      {"live health without a frame", Source::airPlay, AirPlay::receivingVideo(), false, false},
      {"frame of an inactive source", Source::iosScreenCaptureUSB, AirPlay::receivingVideo(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    appState->setActiveVideoSource(c.active);
    fakes.airPlay->health = c.health;
    fakes.airPlay->frame = c.frame ? std::optional(QImage(8, 8, QImage::Format_RGB32)) : std::nullopt;
    coordinator->updateBluetoothInputGate(c.name);
    pump();
    auto snapshot = controller->easyAgentInputStatusSnapshot();
    EXPECT_EQ(snapshot.inputGateEnabled, c.open);
    // Two frame fields are reported: one for AirPlay alone and one for the active source. In the
    // last row they read true and false.
    EXPECT_EQ(snapshot.inputGateReason,
              std::string(c.name) + "; activeSource=" + toString(c.active) +
                  "; broadcastHealth=idle; usbNativeHealth=idle; airPlayHealth=" + c.health.diagnosticDescription() +
                  "; airPlayFramePresent=" + (c.frame ? "true" : "false") + "; framePresent=" +
                  (c.frame && c.active == Source::airPlay ? "true" : "false") + "; broadcastClientConnected=false");
    // A key press reaches the phone only through an open gate.
    interrupt.drain();
    controller->sendConsumerControlCommand(2, "Home");
    pump();
    EXPECT_EQ(!interrupt.drain().empty(), c.open);
    // Lets anything the key press still sends later arrive and be thrown away, so it can't pass
    // for a report in the next row.
    advance(100ms);
    interrupt.drain();
  }
}

// Follows one AirPlay claim through its life: made when video starts, kept over an idle spell,
// untouched by other sources, and made anew after a reset even when the setting forbids
// connecting.
TEST_F(EasyOnHIDLink, AutoConnectOncePerSourceUntilItsVideoEnds) {
  save();
  prepare();
  // The phone's end has to be serving before the trigger, since the request leads straight to a
  // connection.
  phone.serve();
  test::LogCapture logs;
  coordinator->maybeStartBluetoothAutoConnectForAirPlay(AirPlay::settingUp(), AirPlay::receivingVideo());
  PhoneEnd control, interrupt;
  acceptBoth(control, interrupt);  // the loopback phone takes both channels
  EXPECT_EQ(controllerLogCount("[AutoConnect] request evaluated source=AirPlay video path airplay-receiving-video"),
            1u);
  EXPECT_TRUE(logs.contains("[BluetoothAutoConnect] video path trigger requested source=airPlay "
                            "trigger=airplay-receiving-video claimed=true"));

  // Idle and back within one session: no second request.
  coordinator->maybeStartBluetoothAutoConnectForAirPlay(AirPlay::videoIdle(3), AirPlay::receivingVideo());
  EXPECT_TRUE(logs.contains("branch=session-already-attempted"));
  // The controller's count shows that the refusal came before it was asked at all.
  EXPECT_EQ(controllerLogCount("[AutoConnect] request evaluated"), 1u);

  // A cable video start while AirPlay is active is not its session.
  appState->setActiveVideoSource(Source::airPlay);
  coordinator->maybeStartBluetoothAutoConnectForNativeUSB(IOSScreenCaptureHealth::starting("iPhone"),
                                                          IOSScreenCaptureHealth::live());
  EXPECT_TRUE(logs.contains("USB native trigger skipped branch=inactive-source activeSource=airPlay"));
  // The set compared next still holds AirPlay alone, so this source claims no attempt.
  coordinator->requestBluetoothAutoConnectForVideoPath(Source::h264, "t");
  EXPECT_EQ(model->state().bluetoothAutoConnectVideoStartAttemptedSources, (std::set<std::string>{"airPlay"}));

  // The session ends; with auto-connect off the next start still uses it up.
  coordinator->resetBluetoothAutoConnectVideoStartAttempt(Source::airPlay, "AirPlay disconnected: phone left");
  model->settings().setBluetoothAutoConnect(false);
  // The log says claimed=false because the setting is off, yet the source is added to the set.
  // Turning the setting on later in the same session would therefore not trigger a connection.
  coordinator->maybeStartBluetoothAutoConnectForAirPlay(AirPlay::advertising(), AirPlay::receivingVideo());
  EXPECT_TRUE(logs.contains("video path trigger evaluated source=airPlay trigger=airplay-receiving-video "
                            "setting=false connected=true"));
  EXPECT_TRUE(logs.contains("trigger=airplay-receiving-video claimed=false"));
  EXPECT_TRUE(logged("[AutoConnect] request skipped source=AirPlay video path airplay-receiving-video "
                     "branch=setting-disabled"));
  EXPECT_EQ(model->state().bluetoothAutoConnectVideoStartAttemptedSources, (std::set<std::string>{"airPlay"}));

  // The waiting view's button opens the panel and asks for no connection.
  std::size_t requests = controllerLogCount("[AutoConnect] request evaluated");
  // With the setting on again, the absence of a request is due to the button's own path and not to
  // the setting.
  model->settings().setBluetoothAutoConnect(true);
  coordinator->requestBluetoothSetupFromEasy("waiting-state-button");
  pump();
  EXPECT_EQ(controllerLogCount("[AutoConnect] request evaluated"), requests);
  EXPECT_TRUE(logs.contains("Bluetooth setup panel opened without auto-connect source=waiting-state-button "
                            "branch=manual-panel-open"));
}
