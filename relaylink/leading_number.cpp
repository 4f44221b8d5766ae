#include "leading_number.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace relaylink {

namespace {

bool isPassedOver(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The C locale, so that the decimal point is the full stop whatever the process
// locale is (a German desktop would otherwise read "2.5" as 2).
locale_t cLocale()
{
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
    return loc;
}

} // namespace

double leadingNumber(std::string_view text)
{
    // Blanks may stand anywhere, even inside the number: drop them first.
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (!isPassedOver(c))
            compact += c;

    // Then take the longest prefix of the form [sign] digits [. digits] [E [sign] digits].
    const auto digitAt = [&compact](std::size_t i) { return i < compact.size() && isDigit(compact[i]); };
    std::size_t i = 0;
    if (i < compact.size() && (compact[i] == '+' || compact[i] == '-'))
        ++i;
    bool mantissaDigits = false;
    for (; digitAt(i); ++i)
        mantissaDigits = true;
    if (i < compact.size() && compact[i] == '.')
        for (++i; digitAt(i); ++i)
            mantissaDigits = true;
    if (!mantissaDigits)
        return 0.0;
    std::size_t end = i;
    if (i < compact.size() && (compact[i] == 'E' || compact[i] == 'e')) {
        std::size_t j = i + 1;
        if (j < compact.size() && (compact[j] == '+' || compact[j] == '-'))
            ++j;
        if (digitAt(j)) {
            while (digitAt(j))
                ++j;
            end = j; // an exponent mark without digits is not part of the number
        }
    }
    compact.resize(end);

    // strtod_l reads exactly this form; out-of-range values come back as
    // +-HUGE_VAL (infinity) or 0, which is the documented result.
    const double value = strtod_l(compact.c_str(), nullptr, cLocale());
    return value == 0.0 ? 0.0 : value;
}

} // namespace relaylink
