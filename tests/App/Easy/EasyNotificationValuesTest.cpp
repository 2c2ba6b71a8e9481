// Reading a notification's user information: numbers of any width as
// numbers, never text; Booleans and strings only as themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "App/Easy/EasyNotificationValues.h"

using namespace velmora;
using V = EasyNotificationValues;

// The readers take a pointer to a value, so a missing entry and an empty one can both be answered
// with no value instead of an error.
TEST(EasyNotificationValues, NumbersBooleansAndStringsAsThemselves) {
  const std::any none;
  EXPECT_EQ(V::intValue(nullptr), std::nullopt);
  EXPECT_EQ(V::intValue(&none), std::nullopt);
  struct IntRow {
    std::any value;
    std::optional<long long> expected;
  };
  // Fractions are cut toward zero: 7.9 gives 7 and -7.9 gives -7. NaN, 1e300 and the largest
  // unsigned value do not fit a long long and are refused, not wrapped or clamped.
  const IntRow ints[] = {
      {12, 12},
      {std::int64_t(-7), -7},
      {std::uint8_t(200), 200},
      {7.9, 7},
      {-7.9, -7},
      {std::string("12"), std::nullopt},
      {true, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<unsigned long long>::max(), std::nullopt},
  };
  for (const IntRow& r : ints) EXPECT_EQ(V::intValue(&r.value), r.expected) << r.value.type().name();
  // 0.5 and 2.5 are exact in binary, so even the float widens to double without rounding and can
  // be compared directly.
  const std::any half = 0.5, single = 2.5f, whole = std::int64_t(3), text = std::string("1.5"), flag = false;
  EXPECT_EQ(V::doubleValue(&half), 0.5);
  EXPECT_EQ(V::doubleValue(&single), 2.5);
  EXPECT_EQ(V::doubleValue(&whole), 3.0);
  EXPECT_EQ(V::doubleValue(&text), std::nullopt);
  EXPECT_EQ(V::doubleValue(&flag), std::nullopt);
  EXPECT_EQ(V::stringValue(&text), "1.5");
  EXPECT_EQ(V::stringValue(&whole), std::nullopt);
  EXPECT_EQ(V::boolValue(&flag), false);
  EXPECT_EQ(V::boolValue(&whole), std::nullopt);
  // The pointer from find goes straight into a reader; an absent key gives nullptr.
  const V::UserInfo info{{"reset", true}};
  EXPECT_EQ(V::boolValue(V::find(info, "reset")), true);
  EXPECT_EQ(V::find(info, "missing"), nullptr);
}
