/*
 * Renders a connection state as one line of text by visiting its variant, with strings quoted and
 * a missing device identifier shown as nil.
 */
#include "Device/ConnectionState.h"

namespace velmora {

namespace {
std::string quotedText(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

std::string toString(const ConnectionState& state) {
  struct Visitor {
    std::string operator()(const ConnectionState::Disconnected&) const { return "disconnected"; }
    std::string operator()(const ConnectionState::Connecting&) const { return "connecting"; }
    // A USB state on localhost, port 8100, without an identifier reads usb(host: "localhost",
    // port: 8100, deviceID: nil); with the identifier ab it ends in deviceID: Optional("ab").
    std::string operator()(const ConnectionState::Usb& u) const {
      std::string id = u.deviceID ? "Optional(" + quotedText(*u.deviceID) + ")" : "nil";
      return "usb(host: " + quotedText(u.host) + ", port: " + std::to_string(u.port) + ", deviceID: " + id + ")";
    }
    std::string operator()(const ConnectionState::Wifi& w) const {
      return "wifi(host: " + quotedText(w.host) + ", port: " + std::to_string(w.port) + ")";
    }
    std::string operator()(const ConnectionState::Failed& f) const {
      return "failed(error: " + quotedText(f.error) + ")";
    }
  };
  return std::visit(Visitor{}, state.value);
}

}  // namespace velmora
