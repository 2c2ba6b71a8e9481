/*
 * Reduces a raw error text to one of eight fixed sentences. The text is first compared with those
 * sentences as they are, then lower-cased and searched for the keywords of each rule in turn, then
 * checked for a missing device. What matches nothing, an empty text included, gets the general
 * fallback.
 */
#include "Device/CustomerFacingConnectionError.h"

#include <QString>
#include <algorithm>
#include <array>
#include <vector>

namespace velmora {

namespace {

struct Rule {
  std::vector<std::string_view> keywords;
  std::string_view sentence;
};

constexpr std::string_view kUnlock = "Unlock your iPhone, confirm Trust if asked, and try again.";
constexpr std::string_view kKeychain = "Secure storage is locked. Log back into the system, then retry device control.";
constexpr std::string_view kSigning =
    "Apple developer setup is incomplete. Check the account and device trust setup, then retry device control.";
constexpr std::string_view kComponents =
    "Required Apple device-support components are missing or incomplete. Finish the setup, then retry device control.";
constexpr std::string_view kTimeout = "The iPhone did not respond in time. Check the connection and try again.";
constexpr std::string_view kWifi =
    "Couldn\u2019t reach the iPhone over Wi-Fi. Make sure both devices are on the same network.";
constexpr std::string_view kNoDevice = "No iPhone was found. Reconnect the cable, unlock the iPhone, and try again.";
constexpr std::string_view kFallback = "Couldn\u2019t connect to the iPhone. Check that it is unlocked and try again.";

// Order matters, because the first rule with a hit wins: "Pairing timed out" contains both pair
// and timed out and gets the unlock sentence, not the timeout one. Keywords must be lower case,
// since they are searched in lower-cased text.
const std::array<Rule, 6> kRules{{
    {{"trust", "pair", "locked"}, kUnlock},
    {{"keychain", "user interaction is not allowed"}, kKeychain},
    {{"certificate", "provisioning", "signing", "development team", "apple id", "developer account"}, kSigning},
    {{"xcode", "device-support", "support component", "developer components"}, kComponents},
    {{"timeout", "timed out"}, kTimeout},
    {{"network", "host", "wi-fi", "wifi"}, kWifi},
}};

bool containsAny(const std::string& text, const std::vector<std::string_view>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view k) { return text.find(k) != std::string::npos; });
}

}  // namespace

std::string CustomerFacingConnectionError::message(std::string_view rawMessage) {
  // Must run before the keyword search: kKeychain contains "locked" and would otherwise come back
  // as kUnlock.
  for (auto sentence : {kUnlock, kKeychain, kSigning, kComponents, kTimeout, kWifi, kNoDevice, kFallback})
    if (rawMessage == sentence) return std::string(sentence);

  const std::string text =
      QString::fromUtf8(rawMessage.data(), static_cast<qsizetype>(rawMessage.size())).toLower().toStdString();
  for (const auto& rule : kRules)
    if (containsAny(text, rule.keywords)) return std::string(rule.sentence);
  // Comes after the rules, so "device-support components were not found" has already been answered
  // with kComponents.
  if (text.find("device") != std::string::npos && containsAny(text, {"not found", "no device"}))
    return std::string(kNoDevice);
  return std::string(kFallback);
}

}  // namespace velmora
