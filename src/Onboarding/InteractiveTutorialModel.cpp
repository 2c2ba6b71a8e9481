/*
 * Defines the tutorial's two scripted flows and the rules that decide when a step is done. Each
 * flow is a fixed list of steps, and each step names the event it waits for; completedBy compares
 * an incoming event with that completion. The text conversions turn targets, step IDs, flow IDs
 * and phases into names and back, by searching the tables below with the same toString functions
 * that write the names. The flows are built once and shared by reference.
 */
#include "Onboarding/InteractiveTutorialModel.h"

namespace velmora {

namespace {

// Finds the enumerator whose toString equals the text exactly, case included, so whatever toString
// writes reads back to the same value. Unknown or empty text gives nullopt. The array length N is
// deduced from the table, so a table can grow without a change here.
template <typename E, std::size_t N>
std::optional<E> fromRaw(std::string_view raw, const E (&all)[N]) {
  for (E value : all)
    if (raw == toString(value)) return value;
  return std::nullopt;
}

// A target left out of this table still converts to text but cannot be read back, because fromRaw
// sees just what is listed. A new enumerator therefore needs an entry here and a case in toString.
constexpr InteractiveTutorialTarget allTargets[] = {
    InteractiveTutorialTarget::easyConnectKeyboard, InteractiveTutorialTarget::easySetupMouseControl,
    InteractiveTutorialTarget::bluetoothPrepareButton, InteractiveTutorialTarget::bluetoothChooseIPhoneButton,
    InteractiveTutorialTarget::easyAirPlayCard};
// Must list each step ID, for the same reason as the targets; the order has no effect on the
// result, since the names are distinct.
constexpr InteractiveTutorialStepID allStepIDs[] = {
    InteractiveTutorialStepID::welcome,           InteractiveTutorialStepID::seeIPhoneScreen,
    InteractiveTutorialStepID::openKeyboardPanel, InteractiveTutorialStepID::prepareBluetooth,
    InteractiveTutorialStepID::chooseIPhone,      InteractiveTutorialStepID::macBluetoothSelector,
    InteractiveTutorialStepID::restartAlert,      InteractiveTutorialStepID::postBluetoothRestart,
    InteractiveTutorialStepID::setupMouseControl};
constexpr InteractiveTutorialFlow::FlowID allFlowIDs[] = {InteractiveTutorialFlow::FlowID::firstBluetoothSetup,
                                                          InteractiveTutorialFlow::FlowID::postBluetoothRestart};
// Serves the strict phase parser; interactiveTutorialPhaseFromStored compares its own literals, so
// a new phase has to be added in both places.
constexpr InteractiveTutorialPhase allPhases[] = {InteractiveTutorialPhase::fresh,
                                                  InteractiveTutorialPhase::bluetoothRestartPending,
                                                  InteractiveTutorialPhase::completed};

using Event = InteractiveTutorialEvent;
using Kind = InteractiveTutorialStepKind;
using Style = InteractiveTutorialAttentionStyle;
using ID = InteractiveTutorialStepID;
using Target = InteractiveTutorialTarget;

}  // namespace

std::string toString(InteractiveTutorialTarget target) {
  switch (target) {
    case Target::easyConnectKeyboard: return "easyConnectKeyboard";
    case Target::easySetupMouseControl: return "easySetupMouseControl";
    case Target::bluetoothPrepareButton: return "bluetoothPrepareButton";
    case Target::bluetoothChooseIPhoneButton: return "bluetoothChooseIPhoneButton";
    case Target::easyAirPlayCard: return "easyAirPlayCard";
  }
  // Reached just for a value outside the enum. It is not an entry in the table, so "?" does not
  // read back as a target.
  return "?";
}

std::optional<InteractiveTutorialTarget> interactiveTutorialTargetFromRawValue(std::string_view raw) {
  return fromRaw(raw, allTargets);
}

std::string toString(InteractiveTutorialStepID id) {
  switch (id) {
    case ID::welcome: return "welcome";
    case ID::seeIPhoneScreen: return "seeIPhoneScreen";
    case ID::openKeyboardPanel: return "openKeyboardPanel";
    case ID::prepareBluetooth: return "prepareBluetooth";
    case ID::chooseIPhone: return "chooseIPhone";
    case ID::macBluetoothSelector: return "macBluetoothSelector";
    case ID::restartAlert: return "restartAlert";
    case ID::postBluetoothRestart: return "postBluetoothRestart";
    case ID::setupMouseControl: return "setupMouseControl";
  }
  return "?";
}

std::optional<InteractiveTutorialStepID> interactiveTutorialStepIDFromRawValue(std::string_view raw) {
  return fromRaw(raw, allStepIDs);
}

std::string InteractiveTutorialEvent::diagnosticName() const {
  switch (kind) {
    // The target is appended for this kind alone, giving for example
    // "targetAction:easyConnectKeyboard"; for the other kinds the field is a default without
    // meaning.
    case Kind::targetAction: return "targetAction:" + toString(target);
    case Kind::primaryAction: return "primaryAction";
    case Kind::bluetoothPrepared: return "bluetoothPrepared";
    case Kind::savedBluetoothDevicePresent: return "savedBluetoothDevicePresent";
    case Kind::bluetoothSelectorAccepted: return "bluetoothSelectorAccepted";
    case Kind::firstPairingRestartAlertShown: return "firstPairingRestartAlertShown";
    case Kind::pictureArrived: return "pictureArrived";
  }
  return "?";
}

std::string diagnosticName(const std::optional<InteractiveTutorialCompletion>& completion) {
  return completion ? completion->diagnosticName() : "none";
}

bool completionMatches(const std::optional<InteractiveTutorialCompletion>& completion,
                       const InteractiveTutorialEvent& event) {
  // A step without a completion matches no event. The presence test must come first, as it guards
  // the dereference.
  return completion && *completion == event;
}

std::string InteractiveTutorialStepKind::logName() const {
  switch (kase) {
    case Case::message: return "message";
    // The target tells one spotlight from another in the log, as in "spotlight:easyAirPlayCard"; a
    // message's button title is left out.
    case Case::spotlight: return "spotlight:" + toString(target);
    case Case::systemSheetInstructions: return "systemSheetInstructions";
    case Case::wait: return "wait";
  }
  return "?";
}

QSizeF InteractiveTutorialStep::systemInstructionPanelSize() const {
  // The checks run from most to least specific and the first match wins. The selector step gets
  // the tallest panel whatever its media or bullets; it carries seven bullets.
  if (id == ID::macBluetoothSelector) return {400, 700};
  if (media) return {380, 560};
  // Both conditions are needed for the small panel. The restartAlert step has just four bullets
  // but is emphasized, so it gets 380 by 500 instead.
  if (attentionStyle == Style::standard && bullets.size() <= 4) return {340, 430};
  return {380, 500};
}

bool InteractiveTutorialStep::completedBy(const InteractiveTutorialEvent& event) const {
  if (completionMatches(completion, event)) return true;
  // A spotlight with a button title has a second way to finish. The seeIPhoneScreen step completes
  // on pictureArrived or on a press of "Continue to keyboard setup". A spotlight without a title,
  // such as openKeyboardPanel, ignores primaryAction, so a stray one cannot skip the click it asks
  // for.
  return kind.kase == Kind::Case::spotlight && !kind.primaryActionTitle.empty() &&
         event.kind == Event::Kind::primaryAction;
}

// The steps before the restart, in list order: welcome, picture, keyboard panel, Bluetooth
// preparation, choosing the phone, the system selector, and the wait for the restart alert. The
// last two name chooseIPhone as their retry step, so a retry points back to where the selector is
// opened. Just the final wait has a timeout, 8 seconds, with a message for the user.
const InteractiveTutorialFlow& InteractiveTutorialFlow::firstBluetoothSetup() {
  // A function-local static is built on the first call, once even with several threads, and the
  // returned reference stays valid until program exit. The steps are filled by position, so the
  // values must follow the member order of InteractiveTutorialStep: after the style come media,
  // completion, timeout seconds, timeout message and retry step. Several neighbours are nullopt,
  // so a swapped pair can still compile.
  static const InteractiveTutorialFlow flow{
      FlowID::firstBluetoothSetup,
      {
          {ID::welcome,
           Kind::message("Let's do it"),
           "Welcome to Velmora",
           "Thanks for taking a moment to set this up. Velmora needs a short required pairing step so keyboard and "
           "mouse control work reliably. We will walk you through it.",
           // The picture comes first and needs no pairing; say so before the pairing tour.
           {"To see your iPhone first: on the iPhone open Screen Mirroring, choose Velmora and type the PIN "
            "Velmora shows here. Skip tutorial takes you straight there.",
            "It is quick.", "You will only need to click what is highlighted.",
            "If the system or iPhone takes a second, just stay with the guide."},
           Style::standard,
           std::nullopt,
           Event{Event::Kind::primaryAction},
           std::nullopt,
           std::nullopt,
           std::nullopt},
          // The picture needs only Start and the PIN; input comes after it.
          {ID::seeIPhoneScreen,
           Kind::spotlight(Target::easyAirPlayCard, "Continue to keyboard setup"),
           "See your iPhone's screen",
           "On the iPhone, open Screen Mirroring, choose Velmora and type the PIN Velmora shows here.",
           {},
           Style::standard,
           std::nullopt,
           Event{Event::Kind::pictureArrived},
           std::nullopt,
           std::nullopt,
           std::nullopt},
          {ID::openKeyboardPanel,
           Kind::spotlight(Target::easyConnectKeyboard),
           "Connect keyboard input",
           "Click Connect Keyboard to open the Bluetooth keyboard setup.",
           {},
           Style::standard,
           std::nullopt,
           Event::targetAction(Target::easyConnectKeyboard),
           std::nullopt,
           std::nullopt,
           std::nullopt},
          {ID::prepareBluetooth,
           Kind::spotlight(Target::bluetoothPrepareButton),
           "Prepare Bluetooth",
           "Click Prepare Bluetooth and wait until Velmora enables iPhone selection.",
           {},
           Style::standard,
           std::nullopt,
           Event{Event::Kind::bluetoothPrepared},
           std::nullopt,
           std::nullopt,
           std::nullopt},
          {ID::chooseIPhone,
           Kind::spotlight(Target::bluetoothChooseIPhoneButton),
           "Choose your iPhone",
           "Click Choose iPhone to open the Bluetooth selector.",
           {},
           Style::standard,
           std::nullopt,
           Event::targetAction(Target::bluetoothChooseIPhoneButton),
           std::nullopt,
           std::nullopt,
           std::nullopt},
          {ID::macBluetoothSelector,
           Kind::systemSheetInstructions(),
           "Select your iPhone",
           "Some steps happen on your iPhone. Others happen here on this computer. Follow them in order, then press Select "
           "when your iPhone is highlighted.",
           {"Open Bluetooth Settings on your iPhone.",
            "Forget this computer if it is already paired. This is required.",
            "On the iPhone, tap this computer's name under Other Devices.",
            "Confirm the same pairing code here and on your iPhone.", "Confirm pairing on your iPhone.",
            "Find your iPhone in the Bluetooth selector's list. It can take a few seconds to appear.",
            "Make sure your iPhone is highlighted, then press Select."},
           Style::critical,
           std::nullopt,
           Event{Event::Kind::bluetoothSelectorAccepted},
           std::nullopt,
           std::nullopt,
           ID::chooseIPhone},
          {ID::restartAlert,
           Kind::wait(),
           "Finishing pairing",
           "Velmora is waiting for the first Bluetooth pairing to finish. When the system confirms the iPhone, a restart "
           "dialog should open automatically.",
           {"If the dialog appears, choose Restart Velmora.",
            "If no dialog appears, a Retry step button comes after a few seconds: press it and select the iPhone again.",
            "After restart, open Screen Mirroring on the iPhone and look for Velmora.",
            // Without a phone the wait never ends; say what it needs and the way out.
            "Pairing needs your iPhone nearby with Bluetooth Settings open. No iPhone now? Skip tutorial takes you "
            "to the picture: open Screen Mirroring on the iPhone and type the PIN Velmora shows. Connect Keyboard "
            "opens this pairing again later."},
           Style::emphasized,
           std::nullopt,
           Event{Event::Kind::firstPairingRestartAlertShown},
           8.0,
           "No restart dialog appeared. Press Retry step, select the iPhone again, and keep Bluetooth Settings open "
           "on the iPhone.",
           ID::chooseIPhone},
      }};
  return flow;
}

// The steps after the restart: a message finished by its Continue button, then a spotlight
// finished by the click on Setup Mouse Control. Neither has a timeout or a retry step. It is built
// and shared in the same way as the first flow.
const InteractiveTutorialFlow& InteractiveTutorialFlow::postBluetoothRestart() {
  static const InteractiveTutorialFlow flow{
      FlowID::postBluetoothRestart,
      {
          {ID::postBluetoothRestart,
           Kind::message("Continue"),
           "Setup complete",
           "Velmora saved the Bluetooth pairing. One last required step: set up mouse control so clicks and gestures "
           "work on the iPhone.",
           {"Click Continue, then press Setup Mouse Control.", "Velmora will show the mouse setup video next."},
           Style::celebratory,
           std::nullopt,
           Event{Event::Kind::primaryAction},
           std::nullopt,
           std::nullopt,
           std::nullopt},
          {ID::setupMouseControl,
           Kind::spotlight(Target::easySetupMouseControl),
           "Setup mouse control",
           "Click Setup Mouse Control to configure AssistiveTouch for mouse input.",
           {},
           Style::emphasized,
           std::nullopt,
           Event::targetAction(Target::easySetupMouseControl),
           std::nullopt,
           std::nullopt,
           std::nullopt},
      }};
  return flow;
}

std::string toString(InteractiveTutorialFlow::FlowID id) {
  // A two-way choice: whatever is not firstBluetoothSetup is named "postBluetoothRestart", so a
  // third flow would need its own branch here and an entry in allFlowIDs.
  return id == InteractiveTutorialFlow::FlowID::firstBluetoothSetup ? "firstBluetoothSetup" : "postBluetoothRestart";
}

std::optional<InteractiveTutorialFlow::FlowID> interactiveTutorialFlowIDFromRawValue(std::string_view raw) {
  return fromRaw(raw, allFlowIDs);
}

std::string toString(InteractiveTutorialPhase phase) {
  switch (phase) {
    case InteractiveTutorialPhase::fresh: return "fresh";
    case InteractiveTutorialPhase::bluetoothRestartPending: return "bluetoothRestartPending";
    case InteractiveTutorialPhase::completed: return "completed";
  }
  // Unlike the "?" of targets and step IDs, the fallback is a real phase name, matching how
  // unknown stored text is read.
  return "fresh";
}

// The strict reader: unknown text gives nullopt, so a caller can tell a bad name from the fresh
// phase, which interactiveTutorialPhaseFromStored does not allow.
std::optional<InteractiveTutorialPhase> interactiveTutorialPhaseFromRawValue(std::string_view raw) {
  return fromRaw(raw, allPhases);
}

InteractiveTutorialPhase interactiveTutorialPhaseFromStored(const std::optional<std::string>& stored) {
  // An absent value compares unequal to the literal, so no separate test for it is needed; it
  // drops through both checks and reads as fresh, just like misspelled text.
  if (stored == "completed") return InteractiveTutorialPhase::completed;
  if (stored == "bluetoothRestartPending") return InteractiveTutorialPhase::bluetoothRestartPending;
  return InteractiveTutorialPhase::fresh;
}

}  // namespace velmora
