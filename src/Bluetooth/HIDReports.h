#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// The input reports Velmora writes on the interrupt channel, as the service
// record's report descriptor lays them out, and the tables that map desktop
// keys onto their usages. Pure: nothing here touches a channel.
namespace HIDReports {

using Report = std::vector<std::uint8_t>;

// DATA transaction, input report: the first byte of every report.
inline constexpr std::uint8_t inputHeader = 0xA1;
inline constexpr std::uint8_t keyboardReportID = 0x01;
inline constexpr std::uint8_t consumerReportID = 0x02;
inline constexpr std::uint8_t relativeMouseReportID = 0x0A;
inline constexpr std::uint8_t absolutePointerReportID = 0x0B;

inline constexpr std::size_t keyboardKeySlots = 6;
// The largest step of one relative report per axis.
inline constexpr int relativeMotionLimit = 127;
inline constexpr double absolutePointerLogicalMaximum = 32767.0;
// The left and right buttons; the absolute pointer has no others.
inline constexpr std::uint8_t absolutePointerButtonMask = 0x03;

inline constexpr std::uint8_t modifierControl = 0x01;
inline constexpr std::uint8_t modifierShift = 0x02;
inline constexpr std::uint8_t modifierOption = 0x04;
inline constexpr std::uint8_t modifierCommand = 0x08;

// At most the first six keys are sent.
Report keyboard(std::uint8_t modifiers, std::span<const std::uint8_t> keys);
const Report& emptyKeyboard();
Report consumer(std::uint16_t value);
const Report& consumerRelease();
// The consumer value of one bit of the report, 0 for a bit beyond it.
std::uint16_t consumerValue(std::uint8_t bit);
Report relativeMouse(std::uint8_t buttons, std::int8_t dx, std::int8_t dy, std::int8_t dz, std::int8_t wheel);
const Report& relativeMouseRelease();
// x and y are logical values; only the two buttons are kept.
Report absolutePointer(std::uint8_t buttons, std::uint16_t x, std::uint16_t y);

// Replies on the control channel: the handshake "successful", and the
// protocol in use (report protocol).
const Report& handshakeSuccessful();
const Report& reportProtocol();

// The logical value (0...32767) of a coordinate along an extent; 0 for a
// value or extent that is not finite, or an empty extent.
std::uint16_t absolutePointerLogicalValue(double coordinate, double extent);
// The part of a motion one relative report carries.
int relativeMotionStep(int value);
// A relative motion in the steps of at most 127 that carry it, in order;
// one zero step for no motion.
std::vector<std::pair<int, int>> relativeMotionSteps(int dx, int dy);

// Keyed by the X key code (evdev code + 8) of each key of a US keyboard.
const std::map<std::uint32_t, std::uint8_t>& xKeyCodeToHID();
const std::map<std::uint32_t, std::uint8_t>& xKeyCodeToConsumerBit();
// The modifier byte bit of a modifier key's X key code, 0 for other keys.
std::uint8_t modifierByteForKeyCode(std::uint32_t keyCode);
std::optional<std::uint8_t> hidUsageForKeyCode(std::uint32_t keyCode);
std::optional<std::uint8_t> consumerBitForKeyCode(std::uint32_t keyCode);
// The usage and modifier byte that type one character on a US keyboard.
std::optional<std::pair<std::uint8_t, std::uint8_t>> charToHID(std::u32string_view character);

}  // namespace HIDReports

}  // namespace velmora
