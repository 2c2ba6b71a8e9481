/*
 * Replaces the managers behind the Easy page with in-memory objects that a test sets and reads.
 * The test writes public members, the port methods return them, and commands append text to a call
 * list, raise a counter or do nothing. A command leaves flags such as listening or capturing
 * alone, so the test sets the state that should follow. Setters such as setHealth store first and
 * then emit a change, while a direct write to a member is silent. The bundle at the end owns one
 * of each and shares them with the model under test.
 */
#pragma once

// Stand-ins for the managers the Easy model reaches: plain state that a test
// sets, announced like the real managers announce theirs.

#include <memory>
#include <string>
#include <vector>

#include "AirPlay/AirPlayVideoSourceHealth.h"
#include "App/Easy/EasyModeLifecycle.h"
#include "App/Easy/EasyModeServices.h"
#include "support/StandInFrames.h"

namespace velmora::test {

// What every stand-in source restates of `VideoSource`: its kind, its frame,
// and the frame and change signals it sends.
template <class Port, VelmoraVideoSourceKind Kind>
class StandInVideoSource : public Port {
 public:
  // Backs both currentFrame and latestFrame. Assigning it tells nobody; viewers hear of a frame
  // when framePublished is called as well.
  std::optional<QImage> frame;

  std::optional<QImage> currentFrame() const { return frame; }
  VelmoraVideoSourceKind videoSourceKind() const override { return Kind; }
  std::optional<QImage> latestFrame() const override { return frame; }
  QMetaObject::Connection connectFrames(const QObject* context, VideoSource::FrameHandler handler) override {
    return QObject::connect(&standInSignals_, &StandInFrames::framePublished, context, std::move(handler));
  }
  // The change signal carries no value: a listener reads the new state back through the port, so
  // the state must be stored before the signal is emitted.
  QMetaObject::Connection connectChanges(const QObject* context, VideoSource::ChangeHandler handler) override {
    return QObject::connect(&standInSignals_, &StandInFrames::changed, context, std::move(handler));
  }
  std::optional<TimePoint> lastFrameAt() const override { return std::nullopt; }
  // Sends a frame to the source's viewers.
  void framePublished(const QImage& frame) { emit standInSignals_.framePublished(frame); }

 protected:
  StandInFrames standInSignals_;
};

class FakeBroadcastShell final : public StandInVideoSource<EasyBroadcastShellPort, VelmoraVideoSourceKind::broadcast> {
 public:
  BroadcastStreamHealth health;
  bool listening = false, clientConnected = false;
  std::optional<double> frameAge;
  std::optional<Date> receivedAt;
  std::optional<BroadcastControlEvent> event;
  // Also raised through stopVideo, which forwards to stop. It is a running total, so a test
  // compares it with a value taken earlier.
  int stopCount = 0;

  void stop() { ++stopCount; }
  const BroadcastStreamHealth& streamHealth() const override { return health; }
  bool isListening() const override { return listening; }
  bool isClientConnected() const override { return clientConnected; }
  std::optional<double> frameAgeSeconds() const override { return frameAge; }
  std::optional<Date> lastFrameReceivedAt() const override { return receivedAt; }
  const std::optional<BroadcastControlEvent>& lastBroadcastEvent() const override { return event; }
  std::optional<BroadcastVideoOrientationSnapshot> orientation;
  const std::optional<BroadcastVideoOrientationSnapshot>& lastVideoOrientation() const override { return orientation; }
  int clearedFrames = 0;
  // Empties the frame before announcing, so a viewer that reads latestFrame from its handler finds
  // none either. The null image tells viewers that the picture is gone, and it is sent even when
  // no frame was stored.
  void clearCurrentFrame() override {
    frame.reset();
    ++clearedFrames;
    emit framePublished(QImage());
  }

  void setHealth(BroadcastStreamHealth h) {
    health = std::move(h);
    emit standInSignals_.changed();
  }

  // The source, from the members above: the shell is never started, only stopped.
  void startVideo(const std::string&) override {}
  void stopVideo(const std::string&) override { stop(); }
  VideoSourceHealth videoHealth() const override { return videoSourceHealth(health); }
  std::optional<VideoSourceOrientation> videoOrientation() const override { return std::nullopt; }
};

class FakeAirPlayStream final : public StandInVideoSource<EasyAirPlayStreamPort, VelmoraVideoSourceKind::airPlay> {
 public:
  // What the page reads, under the names the tests set.
  AirPlayReceiverState receiver;
  // This and the next four are references into receiver, not copies, so a test that writes pin or
  // health changes what state() returns with nothing to keep in step. Turning one into a plain
  // member would cut that link and leave the page reading the old value.
  AirPlayStreamHealth& health = receiver.streamHealth;
  bool& advertising = receiver.isAdvertising;
  bool& clientConnected = receiver.isClientConnected;
  std::optional<std::string>& pin = receiver.currentPairingPIN;
  std::string& status = receiver.statusMessage;
  // Set by the test alone: publish stores and announces a frame without touching either time.
  // receivedAt answers both lastFrameReceivedAt and lastFrameAt.
  std::optional<TimePoint> receivedAt, packetAt;
  std::vector<std::string> calls;

  // startVideo and stopVideo forward here and drop their reason, so the entries are the bare words
  // "start" and "stop", which tests search for as exact matches.
  void start() { calls.push_back("start"); }
  void stop() { calls.push_back("stop"); }
  void ensureAdvertising(const std::string& s) override { calls.push_back("ensureAdvertising " + s); }
  void refreshAdvertisement(const std::string& s) override { calls.push_back("refreshAdvertisement " + s); }
  void refreshAdvertisedReceiverInfoPreferences(const std::string& s) override {
    calls.push_back("refreshAdvertisedReceiverInfoPreferences " + s);
  }
  std::optional<TimePoint> lastFrameReceivedAt() const { return receivedAt; }
  std::optional<TimePoint> lastMirrorPacketReceivedAt() const override { return packetAt; }
  int clearedFrames = 0;
  void clearCurrentFrame() override {
    frame.reset();
    ++clearedFrames;
    emit framePublished(QImage());
  }

  void setHealth(AirPlayStreamHealth h) {
    health = std::move(h);
    emit standInSignals_.changed();
  }
  void setPIN(std::optional<std::string> p) {
    pin = std::move(p);
    emit standInSignals_.changed();
  }
  // A frame as the real manager publishes it: stored first, then announced.
  void publish(QImage f) {
    frame = f;
    emit framePublished(f);
  }

  // The source, from the members above.
  const AirPlayReceiverState& state() const override { return receiver; }
  // Uses the same signal as connectChanges, so a listener registered through both is called twice
  // for one setHealth or setPIN.
  QMetaObject::Connection connectStateChanges(const QObject* context, ChangeHandler handler) override {
    return QObject::connect(&standInSignals_, &StandInFrames::changed, context, std::move(handler));
  }
  void startVideo(const std::string&) override { start(); }
  void stopVideo(const std::string&) override { stop(); }
  VideoSourceHealth videoHealth() const override { return videoSourceHealth(health); }
  std::optional<TimePoint> lastFrameAt() const override { return receivedAt; }
  // Worked out from the stored frame on each call, so a test changes the orientation by changing
  // the frame; once the frame is cleared the answer is empty.
  std::optional<VideoSourceOrientation> videoOrientation() const override {
    return frame ? VideoSourceOrientation::ofFrame(*frame) : std::nullopt;
  }
};

class FakeCableCapture final
    : public StandInVideoSource<EasyCableCapturePort, VelmoraVideoSourceKind::iosScreenCaptureUSB> {
 public:
  IOSScreenCaptureHealth health;
  bool capturing = false;
  // Public so that a test can report a failure the way a capture would, from a thread of its
  // choice. It is empty when no handler is installed, which tests use to see that the page has let
  // go of it.
  std::function<void(const std::string&)> onStreamFailed;
  std::vector<std::string> calls;

  // With the trigger "card" the entry is "start card", or "start card retry" for a retry. The
  // descriptor is not recorded, so the list does not tell which device was asked for.
  void startCapture(const IOSScreenCaptureDeviceDescriptor&, const std::string& trigger, bool isRetry) override {
    calls.push_back("start " + trigger + (isRetry ? " retry" : ""));
  }
  // The clear flag shows up as a suffix in the entry; the stored frame itself stays. stopVideo
  // passes true, so its entries end in " clear".
  void stopCapture(const std::string& reason, bool clearFrame) override {
    calls.push_back("stop " + reason + (clearFrame ? " clear" : ""));
  }
  void setOnStreamFailed(std::function<void(const std::string&)> h) override { onStreamFailed = std::move(h); }
  const IOSScreenCaptureHealth& streamHealth() const override { return health; }
  bool isCapturing() const override { return capturing; }
  std::optional<CableCaptureVideoOrientationSnapshot> orientation;
  const std::optional<CableCaptureVideoOrientationSnapshot>& lastVideoOrientation() const override {
    return orientation;
  }

  void setHealth(IOSScreenCaptureHealth h) {
    health = std::move(h);
    emit standInSignals_.changed();
  }

  // The source, from the members above: a capture starts only with the device the Cable card picks.
  void startVideo(const std::string&) override {}
  void stopVideo(const std::string& reason) override { stopCapture(reason, true); }
  VideoSourceHealth videoHealth() const override { return videoSourceHealth(health); }
  std::optional<VideoSourceOrientation> videoOrientation() const override {
    return VideoSourceOrientation::ofSnapshot(orientation);
  }
};

class FakeCableDeviceMonitor final : public EasyCableDeviceMonitorPort {
 public:
  std::optional<IOSScreenCaptureDeviceDescriptor> selected;
  IOSScreenCaptureAvailability available;
  std::string reason;
  std::vector<std::string> refreshTriggers;

  // Records the request and finds nothing: selected and available keep what the test gave them,
  // and no change is announced.
  void refreshDevices(const std::string& trigger) override { refreshTriggers.push_back(trigger); }
  const std::optional<IOSScreenCaptureDeviceDescriptor>& selectedDevice() const override { return selected; }
  const IOSScreenCaptureAvailability& availability() const override { return available; }
  const std::string& diagnosticReason() const override { return reason; }
};

class FakeBluetoothHIDPanel final : public EasyBluetoothHIDPanelPort {
 public:
  bool connected = false;
  std::optional<BluetoothAutoConnectOverlayState> overlay;
  std::vector<std::string> calls;

  void suspendForModeSwitch(const std::string& r) override { calls.push_back("suspend " + r); }
  bool requestBluetoothAutoConnectIfEnabled(const std::string& s) override {
    calls.push_back("autoConnect " + s);
    return true;
  }
  void show() override { calls.push_back("show"); }
  EasyAgentInputStatusSnapshot input;
  EasyAgentInputStatusSnapshot easyAgentInputStatusSnapshot() override { return input; }
  bool isBluetoothHIDConnected() const override { return connected; }
  const std::optional<BluetoothAutoConnectOverlayState>& bluetoothAutoConnectOverlay() const override {
    return overlay;
  }
  void setMirrorInputForwardingEnabled(bool enabled, const std::string& reason) override {
    calls.push_back(std::string("gate ") + (enabled ? "open " : "closed ") + reason);
  }
  // One call per preference that is set, in the order the controller applies them.
  void setPointerPreferences(const HIDPointerPreferences& p, const std::string& r) override {
    auto onOff = [](bool v) { return std::string(v ? "on" : "off"); };
    // Each test here asks whether the preference is present, not whether it is on, so one that is
    // set to off is logged too. With clutch set to false, live mouse to true and the reason "r",
    // the list gains "clutch off" and "liveMouse on r". The clutch and spike entries carry no
    // reason.
    if (p.mouseClutchMode) calls.push_back("clutch " + onOff(*p.mouseClutchMode));
    if (p.liveMouse) calls.push_back("liveMouse " + onOff(*p.liveMouse) + " " + r);
    if (p.pointerTransport)
      calls.push_back("spike " + onOff(p.pointerTransport->enabled) + " " + p.pointerTransport->variant);
    if (p.trackpadSwipeToDragMode) calls.push_back("swipeDragMode " + *p.trackpadSwipeToDragMode + " " + r);
    if (p.trackpadSwipeToDrag) calls.push_back("swipeDrag " + onOff(*p.trackpadSwipeToDrag) + " " + r);
  }
};

class FakeAgentEndpoint final : public EasyAgentEndpointPort {
 public:
  bool listening = false;
  std::string badge = "Agent API off";
  // Kept from the latest start, so a test can ask for the status that the page would report to the
  // endpoint.
  StatusProvider statusProvider;
  std::vector<std::string> calls;

  // The frame provider and command handler are dropped, and listening stays as it was. Port 8080
  // is logged as "start 8080".
  void start(std::uint16_t port, StatusProvider status, FrameProvider, CommandHandler) override {
    statusProvider = std::move(status);
    calls.push_back("start " + std::to_string(port));
  }
  void stop(const std::string& reason) override { calls.push_back("stop " + reason); }
  bool isListening() const override { return listening; }
  const std::string& badgeText() const override { return badge; }
  const std::string& accessToken() const override { return token; }
  std::string token = "fake-agent-token";
};

class FakeAutomationRecorder final : public EasyAutomationRecorderPort {
 public:
  bool recording = false;
  std::int64_t events = 0;
  std::optional<std::filesystem::path> saved;
  std::vector<std::string> calls;

  // The frame and status snapshot are ignored, and recording does not turn true; a test that needs
  // a running recorder sets the flag itself.
  void start(const std::optional<QImage>&, const EasyAgentStatusSnapshot&, const std::string& reason) override {
    calls.push_back("start " + reason);
  }
  void stop(const std::optional<QImage>&, const EasyAgentStatusSnapshot&, const std::string& reason) override {
    calls.push_back("stop " + reason);
  }
  void recordInputNotification(const Notification&, const std::optional<QImage>&,
                               const EasyAgentStatusSnapshot&) override {
    calls.push_back("input");
  }
  bool isRecording() const override { return recording; }
  std::int64_t eventCount() const override { return events; }
  const std::optional<std::filesystem::path>& lastSavedURL() const override { return saved; }
  const std::string& statusText() const override { return status; }
  std::string status = "Ready";
};

class FakeAutomationReplay final : public EasyAutomationReplayPort {
 public:
  std::vector<EasyAutomationReplaySessionSummary> list;
  bool replaying = false, looping = false;
  std::int64_t index = 0, count = 0;
  std::vector<std::string> calls;

  void refreshSessions(const std::string& reason) override { calls.push_back("refresh " + reason); }
  // Logs the session by its id, so "s1" played in a loop gives "play s1 loop". The command port is
  // unused: no recorded input is sent, and index stays where the test put it.
  void play(const EasyAutomationReplaySessionSummary& session, bool loop, HIDCommandPort*) override {
    calls.push_back("play " + session.id + (loop ? " loop" : ""));
  }
  void stop(const std::string& reason) override { calls.push_back("stop " + reason); }
  const std::vector<EasyAutomationReplaySessionSummary>& sessions() const override { return list; }
  bool isReplaying() const override { return replaying; }
  bool isLooping() const override { return looping; }
  std::int64_t eventIndex() const override { return index; }
  std::int64_t eventCount() const override { return count; }
};

// All stand-ins at once, typed, with the services that hand them out.
struct FakeEasyModeServices {
  std::shared_ptr<FakeBroadcastShell> stream = std::make_shared<FakeBroadcastShell>();
  std::shared_ptr<FakeAirPlayStream> airPlay = std::make_shared<FakeAirPlayStream>();
  std::shared_ptr<FakeCableCapture> capture = std::make_shared<FakeCableCapture>();
  std::shared_ptr<FakeCableDeviceMonitor> monitor = std::make_shared<FakeCableDeviceMonitor>();
  std::shared_ptr<FakeBluetoothHIDPanel> hid = std::make_shared<FakeBluetoothHIDPanel>();
  std::shared_ptr<FakeAgentEndpoint> agent = std::make_shared<FakeAgentEndpoint>();
  std::shared_ptr<FakeAutomationRecorder> recorder = std::make_shared<FakeAutomationRecorder>();
  std::shared_ptr<FakeAutomationReplay> replay = std::make_shared<FakeAutomationReplay>();

  // A page removed just before the test ended still holds its model for the
  // clean-up; it must run while these and the test's other services live.
  ~FakeEasyModeServices() { EasyModeLifecycle::runPendingCleanupsNow(); }

  // Each call fills a new struct with the same eight shared objects, so two models built from one
  // bundle write to the same call lists. Clear the lists between them when their calls must be
  // told apart.
  EasyModeServices services() const {
    EasyModeServices s;
    s.stream = stream;
    s.airPlayStream = airPlay;
    s.iosScreenCapture = capture;
    s.iosScreenCaptureMonitor = monitor;
    s.bluetoothHIDPanel = hid;
    s.agentEndpointServer = agent;
    s.automationRecorder = recorder;
    s.automationReplayEngine = replay;
    return s;
  }
};

}  // namespace velmora::test
