/*
 * Turns one JSON command into one call on the link. The operation name picks a branch, which
 * checks its own arguments and then either reports an error or stores the link's answer in a
 * shared optional. The answer is written once at the end, so a handled command produces exactly
 * one event, an error or a result.
 */
#include "BluetoothHIDAgentCommands.h"

#include <cmath>
#include <limits>
#include <optional>

#include "Bluetooth/BluetoothHIDPanelController.h"

namespace velmora::tools {

using json = nlohmann::json;

namespace {

// A number argument; JSON has no infinities, so those come as strings.
std::optional<double> real(const json& command, const char* key) {
  if (!command.contains(key)) return std::nullopt;
  const json& v = command[key];
  if (v.is_number()) return v.get<double>();
  // Comparing a JSON value of another type with a string is simply false, so a boolean, an array
  // or any other text falls through to nullopt. Non-finite numbers are passed on as they are,
  // which leaves it to the controller to deal with them.
  if (v == "inf") return std::numeric_limits<double>::infinity();
  if (v == "-inf") return -std::numeric_limits<double>::infinity();
  if (v == "nan") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// Gives nullopt alike for an absent key, a value that is no integer (3.0 counts as floating point)
// and one outside low to high, both ends included. Callers choose the bounds to fit the type they
// cast to afterwards, so those casts lose nothing.
std::optional<long long> integer(const json& command, const char* key, long long low, long long high) {
  if (!command.contains(key) || !command[key].is_number_integer()) return std::nullopt;
  const long long v = command[key].get<long long>();
  if (v < low || v > high) return std::nullopt;
  return v;
}

}  // namespace

bool handleAgentCommand(BluetoothHIDPanelController& link, const std::string& name, const json& command,
                        const std::function<void(const json&)>& write) {
  // Nothing has been written yet at this point, so the caller can still offer the command to
  // another handler.
  if (name != "agent" && name != "replay") return false;
  const std::string op = command.value("op", "");
  // A requestID that is not a string is treated like an absent one.
  const std::string id = command.contains("requestID") && command["requestID"].is_string()
                             ? command["requestID"].get<std::string>()
                             : "bluetooth-hid-tool";
  // Puts the command and operation in front, as in "agent agentScroll: needs deltaY". It leaves
  // `result` empty, which keeps the result event at the end from being written too.
  auto fail = [&](const std::string& message) {
    write({{"event", "error"}, {"message", name + " " + op + ": " + message}});
  };
  const auto x = real(command, "x"), y = real(command, "y");
  // Half a point is no point: with only x or only y this stays empty.
  const std::optional<QPointF> at = x && y ? std::optional(QPointF(*x, *y)) : std::nullopt;
  // Read up front but not required here; only the operations that need it complain when it is
  // empty.
  const auto hold =
      integer(command, "holdMilliseconds", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  std::optional<EasyAgentCommandResult> result;
  // Runs the operation only when both coordinates came, and stores its answer; otherwise the
  // operation is never called.
  auto needsPoint = [&](auto operation) {
    if (!at) return fail("needs x and y");
    result = operation(*at);
  };
  if (name == "agent") {
    if (op == "agentMovePointer") needsPoint([&](QPointF p) { return link.agentMovePointer(p, id); });
    else if (op == "agentPointerDown") needsPoint([&](QPointF p) { return link.agentPointerDown(p, id); });
    else if (op == "agentPointerUp") needsPoint([&](QPointF p) { return link.agentPointerUp(p, id); });
    else if (op == "agentDragStep") needsPoint([&](QPointF p) { return link.agentDragStep(p, id); });
    else if (op == "agentClick") {
      // Checked before the point, so a click that lacks both gets one error, about
      // holdMilliseconds.
      if (!hold) fail("needs holdMilliseconds");
      else needsPoint([&](QPointF p) { return link.agentClick(p, static_cast<int>(*hold), id); });
    } else if (op == "agentScroll") {
      if (const auto dy = real(command, "deltaY")) result = link.agentScroll(*dy, id);
      else fail("needs deltaY");
    } else if (op == "agentTypeText") {
      if (command.contains("text") && command["text"].is_string()) result = link.agentTypeText(command["text"], id);
      else fail("needs text");
    } else if (op == "agentPressKey") {
      const auto usage = integer(command, "hidUsage", 0, 255), modifiers = integer(command, "modifiers", 0, 255);
      if (!usage || !modifiers || !hold) fail("needs hidUsage, modifiers (0 to 255) and holdMilliseconds");
      else result = link.agentPressKey(std::uint8_t(*usage), std::uint8_t(*modifiers), static_cast<int>(*hold), id);
    } else {
      fail("unknown operation");
    }
  } else if (op == "automationReplayPointer") {
    const auto buttons = integer(command, "buttons", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    // An absent "buttons" and an invalid one both leave `buttons` empty. Asking whether the key
    // exists separates them: absent is passed on as nullopt, invalid is an error.
    if (!command.contains("phase") || !command["phase"].is_string()) fail("needs phase");
    else if (command.contains("buttons") && !buttons) fail("buttons must be an integer");
    else
      needsPoint([&](QPointF p) {
        return link.automationReplayPointer(command["phase"], p,
                                            buttons ? std::optional(static_cast<int>(*buttons)) : std::nullopt, id);
      });
  } else if (op == "automationReplayMouseWheel") {
    // The bounds are those of a signed byte, so the cast below keeps the value.
    if (const auto wheel = integer(command, "wheel", -128, 127))
      result = link.automationReplayMouseWheel(std::int8_t(*wheel), id);
    else fail("needs wheel (-128 to 127)");
  } else if (op == "automationReplayKeyboardReport") {
    const auto modifiers = integer(command, "modifiers", 0, 255);
    std::vector<std::uint8_t> keys;
    // An empty array is valid and sends a report with no keys; a missing one is an error.
    bool keysValid = command.contains("keys") && command["keys"].is_array();
    if (keysValid)
      for (const auto& key : command["keys"]) {
        // One bad entry rejects the whole report: for [4, 300] the 4 is stored, 300 clears the
        // flag, and the partly filled list is never sent.
        if (!key.is_number_integer() || key.get<long long>() < 0 || key.get<long long>() > 255) keysValid = false;
        else keys.push_back(static_cast<std::uint8_t>(key.get<int>()));
      }
    if (!modifiers || !keysValid) fail("needs modifiers and keys (0 to 255)");
    else result = link.automationReplayKeyboardReport(std::uint8_t(*modifiers), keys, id);
  } else if (op == "automationReplayConsumerControlValue") {
    if (const auto value = integer(command, "value", 0, 65535))
      result = link.automationReplayConsumerControlValue(std::uint16_t(*value), id);
    else fail("needs value (0 to 65535)");
  } else {
    fail("unknown operation");
  }
  // Also reached for a command the controller turned down; that is a result with "accepted" false,
  // not an error event.
  if (result) {
    write({{"event", "result"},
           {"op", op},
           {"accepted", result->accepted},
           {"message", result->message},
           {"details", json(result->details)}});
  }
  return true;
}

}  // namespace velmora::tools
