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
    // Collect the number's characters, skipping the blanks that may stand
    // anywhere, then hand the clean form to the C library for exact conversion.
    std::string number;
    number.reserve(text.size());
    enum class Stage { Sign, Mantissa, Fraction, ExponentSign, ExponentDigits };
    Stage stage = Stage::Sign;
    bool mantissaDigits = false;
    std::size_t exponentStart = std::string::npos; // where 'E' would go in number

    for (char c : text) {
        if (isPassedOver(c))
            continue;
        bool taken = false;
        switch (stage) {
        case Stage::Sign:
            if (c == '+' || c == '-') {
                number += c;
                stage = Stage::Mantissa;
                taken = true;
                break;
            }
            [[fallthrough]];
        case Stage::Mantissa:
            if (isDigit(c)) {
                number += c;
                mantissaDigits = true;
                stage = Stage::Mantissa;
                taken = true;
            } else if (c == '.') {
                number += c;
                stage = Stage::Fraction;
                taken = true;
            } else if ((c == 'E' || c == 'e') && mantissaDigits) {
                exponentStart = number.size();
                stage = Stage::ExponentSign;
                taken = true;
            }
            break;
        case Stage::Fraction:
            if (isDigit(c)) {
                number += c;
                mantissaDigits = true;
                taken = true;
            } else if ((c == 'E' || c == 'e') && mantissaDigits) {
                exponentStart = number.size();
                stage = Stage::ExponentSign;
                taken = true;
            }
            break;
        case Stage::ExponentSign:
            if (c == '+' || c == '-') {
                if (number.size() == exponentStart)
                    number += 'E';
                number += c;
                stage = Stage::ExponentDigits;
                taken = true;
                break;
            }
            [[fallthrough]];
        case Stage::ExponentDigits:
            if (isDigit(c)) {
                if (number.size() == exponentStart)
                    number += 'E';
                number += c;
                stage = Stage::ExponentDigits;
                taken = true;
            }
            break;
        }
        if (!taken)
            break;
    }

    if (!mantissaDigits)
        return 0.0;
    // An exponent mark or sign with no digits after it is not part of the number.
    if (exponentStart != std::string::npos) {
        const std::string tail = number.substr(exponentStart);
        const bool hasExponentDigits = tail.find_first_of("0123456789") != std::string::npos;
        if (!hasExponentDigits)
            number.resize(exponentStart);
    }
    // strtod_l reads exactly this clean form; out-of-range values come back as
    // +-HUGE_VAL (infinity) or 0, which is the documented result.
    const double value = strtod_l(number.c_str(), nullptr, cLocale());
    return value == 0.0 ? 0.0 : value;
}

} // namespace relaylink
