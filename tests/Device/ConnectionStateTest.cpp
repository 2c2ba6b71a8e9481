/*
 * Checks ConnectionState as a value: which states compare equal, which count as connected, and the
 * exact text toString gives.
 */
#include <gtest/gtest.h>

#include "Device/ConnectionState.h"

using namespace velmora;

TEST(ConnectionState, EqualityIsMemberwiseAndDistinguishesAbsentFromEmptyIdentifiers) {
  // No identifier and a blank one must stay apart, so nullopt may not be folded into an empty
  // string.
  EXPECT_NE(ConnectionState::usb("h", 1, std::nullopt), ConnectionState::usb("h", 1, ""));
  EXPECT_EQ(ConnectionState::usb("h", 1, std::nullopt), ConnectionState::usb("h", 1, std::nullopt));
  EXPECT_NE(ConnectionState::usb("h", 1, "a"), ConnectionState::usb("h", 2, "a"));
  EXPECT_NE(ConnectionState::disconnected(), ConnectionState::connecting());
  EXPECT_EQ(ConnectionState::failed("x"), ConnectionState::failed("x"));
  // Host and port agree here, so the case alone has to make the two differ.
  EXPECT_NE(ConnectionState::wifi("h", 1), ConnectionState::usb("h", 1, std::nullopt));
}

TEST(ConnectionState, OnlyUsbAndWifiCountAsConnectedAndDescriptionsNameTheCase) {
  EXPECT_TRUE(ConnectionState::usb("h", 1, std::nullopt).isConnected());
  EXPECT_TRUE(ConnectionState::wifi("h", 1).isConnected());
  EXPECT_FALSE(ConnectionState::connecting().isConnected());
  EXPECT_FALSE(ConnectionState::failed("e").isConnected());
  EXPECT_EQ(toString(ConnectionState::disconnected()), "disconnected");
  EXPECT_EQ(toString(ConnectionState::wifi("10.0.0.2", 8100)), "wifi(host: \"10.0.0.2\", port: 8100)");
  // A missing identifier prints as a bare nil, without the quotes the host gets.
  EXPECT_EQ(toString(ConnectionState::usb("127.0.0.1", 8100, std::nullopt)),
            "usb(host: \"127.0.0.1\", port: 8100, deviceID: nil)");
}
