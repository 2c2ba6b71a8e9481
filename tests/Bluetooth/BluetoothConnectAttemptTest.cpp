// The connect attempts: the completion's time-out, the twelve polls of the
// fallback, and an attempt the link abandons.
#include "Bluetooth/BluetoothConnectAttempt.h"

#include <gtest/gtest.h>

#include "HIDLinkFixtures.h"

using namespace velmora;
using namespace velmora::test::hid;
using namespace std::chrono_literals;

// The link refuses the outgoing opens: the attempt is abandoned, and its
// time-out, when it comes, finds itself stale instead of starting the fallback.
TEST_F(HIDLink, AnAttemptTheLinkAbandonsLeavesItsTimeoutStale) {
  save();
  prepare();
  runtime->setOutgoingOpensAllowed(false);
  auto& attempt = controller->connection().connectAttempt;
  attempt.connectToAddress(phoneAddress, "Test iPhone");
  pump();
  ASSERT_TRUE(logged("invalidated pending ACL fallback attempt=2"));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth pairing needs refreshing");
  advance(std::chrono::milliseconds(int(BluetoothConnectAttempt::connectionCompleteTimeout * 1000)));
  EXPECT_TRUE(logged("[Connect] timeout ignored for stale attempt=1 current=2"));
  EXPECT_FALSE(logged("invoking direct peer-backed connect fallback"));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth pairing needs refreshing");

  // The next attempt counts on from the abandoned one and runs its own course.
  runtime->setOutgoingOpensAllowed(true);
  phone.serve();
  attempt.connectToAddress(phoneAddress, "Test iPhone");
  PhoneEnd control, interrupt;
  acceptBoth(control, interrupt);
  EXPECT_TRUE(logged("[Connect] Running on main thread = true attempt=3"));
}

TEST_F(HIDLinkOnBlueZ, AfterTheConnectTimeoutTheFallbackPollsConnectedTwelveTimes) {
  pairAndPrepare();
  // The phone serves nothing yet: the first control open is refused.
  controller->connection().connectAttempt.connectToAddress(mockPhone, "iPhone");
  ASSERT_TRUE(settle([&] { return controller->panel().statusText == "Bluetooth HID channel failed"; }));
  advance(2900ms);
  EXPECT_FALSE(logged("invoking direct peer-backed connect fallback"));
  advance(100ms);
  EXPECT_TRUE(logged("[Connect] no connectionComplete and ACL is still down; invoking direct peer-backed connect "
                     "fallback attempt=1"));
  for (int poll = 1; poll < 12; ++poll) advance(250ms);
  EXPECT_FALSE(logged("[ConnectFallback] completed"));
  advance(250ms);
  EXPECT_TRUE(logged("[ConnectFallback] completed attempt=1 success=false device.isConnected=false"));
  EXPECT_EQ(controller->panel().statusText, "Bluetooth connection timed out");

  // Second attempt: the link comes up while the fallback polls.
  controller->connection().connectAttempt.connectToAddress(mockPhone, "iPhone");
  ASSERT_TRUE(settle([&] { return controller->panel().statusText == "Bluetooth HID channel failed"; }));
  advance(3000ms);
  advance(250ms);
  phone.serve();
  ASSERT_EQ(mock.call("/org/bluez", "org.bluez.Mock.ConnectDevice", {"hci0", mockPhone}).exitCode, 0);
  ASSERT_TRUE(settle([&] { return backend->device("/org/bluez/hci0/dev_11_22_33_44_55_66")->connected; }));
  advance(250ms);
  EXPECT_TRUE(logged("[ConnectFallback] completed attempt=2 success=true device.isConnected=true"));
  PhoneEnd control = phone.accept(17);
  EXPECT_GE(control.fd, 0);
  main.runPending();
  PhoneEnd interrupt = phone.accept(19);
  EXPECT_TRUE(settle([&] { return controller->isBluetoothHIDConnected(); }));
}
