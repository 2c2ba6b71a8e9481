// The input side on a live loopback link: scripted desktop events in, the
// bytes the phone reads out.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <any>
#include <cmath>

#include "Bluetooth/BluetoothPairingNotifications.h"
#include "Bluetooth/InputSurfaceDiagnostics.h"
#include "HIDLinkFixtures.h"
#include "Platform/Desktop/QtInputEventFilter.h"
#include "Shared/EasyAgentCommandResult.h"
#include "Shared/EasyAutomationRecorderActivity.h"
#include "support/TestServices.h"

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::hid;
using namespace std::chrono_literals;

namespace {

// Feeds desktop events and direct calls to the controller and compares the bytes read at the
// phone's end of the link. Events pass the window and focus checks and the input gate before they
// become keyboard, pointer or consumer reports. Most tests run on a manual clock: `advance` moves
// it, `pump` lets writes complete and `drain` takes what the phone has received. Reports left
// undrained would show up in the next comparison, so many steps drain first. The last part covers
// the Qt event filter, the mapping of window points to the phone, and the panel's typing and
// buttons.
constexpr std::int64_t otherWindow = 9;
// X key codes, which are the Linux key codes plus 8. They follow the place of a key on the
// keyboard, not the alphabet: A is 38 and B is 56, while their HID usages are 4 and 5.
constexpr std::uint32_t keyA = 38, keyS = 39, keyShift = 50, keyB = 56, keyC = 54, keyD = 40, keyE = 26, keyF = 41,
                        keyG = 42, keyVolumeUp = 123;

// Both coordinates go out low byte first. For example, 16384 is 0x4000 and becomes 00 40, and
// 32767 becomes FF 7F.
Bytes8 absolute(std::uint8_t buttons, std::uint16_t x, std::uint16_t y) {
  return {
      0xA1, 0x0B, buttons, std::uint8_t(x & 0xFF), std::uint8_t(x >> 8), std::uint8_t(y & 0xFF), std::uint8_t(y >> 8)};
}
// The last two bytes are a 16-bit mask, low byte first, with one bit for each control. Bit 1 gives
// 02 00, and no bit set means everything is released.
const Bytes8 consumerRelease{0xA1, 0x02, 0, 0};

Event down(std::uint32_t code, std::int64_t window = easyWindow) { return Event::key(EK::keyDown, code, window); }
Event up(std::uint32_t code, std::int64_t window = easyWindow) { return Event::key(EK::keyUp, code, window); }

class HIDInput : public HIDInputLink {
 public:
  // Reports that go out while the clock runs to `until` in 10 ms steps,
  // with their times in milliseconds since the start.
  std::vector<std::pair<int, Bytes8>> timeline(std::chrono::milliseconds until) {
    // The clock moves in 10 ms steps, so every time in the tables compared with this is a multiple
    // of 10.
    return HIDInputLink::timeline({}, int(until.count()), 10);
  }
};

}  // namespace

// Each report carries the whole state of the keyboard, not a change. When A goes up while S is
// held, the next report still lists S (0x16), and only an empty report ends the last key.
TEST_F(HIDInput, KeySequencesBecomeKeyboardReports) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<Bytes8> reports;
    std::vector<bool> consumed;
  };
  // Events marked as repeats. Six events in the "repeats" case give four reports: a repeated
  // release is consumed but sends nothing, so the phone does not see the key go up, while each
  // repeated press sends the same report again.
  const Event repeatUp = Event::key(EK::keyUp, keyA, easyWindow, true);
  const Event repeatDown = Event::key(EK::keyDown, keyA, easyWindow, true);
  const std::vector<Case> cases = {
      {"A then S",
       {down(keyA), down(keyS), up(keyA), up(keyS)},
       {keyboard(0, {0x04}), keyboard(0, {0x04, 0x16}), keyboard(0, {0x16}), keyboard(0)},
       {true, true, true, true}},
      // A modifier alone reaches the application as well.
      {"Shift alone", {down(keyShift), up(keyShift)}, {keyboard(0x02), keyboard(0)}, {false, false}},
      {"Shift held over a letter",
       {down(keyShift), down(keyA), up(keyA), up(keyShift)},
       {keyboard(0x02), keyboard(0x02, {0x04}), keyboard(0x02), keyboard(0)},
       {false, true, true, false}},
      // The window system's repeat: a release before each repeated press.
      {"repeats",
       {down(keyA), repeatUp, repeatDown, repeatUp, repeatDown, up(keyA)},
       {keyboard(0, {0x04}), keyboard(0, {0x04}), keyboard(0, {0x04}), keyboard(0)},
       {true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    std::vector<bool> consumed;
    EXPECT_EQ(script(c.events, &consumed), c.reports) << c.name;
    EXPECT_EQ(consumed, c.consumed) << c.name;
    // All cases share one link, so a key left in the set would turn up in the reports of the next
    // case.
    EXPECT_TRUE(controller->input().keyboard.pressedHIDKeys().empty()) << c.name;
  }
}

TEST_F(HIDInput, SevenHeldKeysSendSixAndAVolumeKeyIsAConsumerTap) {
  // A keyboard report has room for six keys. The seventh press still sends a report, but its
  // content equals that of the sixth.
  auto reports = script({down(keyA), down(keyB), down(keyC), down(keyD), down(keyE), down(keyF), down(keyG)});
  ASSERT_EQ(reports.size(), 7u);
  // a..g are usages 4..10; the set hands out its first six.
  EXPECT_EQ(reports.back(), keyboard(0, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));
  // The seventh key stays in the pressed set although it found no room in the report.
  EXPECT_EQ(controller->input().keyboard.pressedHIDKeys().size(), 7u);
  // Lets go of all seven so that no key is held during the volume check.
  script({up(keyA), up(keyB), up(keyC), up(keyD), up(keyE), up(keyF), up(keyG)});

  std::vector<bool> consumed;
  // The volume key sets bit 10 of the mask, 0x0400, sent as 00 04. Its release is timed at 50 ms
  // after the press rather than tied to the key: nothing has come at 49 ms, and the later key-up
  // sends nothing though it is consumed.
  EXPECT_EQ(script({down(keyVolumeUp)}, &consumed), (std::vector<Bytes8>{{0xA1, 0x02, 0x00, 0x04}}));
  advance(49ms);
  EXPECT_TRUE(interrupt.drain().empty());
  advance(1ms);
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{consumerRelease}));
  EXPECT_TRUE(script({up(keyVolumeUp)}, &consumed).empty());
  // `script` appends to `consumed`, so the two calls leave one entry each.
  EXPECT_EQ(consumed, (std::vector<bool>{true, true}));
}

// A seqpacket channel reads an empty message as 0 bytes, as it reads the
// phone's hang-up: the link must stay up through one and end only at the other.
TEST_F(HIDInput, AnEmptyMessageOnEitherChannelKeepsTheLink) {
  for (PhoneEnd* channel : {&control, &interrupt}) {
    SCOPED_TRACE(channel == &control ? "control" : "interrupt");
    channel->send({});
    pump();
    ASSERT_TRUE(controller->isBluetoothHIDConnected());
    EXPECT_EQ(script({down(keyA), up(keyA)}), (std::vector<Bytes8>{keyboard(0, {0x04}), keyboard(0)}));
    // Asking on the control channel shows that this side still reads and answers, also after the
    // empty message that went to the interrupt channel.
    control.send({0x41});
    EXPECT_EQ(control.receive(), emptyReport);
  }
  // Closes the phone's end. The controller learns of it through its own event handling, hence the
  // wait that keeps running the main queue.
  interrupt.reset();
  ASSERT_TRUE(waitUntil([&] {
    main.runPending();
    return !controller->hasInterruptChannel();
  }));
  EXPECT_FALSE(controller->isBluetoothHIDConnected());
}

TEST_F(HIDInput, OnlyTheActiveBoundWindowWithoutTextFocusForwards) {
  std::vector<bool> consumed;
  EXPECT_TRUE(script({down(keyA, otherWindow), up(keyA, otherWindow)}, &consumed).empty());
  // The press and the release for the other window count as one drop each.
  EXPECT_EQ(controller->input().surface.inputEventDropCount(), 2);
  Event typing = down(keyA);
  // Same window and same key as an accepted press, but a text field has the focus, so the key
  // belongs to the application and is not consumed.
  typing.focusTakesText = true;
  EXPECT_TRUE(script({typing}, &consumed).empty());
  EXPECT_EQ(consumed, (std::vector<bool>{false, false, false}));
  // Accepted again: the drop count starts over.
  EXPECT_EQ(script({down(keyA), up(keyA)}).size(), 2u);
  EXPECT_EQ(controller->input().surface.inputEventDropCount(), 0);
  // Without the window being active nothing goes out.
  script({Event::state(EK::windowDeactivated, easyWindow)});
  EXPECT_TRUE(script({down(keyS), up(keyS)}).empty());
}

TEST_F(HIDInput, LosingTheActiveWindowReleasesEverythingOnThePhone) {
  // One release for each kind of report, in this order: keyboard, pointer, consumer. All three are
  // sent although only keys were held.
  const std::vector<Bytes8> releases{keyboard(0), relative(0, 0), consumerRelease};
  for (auto leaving : {Event::state(EK::windowDeactivated, easyWindow), Event::state(EK::applicationDeactivated)}) {
    // Each round takes away the window's or the application's active state, so both are restored
    // before the next one.
    script({Event::state(EK::applicationActivated), Event::state(EK::windowActivated, easyWindow)});
    script({down(keyShift), down(keyA)});
    EXPECT_EQ(script({leaving}), releases);
    EXPECT_TRUE(controller->input().keyboard.pressedHIDKeys().empty());
    // Another window's activation after that releases nothing again.
    EXPECT_TRUE(script({Event::state(EK::windowActivated, otherWindow)}).empty());
    // The modifier was forgotten too: the next letter goes alone.
    script({Event::state(EK::windowActivated, easyWindow)});
    EXPECT_EQ(script({down(keyS), up(keyS)}), (std::vector<Bytes8>{keyboard(0, {0x16}), keyboard(0)}));
  }
}

TEST_F(HIDInput, GateClosingReleasesOnceAndAbsoluteTransportAddsThePointer) {
  script({down(keyA)});
  controller->setMirrorInputForwardingEnabled(false, "picture lost");
  pump();
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{keyboard(0), relative(0, 0), consumerRelease}));
  EXPECT_TRUE(controller->input().keyboard.pressedHIDKeys().empty());
  // Closing a gate that is already closed sends no second set of releases. They would otherwise
  // appear in the `script` result below, which must be empty.
  controller->setMirrorInputForwardingEnabled(false, "still no picture");
  std::vector<bool> consumed;
  // Refused input passes to the application and is counted.
  EXPECT_TRUE(script({down(keyS), up(keyS)}, &consumed).empty());
  EXPECT_EQ(consumed, (std::vector<bool>{false, false}));
  EXPECT_EQ(controller->input().gate.dropCount(), 2);
  EXPECT_EQ(controller->panel().keystrokeStatusText, "Keyboard input paused until broadcast is live");

  controller->setMirrorInputForwardingEnabled(true, "live again");
  EXPECT_EQ(controller->input().gate.dropCount(), 0);
  // The preference is matched with the spaces around it ignored. Another test passes "ABS", so
  // case does not matter either.
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, " abs-mouse "}}, "test");
  // x = 400 is held to 390 and gives the full 32767. y = 422 is half of 844, so 16383.5, which
  // rounds to 16384.
  controller->input().pointerReports.sendAbsolutePointerReport({400, 422}, 0, "tap");  // clamped to the 390-point width
  pump();
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{absolute(0, 32767, 16384)}));
  // In absolute mode the closing also sends the pointer report, with no buttons and at the last
  // position. A release at some other point would move the pointer on the phone.
  controller->setMirrorInputForwardingEnabled(false, "picture lost");
  pump();
  EXPECT_EQ(interrupt.drain(),
            (std::vector<Bytes8>{keyboard(0), relative(0, 0), consumerRelease, absolute(0, 32767, 16384)}));
}

TEST_F(HIDInput, RelativeMovementCoalescesWhileWritesAreInFlight) {
  // Six writes whose completions have not arrived yet.
  for (int i = 0; i < 6; ++i) controller->input().pointerReports.sendMouseReport(0, 1, 0, 0, 0);
  // A write counts as in flight until its completion has run on the main queue. `drain` reads the
  // phone's side and completes nothing, so the count stays at six until `pump`, and movement has
  // to wait.
  ASSERT_EQ(controller->input().context.reports.interruptWritesInFlight(), 6);
  EXPECT_EQ(interrupt.drain().size(), 6u);

  // Movements that cancel leave nothing to send.
  controller->input().pointerReports.sendMouseReport(0, 5, 0, 0, 0);
  controller->input().pointerReports.sendMouseReport(0, -5, 0, 0, 0);
  EXPECT_FALSE(controller->input().pointerReports.pendingRelative());

  // +200 goes out whole, as 127 then 73, as writes complete.
  controller->input().pointerReports.sendMouseReport(0, 100, 0, 0, 0);
  controller->input().pointerReports.sendMouseReport(0, 100, 0, 0, 0);
  ASSERT_TRUE(interrupt.drain().empty());
  pump();
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{relative(0, 127), relative(0, 73)}));
  EXPECT_FALSE(controller->input().pointerReports.pendingRelative());

  // A wheel report and a button change first send the movement waiting.
  for (int i = 0; i < 6; ++i) controller->input().pointerReports.sendMouseReport(0, 0, 1, 0, 0);
  interrupt.drain();
  // The first movement waits because six writes are in flight. The wheel report pushes it out and
  // follows at once. The next movement, 4, waits in turn until button 1 changes; it then goes with
  // the old button state, and the movement with the button pressed becomes the one that waits.
  controller->input().pointerReports.sendMouseReport(0, 10, -3, 0, 0);
  controller->input().pointerReports.sendMouseReport(0, 0, 0, 0, -1);
  controller->input().pointerReports.sendMouseReport(0, 4, 0, 0, 0);
  controller->input().pointerReports.sendMouseReport(1, 2, 0, 0, 0);
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{relative(0, 10, -3), relative(0, 0, 0, -1), relative(0, 4)}));
  ASSERT_TRUE(controller->input().pointerReports.pendingRelative());
  EXPECT_EQ(controller->input().pointerReports.pendingRelative()->buttons, 1);

  // The timed flush finds the channel still busy and keeps the movement.
  time->advance(10ms);
  main.runPending();
  EXPECT_TRUE(controller->input().pointerReports.pendingRelative());
  EXPECT_TRUE(interrupt.drain().empty());
  // The completions run here, and the waiting movement goes out with its button.
  pump();
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{relative(1, 2)}));
}

TEST_F(HIDInput, AbsoluteMovesKeepTheNewestAndAPressSendsItFirst) {
  controller->setPointerPreferences({.pointerTransport = HIDPointerTransportPreference{true, "ABS"}}, "test");
  // "tap" is not a movement phase, so these six are written one by one and fill the channel.
  for (int i = 0; i < 6; ++i) controller->input().pointerReports.sendAbsolutePointerReport({0, 0}, 0, "tap");
  interrupt.drain();
  controller->input().pointerReports.sendAbsolutePointerReport({10, 10}, 0, "liveMoveAbsolute");
  controller->input().pointerReports.sendAbsolutePointerReport({97.5, 211}, 0, "liveMoveAbsolute");
  ASSERT_TRUE(controller->input().pointerReports.pendingAbsolute());
  // The count includes the first move as well: two moves, of which the newest is kept.
  EXPECT_EQ(controller->input().pointerReports.pendingAbsolute()->replacedCount, 2);
  // A press is not merged with moves. The waiting move goes first, so the press lands where the
  // pointer already is. 97.5 of 390 and 211 of 844 are both a quarter: 8191.75, rounded to 8192.
  controller->input().pointerReports.sendAbsolutePointerReport({97.5, 211}, 1, "tap-down");
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{absolute(0, 8192, 8192), absolute(1, 8192, 8192)}));
  EXPECT_EQ(controller->input().surface.virtualPointerPoint(), QPointF(97.5, 211));
}

// The scale is coordinate over extent times 32767, rounded: 195 of 390 gives 16383.5 and so 16384.
// Values outside the range are held to its ends, and a zero, infinite or NaN input gives 0 instead
// of reaching the conversion to an integer.
TEST(HIDReportValues, AbsoluteLogicalValuesAndKeyTables) {
  struct Case {
    double coordinate, extent;
    std::uint16_t value;
  };
  const double nan = std::nan("");
  for (auto c : std::vector<Case>{{390, 390, 32767},
                                  {-4, 390, 0},
                                  {195, 390, 16384},
                                  {10, 0, 0},
                                  {nan, 390, 0},
                                  {10, INFINITY, 0},
                                  {500, 390, 32767}})
    EXPECT_EQ(HIDReports::absolutePointerLogicalValue(c.coordinate, c.extent), c.value)
        << c.coordinate << "/" << c.extent;
  EXPECT_EQ(HIDReports::xKeyCodeToHID().size(), 99u);
  std::set<std::uint8_t> usages;
  for (auto& [code, usage] : HIDReports::xKeyCodeToHID()) usages.insert(usage);
  EXPECT_EQ(usages.size(), 99u);  // no two keys share a usage
  using P = std::pair<std::uint8_t, std::uint8_t>;
  // The pair is the usage and the modifiers it needs. Q and q share usage 20 and differ in Shift,
  // 0x02. The digit 0 is 39 because it follows 9 in the usage table, and 1 starts at 30.
  EXPECT_EQ(HIDReports::charToHID(U"Q"), P(20, 0x02));
  EXPECT_EQ(HIDReports::charToHID(U"q"), P(20, 0));
  EXPECT_EQ(HIDReports::charToHID(U"0"), P(39, 0));
  EXPECT_EQ(HIDReports::charToHID(U"!"), std::nullopt);
  EXPECT_EQ(HIDReports::charToHID(U"\n"), std::nullopt);
  EXPECT_EQ(HIDReports::charToHID(U"\u00E9"), std::nullopt);
  EXPECT_EQ(HIDKeyboardInput::hidKeyListDescription({4, 40}), "[0x04,0x28]");
  // Merging is decided by the name of the phase. A move may be replaced by a newer one, but losing
  // a start would lose the drag itself.
  EXPECT_TRUE(HIDPointerReportWriter::shouldCoalesceAbsolutePointerReport("clutchMoveAbsolute"));
  EXPECT_TRUE(HIDPointerReportWriter::shouldCoalesceAbsolutePointerReport("trackpad-swipe-move"));
  EXPECT_FALSE(HIDPointerReportWriter::shouldCoalesceAbsolutePointerReport("drag-start"));
}

TEST_F(HIDInput, ConsumerBitsAboveFifteenSendZeroAndNoChannelChangesNoCounter) {
  // Bit 16 does not fit the 16-bit mask, so the press goes out empty. The release still follows
  // after 50 ms, which makes two equal reports.
  controller->input().keyboard.sendConsumerControl(16, "Consumer", false);
  advance(50ms);
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{consumerRelease, consumerRelease}));
  // The hold is given in seconds: 0.1 means the release comes at 100 ms and not at 99.
  controller->sendKeyboardShortcutCommand("search", 0x08, {0x2C}, 0.1);
  advance(99ms);
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{keyboard(0x08, {0x2C})}));
  advance(1ms);
  EXPECT_EQ(interrupt.drain(), (std::vector<Bytes8>{keyboard(0)}));

  interrupt.reset();
  ASSERT_TRUE(waitUntil([&] {
    pump();
    return !controller->hasInterruptChannel();
  }));
  // With no channel the write returns an error and is not counted as in flight. Since no
  // completion would come for it, a count here would stay up.
  EXPECT_EQ(controller->writeInterruptReport(keyboard(0), "test"), ENOTCONN);
  EXPECT_EQ(controller->input().context.reports.interruptWritesInFlight(), 0);
  EXPECT_FALSE(controller->input().keyboard.writeKeyboardReport(0, {4}, "test", false));
}

TEST_F(HIDInput, AutomaticUnlockRunsItsTimelineWithTheGateClosed) {
  controller->setMirrorInputForwardingEnabled(false, "locked phone shows no picture");
  pump();
  interrupt.drain();
  // With the recorder active, ordinary key reports would be posted as observed input. The counter
  // below shows that the unlock posts none, even while recording.
  EasyAutomationRecorderActivity::shared().setActive(true);
  int observed = 0;
  auto token =
      center.addObserver(NotificationName::easyAutomationInputObserved, [&](const Notification&) { ++observed; });

  // The whole text is checked before anything is sent: one character without a key refuses it all,
  // and the next call can start from a clean state.
  EXPECT_EQ(controller->performEasyAutoUnlock("1\u00E9", "test").logName(), "unsupported-characters-count-1");
  EXPECT_EQ(controller->performEasyAutoUnlock("12Ab", "test").logName(), "started");
  EXPECT_EQ(controller->performEasyAutoUnlock("12Ab", "again").logName(), "already-running");
  const Bytes8 home{0xA1, 0x02, 0x04, 0x00};
  // Home comes first, then Return (0x28) at 1750 ms. The passcode starts at 3750 ms with a new
  // character every 250 ms, each held for 30 ms, and the closing Return takes the slot after the
  // last one: 3750 + 4 * 250 = 4750. All of it goes out although the gate is closed.
  const std::vector<std::pair<int, Bytes8>> expected = {
      {0, home},
      {50, consumerRelease},
      {1750, keyboard(0, {0x28})},
      {1780, keyboard(0)},
      {3750, keyboard(0, {0x1E})},
      {3780, keyboard(0)},
      {4000, keyboard(0, {0x1F})},
      {4030, keyboard(0)},
      {4250, keyboard(0x02, {0x04})},
      {4280, keyboard(0)},
      {4500, keyboard(0, {0x05})},
      {4530, keyboard(0)},
      {4750, keyboard(0, {0x28})},
      {4780, keyboard(0)},
  };
  EXPECT_EQ(timeline(5000ms), expected);
  EXPECT_FALSE(controller->isEasyAutoUnlockRunning());
  EXPECT_EQ(observed, 0);  // the passcode is never observed input
  // The flag is shared by the whole process, and `KeyboardObservationsOnlyWhileRecording` counts
  // on it being off when it starts.
  EasyAutomationRecorderActivity::shared().setActive(false);

  // A dropped link cancels what is left; a link to another device is refused.
  EXPECT_EQ(controller->performEasyAutoUnlock("1234", "test").logName(), "started");
  auto before = timeline(2000ms);
  // Home and the first Return, each with its release. The passcode would begin at 3750 ms, so no
  // digit has been typed when the link drops.
  EXPECT_EQ(before.size(), 4u);
  interrupt.reset();
  ASSERT_TRUE(waitUntil([&] {
    pump();
    return !controller->hasInterruptChannel();
  }));
  EXPECT_FALSE(controller->isEasyAutoUnlockRunning());
  EXPECT_EQ(controller->performEasyAutoUnlock("1234", "test").logName(), "bluetooth-disconnected");
}

TEST_F(HIDInput, AutomaticUnlockTypesOnlyForTheSavedDevice) {
  // The link is up, but to a device other than the saved one. The result carries the same name as
  // a missing link, and nothing is sent.
  defaults->set("savedDeviceAddress", PlistValue("11:22:33:44:55:66"));
  EXPECT_EQ(controller->performEasyAutoUnlock("1234", "test").logName(), "bluetooth-disconnected");
  EXPECT_TRUE(timeline(100ms).empty());
  // The same address as the linked phone, in lower case and with dashes; neither may matter to the
  // comparison.
  defaults->set("savedDeviceAddress", PlistValue("aa-bb-cc-dd-ee-ff"));
  // An empty passcode is accepted. With no characters the closing Return moves up to the first
  // slot, 3750 ms.
  EXPECT_EQ(controller->performEasyAutoUnlock("", "test").logName(), "started");
  auto reports = timeline(3800ms);
  ASSERT_EQ(reports.size(), 6u);  // Home, Return and the final Return at 3.75 s, each released
  EXPECT_EQ(reports[4], (std::pair<int, Bytes8>{3750, keyboard(0, {0x28})}));
}

TEST_F(HIDInput, SnapshotKeysAreInDeclarationOrderAsPythonReadsThem) {
  // Python's hook receives the pairs in the order of the file, so the printed names show the order
  // as written. Reading the file back into a sorting container would hide a wrong order.
  auto keysOf = [&](const EasyAgentInputStatusSnapshot& snapshot) {
    TempDir dir("velmora-snapshot");
    writeFile(dir / "s.json", snapshot.toJSON().dump());
    auto result = runCommand({python(), "-c",
                              "import json,sys; d=json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p); "
                              "print(' '.join(k for k, _ in d))",
                              (dir / "s.json").string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
  };
  const std::string bound = keysOf(controller->easyAgentInputStatusSnapshot());
  EXPECT_EQ(bound,
            "bluetoothHIDConnected interruptChannelConnected inputGateEnabled inputGateReason mousePassthroughEnabled "
            "appActive targetInputWindowBound targetInputWindowKey targetInputWindowNumber pointerSurfaceWidth "
            "pointerSurfaceHeight pointerSurfaceOrientation displayRotationDegrees absolutePointerTransportEnabled\n");
  auto snapshot = controller->easyAgentInputStatusSnapshot();
  EXPECT_TRUE(snapshot.bluetoothHIDConnected && snapshot.interruptChannelConnected && snapshot.inputGateEnabled);
  EXPECT_EQ(snapshot.targetInputWindowNumber, easyWindow);
  EXPECT_EQ(snapshot.pointerSurfaceOrientation, "portrait");

  // With no window bound, the window's key and number are left out altogether instead of being
  // written as null. The other names keep their order.
  controller->input().surface.bindInputWindow(std::nullopt, false);
  EXPECT_EQ(keysOf(controller->easyAgentInputStatusSnapshot()),
            "bluetoothHIDConnected interruptChannelConnected inputGateEnabled inputGateReason mousePassthroughEnabled "
            "appActive targetInputWindowBound pointerSurfaceWidth pointerSurfaceHeight pointerSurfaceOrientation "
            "displayRotationDegrees absolutePointerTransportEnabled\n");
  // Empty details are still written, as an empty object, so a reader can count on the key.
  EXPECT_EQ((EasyAgentCommandResult{true, "sent", {}}).toJSON().dump(),
            R"({"accepted":true,"message":"sent","details":{}})");
}

TEST(InputSurfaceDiagnosticsText, NumbersAndOrientations) {
  // Numbers are cut towards zero, and -0.7 gives "0" without a sign. NaN, infinity and values
  // beyond a 64-bit integer get names of their own, because converting them to an integer is
  // undefined in C++.
  EXPECT_EQ(InputSurfaceDiagnostics::intString(12.9), "12");
  EXPECT_EQ(InputSurfaceDiagnostics::intString(-0.7), "0");
  EXPECT_EQ(InputSurfaceDiagnostics::intString(std::nan("")), "nan");
  EXPECT_EQ(InputSurfaceDiagnostics::intString(-INFINITY), "-inf");
  EXPECT_EQ(InputSurfaceDiagnostics::intString(1e19), "intMax+");
  // A difference of 0.4 still counts as square, while 1 does not. A side of zero has no
  // orientation.
  EXPECT_EQ(InputSurfaceDiagnostics::orientationString({390, 390.4}), "square");
  EXPECT_EQ(InputSurfaceDiagnostics::orientationString({390, 391}), "portrait");
  EXPECT_EQ(InputSurfaceDiagnostics::orientationString({844, 390}), "landscape");
  EXPECT_EQ(InputSurfaceDiagnostics::orientationString({0, 390}), "invalid");
  EXPECT_EQ(InputSurfaceDiagnostics::rectString({0, 28, 390, 844}), "(0,28,390,844)");
}

TEST_F(HIDInput, PointerFeedbackIsThrottledForMovementOnly) {
  std::vector<std::string> kinds;
  auto token = center.addObserver(NotificationName::easyBluetoothPointerFeedback, [&](const Notification& n) {
    kinds.push_back(std::any_cast<std::string>(n.userInfo.at("kind")));
    EXPECT_EQ(std::any_cast<double>(n.userInfo.at("width")), 390.0);
  });
  // Movement kinds share one throttle. The second "liveMove" comes 10 ms after the first and is
  // dropped, while the tap in between passes. At 40 ms a "dragMove" is let through.
  controller->input().notifications.postPointerFeedback("liveMove", {1, 1});
  advance(10ms);
  controller->input().notifications.postPointerFeedback("tap", {1, 1});
  controller->input().notifications.postPointerFeedback("liveMove", {2, 2});
  // dropped without touching the throttle
  controller->input().notifications.postPointerFeedback("dragMove", {std::nan(""), 2});
  advance(30ms);
  controller->input().notifications.postPointerFeedback("dragMove", {3, 3});
  EXPECT_TRUE(kinds.size() <= 2);  // delivered later, through the main queue
  pump();
  EXPECT_EQ(kinds, (std::vector<std::string>{"liveMove", "tap", "dragMove"}));
}

TEST_F(HIDInput, KeyboardObservationsOnlyWhileRecording) {
  std::vector<Notification> seen;
  auto token = center.addObserver(NotificationName::easyAutomationInputObserved,
                                  [&](const Notification& n) { seen.push_back(n); });
  // The reports themselves go out as usual here; only the notification depends on the recorder.
  script({down(keyA), up(keyA)});
  EXPECT_TRUE(seen.empty());
  EasyAutomationRecorderActivity::shared().setActive(true);
  script({down(keyA), up(keyA)});
  EasyAutomationRecorderActivity::shared().setActive(false);
  ASSERT_EQ(seen.size(), 2u);
  const auto& press = seen[0].userInfo;
  EXPECT_EQ(seen[0].object, controller.get());
  EXPECT_EQ(std::any_cast<std::string>(press.at("kind")), "keyboardReport");
  EXPECT_EQ(std::any_cast<std::string>(press.at("phase")), "keyPress");
  EXPECT_EQ(std::any_cast<std::string>(seen[1].userInfo.at("phase")), "keyRelease");
  EXPECT_EQ(std::any_cast<std::string>(press.at("source")), "KeyboardReport");
  EXPECT_GT(std::any_cast<double>(press.at("timestamp")), 1.6e9);
  EXPECT_EQ(std::any_cast<std::int64_t>(press.at("displayRotationDegrees")), 0);
  EXPECT_EQ(std::any_cast<bool>(press.at("absolutePointerTransportEnabled")), false);
  EXPECT_EQ(std::any_cast<double>(press.at("phonePointX")), 0.0);  // the virtual pointer
  const auto details = std::any_cast<std::map<std::string, std::string>>(press.at("details"));
  // The details are all strings, with modifiers and keys written in hex. The write result "0"
  // stands for success, as opposed to an error number such as ENOTCONN.
  EXPECT_EQ(details,
            (std::map<std::string, std::string>{
                {"modifiers", "0x00"}, {"keys", "[0x04]"}, {"writeResult", "0"}, {"bypassInputGate", "false"}}));
  // Fields that do not apply to a keyboard report are absent, not empty, so a reader has to look
  // before it casts.
  for (const char* absent : {"buttons", "eventType", "localPointX", "inputSurfaceFrameInWindowX"})
    EXPECT_EQ(press.count(absent), 0u) << absent;
}

// velmora's controller filters the application's events only while the
// phone's channels are up, and a key Qt delivers to the bound, active window
// then reaches the phone once.
TEST_F(HIDLink, TheControllersEventFilterRunsOnlyWhileTheChannelsAreUp) {
  // Has to be set before `make`, which builds the controller that does the watching.
  watchDesktopInput = true;
  controller = make();
  QWidget window;
  window.resize(390, 844);
  window.show();
  window.activateWindow();
  // Keys are forwarded for an active window only, and the window system grants that state in its
  // own time.
  ASSERT_TRUE(waitUntil([&] {
    QApplication::processEvents();
    return QGuiApplication::focusWindow() == window.windowHandle();
  })) << "the window never became active";
  EXPECT_FALSE(controller->isWatchingDesktopInput());
  PhoneEnd control, interrupt;
  // The link is bound to the number of the real window instead of the fixture's made-up one, so
  // that events delivered by Qt match it.
  connectLive(control, interrupt, QtInputEventFilter::windowNumber(window.windowHandle()));
  EXPECT_TRUE(controller->isWatchingDesktopInput());
  interrupt.drain();
  // The fourth argument is the native scan code, which is where the filter finds the X key code.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, keyA, 0, 0, "a");
  QCoreApplication::sendEvent(window.windowHandle(), &press);
  pump();
  const auto reports = interrupt.drain();
  // Qt passes a key on from the window to the widget inside it, and an application-wide filter can
  // see both deliveries. One report shows that the key was counted once.
  ASSERT_EQ(reports.size(), 1u);
  // Byte 4 is the first key slot, after the header, the report number, the modifiers and an unused
  // byte.
  EXPECT_EQ(reports[0][4], 0x04);

  interrupt.reset();
  control.reset();
  pump();
  EXPECT_FALSE(controller->isWatchingDesktopInput());
}

// The Qt side: key events delivered to a real window become desktop events
// once each, carry the X key code and whether a text field has the focus, and
// a consumed one never reaches the widget.
TEST(QtInputEventFilter, KeyEventsBecomeDesktopEventsOnce) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit;
  auto* button = new QPushButton("Go");
  layout->addWidget(field);
  layout->addWidget(button);
  window.show();
  window.activateWindow();
  QApplication::processEvents();
  std::vector<DesktopInputEvent> events;
  bool consume = true;
  QtInputEventFilter filter([&](const DesktopInputEvent& e) {
    events.push_back(e);
    // Returning true consumes the event. Only presses are consumed, and only while `consume` is
    // set, so the same filter serves both halves of the test.
    return consume && e.kind == EK::keyDown;
  });
  const std::int64_t number = QtInputEventFilter::windowNumber(window.windowHandle());
  auto send = [&](QEvent::Type type, Qt::Key key, quint32 scanCode, const QString& text) {
    QKeyEvent event(type, key, Qt::NoModifier, scanCode, 0, 0, text);
    QCoreApplication::sendEvent(window.windowHandle(), &event);
  };
  field->setFocus();
  QApplication::processEvents();
  // Showing the window and moving the focus can produce events too; the counts below are for the
  // keys alone.
  events.clear();
  send(QEvent::KeyPress, Qt::Key_A, keyA, "a");
  send(QEvent::KeyRelease, Qt::Key_A, keyA, "a");
  EXPECT_EQ(field->text(), "");  // the press was consumed
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EK::keyDown);
  EXPECT_EQ(events[0].nativeKeyCode, keyA);
  EXPECT_EQ(events[0].window, number);
  EXPECT_TRUE(events[0].focusTakesText);
  EXPECT_EQ(events[1].kind, EK::keyUp);
  // The numbers rise from one event to the next, which gives them an order.
  EXPECT_LT(events[0].number, events[1].number);
  consume = false;
  send(QEvent::KeyPress, Qt::Key_B, keyB, "b");
  EXPECT_EQ(field->text(), "b");
  button->setFocus();
  QApplication::processEvents();
  events.clear();
  send(QEvent::KeyPress, Qt::Key_C, keyC, "c");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].focusTakesText);
}

TEST_F(HIDInput, EventsMapOntoThePhoneAtEachRotation) {
  // The video rectangle is the phone at half size, 28 points above the
  // window's bottom edge.
  const QRectF frame(0, 28, 195, 422);
  // The mapping looks at the window and the location, so any kind of event will do to carry them.
  auto at = [&](double x, double y) {
    Event e = Event::state(EK::applicationActivated, easyWindow);
    e.locationX = x;
    e.locationY = y;
    return e;
  };
  struct Case {
    int rotation;
    QPointF location;
    bool allowClamp;
    std::optional<QPointF> phone;
  };
  // The first point is a tenth of the way across the picture's width, at its top edge; y counts
  // upwards in the window and downwards on the phone. Unrotated that is (0.1 * 390, 0). At 90
  // degrees the tenth runs up the phone's height, 0.9 * 844 = 759.6. At 180 both axes turn round,
  // 0.9 * 390 = 351, and at -90 it is 0.1 * 844 = 84.4.
  const std::vector<Case> cases = {
      {0, {19.5, 28 + 422}, false, QPointF(39, 0)},  // near the top-left of the picture
      {90, {19.5, 28 + 422}, false, QPointF(0, 759.6)},
      {180, {19.5, 28 + 422}, false, QPointF(351, 844)},
      {-90, {19.5, 28 + 422}, false, QPointF(390, 84.4)},
      {0, {-10, 20}, false, std::nullopt},  // outside the picture
      {0, {-10, 20}, true, QPointF(0, 844)},  // clamped onto its bottom-left corner
      {0, {200, 500}, true, QPointF(390, 0)},
  };
  for (const auto& c : cases) {
    controller->bindInputSurface(easyWindow, frame, {390, 844}, c.rotation);
    auto mapping = controller->input().surface.pointerInputMapping(at(c.location.x(), c.location.y()), c.allowClamp);
    ASSERT_EQ(mapping.has_value(), c.phone.has_value()) << c.rotation << " " << c.location.x();
    if (!mapping) continue;
    EXPECT_NEAR(mapping->phonePoint.x(), c.phone->x(), 1e-9) << c.rotation;
    EXPECT_NEAR(mapping->phonePoint.y(), c.phone->y(), 1e-9) << c.rotation;
    // The two agree because each case that allows clamping uses a point outside the picture.
    EXPECT_EQ(mapping->wasClampedToSurface, c.allowClamp);
  }
  // Another window's events are not mapped.
  Event other = at(19.5, 450);
  other.window = otherWindow;
  EXPECT_FALSE(controller->input().surface.pointerInputMapping(other, true));
}

TEST_F(HIDInput, ARotationChangeDropsPendingMotionAndCentresThePointer) {
  controller->bindInputSurface(easyWindow, QRectF(0, 0, 390, 844), {390, 844}, 0);
  for (int i = 0; i < 6; ++i) controller->input().pointerReports.sendMouseReport(0, 1, 0, 0, 0);
  // Six writes are in flight, so these 40 units have to wait. They were measured in the old
  // orientation and would point the wrong way after the turn.
  controller->input().pointerReports.sendMouseReport(0, 40, 0, 0, 0);
  ASSERT_TRUE(controller->input().pointerReports.pendingRelative());
  interrupt.drain();
  controller->bindInputSurface(easyWindow, QRectF(0, 0, 844, 390), {844, 390}, 90);
  EXPECT_FALSE(controller->input().pointerReports.pendingRelative());
  // The centre of the new surface: half of 844 and half of 390.
  EXPECT_EQ(controller->input().surface.virtualPointerPoint(), QPointF(422, 195));
  EXPECT_EQ(controller->input().surface.rotationDegrees(), 90);
  pump();
  advance(20ms);
  EXPECT_TRUE(interrupt.drain().empty());  // the dropped motion never goes out
  // An unusable frame is forgotten; a bad size keeps the last good one.
  controller->bindInputSurface(easyWindow, QRectF(0, 0, 0, 10), {NAN, 390}, 90);
  EXPECT_FALSE(controller->input().surface.frameInWindow());
  EXPECT_EQ(controller->input().surface.pointerSurfaceSize(), QSizeF(844, 390));
}

TEST_F(HIDInput, ManualTextTypesEachCharacterHeldThenGapAndLogsOnlyItsLength) {
  const Bytes8 released = keyboard(0);
  ASSERT_TRUE(controller->sendTapped("Ab1"));
  EXPECT_FALSE(controller->panel().sendEnabled);
  // Moves no time, but runs what is already due, so the first key goes out at 0 ms.
  advance(0ms);
  // Each character is held for 30 ms and followed by a gap of 50, so one starts every 80 ms: 0, 80
  // and 160. The capital A carries Shift in its own report.
  EXPECT_EQ(timeline(230ms), (std::vector<std::pair<int, Bytes8>>{{0, keyboard(0x02, {0x04})},
                                                                  {30, released},
                                                                  {80, keyboard(0, {0x05})},
                                                                  {110, released},
                                                                  {160, keyboard(0, {0x1E})},
                                                                  {190, released}}));
  EXPECT_FALSE(logged("Sent 3 characters"));
  // 240 ms is 3 * 80: the end is logged after the last gap, not with the last release, and the
  // send button comes back at the same moment.
  advance(10ms);
  EXPECT_TRUE(logged("Sent 3 characters"));
  EXPECT_TRUE(controller->panel().sendEnabled);
  EXPECT_TRUE(logged("Sending: 3 characters"));
  // The whole buffer is searched, because typed text may be a password and must not reach the log
  // in any entry.
  for (const auto& entry : controller->logBuffer()) EXPECT_EQ(entry.find("Ab1"), std::string::npos) << entry;

  // An accented letter, composed or with a combining mark, is one character
  // without a key: nothing typed, counted all the same.
  for (const char* accented : {"\u00E9", "e\u0301"}) {
    ASSERT_TRUE(controller->sendTapped(accented)) << accented;
    // A character without a key takes no hold or gap, so the end is logged without the clock
    // moving.
    advance(0ms);
    EXPECT_TRUE(interrupt.drain().empty()) << accented;
    EXPECT_NE(controller->logBuffer().back().find("Sent 1 characters"), std::string::npos) << accented;
  }
}

TEST_F(HIDInput, ManualTextKeepsItsTextWhenRefusedAndDropsKeysOnceTheGateCloses) {
  EXPECT_FALSE(controller->sendTapped(""));
  controller->setMirrorInputForwardingEnabled(false, "picture lost");
  pump();
  interrupt.drain();
  // False tells the caller that nothing was taken, so the text can stay in the field.
  EXPECT_FALSE(controller->sendTapped("abc"));
  EXPECT_TRUE(interrupt.drain().empty());

  // Closing while typing: the keys still to come are dropped and counted.
  controller->setMirrorInputForwardingEnabled(true, "live again");
  ASSERT_TRUE(controller->sendTapped("ab"));
  // At 50 ms the a has been pressed and released, at 0 and 30. The b is due at 80 and 110, after
  // the gate has closed.
  advance(50ms);
  controller->setMirrorInputForwardingEnabled(false, "picture lost");
  // Read after the gate was last opened, since opening it sets the count back to zero.
  const int dropsBefore = controller->input().gate.dropCount();
  pump();
  interrupt.drain();
  advance(200ms);
  EXPECT_TRUE(interrupt.drain().empty());
  // The press and the release of b. Typing still runs to its end, and the closing log entry counts
  // the characters asked for, not those that got through.
  EXPECT_EQ(controller->input().gate.dropCount(), dropsBefore + 2);
  EXPECT_TRUE(logged("Sent 2 characters"));

  interrupt.reset();
  ASSERT_TRUE(waitUntil([&] {
    pump();
    return !controller->hasInterruptChannel();
  }));
  EXPECT_FALSE(controller->sendTapped("abc"));
  EXPECT_TRUE(logged("No interrupt channel \u2014 connect first"));
}

TEST_F(HIDInput, PanelKeyButtonsAndTestMouseActionsSendTheirReports) {
  using Action = void (BluetoothHIDPanelController::*)();
  struct Case {
    Action action;
    std::vector<std::pair<int, Bytes8>> reports;
  };
  const std::vector<Case> cases = {
      {&BluetoothHIDPanelController::testMouseClick, {{0, relative(1, 0)}, {50, relative(0, 0)}}},
      {&BluetoothHIDPanelController::testMouseMoveLeft, {{0, relative(0, -20)}}},
      {&BluetoothHIDPanelController::testMouseMoveRight, {{0, relative(0, 20)}}},
      {&BluetoothHIDPanelController::testMouseMoveUp, {{0, relative(0, 0, -20)}}},
      {&BluetoothHIDPanelController::testMouseMoveDown, {{0, relative(0, 0, 20)}}},
      {&BluetoothHIDPanelController::testMouseScroll, {{0, relative(0, 0, 0, -3)}}},
      {&BluetoothHIDPanelController::testMouseJiggle,
       {{0, relative(0, 10)},
        {100, relative(0, -10)},
        {200, relative(0, 0, 10)},
        {300, relative(0, 0, -10)},
        {400, relative(0, 5, 5)}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    (controller.get()->*cases[i].action)();
    advance(0ms);
    // 500 ms outlasts the longest action, whose last step comes at 400, so no case leaves a report
    // behind for the next one.
    EXPECT_EQ(timeline(500ms), cases[i].reports) << "case " << i;
  }

  controller->specialKeyTapped(1, "Play");
  pump();
  EXPECT_EQ(timeline(100ms),
            (std::vector<std::pair<int, Bytes8>>{{0, Bytes8{0xA1, 0x02, 0x02, 0x00}}, {50, consumerRelease}}));

  // Both go through the input gate.
  controller->setMirrorInputForwardingEnabled(false, "picture lost");
  pump();
  interrupt.drain();
  controller->testMouseMoveLeft();
  // With the gate closed neither the press nor the timed release goes out.
  controller->specialKeyTapped(1, "Play");
  EXPECT_TRUE(timeline(100ms).empty());
}
