#pragma once

#include <set>
#include <string>
#include <vector>

#include "AirPlay/AirPlayBonjourPublisher.h"
#include "AirPlay/AirPlayControlRequest.h"
#include "AirPlay/AirPlayReceiverDisplayConfiguration.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Storage/PlistValue.h"

namespace velmora {

// The receiver-information reply before it is written as a property list:
// the full description of the receiver, or the TXT records a body asks for.
struct AirPlayReceiverInfoPayload {
  PlistValue::Dictionary plist;
  std::string branch;  // "FULL_RECEIVER_INFO" or "QUALIFIER_TXT"
  std::vector<std::string> keys;
  int maximumFPS = 60;
  AirPlayReceiverDisplayConfiguration displayConfiguration;

  static AirPlayReceiverInfoPayload make(const AirPlayBonjourPublisher::Configuration& configuration,
                                         const Bytes& publicKey, const AirPlayControlRequest& request, int maximumFPS,
                                         const AirPlayReceiverDisplayConfiguration& displayConfiguration);
  // Of "txtAirPlay" and "txtRAOP", those the body's "qualifier" array names.
  static std::set<std::string> requestedQualifiers(const AirPlayControlRequest& request);
  // The DNS-SD wire form: one length byte, then "key=value", per entry.
  static Bytes txtRecordData(const AirPlayBonjourPublisher::TXTRecord& record);
};

}  // namespace velmora
