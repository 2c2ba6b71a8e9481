/*
 * Drives the Bluetooth panel controller through its public calls and judges it by what comes out:
 * panel texts and buttons, the log buffer, the auto-connect overlay, the saved defaults and the
 * bytes a simulated phone receives. HIDLink tests mostly save a device, prepare the adapter, then
 * let channel 17 and channel 19 open from either side; a connection counts only when both are up.
 * The fixtures hold the clock and the main queue, so work runs when a test pumps, advances or
 * settles, and state is read after that. HIDLinkOnBlueZ repeats preparation against a mock of the
 * BlueZ bus service. The plain TEST cases check address matching, overlay values and the inbound
 * binding policy without a controller.
 */
#include "Bluetooth/BluetoothHIDPanelController.h"

#include <gtest/gtest.h>

#include <chrono>

#include <any>

#include "Bluetooth/BluetoothPairingNotifications.h"
#include "HIDLinkFixtures.h"

using namespace velmora;
using namespace velmora::test::hid;
using namespace std::chrono_literals;
using namespace velmora::test;

TEST(BluetoothAddresses, KeysAndMatchingIgnoreSeparatorsCaseAndBlanks) {
  // The blanks around the address are trimmed first, then one key is made per separator, the colon
  // form before the dash form.
  EXPECT_EQ(btNormalizedAddressKeys(" aa:bb "), (std::vector<std::string>{"aa:bb", "aa-bb"}));
  EXPECT_TRUE(btAddressesMatch("aa:bb", "AA-BB"));
  EXPECT_FALSE(btAddressesMatch(std::nullopt, "AA-BB"));
  // Two blank addresses are equal as text but still do not match, so a device without an address
  // cannot pass for a saved one that is blank.
  EXPECT_FALSE(btAddressesMatch(" ", " "));
}

// The panel takes an entry by the category its writer gives, whatever its
// text looks like.
TEST_F(HIDLink, PanelShowsEveryCategoryButTrace) {
  using C = BluetoothLogCategory;
  // None of these texts carries a bracketed tag, so the category alone can get them into the
  // panel.
  const std::pair<C, const char*> cases[] = {
      {C::steps, "an untagged step"}, {C::panel, "a panel line"},           {C::preparation, "a prepare line"},
      {C::pairing, "a pairing line"}, {C::connection, "a connection line"}, {C::pointer, "a pointer line"},
  };
  for (auto& [category, text] : cases) controller->appendLog(category, text);
  // The text imitates a panel line on purpose: a filter that looked at the tag would let it
  // through.
  controller->appendLog(C::trace, "[HID] a trace that looks like a panel line");
  for (auto& [category, text] : cases) EXPECT_TRUE(logged(text)) << text;
  EXPECT_FALSE(logged("a trace that looks like"));
  // The exact count also catches an entry written twice, which the text searches above would miss.
  EXPECT_EQ(controller->logBuffer().size(), std::size(cases));
}

// The writers give their entries' categories: the steps and the
// preparation's lines reach the panel, the tutorial's sync stays out.
TEST_F(HIDLink, PreparationWritesItsStepsToThePanelAndItsTraceOutside) {
  controller->show();
  prepare();
  // Each entry starts with a prefix that ends in a bracket. Searching from "] " to the newline
  // therefore pins the whole message, not just a part of a longer one.
  EXPECT_TRUE(logged("] === Velmora Bluetooth HID ===\n"));
  EXPECT_TRUE(logged("] [BTFlow] Consumer pairing panel opened\n"));
  EXPECT_TRUE(logged("] Step 1: Initializing Bluetooth...\n"));
  EXPECT_TRUE(logged("]   SDP published: true\n"));
  EXPECT_TRUE(logged("]   *** READY"));
  EXPECT_TRUE(logged("] [BTPrepare] device class set reason=prepareTapped"));
  EXPECT_FALSE(logged("[Tutorial] preparation sync"));
  EXPECT_FALSE(logged("[BTFlow] advancedLogsVisible"));
  // Switching the advanced logs on is itself traced, so the search is repeated after the switch:
  // the panel's buffer must stay free of that line in both states.
  controller->toggleAdvancedLogs(true);
  EXPECT_FALSE(logged("[BTFlow] advancedLogsVisible"));
}

TEST(BluetoothOverlayState, CycleTakesPartInEqualityAndDescription) {
  BluetoothAutoConnectOverlayState a{BluetoothAutoConnectOverlayPhase::connected, "Bluetooth input ready", "", 3, 1};
  auto b = a;
  // Only the cycle differs between the two values, so the inequality can come from nothing else.
  // Two otherwise identical overlays from different cycles stay distinguishable.
  b.cycle = 2;
  EXPECT_NE(a, b);
  // An empty detail still prints its key, which leaves "detail=" followed directly by the space
  // before the next key.
  EXPECT_EQ(a.diagnosticDescription(), "phase=connected message=Bluetooth input ready detail= attempt=3 cycle=1");
  EXPECT_EQ(bluetoothAutoConnectOverlayPhase("setupRequired"), BluetoothAutoConnectOverlayPhase::setupRequired);
  // The lookup takes the enumerator's exact spelling; a capital letter is enough to get no phase
  // at all.
  EXPECT_EQ(bluetoothAutoConnectOverlayPhase("Connected"), std::nullopt);
}

TEST_F(HIDLink, PanelLogIsBounded) {
  for (std::size_t i = 0; i < BluetoothHIDPanelController::logBufferLimit + 50; ++i)
    controller->appendLog(BluetoothLogCategory::connection, "[HID] line " + std::to_string(i));
  controller->appendLog("[KeyboardReport] dropped");
  ASSERT_EQ(controller->logBuffer().size(), BluetoothHIDPanelController::logBufferLimit);
  EXPECT_NE(controller->logBuffer().front().find("] [HID] line 50\n"), std::string::npos);
  EXPECT_NE(controller->logBuffer().back().find("[HID] line 2049"), std::string::npos);
}

TEST_F(HIDLink, PreparationPublishesListensAndResets) {
  prepare();
  EXPECT_TRUE(backend->publishedRecord().has_value());
  // Both listeners are needed, since the phone opens 17 and 19 as two separate channels.
  EXPECT_TRUE(backend->channels().isListening(17));
  EXPECT_TRUE(backend->channels().isListening(19));
  EXPECT_TRUE(backend->adapter()->discoverable);
  EXPECT_TRUE(logged("[BTPrepare] device class set reason=prepareTapped attempt=1 class=0x2540 result=0"));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth is ready");
  EXPECT_TRUE(controller->panel().connectEnabled);
  // Once ready, the prepare button is off and connect is on; the reset below turns prepare back
  // on.
  EXPECT_FALSE(controller->panel().prepareEnabled);

  // A reset withdraws readiness and closes the listeners, but leaves the published record alone.
  controller->resetPrepareTapped();
  pump();
  EXPECT_FALSE(controller->connection().preparation.adapterReady());
  EXPECT_FALSE(backend->channels().isListening(17));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth preparation reset");
  EXPECT_TRUE(controller->panel().prepareEnabled);
  // The record stays published; the next preparation reuses it.
  prepare();
  EXPECT_TRUE(controller->connection().preparation.sdpPublished());
}

TEST_F(HIDLink, SlowPublicationHitsTheDeadlineAndALateResultIsStillAccepted) {
  // While publications are held, the result of publishing stays pending. That lets the test place
  // it after the deadline.
  backend->setHoldsPublications(true);
  controller->prepareTapped();
  pump();
  EXPECT_EQ(controller->panel().statusText, "Preparing Bluetooth…");
  // The deadline is 12 s: at 11.9 s the panel still says it is preparing, and the next 100 ms
  // reach the limit.
  advance(11900ms);
  EXPECT_EQ(controller->panel().statusText, "Preparing Bluetooth…");
  advance(100ms);
  EXPECT_EQ(controller->panel().statusText, "Bluetooth on this computer is taking too long");
  // A second start is refused while the first runs.
  controller->prepareTapped();
  EXPECT_EQ(controller->panel().statusText, "Bluetooth setup is still running");
  // The deadline changed only the status text and did not end the attempt. The released result
  // still belongs to the current attempt, so it completes the preparation and replaces the
  // message.
  backend->setHoldsPublications(false);
  pump();
  EXPECT_TRUE(controller->connection().preparation.adapterReady());
  EXPECT_EQ(controller->panel().statusText, "Bluetooth is ready");
}

TEST_F(HIDLink, ResultAfterResetIsStale) {
  backend->setHoldsPublications(true);
  controller->prepareTapped();
  pump();
  // The reset raises the attempt number from 1 to 2. The publication released afterwards still
  // carries 1, so it is dropped and must not open the listeners or make the adapter ready.
  controller->resetPrepareTapped();
  backend->setHoldsPublications(false);
  pump();
  EXPECT_TRUE(logged("[BTPrepare] ignoring stale SDP result reason=prepareTapped attempt=1 current=2"));
  EXPECT_FALSE(controller->connection().preparation.adapterReady());
  EXPECT_FALSE(backend->channels().isListening(17));
  advance(12s);  // the old deadline does nothing
  EXPECT_EQ(controller->panel().statusText, "Bluetooth preparation reset");
}

TEST_F(HIDLink, PairingNotificationSavesTheDeviceAcrossControllers) {
  controller->connection().preparation.installPairingNotificationObservers();
  // Installing twice must not register twice; the second call only logs that the observers are
  // there.
  controller->connection().preparation.installPairingNotificationObservers();
  EXPECT_TRUE(logged("[Pairing] notification observers already installed"));
  // Saving trims the address, turns dashes into colons and writes it in capitals. The blank name
  // is replaced by that normalized address, so the panel has something to show.
  controller->connection().savedDevice.saveDeviceForReconnect("aa-bb-cc-dd-ee-ff ", " ", "test");
  EXPECT_EQ(defaults->stringForKey("savedDeviceAddress"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(defaults->stringForKey("savedDeviceName"), "AA:BB:CC:DD:EE:FF");
  // A blank name in the notification falls back to the address as the phone wrote it.
  center.post(NotificationName::easyBluetoothPairingCompleted, nullptr,
              {{"address", std::string("aa-bb-cc-dd-ee-ff ")}, {"name", std::string("  ")}});
  EXPECT_EQ(defaults->stringForKey("savedDeviceAddress"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(defaults->stringForKey("savedDeviceName"), "aa-bb-cc-dd-ee-ff");

  // A second store opened on the same file shows that the device was written to disk and not just
  // held in memory.
  UserDefaults reopened(folder / "defaults.plist");
  BluetoothHIDPanelController later({.runtime = runtime,
                                     .defaults = &reopened,
                                     .mainQueue = &main,
                                     .time = time,
                                     .tutorial = &tutorial,
                                     .center = &center});
  // The new controller has run no preparation. It can read and forget the saved device, but
  // reconnecting stays off until Bluetooth is prepared.
  later.connection().savedDevice.refreshSavedDeviceUI();
  EXPECT_EQ(later.panel().savedDeviceLine, "aa-bb-cc-dd-ee-ff \u00B7 AA:BB:CC:DD:EE:FF \u00B7 prepare Bluetooth first");
  EXPECT_TRUE(later.panel().forgetEnabled);
  EXPECT_FALSE(later.panel().reconnectEnabled);

  // A failure notice without an address cannot say which device it means, so the saved one is
  // cleared whatever it is.
  center.post(NotificationName::easyBluetoothPairingFailed, nullptr, {});
  EXPECT_FALSE(defaults->hasObject("savedDeviceAddress"));
  EXPECT_TRUE(logged("[SavedDevice] cleared reason=pairing failed; notification had no address"));
}

TEST_F(HIDLink, StabilisationPollsEverySecondAndTimesOutAt20s) {
  const std::string unknown = "11:22:33:44:55:66";  // not paired on the stack
  save(unknown);
  controller->connection().savedDevice.beginPairingStabilization(unknown, "Other", "test", false);
  // One poll runs each second, so 19 s give poll 19. The check due at 20 s reports the timeout
  // instead of a twentieth poll.
  advance(19s);
  EXPECT_TRUE(logged("poll=19 source=test"));
  EXPECT_FALSE(logged("poll=20"));
  EXPECT_EQ(controller->panel().statusText, "Finishing Bluetooth pairing…");
  // The line shows the name stored with the device, not the "Other" handed to the stabilisation.
  EXPECT_EQ(controller->panel().savedDeviceLine, "Test iPhone \u00B7 11:22:33:44:55:66 \u00B7 finishing pairing");
  advance(1s);
  EXPECT_TRUE(logged("[Pairing] stabilization timed out attempt=1 address=11:22:33:44:55:66"));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth pairing is not ready");
  // The timeout ends the stabilisation only: its address is cleared, while the saved device stays
  // for a later try.
  EXPECT_EQ(controller->connection().savedDevice.pairingStabilizationAddress(), std::nullopt);
  EXPECT_EQ(defaults->stringForKey("savedDeviceAddress"), unknown);  // kept

  // A cancelled stabilisation's next check only logs.
  controller->connection().savedDevice.beginPairingStabilization(unknown, "Other", "again", false);
  // Forgetting the device moves the attempt from 2 to 3. The check already scheduled for attempt 2
  // sees the difference and stops.
  controller->forgetSavedDeviceTapped();
  advance(1s);
  EXPECT_TRUE(logged("[Pairing] stabilization check ignored stale attempt=2 current=3"));
}

TEST_F(HIDLink, AutoConnectPreparesConnectsAndDismissesTheOverlay) {
  save();
  phone.serve();
  std::vector<BluetoothAutoConnectOverlayState> overlays;
  // Only overlays that are present are recorded. Dismissal adds nothing to the list, so back()
  // remains the last overlay that was shown.
  QObject::connect(controller.get(), &BluetoothHIDPanelController::overlayChanged, [&] {
    if (auto& o = controller->bluetoothAutoConnectOverlay()) overlays.push_back(*o);
  });
  // No prepare() comes first: the request has to run the preparation itself before it can open a
  // channel.
  EXPECT_TRUE(controller->requestBluetoothAutoConnectIfEnabled("video path test"));
  // The second request arrives before the queue has run. It must not start another attempt, only
  // change the overlay's detail, which becomes overlays[1].
  controller->requestBluetoothAutoConnectIfEnabled("video path test");
  pump();
  // The controller opens 17 first and 19 after it, so the queue has to run between the two
  // accepts.
  PhoneEnd control = phone.accept(17);
  pump();
  PhoneEnd interrupt = phone.accept(19);
  pump();
  ASSERT_TRUE(controller->isBluetoothHIDConnected());
  // An empty report goes out on the interrupt channel as soon as the link is complete, before any
  // input.
  EXPECT_EQ(interrupt.receive(), emptyReport);
  EXPECT_TRUE(controller->isInputActive());
  ASSERT_GE(overlays.size(), 4u);
  EXPECT_EQ(overlays[0].detail, "Looking for paired app device");
  EXPECT_EQ(overlays[1].detail, "Auto-connect is already in progress");
  EXPECT_EQ(overlays[2].detail, "Test iPhone");
  EXPECT_EQ(overlays.back().phase, BluetoothAutoConnectOverlayPhase::connected);
  EXPECT_EQ(overlays.back().message, "Bluetooth connected");
  EXPECT_EQ(overlays.back().detail, "Test iPhone");
  // The connected overlay stays for 2 s: still there after 1.9 s, gone once another 100 ms have
  // passed.
  advance(1900ms);
  EXPECT_TRUE(controller->bluetoothAutoConnectOverlay().has_value());
  advance(100ms);
  EXPECT_FALSE(controller->bluetoothAutoConnectOverlay().has_value());

  // Already connected: a new attempt succeeds at once.
  controller->requestBluetoothAutoConnectIfEnabled("video path test");
  EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->detail, "Bluetooth input is already connected");
}

TEST_F(HIDLink, AutoConnectOutcomesWithoutALink) {
  struct Case {
    const char* source;
    std::function<void(HIDLink&)> setUp;
    BluetoothAutoConnectOverlayPhase phase;
    const char* message;
    const char* detail;
  };
  using P = BluetoothAutoConnectOverlayPhase;
  // The source decides how a missing device is presented. The video path and AirPlay sources send
  // the user to the setup tutorial, whereas "toolbar" reports a plain failure for the same empty
  // store. The capitals in "AIRPLAY" must not matter.
  const Case cases[] = {
      {"video path test", [](HIDLink&) {}, P::setupRequired, "Complete setup tutorial",
       "Pair Bluetooth once to enable auto-connect"},
      {"AIRPLAY mirror", [](HIDLink&) {}, P::setupRequired, "Complete setup tutorial",
       "Pair Bluetooth once to enable auto-connect"},
      {"toolbar", [](HIDLink&) {}, P::failed, "Bluetooth unavailable", "No app-paired device"},
      {"toolbar", [](HIDLink& t) { t.save("not an address"); }, P::failed, "Bluetooth unavailable",
       "Saved device address is invalid"},
      {"toolbar", [](HIDLink& t) { t.save("11:22:33:44:55:66"); }, P::failed, "Bluetooth unavailable",
       "First device is not paired"},
      {"toolbar",
       [](HIDLink& t) {
         // The device is saved and valid here, but outgoing opens are forbidden, so the advice is
         // to pair again and not to retry.
         t.save();
         t.runtime->setOutgoingOpensAllowed(false);
       },
       P::setupRequired, "Refresh Bluetooth pairing", "Forget Velmora on the iPhone, then pair again"},
  };
  // Each case starts with no saved address, opens allowed and a new controller. Otherwise the
  // address or the ban set by one case would decide the next.
  for (auto& c : cases) {
    defaults->removeObject("savedDeviceAddress");
    runtime->setOutgoingOpensAllowed(true);
    controller = make();
    c.setUp(*this);
    controller->requestBluetoothAutoConnectIfEnabled(c.source);
    pump();
    ASSERT_TRUE(controller->bluetoothAutoConnectOverlay()) << c.detail;
    EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->phase, c.phase) << c.detail;
    EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->message, c.message);
    EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->detail, c.detail);
    EXPECT_FALSE(controller->connection().autoConnect.isActive()) << c.detail;
  }
  // The controller left after the loop belongs to the last case, so this status goes with the
  // forbidden opens.
  EXPECT_EQ(controller->panel().statusText, "Bluetooth pairing needs refreshing");
}

TEST_F(HIDLink, AutoConnectAfterAFailedPreparationStartsANewOne) {
  save();
  // The first preparation fails: the stack refuses the record.
  std::filesystem::create_directory(folder / "velmora-sdp-record.xml");
  controller->prepareTapped();
  pump();
  EXPECT_EQ(controller->panel().statusText, "Bluetooth preparation failed");
  // A directory under the record's file name is what made publishing fail. With it gone, the next
  // preparation can succeed.
  std::filesystem::remove(folder / "velmora-sdp-record.xml");
  phone.serve();
  // The request finds a failed preparation and not a running one, so it has to start a new one;
  // waiting for the old one would never end.
  controller->requestBluetoothAutoConnectIfEnabled("toolbar");
  pump();
  EXPECT_TRUE(logged("[AutoConnect] attempt=1 restarting failed Bluetooth preparation"));
  EXPECT_TRUE(controller->connection().preparation.adapterReady());
  PhoneEnd control = phone.accept(17);
  EXPECT_GE(control.fd, 0);
}

TEST(InboundBinding, DecisionTable) {
  using D = InboundHIDPeerBindingPolicy::Decision;
  struct Case {
    int psm;
    std::optional<std::string_view> peer;
    bool paired;
    // The tracked address is the one the link already holds to, the saved one comes from the
    // store; either may be absent.
    std::optional<std::string_view> tracked, saved;
    D expected;
  };
  // The first row fails on the PSM alone and the third on pairing alone, although the saved
  // address matches in both. In the sixth row the saved address matches but the tracked one does
  // not, and the tracked one wins. The last two rows show that either address is enough by itself,
  // in any case and with either separator.
  const Case cases[] = {
      {1, "AA:BB:CC:DD:EE:FF", true, std::nullopt, "AA:BB:CC:DD:EE:FF", D::rejectUnsupportedPSM},
      {17, " ", true, std::nullopt, "AA:BB:CC:DD:EE:FF", D::rejectMissingAddress},
      {19, "AA:BB:CC:DD:EE:FF", false, std::nullopt, "AA:BB:CC:DD:EE:FF", D::rejectUnpaired},
      {19, "AA:BB:CC:DD:EE:FF", true, std::nullopt, std::nullopt, D::rejectNoTrustedBinding},
      {19, "AA:BB:CC:DD:EE:FF", true, std::nullopt, "11:22:33:44:55:66", D::rejectMismatchedAddress},
      {19, "AA:BB:CC:DD:EE:FF", true, "11:22:33:44:55:66", "AA:BB:CC:DD:EE:FF", D::rejectMismatchedAddress},
      {19, "AA:BB:CC:DD:EE:FF", true, std::nullopt, "aa-bb-cc-dd-ee-ff", D::accept},
      {17, "aa:bb:cc:dd:ee:ff", true, "AA-BB-CC-DD-EE-FF", std::nullopt, D::accept},
  };
  for (auto& c : cases)
    EXPECT_EQ(InboundHIDPeerBindingPolicy::decide(c.psm, c.peer, c.paired, c.tracked, c.saved), c.expected)
        << c.psm << " " << c.peer.value_or("nil") << " " << InboundHIDPeerBindingPolicy::name(c.expected);
}

TEST_F(HIDLink, PhoneOpenedChannelsBindForTheSavedDeviceAndArePublished) {
  save("aa-bb-cc-dd-ee-ff");
  prepare();
  // The stranger connects to the right PSM but is not the saved device, so no channel may be bound
  // to it.
  PhoneEnd stranger = phone.connectIn(19, "11:22:33:44:55:66");
  pump();
  EXPECT_FALSE(controller->hasInterruptChannel());
  // The phone may open 19 before 17, the reverse of the controller's own order. The link counts as
  // connected once both are there.
  PhoneEnd interrupt = phone.connectIn(19, phoneAddress);
  pump();
  ASSERT_TRUE(controller->hasInterruptChannel());
  EXPECT_EQ(controller->connection().link.activeAddress(), phoneAddress);
  PhoneEnd control = phone.connectIn(17, phoneAddress);
  pump();
  EXPECT_TRUE(controller->isBluetoothHIDConnected());
  EXPECT_EQ(interrupt.receive(), emptyReport);
}

TEST_F(HIDLink, ControlRepliesForEveryTransactionType) {
  save();
  prepare();
  phone.serve();
  PhoneEnd control, interrupt;
  connectOutgoing(control, interrupt);
  // 0x41 and 0x49 get the empty report and 0x60 gets two bytes; every other request in the table
  // gets a single zero byte. Even 0x80 and 0xF0 are answered, so no request here goes without a
  // reply.
  const std::pair<Bytes8, Bytes8> cases[] = {
      {{0x41}, emptyReport},
      {{0x49, 0x01}, emptyReport},
      {{0x42}, {0x00}},
      {{0x43}, {0x00}},
      {{0x52, 0x01, 0x00}, {0x00}},
      {{0x60}, {0xA0, 0x01}},
      {{0x71}, {0x00}},
      {{0x15}, {0x00}},
      {{0x00}, {0x00}},
      {{0x80}, {0x00}},
      {{0xF0}, {0x00}},
  };
  for (auto& [request, reply] : cases) {
    // Reading the reply before the next request is sent ties each answer to its own request.
    control.send(request);
    EXPECT_EQ(control.receive(), reply) << int(request[0]);
  }
  // What arrives on the interrupt channel is logged and not answered, unlike the requests on the
  // control channel.
  interrupt.send({0xA2, 0x01, 0x00});
  pump();
  EXPECT_TRUE(logged("[L2CAP] Interrupt/data channel payload observed; no control response needed"));
}

// A phone that floods the control channel gets every reply, but its lines
// in the log come at most once a second after the first twenty of a kind.
TEST_F(HIDLink, AControlFloodIsAnsweredWithFewLines) {
  save();
  prepare();
  phone.serve();
  PhoneEnd control, interrupt;
  connectOutgoing(control, interrupt);
  // The bound below depends on how long the loop really takes, so this reads the system's steady
  // clock and not the fixture's.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) {
    control.send({0x71});
    ASSERT_EQ(control.receive(), (Bytes8{0x00})) << i;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  long responding = 0, received = 0;
  for (auto& entry : controller->logBuffer()) {
    responding += entry.find("[HID] Responding on control channel") != std::string::npos;
    // Received and answered lines are counted apart, since each kind has its own allowance.
    received += entry.find("[L2CAP] Recv PSM 17") != std::string::npos;
  }
  EXPECT_GE(responding, 20);
  // Twenty lines are free, then one per second. The extra one makes up for the cast cutting off
  // the fraction: a run of 3.7 s counts as 3 and allows 24 lines, far below the 500 requests.
  EXPECT_LE(responding, 20 + seconds.count() + 1);
  EXPECT_LE(received, 20 + seconds.count() + 1);
}

TEST_F(HIDLink, ClosingTheInterruptChannelTurnsInputOffAndANewOneSendsTheReportAgain) {
  save();
  prepare();
  phone.serve();
  PhoneEnd control, interrupt;
  connectOutgoing(control, interrupt);
  interrupt.reset();
  // The close reaches the controller through a socket, so the queue is run repeatedly until the
  // channel is gone.
  ASSERT_TRUE(waitUntil([&] {
    main.runPending();
    return !controller->hasInterruptChannel();
  }));
  EXPECT_FALSE(controller->isBluetoothHIDConnected());
  EXPECT_FALSE(controller->isInputActive());
  EXPECT_FALSE(controller->panel().sendEnabled);
  EXPECT_EQ(controller->panel().mouseStatusText, "Mouse passthrough: not connected");
  // The control channel survives, which is why a new channel 19 alone restores the link below.
  EXPECT_TRUE(controller->connection().link.hasControlChannel());
  PhoneEnd again = phone.connectIn(19, phoneAddress);
  pump();
  EXPECT_TRUE(controller->isBluetoothHIDConnected());
  EXPECT_TRUE(controller->isInputActive());
  // The new channel gets its own empty report; the one sent on the closed channel does not count
  // for it.
  EXPECT_EQ(again.receive(), emptyReport);
}

TEST_F(HIDLink, AnOpenThatNeverCompletesIsClosedAfter8s) {
  save();
  prepare();
  phone.serve();
  controller->requestBluetoothAutoConnectIfEnabled("toolbar");
  main.runPending();  // the connect attempt and its completion, but no socket events
  main.runPending();
  ASSERT_EQ(runtime->openingCount(), 1u);
  // The clock and the main queue are moved by hand here. pump() would also deliver the socket
  // event, and the open would complete before its 8 s were up.
  time->advance(7900ms);
  main.runPending();
  EXPECT_EQ(runtime->openingCount(), 1u);
  time->advance(100ms);
  main.runPending();
  EXPECT_EQ(runtime->openingCount(), 0u);
  // A timeout has its own text, distinct from the "failed" of an open that is refused.
  EXPECT_EQ(controller->panel().statusText, "Bluetooth HID channel timed out");
  EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->detail, "HID channel timed out");
  pump();  // the cancelled open's socket event changes nothing
  EXPECT_FALSE(controller->connection().link.hasControlChannel());
  // A later connect starts cleanly.
  PhoneEnd stale = phone.accept(17);
  // The phone has just taken the cancelled open off its queue. Without that, the next accept(17)
  // would return the dead socket and not the one from this connect.
  controller->connection().connectAttempt.connectToAddress(phoneAddress, "Test iPhone");
  pump();
  PhoneEnd control = phone.accept(17);
  pump();
  PhoneEnd interrupt = phone.accept(19);
  pump();
  EXPECT_TRUE(controller->isBluetoothHIDConnected());
}

TEST_F(HIDLink, OnlyAChangeOfPowerRewritesTheStatusOfAConnection) {
  save();
  prepare();
  // The phone serves no PSM in this test, so the connect fails and leaves a status that later
  // adapter events could overwrite.
  controller->connection().connectAttempt.connectToAddress(phoneAddress, "Test iPhone");
  pump();
  ASSERT_EQ(controller->panel().statusText, "Bluetooth HID channel failed");
  // The adapter going discoverable is not news about its power.
  backend->setDiscoverable(true, {});
  pump();
  EXPECT_EQ(controller->panel().statusText, "Bluetooth HID channel failed");
  // Switching the power off replaces the failure text, and switching it on again reports ready;
  // the old failure does not come back.
  backend->setPowered(false, {});
  pump();
  EXPECT_EQ(controller->panel().statusText, "Waiting for Bluetooth\u2026");
  backend->setPowered(true, {});
  pump();
  EXPECT_EQ(controller->panel().statusText, "Bluetooth is ready");
}

TEST_F(HIDLink, AFailedOpenTakesTheFailureRoadAtOnce) {
  save();
  prepare();
  // Nobody serves the phone's PSMs: the open is refused.
  controller->requestBluetoothAutoConnectIfEnabled("toolbar");
  // No time is advanced, so the failure has to come from the refusal itself and not from the 8 s
  // limit.
  pump();
  EXPECT_EQ(controller->panel().statusText, "Bluetooth HID channel failed");
  ASSERT_TRUE(controller->bluetoothAutoConnectOverlay());
  EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->detail, "HID channel failed");
  EXPECT_EQ(controller->bluetoothAutoConnectOverlay()->phase, BluetoothAutoConnectOverlayPhase::failed);
}


TEST_F(HIDLinkOnBlueZ, PreparationPublishesListensAndMakesTheAdapterVisibleFor120s) {
  controller->prepareTapped();
  ASSERT_TRUE(settle([&] { return controller->connection().preparation.adapterReady(); }));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth is ready");
  EXPECT_NE(mock.methodCalls("/org/bluez", "RegisterProfile").find("00001124"), std::string::npos);
  EXPECT_TRUE(controller->connection().preparation.areIncomingListenersRegistered());
  // In this fixture the listeners are socket files in the test folder, named after their PSM.
  EXPECT_TRUE(std::filesystem::is_socket(folder / "velmora-17"));
  EXPECT_TRUE(std::filesystem::is_socket(folder / "velmora-19"));
  // Readiness does not wait for this line to be logged, so it is awaited separately.
  ASSERT_TRUE(settle(
      [&] { return logged("[BTPrepare] device class set reason=prepareTapped attempt=1 class=0x2540 result=0"); }));
  EXPECT_TRUE(logged("  Device class set to 0x2540"));
  for (const char* name : {"Discoverable", "Pairable"})
    EXPECT_NE(mock.property("/org/bluez/hci0", "org.bluez.Adapter1", name)->find("true"), std::string::npos) << name;
  // The timeouts are compared as the full printed variant, so both the type and the 120 s must be
  // right; the flags above are only searched for "true".
  for (const char* name : {"DiscoverableTimeout", "PairableTimeout"})
    EXPECT_EQ(*mock.property("/org/bluez/hci0", "org.bluez.Adapter1", name), "(<uint32 120>,)\n") << name;
}

// The phone can only connect to a keyboard's class and to both listeners;
// short of that the panel names what is missing and how to mend it.
TEST_F(HIDLinkOnBlueZ, ALaptopsClassIsNotReadyUntilMainConfGivesAKeyboardsClass) {
  ASSERT_TRUE(setAdapterClass(0x00010c));
  controller->prepareTapped();
  ASSERT_TRUE(settle([&] { return controller->panel().statusText == "Bluetooth is not set up as a keyboard"; }));
  EXPECT_FALSE(controller->connection().preparation.adapterReady());
  EXPECT_FALSE(controller->panel().connectEnabled);
  // The panel prints the class with six digits, so the 0x002540 it recommends is the same number
  // as the 0x2540 in the log.
  EXPECT_NE(controller->panel().instruction.find("class of device is 0x00010c"), std::string::npos);
  EXPECT_NE(
      controller->panel().instruction.find("Class = 0x002540 in the [General] section of /etc/bluetooth/main.conf"),
      std::string::npos);
  ASSERT_TRUE(settle([&] { return logged("  Device class set failed: adapter class 0x00010c is not a keyboard"); }));
  // Neither the success line nor READY may appear beside the failure, or the log would contradict
  // the panel.
  EXPECT_FALSE(logged("  Device class set to 0x2540"));
  EXPECT_FALSE(logged("*** READY"));

  // bluetoothd restarted with the keyboard's class: ready without another press.
  ASSERT_TRUE(setAdapterClass(0x2540));
  // The controller follows the adapter's class after the failed check, so the new value alone
  // turns the panel to ready.
  ASSERT_TRUE(settle([&] { return controller->panel().statusText == "Bluetooth is ready"; }));
  EXPECT_TRUE(controller->panel().connectEnabled);
}

TEST_F(HIDLinkOnBlueZ, ListenersHeldByAnotherProgramAreNamedNotReady) {
  // Something else holds PSM 17, as bluetoothd's input plugin does on a real host.
  writeFile(folder / "velmora-17", "held");
  // The ordinary file already sitting at the path for PSM 17 keeps the listener from taking that
  // name.
  controller->prepareTapped();
  ASSERT_TRUE(settle([&] { return controller->panel().statusText == "Bluetooth cannot accept the iPhone"; }));
  EXPECT_FALSE(controller->connection().preparation.adapterReady());
  EXPECT_FALSE(controller->panel().connectEnabled);
  const std::string& instruction = controller->panel().instruction;
  // The text names both PSMs even though only 17 is taken, along with two remedies: a bluetoothd
  // option and a capability for the program.
  for (const char* part : {"PSM 17 and 19", "bluetoothd --noplugin=input", "sudo setcap cap_net_bind_service=ep"})
    EXPECT_NE(instruction.find(part), std::string::npos) << part << " in " << instruction;
  EXPECT_TRUE(logged("[BTPrepare] READY withheld because the incoming HID listeners are not registered"));
}

// No bluetoothd: Prepare says so and how to start it instead of waiting; its
// arrival on the bus is picked up without another press.
TEST_F(HIDLinkOnBlueZ, WithoutBluetoothdPrepareSaysSoAndRunsAgainOnceItStarts) {
  // The mock is stopped before the tap, so the preparation finds no Bluetooth service on the bus.
  mock.stop();
  controller->prepareTapped();
  ASSERT_TRUE(settle([&] { return controller->panel().statusText == "Bluetooth is not running"; }));
  EXPECT_EQ(controller->panel().instruction,
            "Bluetooth (bluetoothd) is not running, so Velmora cannot type or click on the iPhone. Start it with: "
            "sudo systemctl start bluetooth");
  EXPECT_FALSE(controller->panel().progressAnimating);
  // Prepare stays available and the progress stops, so the panel does not look busy while nothing
  // is running.
  EXPECT_TRUE(controller->panel().prepareEnabled);
  EXPECT_FALSE(controller->panel().connectEnabled);

  ASSERT_TRUE(mock.start()) << mock.failure();
  // The restarted mock gets its adapter here, with the keyboard class; a laptop's class would hold
  // readiness back.
  ASSERT_TRUE(addAdapter(0x2540));
  ASSERT_TRUE(settle([&] { return controller->connection().preparation.adapterReady(); }));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth is ready");
  // The profile has to be registered with the service that has just started, since the first tap
  // had none to register with.
  EXPECT_NE(mock.methodCalls("/org/bluez", "RegisterProfile").find("00001124"), std::string::npos);
  EXPECT_TRUE(controller->connection().preparation.areIncomingListenersRegistered());
}
