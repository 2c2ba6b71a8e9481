#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

// Number texts of automation sessions, read whole: a blank or any other
// character around the number gives no value.

// A floating-point number in the C library's notation, read in the C locale
// whatever the process locale is.
std::optional<double> wholeCDouble(std::string_view text);

// An optional single "+" or "-", then digits in `base` (10 or 16); the value
// must fit a signed 64-bit integer.
std::optional<std::int64_t> wholeSignedInteger(std::string_view text, int base = 10);

}  // namespace velmora
