/*
 * Builds the byte sequences sent as reports and turns X key codes, characters and pointer
 * coordinates into the values they carry. The functions keep no state beyond constant tables and
 * fixed reports, which are built at first use and returned by reference. Physical keys go through
 * table lookups, with separate answers for modifiers, ordinary keys and volume keys, while typed
 * text goes through charToHID. 16-bit values are laid out low byte first.
 */
#include "Bluetooth/HIDReports.h"

#include <algorithm>
#include <cmath>

namespace velmora::HIDReports {

namespace {

std::uint8_t low(std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
std::uint8_t high(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }

// The keys that change the modifier byte, by X key code.
const std::map<std::uint32_t, std::uint8_t>& modifierKeys() {
  // clang-format off
  static const std::map<std::uint32_t, std::uint8_t> keys{
      {37, modifierControl}, {105, modifierControl},  // Control_L, Control_R
      {50, modifierShift},   {62, modifierShift},     // Shift_L, Shift_R
      {64, modifierOption},  {108, modifierOption},   // Alt_L, Alt_R (Option)
      {133, modifierCommand}, {134, modifierCommand}, // Super_L, Super_R (Command)
  };
  // clang-format on
  return keys;
}

template <typename Map>
std::optional<std::uint8_t> lookup(const Map& map, std::uint32_t key) {
  // A missing key gives nullopt, so callers can tell it from a stored value.
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Report keyboard(std::uint8_t modifiers, std::span<const std::uint8_t> keys) {
  Report report{inputHeader, keyboardReportID, modifiers, 0x00, 0, 0, 0, 0, 0, 0, 0x00};
  // Keys start at the fifth byte. Those beyond keyboardKeySlots are dropped, and unfilled slots
  // stay 0, which is how emptyKeyboard reports that no key is held.
  std::copy_n(keys.begin(), std::min(keys.size(), keyboardKeySlots), report.begin() + 4);
  return report;
}

const Report& emptyKeyboard() {
  static const Report report = keyboard(0, {});
  return report;
}

Report consumer(std::uint16_t value) { return {inputHeader, consumerReportID, low(value), high(value)}; }

const Report& consumerRelease() {
  static const Report report = consumer(0);
  return report;
}

// Bit 10 gives 0x0400. A bit of 16 or more does not fit and gives 0, the value consumerRelease
// sends.
std::uint16_t consumerValue(std::uint8_t bit) { return bit < 16 ? static_cast<std::uint16_t>(1u << bit) : 0; }

// The casts keep the two's complement bits, so a dx of -1 is sent as 0xFF.
Report relativeMouse(std::uint8_t buttons, std::int8_t dx, std::int8_t dy, std::int8_t dz, std::int8_t wheel) {
  return {inputHeader,
          relativeMouseReportID,
          buttons,
          static_cast<std::uint8_t>(dx),
          static_cast<std::uint8_t>(dy),
          static_cast<std::uint8_t>(dz),
          static_cast<std::uint8_t>(wheel)};
}

const Report& relativeMouseRelease() {
  static const Report report = relativeMouse(0, 0, 0, 0, 0);
  return report;
}

// Button bits outside the mask are dropped. An x of 300 is laid out as 0x2C, 0x01.
Report absolutePointer(std::uint8_t buttons, std::uint16_t x, std::uint16_t y) {
  // clang-format off
  return {inputHeader, absolutePointerReportID, static_cast<std::uint8_t>(buttons & absolutePointerButtonMask),
          low(x),      high(x),                 low(y),
          high(y)};
  // clang-format on
}

const Report& handshakeSuccessful() {
  static const Report report{0x00};
  return report;
}

// DATA transaction on the control channel (0xA0), protocol 1.
const Report& reportProtocol() {
  static const Report report{0xA0, 0x01};
  return report;
}

// Gives 0 for input that cannot be scaled and holds outside points at the edge: on an extent of
// 400, -5 gives 0, 100 a quarter of the maximum and 500 the maximum itself.
std::uint16_t absolutePointerLogicalValue(double coordinate, double extent) {
  if (!std::isfinite(coordinate) || !std::isfinite(extent) || extent <= 0) return 0;
  double ratio = coordinate / extent;
  ratio = std::isnan(ratio) ? 0 : std::clamp(ratio, 0.0, 1.0);
  return static_cast<std::uint16_t>(std::clamp(std::round(ratio * absolutePointerLogicalMaximum), 0.0, 65535.0));
}

int relativeMotionStep(int value) { return std::clamp(value, -relativeMotionLimit, relativeMotionLimit); }

// Cuts each axis on its own until both are used up, so the steps add up to the full motion. The
// test comes last, so (0, 0) still yields one step.
std::vector<std::pair<int, int>> relativeMotionSteps(int dx, int dy) {
  std::vector<std::pair<int, int>> steps;
  do {
    const int x = relativeMotionStep(dx), y = relativeMotionStep(dy);
    dx -= x;
    dy -= y;
    steps.emplace_back(x, y);
  } while (dx != 0 || dy != 0);
  return steps;
}

const std::map<std::uint32_t, std::uint8_t>& xKeyCodeToHID() {
  // clang-format off
  static const std::map<std::uint32_t, std::uint8_t> table{
      // letters
      {38, 4}, {56, 5}, {54, 6}, {40, 7}, {26, 8}, {41, 9}, {42, 10}, {43, 11}, {31, 12}, {44, 13}, {45, 14}, {46, 15},
      {58, 16}, {57, 17}, {32, 18}, {33, 19}, {24, 20}, {27, 21}, {39, 22}, {28, 23}, {30, 24}, {55, 25}, {25, 26},
      {53, 27}, {29, 28}, {52, 29},
      // digits 1..9, 0
      {10, 30}, {11, 31}, {12, 32}, {13, 33}, {14, 34}, {15, 35}, {16, 36}, {17, 37}, {18, 38}, {19, 39},
      // Return, Escape, BackSpace, Tab, space, minus, equal, brackets, backslash,
      // semicolon, apostrophe, grave, comma, period, slash, Caps Lock
      {36, 40}, {9, 41}, {22, 42}, {23, 43}, {65, 44}, {20, 45}, {21, 46}, {34, 47}, {35, 48}, {51, 49}, {47, 51},
      {48, 52}, {49, 53}, {59, 54}, {60, 55}, {61, 56}, {66, 57},
      // F1..F12, F13..F19
      {67, 58}, {68, 59}, {69, 60}, {70, 61}, {71, 62}, {72, 63}, {73, 64}, {74, 65}, {75, 66}, {76, 67}, {95, 68},
      {96, 69}, {191, 104}, {192, 105}, {193, 106}, {194, 107}, {195, 108}, {196, 109}, {197, 110},
      // Home, Page Up, Delete, End, Page Down, Right, Left, Down, Up
      {110, 74}, {112, 75}, {119, 76}, {115, 77}, {117, 78}, {114, 79}, {113, 80}, {116, 81}, {111, 82},
      // keypad: Num Lock (Clear), divide, multiply, minus, plus, Enter, 1..9, 0, decimal, equals
      {77, 83}, {106, 84}, {63, 85}, {82, 86}, {86, 87}, {104, 88}, {87, 89}, {88, 90}, {89, 91}, {83, 92}, {84, 93},
      {85, 94}, {79, 95}, {80, 96}, {81, 97}, {90, 98}, {91, 99}, {125, 103},
  };
  // clang-format on
  return table;
}

// XF86AudioRaiseVolume, XF86AudioLowerVolume, XF86AudioMute.
const std::map<std::uint32_t, std::uint8_t>& xKeyCodeToConsumerBit() {
  // The values are bit positions for consumerValue, not usages: 10 becomes 0x0400, 9 becomes
  // 0x0200 and 8 becomes 0x0100.
  static const std::map<std::uint32_t, std::uint8_t> table{{123, 10}, {122, 9}, {121, 8}};
  return table;
}

// 0 means the key is no modifier. Left and right keys of a pair give the same value.
std::uint8_t modifierByteForKeyCode(std::uint32_t keyCode) { return lookup(modifierKeys(), keyCode).value_or(0); }

// Modifier keys are not in this table and give nullopt, while Caps Lock counts as an ordinary key
// with usage 57.
std::optional<std::uint8_t> hidUsageForKeyCode(std::uint32_t keyCode) { return lookup(xKeyCodeToHID(), keyCode); }

std::optional<std::uint8_t> consumerBitForKeyCode(std::uint32_t keyCode) {
  return lookup(xKeyCodeToConsumerBit(), keyCode);
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> charToHID(std::u32string_view character) {
  // A letter with a combining mark is not the plain letter.
  if (character.size() != 1) return std::nullopt;
  const char32_t c = character.front();
  const bool upper = c >= U'A' && c <= U'Z';
  const char32_t lower = upper ? c - U'A' + U'a' : c;
  const std::uint8_t modifier = upper ? modifierShift : 0x00;
  // Usages follow the alphabet from 4: 'c' gives 4 + 2 = 6, and 'C' gives the same usage with
  // modifierShift.
  if (lower >= U'a' && lower <= U'z') return std::pair<std::uint8_t, std::uint8_t>(4 + (lower - U'a'), modifier);
  // '3' gives 30 + 2 = 32. Zero follows nine in the usages, so it has its own entry in the map
  // below.
  if (lower >= U'1' && lower <= U'9') return std::pair<std::uint8_t, std::uint8_t>(30 + (lower - U'1'), modifier);
  static const std::map<char32_t, std::uint8_t> others{{U'0', 39}, {U' ', 44},  {U'-', 45}, {U'=', 46},  {U'[', 47},
                                                       {U']', 48}, {U'\\', 49}, {U';', 51}, {U'\'', 52}, {U'`', 53},
                                                       {U',', 54}, {U'.', 55},  {U'/', 56}};
  auto it = others.find(lower);
  // Shifted symbols such as '!' end here, as do accented letters and line breaks; the caller gets
  // nullopt.
  if (it == others.end()) return std::nullopt;
  return std::pair<std::uint8_t, std::uint8_t>(it->second, modifier);
}

}  // namespace velmora::HIDReports
