// The report builders spelled out byte for byte, so that the link tests,
// which build their expected reports with them, rest on known bytes.
#include <gtest/gtest.h>

#include "Bluetooth/HIDReports.h"

using namespace velmora;
using Report = HIDReports::Report;

// Input reports start with 0xA1 and the report id; the handshake and protocol messages at the end
// of the table carry no id.
TEST(HIDReports, BuildersWriteTheDescriptorsLayouts) {
  // One key more than a keyboard report holds: 4 to 9 fill the six slots, 10 is dropped, and the
  // last byte stays 0.
  const std::uint8_t many[] = {4, 5, 6, 7, 8, 9, 10};
  struct Case {
    const char* name;
    Report built, bytes;
  };
  // Signed values go out as two's complement, so -1 is 0xFF and -3 is 0xFD, and 16-bit values low
  // byte first, so 0x1234 is 0x34, 0x12. consumerValue(n) sets bit n: 2 lands in the first byte,
  // 10 in the second as 0x04, and 16 falls outside both.
  for (const auto& c : std::vector<Case>{
           {"keyboard",
            HIDReports::keyboard(0x02, std::vector<std::uint8_t>{0x1F}),
            {0xA1, 0x01, 0x02, 0, 0x1F, 0, 0, 0, 0, 0, 0}},
           {"keyboard keeps six keys", HIDReports::keyboard(0, many), {0xA1, 0x01, 0, 0, 4, 5, 6, 7, 8, 9, 0}},
           {"empty keyboard", HIDReports::emptyKeyboard(), {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
           {"consumer low byte", HIDReports::consumer(HIDReports::consumerValue(2)), {0xA1, 0x02, 0x04, 0x00}},
           {"consumer high byte", HIDReports::consumer(HIDReports::consumerValue(10)), {0xA1, 0x02, 0x00, 0x04}},
           {"consumer bit beyond the report", HIDReports::consumer(HIDReports::consumerValue(16)), {0xA1, 0x02, 0, 0}},
           {"consumer release", HIDReports::consumerRelease(), {0xA1, 0x02, 0, 0}},
           {"relative", HIDReports::relativeMouse(1, -1, 127, 0, -3), {0xA1, 0x0A, 1, 0xFF, 0x7F, 0, 0xFD}},
           {"relative release", HIDReports::relativeMouseRelease(), {0xA1, 0x0A, 0, 0, 0, 0, 0}},
           {"absolute keeps two buttons",
            HIDReports::absolutePointer(0xFF, 0x1234, 32767),
            {0xA1, 0x0B, 3, 0x34, 0x12, 0xFF, 0x7F}},
           {"handshake", HIDReports::handshakeSuccessful(), {0x00}},
           {"protocol", HIDReports::reportProtocol(), {0xA0, 0x01}},
       })
    EXPECT_EQ(c.built, c.bytes) << c.name;
}

TEST(HIDReports, RelativeMotionStepsCarryTheWholeSumInOrder) {
  using Steps = std::vector<std::pair<int, int>>;
  // No movement still gives one step of zeros, not an empty list.
  EXPECT_EQ(HIDReports::relativeMotionSteps(0, 0), (Steps{{0, 0}}));
  EXPECT_EQ(HIDReports::relativeMotionSteps(127, -127), (Steps{{127, -127}}));
  // Each axis is cut at 127 per step on its own: 300 is 127 + 127 + 46, while -5 fits whole in the
  // first step.
  EXPECT_EQ(HIDReports::relativeMotionSteps(300, -5), (Steps{{127, -5}, {127, 0}, {46, 0}}));
  // The limit is the same both ways, so -128 needs a second step although a signed byte could hold
  // it.
  EXPECT_EQ(HIDReports::relativeMotionSteps(-128, 0), (Steps{{-127, 0}, {-1, 0}}));
}

TEST(HIDReports, ModifierAndConsumerKeysByXKeyCode) {
  EXPECT_EQ(HIDReports::modifierByteForKeyCode(50), HIDReports::modifierShift);
  EXPECT_EQ(HIDReports::modifierByteForKeyCode(134), HIDReports::modifierCommand);
  EXPECT_EQ(HIDReports::modifierByteForKeyCode(38), 0);
  EXPECT_EQ(HIDReports::hidUsageForKeyCode(38), 4);  // a
  // Shift travels in the modifier byte alone, so it has no usage to put in a key slot.
  EXPECT_EQ(HIDReports::hidUsageForKeyCode(50), std::nullopt);
  EXPECT_EQ(HIDReports::consumerBitForKeyCode(123), 10);  // volume up
  EXPECT_EQ(HIDReports::consumerBitForKeyCode(38), std::nullopt);
}
