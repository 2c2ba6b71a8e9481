// The toolbar's commands and the automatic unlock against the real HID
// controller on its loopback back-end: the bytes the phone reads, when the
// releases go out on the manual clock, and tshark's reading of the reports
// through Velmora's own report descriptor.
#include <gtest/gtest.h>

#include "App/AppState.h"
#include "App/Easy/EasyModeAutoUnlock.h"
#include "App/Easy/EasyModeFakes.h"
#include "App/Easy/EasyModeModel.h"
#include "App/Easy/EasyModelOnHIDLink.h"
#include "App/Easy/EasyToolbarPanelSync.h"
#include "App/Easy/EasyToolbarSupport.h"
#include "App/PasscodeManager.h"
#include "Bluetooth/HIDLinkFixtures.h"
#include "Bluetooth/KeyPadController.h"
#include "support/LogCapture.h"
#include "support/TestServices.h"

using namespace velmora;
using namespace velmora::test::hid;
using C = EasyToolbarCommand;
using Feedback = EasyAutoUnlockFeedback;

namespace {

// Writes the bytes from index `from` on as lower-case hex. Starting at 1 drops the leading 0xA1,
// so {0xA1, 0x02, 0x04, 0x00} becomes "020400", the form in which the reports are passed to the
// peer script and looked up in its output.
std::string hex(const Bytes8& bytes, std::size_t from) {
  std::string out;
  // Two digits and the terminating null.
  char buf[3];
  for (std::size_t i = from; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

class EasyToolbarOnHIDLink : public test::EasyModelOnHIDLink {
 protected:
  void SetUp() override {
    EasyModelOnHIDLink::SetUp();
    sync = std::make_unique<EasyToolbarPanelSync>(*model, std::make_shared<test::RecordingToolbarPanel>(),
                                                  std::make_shared<test::RecordingToolbarPanel>());
    model->attachChangeObservers();
  }
  void TearDown() override {
    // The sync was built on a reference to the model, so it has to go before the base class tears
    // down its part.
    sync.reset();
    EasyModelOnHIDLink::TearDown();
  }
  // The reports of one command, with the milliseconds they went out at.
  std::vector<std::pair<int, Bytes8>> run(C command, int untilMs) {
    sync->commandContext().performCommand(command, "floating-toolbar-visible");
    pump();
    std::vector<std::pair<int, Bytes8>> out;
    // The first pass drains without moving the clock, so a report sent at once is noted at 0 ms.
    // After that each pass moves 10 ms, which makes 10 ms the resolution of the noted times.
    for (int ms = 0; ms <= untilMs; ms += 10) {
      if (ms > 0) advance(std::chrono::milliseconds(10));
      for (auto& r : interrupt.drain()) out.emplace_back(ms, r);
    }
    return out;
  }
  std::optional<Feedback> feedback() const { return model->state().easyAutoUnlockFeedback; }

  std::unique_ptr<EasyToolbarPanelSync> sync;
  PhoneEnd control, interrupt;
};

TEST_F(EasyToolbarOnHIDLink, EachPhoneCommandSendsItsReportAndReleasesAfterItsHold) {
  // The commands need a live link before any report can reach the phone's end.
  connectLive(control, interrupt, easyWindow);
  struct Case {
    C command;
    Bytes8 press;
    int releaseMs;
  };
  const Bytes8 consumerRelease{0xA1, 0x02, 0x00, 0x00};
  // Modifier 0x08 is the left GUI key and 0x0A adds left shift, as tshark confirms below.
  // switchApps and appSwitcher press the same keys and differ only in the hold, 120 ms against 450
  // ms.
  const std::vector<Case> cases{
      {C::search, keyboard(0x08, {0x2C}), 50},       {C::screenshot, keyboard(0x0A, {0x20}), 50},
      {C::switchApps, keyboard(0x08, {0x2B}), 120},  {C::appSwitcher, keyboard(0x08, {0x2B}), 450},
      {C::volumeDown, {0xA1, 0x02, 0x00, 0x02}, 50}, {C::volumeUp, {0xA1, 0x02, 0x00, 0x04}, 50},
      {C::mute, {0xA1, 0x02, 0x00, 0x01}, 50},       {C::home, {0xA1, 0x02, 0x04, 0x00}, 50},
  };
  std::vector<std::string> pressed;
  for (const auto& c : cases) {
    SCOPED_TRACE(EasyToolbarCommands::rawValue(c.command));
    // 600 ms lies beyond the longest hold of 450 ms, so a late release or a surplus report would
    // show up in the count below.
    const auto reports = run(c.command, 600);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::make_pair(0, c.press));
    EXPECT_EQ(reports[1].first, c.releaseMs);
    // Byte 1 is the report ID. ID 1 is the keyboard and is released by an empty keyboard report;
    // ID 2 carries volume, mute and Home and is released by its own zeroed report.
    EXPECT_EQ(reports[1].second, c.press[1] == 0x01 ? emptyReport : consumerRelease);
    pressed.push_back(hex(c.press, 1));
  }

  // The same reports as tshark reads them through our report descriptor.
  if (!velmora::test::programAvailable("tshark")) VELMORA_SKIP_UNLESS_CI() << "no tshark";
  KeyPadController keypad;
  ASSERT_TRUE(keypad.sdpRecord());
  // tshark needs the descriptor to make sense of the bytes, so the record the keypad publishes is
  // handed over along with the presses.
  velmora::test::writeFile(folder / "record.xml", *keypad.sdpRecord());
  std::vector<std::string> argv{velmora::test::python(), velmora::test::sourcePath("tests/peers/hid_record_peer.py"),
                                "usbhid", (folder / "record.xml").string(), (folder / "capture.pcap").string()};
  argv.insert(argv.end(), pressed.begin(), pressed.end());
  const auto r = velmora::test::runCommand(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& decoded = r.out;
  // Finds the report by its data and looks for the line from there on, so the decoding of an
  // earlier report cannot satisfy the check. A failed ASSERT leaves only this lambda, not the
  // test.
  auto after = [&](const std::string& data, const std::string& line) {
    const auto at = decoded.find("HID Data: " + data);
    ASSERT_NE(at, std::string::npos) << data;
    EXPECT_NE(decoded.find(line, at), std::string::npos) << data << ": " << line;
  };
  after("0108002c", "Key: LeftGUI (0xe3): DOWN");
  after("0108002c", "Usage: Keyboard Spacebar (0x0007, 0x002c)");
  after("010a0020", "Key: LeftShift (0xe1): DOWN");
  after("010a0020", "Usage: Keyboard 3 and # (0x0007, 0x0020)");
  after("0108002b", "Usage: Keyboard Tab (0x0007, 0x002b)");
  after("020002", "Usage: Volume Decrement: 1");
  after("020004", "Usage: Volume Increment: 1");
  after("020001", ".... ...1 = Usage: Mute: 1");
  after("020400", "Usage: AC Home: 1");
}

TEST_F(EasyToolbarOnHIDLink, UnlockChecksPasscodeThenPreferenceThenTheLinkAndClearsItsFeedbackAfterThreeSeconds) {
  velmora::test::SecretService keyring;
  ASSERT_TRUE(keyring.ready()) << keyring.failure();
  // The keyring answers on the event loop; "reading" shows until it has.
  auto unlock = [&] {
    sync->performEasyAutoUnlock("floating-toolbar-visible");
    // The feedback is set before the keyring can answer, so it can be checked without pumping.
    EXPECT_EQ(feedback(), Feedback::readingPasscode());
    EXPECT_TRUE(velmora::test::waitUntil(
        [&] {
          pump();
          return !sync->autoUnlock().isReadingPasscode();
        },
        std::chrono::seconds(20)));
  };
  // Nothing stored, preference off: the passcode is asked about first.
  ASSERT_TRUE(PasscodeManager::remove());
  unlock();
  EXPECT_EQ(feedback(), Feedback::missingPasscode());
  ASSERT_TRUE(PasscodeManager::save("1234"));
  unlock();
  EXPECT_EQ(feedback(), Feedback::disabled());
  model->settings().setAutoUnlock(true);
  unlock();
  EXPECT_EQ(feedback(), Feedback::bluetoothDisconnected());

  connectLive(control, interrupt, easyWindow);
  // Two plain digits, then an accented letter and the euro sign. The count is 2 because characters
  // are counted; in UTF-8 those two take five bytes.
  ASSERT_TRUE(PasscodeManager::save("12\u00e9\u20ac"));
  unlock();
  EXPECT_EQ(feedback(), Feedback::unsupportedCharacters(2));
  EXPECT_EQ(feedback()->id(), "unsupported-count-2");
  // One unsupported character is enough to stop the unlock before anything is sent, even the Home
  // press.
  EXPECT_TRUE(interrupt.drain().empty());

  ASSERT_TRUE(PasscodeManager::save("1234"));
  velmora::test::LogCapture log;
  advance(std::chrono::milliseconds(2000));  // two seconds into the last feedback
  unlock();
  EXPECT_EQ(feedback(), Feedback::started());
  EXPECT_EQ(interrupt.drain().front(), (Bytes8{0xA1, 0x02, 0x04, 0x00}));  // Home at once
  // The earlier dismissal was cancelled: the new feedback stays its own 3 s.
  advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(feedback(), Feedback::started());
  advance(std::chrono::milliseconds(1400));
  EXPECT_EQ(feedback(), Feedback::started());
  // The new feedback has stood for 1500 + 1400 = 2900 ms so far; this step takes it to 3100 ms,
  // past its 3 s.
  advance(std::chrono::milliseconds(200));
  EXPECT_EQ(feedback(), std::nullopt);
  // The passcode must not appear in any message logged during the unlock.
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("1234"), std::string::npos) << m;
  EXPECT_TRUE(log.contains("[EasyAutoUnlock] feedback dismissed id=started"));

  // Locked, the keyring hides the item it holds: the feedback says so.
  ASSERT_TRUE(PasscodeManager::save("1234"));
  // Locks the default collection over D-Bus, in the environment of the test's own keyring so that
  // the command reaches that one.
  const auto locked = velmora::test::runCommand(
      {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
       "org.freedesktop.Secret.Service.Lock", "array:objpath:/org/freedesktop/secrets/aliases/default"},
      {}, std::chrono::seconds(10), keyring.environment());
  ASSERT_EQ(locked.exitCode, 0) << locked.err;
  unlock();
  // Ends the test if there is no feedback, since the next line dereferences it.
  ASSERT_TRUE(feedback());
  EXPECT_EQ(feedback()->message(), "The keyring is locked: unlock it and press Unlock again");
}

}  // namespace
