#pragma once
// Whole-number rounding used wherever a real value becomes a count, a byte or a
// millisecond figure: the nearest whole number, an exact half going to the even
// neighbour (2.5 -> 2, 3.5 -> 4, -0.5 -> 0). Independent of the FPU rounding mode.

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace relaylink {

// Nearest whole number, halves to even. NaN and infinities come back unchanged.
double roundHalfEven(double value);

// roundHalfEven(value) as an integer of type Int, or nothing when the value is
// NaN or the rounded result lies outside Int's range.
template <std::integral Int>
std::optional<Int> toIntegerHalfEven(double value)
{
    const double rounded = roundHalfEven(value);
    if (!std::isfinite(rounded))
        return std::nullopt;
    // Int's range as exact doubles: [min, 2^digits). The maximum itself is no
    // bound to compare with: for 64 bits it is not a double and would round up
    // to 2^63, which then passes the test and overflows the conversion.
    if (rounded < static_cast<double>(std::numeric_limits<Int>::min())
        || rounded >= std::ldexp(1.0, std::numeric_limits<Int>::digits))
        return std::nullopt;
    return static_cast<Int>(rounded);
}

} // namespace relaylink
