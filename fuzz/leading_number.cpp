// Fuzz target: the leading-number reader and half-to-even rounding.
//
// The reader is checked against a second, independent reading of the same
// text: the blanks dropped, then std::from_chars (which never looks at the
// locale) on what follows. Rounding is checked against the FPU's own
// round-to-nearest-even (std::nearbyint), and the integer conversions against
// the exact range of each integer type. The process runs under a German locale
// when the machine has one, so a reader that followed the locale would differ.

#include "fuzz/fuzz_check.h"
#include "relaylink/half_even.h"
#include "relaylink/leading_number.h"

#include <cfenv>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The expected reading, or nothing when the text's number is out of the
// range of a double (then only the kind of result is checked).
struct Expected {
    bool outOfRange = false;
    double value = 0.0;
};

Expected referenceReading(std::string_view text)
{
    std::string compact;
    for (char c : text)
        if (!isBlank(c))
            compact += c;
    // from_chars takes a minus sign but no plus sign: skip a plus sign here.
    const std::size_t at = (!compact.empty() && compact[0] == '+') ? 1 : 0;
    const std::size_t body = (at == 0 && !compact.empty() && compact[0] == '-') ? 1 : at;
    // Only digits or a point may follow the sign: no "inf", "nan", second sign.
    if (body >= compact.size() || !(isDigit(compact[body]) || compact[body] == '.'))
        return {};
    double value = 0.0;
    const char* first = compact.data() + at;
    const auto [end, ec] = std::from_chars(first, compact.data() + compact.size(), value,
                                           std::chars_format::general);
    if (ec == std::errc::invalid_argument)
        return {};
    if (ec == std::errc::result_out_of_range)
        return {true, 0.0};
    return {false, value};
}

template <typename Int>
void checkInteger(double value, double rounded)
{
    const auto whole = relaylink::toIntegerHalfEven<Int>(value);
    // Int's range as exact doubles: [min, 2^digits).
    const double low = static_cast<double>(std::numeric_limits<Int>::min());
    const double highExclusive = std::ldexp(1.0, std::numeric_limits<Int>::digits);
    const bool inRange = std::isfinite(rounded) && rounded >= low && rounded < highExclusive;
    FUZZ_CHECK(whole.has_value() == inRange);
    if (whole)
        FUZZ_CHECK(static_cast<double>(*whole) == rounded);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::setlocale(LC_ALL, "de_DE.UTF-8"); // stays "C" where the locale is missing
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const double value = relaylink::leadingNumber(text);
    FUZZ_CHECK(!std::isnan(value));

    const Expected expected = referenceReading(text);
    if (expected.outOfRange)
        FUZZ_CHECK(std::isinf(value) || std::fabs(value) < std::numeric_limits<double>::min());
    else
        FUZZ_CHECK(value == expected.value);

    const double rounded = relaylink::roundHalfEven(value);
    if (std::isfinite(value)) {
        FUZZ_CHECK(std::fegetround() == FE_TONEAREST);
        FUZZ_CHECK(rounded == std::nearbyint(value));
        FUZZ_CHECK(!(rounded == 0.0 && std::signbit(rounded)));
    } else {
        FUZZ_CHECK(rounded == value);
    }
    checkInteger<std::int16_t>(value, rounded);
    checkInteger<std::int32_t>(value, rounded);
    checkInteger<std::int64_t>(value, rounded);
    checkInteger<std::uint8_t>(value, rounded);
    return 0;
}
