// Which recorded inputs replay, and what each sends.
#include <gtest/gtest.h>

#include "Automation/EasyAutomationReplayEngine.h"
#include "Automation/EasyAutomationReplayInput.h"
#include "ReplayTargetRecorder.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Builds an input with a fixed source text. Arguments left out stay empty, which is how the cases
// below express a recording that lacks a point, buttons or a detail.
EasyAutomationReplayInput input(std::string kind, std::string phase, std::map<std::string, std::string> details = {},
                                std::optional<EasyAutomationReplayPoint> point = std::nullopt,
                                std::optional<std::int64_t> buttons = std::nullopt) {
  return {std::move(kind), std::move(phase), "source", point, buttons, std::move(details)};
}

}  // namespace

// Checks the three readers that turn recorded detail text into numbers. They differ in strictness:
// the integer reader accepts surrounding blanks, the wheel reader refuses them, and the key list
// reader skips bad entries instead of failing as a whole.
TEST(EasyAutomationReplayInput, TextReaders) {
  struct IntCase {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // A 0x prefix in either case selects base 16, so "0x1F" is 1 * 16 + 15 = 31, and a sign may even
  // follow the prefix. The whole text has to be a number: "31a" gives nothing rather than 31. One
  // past the 64-bit maximum also gives nothing; it neither wraps nor clamps.
  for (const auto& c : std::vector<IntCase>{{"0x1F", 31},
                                            {"0X1f", 31},
                                            {" 31\n", 31},
                                            {"-2", -2},
                                            {"+7", 7},
                                            {"0x-5", -5},
                                            {"9223372036854775807", INT64_MAX},
                                            {"-9223372036854775808", INT64_MIN},
                                            {"9223372036854775808", std::nullopt},
                                            {"0x", std::nullopt},
                                            {"+", std::nullopt},
                                            {"", std::nullopt},
                                            {"1.5", std::nullopt},
                                            {"31a", std::nullopt},
                                            {"+-1", std::nullopt}}) {
    const std::string text = c.text;
    EXPECT_EQ(EasyAutomationReplayInput::parseInt(&text), c.value) << '"' << c.text << '"';
  }
  // A null pointer stands for a detail that was not recorded and reads the same as unparseable
  // text.
  EXPECT_EQ(EasyAutomationReplayInput::parseInt(nullptr), std::nullopt);

  struct WheelCase {
    const char* text;
    std::optional<std::int8_t> step;
  };
  // The fraction is cut toward zero, then the value is clamped to a signed byte: "-3.7" gives -3,
  // "300" gives 127 and "-200" gives -128. "0.4" gives 0, which is still a value and not a missing
  // one. Infinity and NaN are refused, not clamped.
  for (const auto& c : std::vector<WheelCase>{{"2.9", 2},
                                              {"-3.7", -3},
                                              {"300", 127},
                                              {"-200", -128},
                                              {"0.4", 0},
                                              {"-1.0000", -1},
                                              {"1e1", 10},
                                              {" 2", std::nullopt},
                                              {"2 ", std::nullopt},
                                              {"", std::nullopt},
                                              {"2,5", std::nullopt},
                                              {"inf", std::nullopt},
                                              {"nan", std::nullopt}}) {
    EXPECT_EQ(input("scroll", "scroll", {{"boundedWheelDelta", c.text}}).replayWheelDelta(), c.step) << c.text;
  }
  EXPECT_EQ(input("scroll", "scroll").replayWheelDelta(), std::nullopt);

  using Keys = std::vector<std::uint8_t>;
  struct KeysCase {
    const char* text;
    std::optional<Keys> keys;
  };
  // Brackets are ignored, even doubled ones, and the rest is split at commas. Entries that are
  // empty, not numeric or outside 0 to 255 are dropped one by one, so "4,,300,x,5" leaves 4 and 5.
  // Order and duplicates are kept, as "[4,4,-1,255]" shows.
  for (const auto& c : std::vector<KeysCase>{{"[0x04, 0x05]", Keys{4, 5}},
                                             {"4,,300,x,5", Keys{4, 5}},
                                             {"[]", Keys{}},
                                             {" [ ] ", Keys{}},
                                             {"0x04,abc,0x1FF,0x05", Keys{4, 5}},
                                             {"[4,4,-1,255]", Keys{4, 4, 255}},
                                             {"[[0x2C]]", Keys{0x2C}}}) {
    EXPECT_EQ(input("keyboardReport", "keyPress", {{"keys", c.text}}).replayKeys(), c.keys) << c.text;
  }
  // A missing list differs from "[]": the empty list is a valid report with no key held, while a
  // missing one gives no report to send.
  EXPECT_EQ(input("keyboardReport", "keyPress").replayKeys(), std::nullopt);
}

// An input is replayable only if its kind and phase are known and the data that kind needs can be
// read.
TEST(EasyAutomationReplayInput, Replayability) {
  const EasyAutomationReplayPoint p{10, 20};
  struct Case {
    const char* name;
    EasyAutomationReplayInput in;
    bool replayable;
  };
  // Kinds match case-sensitively, and of the pointer phases here "tap" is refused even with a
  // point. Modifiers must fit one byte, so 0x100 (256) fails, and consumer values must fit 16
  // bits, so 0xE9 passes and 0x10000 (65536) fails.
  const std::vector<Case> cases = {
      {"pointer down", input("pointer", "down", {}, p), true},
      {"pointer dragEnd", input("pointer", "dragEnd", {}, p), true},
      {"pointer tap", input("pointer", "tap", {}, p), false},
      {"pointer without point", input("pointer", "down"), false},
      {"capital Pointer", input("Pointer", "down", {}, p), false},
      {"scroll", input("scroll", "scroll", {{"boundedWheelDelta", "-1.0000"}}), true},
      {"scroll with a blank", input("scroll", "scroll", {{"boundedWheelDelta", "1.0 "}}), false},
      {"empty key report", input("keyboardReport", "keyRelease", {{"modifiers", "0x02"}, {"keys", "[]"}}), true},
      {"modifiers 0x100", input("keyboardReport", "keyPress", {{"modifiers", "0x100"}, {"keys", "[]"}}), false},
      {"modifiers -1", input("keyboardReport", "keyPress", {{"modifiers", "-1"}, {"keys", "[]"}}), false},
      {"no keys", input("keyboardReport", "keyPress", {{"modifiers", "0x00"}}), false},
      {"consumer 0xE9", input("consumerControl", "consumerPress", {{"value", "0xE9"}}), true},
      {"consumer 0x10000", input("consumerControl", "consumerPress", {{"value", "0x10000"}}), false},
      {"consumer without value", input("consumerControl", "consumerPress"), false},
      {"other kind", input("gesture", "down", {}, p), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.isReplayable(), c.replayable) << c.name;
}

// Runs execute directly, without a queue or a stored session, and compares the text the target
// logs for each operation.
TEST(EasyAutomationReplayInput, ExecuteSendsOneOperationWithTheRequestIdentifier) {
  ReplayTargetRecorder target;
  // Without an input this makes a lifecycle event; otherwise the event takes its kind and phase
  // from the input. The sequence number matters because it becomes part of the request identifier.
  auto event = [](std::int64_t sequence, std::optional<EasyAutomationReplayInput> in) {
    return EasyAutomationReplayEvent{sequence, 0, in ? in->kind : "recording", in ? in->phase : "started", "r", in};
  };
  const EasyAutomationReplayPoint p{195.5, 422};
  EXPECT_EQ(EasyAutomationReplayEngine::execute(event(12, input("pointer", "down", {}, p, 1)), target).message, "sent");
  // No buttons were recorded here, and the target must see "none" rather than 0, which would mean
  // that all buttons are up.
  EXPECT_EQ(EasyAutomationReplayEngine::execute(event(13, input("pointer", "move", {}, p)), target).message, "sent");
  EXPECT_EQ(
      EasyAutomationReplayEngine::execute(event(0, input("scroll", "scroll", {{"boundedWheelDelta", "-200"}})), target)
          .message,
      "sent");
  EXPECT_EQ(EasyAutomationReplayEngine::execute(
                event(5, input("keyboardReport", "keyPress", {{"modifiers", "0x02"}, {"keys", "[0x04,0x05]"}})), target)
                .message,
            "sent");
  EXPECT_EQ(EasyAutomationReplayEngine::execute(
                event(6, input("consumerControl", "consumerPress", {{"value", "0xE9"}})), target)
                .message,
            "sent");
  // One call for each execute, in order. The identifier joins sequence, kind and phase, so event
  // 12 gives automation-replay-12-pointer-down. The values arrive already converted: wheel -200 as
  // -128, modifiers 0x02 as 2, consumer 0xE9 as 233.
  EXPECT_EQ(target.calls, (std::vector<std::string>{
                              "pointer down (195.5,422) buttons=1 automation-replay-12-pointer-down",
                              "pointer move (195.5,422) buttons=none automation-replay-13-pointer-move",
                              "wheel -128 automation-replay-0-scroll-scroll",
                              "keyboard 2 [4,5] automation-replay-5-keyboardReport-keyPress",
                              "consumer 233 automation-replay-6-consumerControl-consumerPress",
                          }));

  // What is not sent answers for itself, with no details.
  target.calls.clear();
  struct Refusal {
    EasyAutomationReplayEvent event;
    bool accepted;
    const char* message;
  };
  // The accepted flag separates two outcomes that both send nothing. Lifecycle events and unknown
  // kinds such as "gesture" are skipped and count as accepted, while a known kind whose data is
  // missing or out of range is refused with a message naming what it lacks.
  for (const auto& r :
       std::vector<Refusal>{{event(1, std::nullopt), true, "Lifecycle event skipped"},
                            {event(2, input("pointer", "down")), false, "Pointer event has no phone point"},
                            {event(3, input("scroll", "scroll")), false, "Scroll event has no wheel delta"},
                            {event(4, input("keyboardReport", "keyPress", {{"modifiers", "0x100"}, {"keys", "[]"}})),
                             false, "Keyboard event has no report"},
                            {event(5, input("consumerControl", "consumerPress", {{"value", "-1"}})), false,
                             "Consumer event has no value"},
                            {event(6, input("gesture", "pinch")), true, "Unsupported input skipped"}}) {
    const auto result = EasyAutomationReplayEngine::execute(r.event, target);
    EXPECT_EQ(result.accepted, r.accepted) << r.message;
    EXPECT_EQ(result.message, r.message);
    EXPECT_TRUE(result.details.empty());
  }
  // The log was cleared before the loop, so an empty one proves that none of the six events
  // reached the target.
  EXPECT_TRUE(target.calls.empty());
}
