/*
 * Checks that raw error text is turned into one of eight fixed sentences by keyword, where the
 * rules have an order and the first match wins. The constants hold the expected sentences byte for
 * byte, and the table pairs raw texts with them, including texts that fit several rules. The
 * second test feeds the sentences back in, since text may be mapped more than once on its way to
 * the user.
 */
#include <gtest/gtest.h>

#include "Device/CustomerFacingConnectionError.h"
#include "Device/DeviceDetector.h"

using namespace velmora;

namespace {

const std::string kUnlock = "Unlock your iPhone, confirm Trust if asked, and try again.";
const std::string kKeychain = "Secure storage is locked. Log back into the system, then retry device control.";
const std::string kSigning =
    "Apple developer setup is incomplete. Check the account and device trust setup, then retry device control.";
const std::string kComponents =
    "Required Apple device-support components are missing or incomplete. Finish the setup, then retry device control.";
const std::string kTimeout = "The iPhone did not respond in time. Check the connection and try again.";
// The escapes are the three UTF-8 bytes of a curly apostrophe.
const std::string kWifi =
    "Couldn\xE2\x80\x99t reach the iPhone over Wi-Fi. Make sure both devices are on the same network.";
const std::string kNoDevice = "No iPhone was found. Reconnect the cable, unlock the iPhone, and try again.";
const std::string kFallback = "Couldn\xE2\x80\x99t connect to the iPhone. Check that it is unlocked and try again.";

}  // namespace

TEST(CustomerFacingConnectionError, KeywordsPickTheFirstMatchingRule) {
  // Keywords match in any letter case and inside longer words. "Secure storage is locked" is only
  // the start of kKeychain and so falls to the unlock rule, while the full sentence maps to itself
  // in the next test.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Pairing failed", kUnlock},
      {"device is repairing", kUnlock},  // "pair" inside a word
      {"Secure storage is locked", kUnlock},  // "locked" belongs to the first rule
      {"The device is not TRUSTED", kUnlock},
      {"Keychain access denied", kKeychain},
      {"User interaction is not allowed.", kKeychain},
      {"No signing certificate \"iOS Development\" found", kSigning},
      {"Provisioning profile expired", kSigning},
      {"Your Apple ID session expired", kSigning},
      {"xcodebuild exited with 65", kComponents},
      {"XCODE is not installed", kComponents},
      {localizedDescription(DeviceDetectorError::xctraceNotFound), kComponents},  // before "not found"
      {"Request TIMED OUT", kTimeout},
      {"connection timeout after 30s", kTimeout},
      {"Could not connect to localhost:8100", kWifi},  // "host", even for a cable
      {"WiFi is off", kWifi},
      {"Network unreachable", kWifi},
      {"Device not found", kNoDevice},
      {"no device attached", kNoDevice},
      {localizedDescription(DeviceDetectorError::noDeviceFound), kFallback},  // "device" without "not found"
      {"not found", kFallback},
      {"", kFallback},
      {"\xC3\x84rger \xE2\x80\x94 unbekannt", kFallback},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(CustomerFacingConnectionError::message(raw), expected) << raw;
}

TEST(CustomerFacingConnectionError, SentencesAreExactAndMappedAgainUnchanged) {
  // Sizes count bytes, not characters: 85 characters, one of them three bytes long, give 87.
  EXPECT_EQ(kWifi.size(), 87u);
  EXPECT_EQ(kFallback.size(), 74u);
  // Two of them hold words of other rules ("trust", "locked", "unlock"):
  // mapping a sentence again must not turn it into another one.
  for (const auto& sentence : {kUnlock, kKeychain, kSigning, kComponents, kTimeout, kWifi, kNoDevice, kFallback})
    EXPECT_EQ(CustomerFacingConnectionError::message(sentence), sentence);
  // kSigning contains "trust", so keywords alone would turn it into kUnlock on the second pass.
  EXPECT_EQ(CustomerFacingConnectionError::message(CustomerFacingConnectionError::message("No signing certificate")),
            kSigning);
}
