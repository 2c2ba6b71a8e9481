/*
 * Turns agent commands and replayed automation steps into pointer, keyboard and consumer control
 * input. A command is logged, passed through one common gate check, tested for its own arguments
 * and then handed to the pointer, keyboard or report object. Clicks, single keys and texts are
 * answered before they are finished, as their releases run later from timers. Typing keeps a job
 * of its own, and a new text cancels the one in progress. Replayed drags, unlike the agent's, look
 * at the button state first and make up for a missing press or release.
 */
#include <algorithm>
#include <cmath>

#include "Bluetooth/BluetoothHIDServices.h"
#include "Bluetooth/HIDAgentOperations.h"
#include "Bluetooth/HIDInputGate.h"
#include "Bluetooth/HIDInputNotifications.h"
#include "Bluetooth/HIDInputSurface.h"
#include "Bluetooth/HIDInputText.h"
#include "Bluetooth/HIDKeyboardInput.h"
#include "Bluetooth/HIDPointerOperations.h"
#include "Bluetooth/HIDReportSink.h"
#include "Bluetooth/HIDReports.h"

namespace velmora {

using namespace hidlog;
using Result = EasyAgentCommandResult;

namespace {

constexpr const char* notReadyMessage = "Bluetooth HID input is not ready";
constexpr const char* nonFinitePointMessage = "Pointer point is not finite";

Result rejected(std::string message) { return {false, std::move(message), {}}; }
Result accepted(std::string message, std::map<std::string, std::string> details = {}) {
  return {true, std::move(message), std::move(details)};
}
std::string surfaceText(QSizeF size) { return InputSurfaceDiagnostics::pairString(size.width(), size.height()); }

}  // namespace

// One text being typed, already translated into key codes. Both agentTyping_ and the queued step
// hold it by shared_ptr, and comparing the pointers tells the current job from a replaced one. The
// index advances at the release, so it also counts the keys that are finished.
struct HIDAgentOperations::AgentTyping {
  struct Entry {
    std::uint8_t code, modifiers;
  };
  std::vector<Entry> entries;
  std::string requestID;
  int unsupportedCount = 0;
  std::size_t index = 0;
  bool pressed = false;  // the key at `index` is down
  // The one queued step, kept so that cancelAgentTyping can withdraw it.
  WorkItemHandle pending;
};

// ---------------------------------------------------------------- gates

// Channel, input gate and (where the command points) surface, each refusal
// logged under `head`.
bool HIDAgentOperations::hidCommandCanStart(const std::string& head, const std::string& requestID,
                                            bool requiresPointerSurface) {
  // The order decides which reason is logged when several apply: the channel comes first, then the
  // gate, then the surface.
  if (!pointer_.interruptConnected()) {
    in_.services.log(head + " rejected requestID=" + requestID +
                     " reason=no-interrupt-channel connected=" + flag(hooks_.connected()));
    return false;
  }
  if (!in_.gate.enabled()) {
    in_.services.log(head + " rejected requestID=" + requestID +
                     " reason=input-gate-disabled gateReason=" + in_.gate.reason());
    return false;
  }
  const QSizeF size = in_.surface.pointerSurfaceSize();
  // The finite tests are needed beside the comparisons: NaN <= 0 is false and infinity is above 0,
  // so either would otherwise pass as a usable size.
  if (requiresPointerSurface &&
      (!std::isfinite(size.width()) || !std::isfinite(size.height()) || size.width() <= 0 || size.height() <= 0)) {
    in_.services.log(head + " rejected requestID=" + requestID +
                     " reason=invalid-pointer-surface surface=" + surfaceText(size));
    return false;
  }
  // The surface is logged for commands that do not need it too, so an accepted command can show a
  // size of 0 by 0.
  in_.services.log(head + " accepted requestID=" + requestID + " surface=" + surfaceText(size) +
                   " absolute=" + flag(pointer_.absoluteTransport()));
  return true;
}

bool HIDAgentOperations::agentCanStartHIDCommand(const std::string& source, const std::string& requestID) {
  // Passes true for the surface, so scrolling, typing and keys are refused as well while the
  // surface has no valid size, although they name no point.
  return hidCommandCanStart("[AgentInput] " + source, requestID, true);
}

bool HIDAgentOperations::automationReplayCanForward(const std::string& source, const std::string& requestID,
                                                    bool requiresPointerSurface) {
  // The caller decides about the surface: replayed pointer phases need it, while wheel, keyboard
  // and consumer values go through without one.
  return hidCommandCanStart("[EasyAutomationReplay] " + source, requestID, requiresPointerSurface);
}

// ---------------------------------------------------------------- agent

// The shared course of the single-point agent commands up to their action:
// the refusal, or none when the action may run.
std::optional<EasyAgentCommandResult> HIDAgentOperations::agentPointCommandRefusal(const std::string& name,
                                                                                   const std::string& source,
                                                                                   QPointF at,
                                                                                   const std::string& requestID) {
  in_.services.log("[AgentInput] " + name + " requested requestID=" + requestID + " point=" + point(at));
  // The gate comes before the point, so a command with a bad point is still answered with "not
  // ready" while the channel is down.
  if (!agentCanStartHIDCommand(source, requestID)) return rejected(notReadyMessage);
  if (isFinite(at)) return std::nullopt;
  in_.services.log("[AgentInput] " + name + " rejected requestID=" + requestID +
                   " reason=non-finite-point point=" + point(at));
  return rejected(nonFinitePointMessage);
}

EasyAgentCommandResult HIDAgentOperations::agentMovePointer(QPointF at, const std::string& requestID) {
  if (auto refusal = agentPointCommandRefusal("move", "Agent pointer move", at, requestID)) return *refusal;
  // The button argument is 0 and the origin authoritativeActual; a replayed move passes its
  // recorded buttons and the origin predicted.
  pointer_.movePointer(at, "agent-move:" + requestID, 0, HIDPointerOperations::PointerMoveOrigin::authoritativeActual);
  // The pointer gets the point as given and only the feedback gets the clamped one, so the two can
  // differ for a point outside the surface.
  in_.notifications.postPointerFeedback("agentMove", in_.surface.clampPhonePointToSurface(at));
  // The details repeat the requested point, not the clamped one.
  return accepted("Pointer move accepted", {{"x", InputSurfaceDiagnostics::intString(at.x())},
                                            {"y", InputSurfaceDiagnostics::intString(at.y())}});
}

EasyAgentCommandResult HIDAgentOperations::agentPointerDown(QPointF at, const std::string& requestID) {
  if (auto refusal = agentPointCommandRefusal("pointer down", "Agent pointer down", at, requestID)) return *refusal;
  // Queues no release, unlike agentClick: the caller has to follow with agentPointerUp.
  pointer_.beginPointerInteraction(at);
  in_.notifications.postPointerFeedback("agentDown", in_.surface.clampPhonePointToSurface(at));
  return accepted("Pointer down accepted");
}

EasyAgentCommandResult HIDAgentOperations::agentPointerUp(QPointF at, const std::string& requestID) {
  if (auto refusal = agentPointCommandRefusal("pointer up", "Agent pointer up", at, requestID)) return *refusal;
  // The flag is false here and at the end of a replayed drag, but true for a click and a replayed
  // "up". Keep that difference when sharing code between them.
  pointer_.endPointerInteraction(at, false);
  in_.notifications.postPointerFeedback("agentUp", in_.surface.clampPhonePointToSurface(at));
  return accepted("Pointer up accepted");
}

EasyAgentCommandResult HIDAgentOperations::agentDragStep(QPointF at, const std::string& requestID) {
  if (auto refusal = agentPointCommandRefusal("drag step", "Agent drag", at, requestID)) return *refusal;
  // Relies on an earlier agentPointerDown, since the button state is not looked at here; the
  // replayed dragMove does check it.
  pointer_.dragPointer(at);
  in_.notifications.postPointerFeedback("agentDrag", in_.surface.clampPhonePointToSurface(at));
  return accepted("Drag step accepted");
}

// Presses at once and leaves the release to a timer, so the answer "Click scheduled" normally
// comes between the two. The checks and their order are those of agentPointCommandRefusal.
EasyAgentCommandResult HIDAgentOperations::agentClick(QPointF at, int holdMilliseconds, const std::string& requestID) {
  in_.services.log("[AgentInput] click requested requestID=" + requestID + " point=" + point(at) +
                   " holdMs=" + std::to_string(holdMilliseconds));
  if (!agentCanStartHIDCommand("Agent click", requestID)) return rejected(notReadyMessage);
  if (!isFinite(at)) {
    in_.services.log("[AgentInput] click rejected requestID=" + requestID +
                     " reason=non-finite-point point=" + point(at));
    return rejected(nonFinitePointMessage);
  }
  // Keeps the hold between 20 and 2000 ms: 5 and -1 both become 20, and 5000 becomes 2000. The
  // answer reports the applied value, not the requested one.
  const int hold = std::clamp(holdMilliseconds, 20, 2000);
  if (hold != holdMilliseconds)
    in_.services.log(
        F("[AgentInput] click hold clamped requestID=%@ requested=%d applied=%d", requestID, holdMilliseconds, hold));
  pointer_.beginPointerInteraction(at);
  in_.notifications.postPointerFeedback("agentClickDown", in_.surface.clampPhonePointToSurface(at));
  // The division has to be in floating point, as 500 / 1000 in integers would give no hold at all.
  // The release does not repeat the gate check, because skipping it after the press would leave
  // the button down.
  in_.services.after(hold / 1000.0, [this, at, hold, requestID] {
    in_.services.log("[AgentInput] click release requestID=" + requestID + " point=" + point(at) +
                     " holdMs=" + std::to_string(hold));
    pointer_.endPointerInteraction(at, true);
    in_.notifications.postPointerFeedback("agentClickUp", in_.surface.clampPhonePointToSurface(at));
  });
  return accepted("Click scheduled", {{"holdMs", std::to_string(hold)}});
}

EasyAgentCommandResult HIDAgentOperations::agentScroll(double deltaY, const std::string& requestID) {
  in_.services.log("[AgentInput] scroll requested requestID=" + requestID + " deltaY=" + shortestDecimalText(deltaY));
  if (!agentCanStartHIDCommand("Agent scroll", requestID)) return rejected(notReadyMessage);
  // Refuses NaN and infinity before they reach the pointer object. A delta of 0 is finite and is
  // accepted.
  if (!std::isfinite(deltaY)) {
    in_.services.log("[AgentInput] scroll rejected requestID=" + requestID +
                     " reason=non-finite-delta deltaY=" + shortestDecimalText(deltaY));
    return rejected("Scroll deltaY is not finite");
  }
  pointer_.scrollPointer(deltaY);
  return accepted("Scroll accepted");
}

EasyAgentCommandResult HIDAgentOperations::agentTypeText(const std::string& text, const std::string& requestID) {
  // The text is translated completely before anything is sent. Characters without a HID key are
  // left out and counted instead of failing the text: three characters with one unsupported are
  // answered with 3 requested, 2 scheduled and 1 unsupported.
  const auto characters = userCharacters(text);
  in_.services.log(F("[AgentInput] type requested requestID=%@ characters=%d", requestID, characters.size()));
  if (!agentCanStartHIDCommand("Agent type", requestID)) return rejected(notReadyMessage);
  if (characters.empty()) {
    in_.services.log("[AgentInput] type rejected requestID=" + requestID + " reason=empty-text");
    return rejected("Text is empty");
  }
  auto typing = std::make_shared<AgentTyping>();
  typing->requestID = requestID;
  std::string unsupported;
  int unsupportedCount = 0;
  for (const auto& character : characters) {
    if (const auto key = HIDReports::charToHID(character)) {
      typing->entries.push_back({key->first, key->second});
    } else {
      // The increment does two jobs: it counts the character and, by its old value, puts a comma
      // before each one except the first.
      unsupported += (unsupportedCount++ ? "," : "") + QString::fromStdU32String(character).toStdString();
    }
  }
  // Like the empty text above, this returns before the cancel below, so a text with nothing to
  // type leaves a running job undisturbed.
  if (typing->entries.empty()) {
    in_.services.log("[AgentInput] type rejected requestID=" + requestID +
                     " reason=no-supported-characters unsupported=" + unsupported);
    return rejected("Text contains no supported HID characters");
  }
  if (unsupportedCount)
    in_.services.log("[AgentInput] type partial requestID=" + requestID + " unsupported=" + unsupported);
  typing->unsupportedCount = unsupportedCount;
  // Has to come before the new job is stored, because it works on agentTyping_. It also releases a
  // key that the old job still holds down.
  cancelAgentTyping("new-type");
  agentTyping_ = typing;
  const std::size_t n = typing->entries.size();
  // Even the first press is queued, with a delay of 0, so every step goes through
  // continueAgentTyping from a timer.
  typing->pending = in_.services.after(0, [this, typing] { continueAgentTyping(typing); });
  return accepted("Typing scheduled", {{"requestedCharacters", std::to_string(characters.size())},
                                       {"scheduledCharacters", std::to_string(n)},
                                       {"unsupportedCharacters", std::to_string(unsupportedCount)}});
}

// Each key is held 30 ms; keys follow each other every 80 ms. Only the next
// step is ever scheduled.
void HIDAgentOperations::continueAgentTyping(const std::shared_ptr<AgentTyping>& typing) {
  // A step left over from a cancelled or replaced job finds null or another job here and sends
  // nothing.
  if (agentTyping_ != typing) return;
  const std::size_t i = typing->index;
  const std::string& requestID = typing->requestID;
  // Calls alternate between press and release. For two keys the nominal times are press at 0 ms,
  // release at 30, press at 80 and release at 110, where the job ends.
  if (typing->pressed) {
    // No modifiers and no keys make the report that lifts the key.
    keyboard_.writeKeyboardReport(0, {}, F("Agent type release requestID=%@ index=%d", requestID, i), false);
    typing->pressed = false;
    ++typing->index;
    if (typing->index == typing->entries.size()) {
      in_.services.log(F("[AgentInput] type completed requestID=%@ sentCharacters=%d unsupportedCharacters=%d",
                         requestID, typing->entries.size(), typing->unsupportedCount));
      // With the member empty, a later cancelAgentTyping does nothing and logs no cancellation for
      // a text that was finished.
      agentTyping_.reset();
      return;
    }
    typing->pending = in_.services.after(0.050, [this, typing] { continueAgentTyping(typing); });
    return;
  }
  const auto [code, modifiers] = typing->entries[i];
  // The result of the write is not looked at, so the job keeps its rhythm and the counts it logs
  // are keys worked through, not writes confirmed.
  keyboard_.writeKeyboardReport(modifiers, {code}, F("Agent type press requestID=%@ index=%d", requestID, i), false);
  typing->pressed = true;
  typing->pending = in_.services.after(0.030, [this, typing] { continueAgentTyping(typing); });
}

void HIDAgentOperations::cancelAgentTyping(const std::string& reason) {
  // Moving leaves the member null, so a step that still fires after this no longer sees its job as
  // the current one.
  auto typing = std::move(agentTyping_);
  if (!typing) return;
  if (typing->pending) typing->pending->cancel();
  // A key that is still down counts as remaining. With 5 entries, index 2 and that key pressed,
  // the log says 2 sent and 3 remaining.
  in_.services.log(F("[AgentInput] type cancelled requestID=%@ reason=%@ sentCharacters=%d remainingCharacters=%d",
                     typing->requestID, reason, typing->index, typing->entries.size() - typing->index));
  // A key left down would repeat on the phone.
  if (typing->pressed)
    keyboard_.writeKeyboardReport(
        0, {}, F("Agent type release requestID=%@ index=%d", typing->requestID, typing->index), false);
}

EasyAgentCommandResult HIDAgentOperations::agentPressKey(std::uint8_t hidUsage, std::uint8_t modifiers,
                                                         int holdMilliseconds, const std::string& requestID) {
  in_.services.log("[AgentInput] key requested requestID=" + requestID + " hidUsage=0x" + hex2(hidUsage) +
                   " modifiers=0x" + hex2(modifiers) + " holdMs=" + std::to_string(holdMilliseconds));
  if (!agentCanStartHIDCommand("Agent key", requestID)) return rejected(notReadyMessage);
  // Usage 0 means that no key is pressed in a HID keyboard report. Refusing it also means that
  // modifiers cannot be pressed alone through this method.
  if (hidUsage == 0) {
    in_.services.log("[AgentInput] key rejected requestID=" + requestID + " reason=zero-hid-usage");
    return rejected("HID usage cannot be zero");
  }
  // The upper limit is half that of a click: 1500 becomes 1000, and anything below 20 becomes 20.
  const int hold = std::clamp(holdMilliseconds, 20, 1000);
  if (hold != holdMilliseconds)
    in_.services.log(
        F("[AgentInput] key hold clamped requestID=%@ requested=%d applied=%d", requestID, holdMilliseconds, hold));
  // A press that was not written returns here, before a release is queued for it.
  if (!keyboard_.writeKeyboardReport(modifiers, {hidUsage}, "Agent key press requestID=" + requestID, false)) {
    in_.services.log("[AgentInput] key press failed requestID=" + requestID);
    return rejected("Keyboard press was not written");
  }
  // The empty report lifts the modifiers together with the key. As with a click, the release does
  // not pass the gate check again.
  in_.services.after(hold / 1000.0, [this, requestID] {
    keyboard_.writeKeyboardReport(0, {}, "Agent key release requestID=" + requestID, false);
  });
  return accepted("Key scheduled", {{"holdMs", std::to_string(hold)}});
}

// ---------------------------------------------------------------- replay

EasyAgentCommandResult HIDAgentOperations::automationReplayPointer(const std::string& phase, QPointF at,
                                                                   std::optional<int> buttons,
                                                                   const std::string& requestID) {
  in_.services.log("[EasyAutomationReplay] pointer requested requestID=" + requestID + " phase=" + phase +
                   " point=" + point(at) + " buttons=" + (buttons ? std::to_string(*buttons) : std::string("nil")));
  if (!automationReplayCanForward("pointer", requestID, true)) return rejected(notReadyMessage);
  if (!isFinite(at)) {
    in_.services.log("[EasyAutomationReplay] pointer rejected requestID=" + requestID + " phase=" + phase +
                     " reason=non-finite-point point=" + point(at));
    return rejected(nonFinitePointMessage);
  }
  // A missing value counts as 0 and the rest is limited to one byte: 300 becomes 255 and -1
  // becomes 0. Only the "move" phase uses it; the other phases work through the button state that
  // the pointer object keeps.
  const auto byte = static_cast<std::uint8_t>(std::clamp(buttons.value_or(0), 0, 255));
  const QPointF feedbackPoint = in_.surface.clampPhonePointToSurface(at);
  // Phases are compared as exact text, so a different spelling or case ends in the refusal at the
  // bottom.
  if (phase == "down") {
    pointer_.beginPointerInteraction(at);
    in_.notifications.postPointerFeedback("automationReplayDown", feedbackPoint);
    return accepted("Pointer down replayed");
  }
  if (phase == "up") {
    pointer_.endPointerInteraction(at, true);
    in_.notifications.postPointerFeedback("automationReplayUp", feedbackPoint);
    return accepted("Pointer up replayed");
  }
  if (phase == "move") {
    // The recorded buttons go along with the move, so a button held in the recording is passed on
    // here too.
    pointer_.movePointer(at, "automation-replay-move:" + requestID, byte,
                         HIDPointerOperations::PointerMoveOrigin::predicted);
    in_.notifications.postPointerFeedback("automationReplayMove", feedbackPoint);
    return accepted("Pointer move replayed");
  }
  // An empty result means that the phase is not a drag phase either, which leaves only the
  // refusal.
  if (auto replayed = replayPointerDrag(phase, at, feedbackPoint, requestID)) return *replayed;
  in_.services.log("[EasyAutomationReplay] pointer rejected requestID=" + requestID +
                   " reason=unsupported-phase phase=" + phase);
  return rejected("Unsupported pointer phase");
}

// The drag phases of a replayed pointer; none for another phase.
std::optional<EasyAgentCommandResult> HIDAgentOperations::replayPointerDrag(const std::string& phase, QPointF at,
                                                                            QPointF feedbackPoint,
                                                                            const std::string& requestID) {
  if (phase == "dragStart") {
    // A recording may have a "down" before its drag. The press is then kept and not begun a second
    // time, and the point of this step goes to the feedback only.
    if (pointer_.isPointerButtonDown())
      in_.services.log("[EasyAutomationReplay] dragStart reused active pointer button requestID=" + requestID);
    else pointer_.beginPointerInteraction(at);
    in_.notifications.postPointerFeedback("automationReplayDragStart", feedbackPoint);
    return accepted("Pointer drag start replayed");
  }
  if (phase == "dragMove") {
    // If the press is missing, it is made at this step's point, so the drag then begins here and
    // not at its recorded start. The following steps find the button down and drag normally.
    if (pointer_.isPointerButtonDown()) {
      pointer_.dragPointer(at);
    } else {
      in_.services.log("[EasyAutomationReplay] dragMove recovered missing pointer button requestID=" + requestID);
      pointer_.beginPointerInteraction(at);
    }
    in_.notifications.postPointerFeedback("automationReplayDrag", feedbackPoint);
    return accepted("Pointer drag move replayed");
  }
  if (phase == "dragEnd") {
    // Without a button known to be down, a release of all buttons is still sent, so that the phone
    // is not left holding one. That release takes no point; the point is used for the feedback
    // alone.
    if (pointer_.isPointerButtonDown()) {
      pointer_.endPointerInteraction(at, false);
    } else {
      in_.services.log("[EasyAutomationReplay] dragEnd found no pointer button down requestID=" + requestID +
                       "; sending release");
      resets_.sendAllPointerButtonsReleased("automation-replay-dragEnd:" + requestID);
    }
    in_.notifications.postPointerFeedback("automationReplayDragEnd", feedbackPoint);
    return accepted("Pointer drag end replayed");
  }
  return std::nullopt;
}

EasyAgentCommandResult HIDAgentOperations::automationReplayMouseWheel(std::int8_t wheel, const std::string& requestID) {
  in_.services.log(F("[EasyAutomationReplay] wheel requested requestID=%@ wheel=%d", requestID, wheel));
  if (!automationReplayCanForward("mouseWheel", requestID, false)) return rejected(notReadyMessage);
  // The recorded step is passed on unchanged through scrollWheel, while the agent's deltaY goes
  // through scrollPointer.
  pointer_.scrollWheel(0, wheel);
  return accepted("Mouse wheel replayed");
}

EasyAgentCommandResult HIDAgentOperations::automationReplayKeyboardReport(std::uint8_t modifiers,
                                                                          const std::vector<std::uint8_t>& keys,
                                                                          const std::string& requestID) {
  in_.services.log("[EasyAutomationReplay] keyboard requested requestID=" + requestID + " modifiers=0x" +
                   hex2(modifiers) + " keys=" + HIDKeyboardInput::hidKeyListDescription(keys));
  if (!automationReplayCanForward("keyboard", requestID, false)) return rejected(notReadyMessage);
  // Writes this one report and queues no release, unlike agentPressKey. The replayed sequence has
  // to bring its own report with the keys lifted, or they stay down.
  if (!keyboard_.writeKeyboardReport(modifiers, keys, "AutomationReplay keyboard requestID=" + requestID, false)) {
    in_.services.log("[EasyAutomationReplay] keyboard rejected requestID=" + requestID + " reason=write-failed");
    return rejected("Keyboard report was not written");
  }
  return accepted("Keyboard report replayed");
}

// Writes the value directly to the report sink as a single report. No release is queued here
// either, so the sequence has to supply the value that ends the press.
EasyAgentCommandResult HIDAgentOperations::automationReplayConsumerControlValue(std::uint16_t value,
                                                                                const std::string& requestID) {
  in_.services.log(F("[EasyAutomationReplay] consumer requested requestID=%@ value=0x%04X", requestID, value));
  if (!automationReplayCanForward("consumerControl", requestID, false)) return rejected(notReadyMessage);
  const int status =
      in_.reports.writeInterruptReport(HIDReports::consumer(value), "AutomationReplay consumer requestID=" + requestID);
  // The sink reports success as 0, the reverse of writeKeyboardReport, whose result is true when
  // the report was written.
  if (status != 0) {
    in_.services.log(F("[EasyAutomationReplay] consumer write failed requestID=%@ result=%d", requestID, status));
    return rejected("Consumer control report was not written");
  }
  return accepted("Consumer control replayed");
}

}  // namespace velmora
