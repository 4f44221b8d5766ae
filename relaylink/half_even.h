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
    // The bounds of an integer up to 32 bits are exact doubles.
    if (rounded < static_cast<double>(std::numeric_limits<Int>::min())
        || rounded > static_cast<double>(std::numeric_limits<Int>::max()))
        return std::nullopt;
    return static_cast<Int>(rounded);
}

} // namespace relaylink
