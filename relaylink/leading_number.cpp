#include "relaylink/leading_number.h"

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

// Significant digits kept. A double is decided by at most 768 of them; one
// more digit stands for every nonzero digit dropped, so rounding comes out as
// for the whole number.
constexpr std::size_t kKeptDigits = 800;
// Exponent digits beyond this change nothing: the value is infinite or 0.
constexpr long long kExponentCap = 1'000'000'000'000LL;

// The text without its blanks, one character at a time.
class Cursor {
public:
    explicit Cursor(std::string_view text)
        : m_text(text)
    { }
    char peek()
    {
        while (m_at < m_text.size() && isPassedOver(m_text[m_at]))
            ++m_at;
        return m_at < m_text.size() ? m_text[m_at] : '\0';
    }
    void next() { ++m_at; }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

} // namespace

double leadingNumber(std::string_view text)
{
    // One pass: the number's characters, blanks passed over wherever they
    // stand, become an equivalent short form "[-]digits e exponent" of at most
    // kKeptDigits digits, so that a pasted megabyte costs one scan and never a
    // megabyte-long conversion.
    Cursor at(text);
    bool negative = false;
    if (at.peek() == '+' || at.peek() == '-') {
        negative = at.peek() == '-';
        at.next();
    }
    std::string digits; // significant digits, no leading zeros
    long long exponent = 0; // value = digits x 10^exponent
    bool mantissaDigits = false;
    bool droppedNonZero = false;
    for (char c = at.peek(); isDigit(c); at.next(), c = at.peek()) {
        mantissaDigits = true;
        if (digits.empty() && c == '0')
            continue;
        if (digits.size() < kKeptDigits) {
            digits += c;
        } else {
            ++exponent; // a dropped whole-number digit still counts a place
            droppedNonZero = droppedNonZero || c != '0';
        }
    }
    if (at.peek() == '.') {
        at.next();
        for (char c = at.peek(); isDigit(c); at.next(), c = at.peek()) {
            mantissaDigits = true;
            if (digits.empty() && c == '0') {
                --exponent;
            } else if (digits.size() < kKeptDigits) {
                digits += c;
                --exponent;
            } else {
                droppedNonZero = droppedNonZero || c != '0';
            }
        }
    }
    if (!mantissaDigits || digits.empty())
        return 0.0;
    if (at.peek() == 'E' || at.peek() == 'e') {
        at.next();
        bool negativeExponent = false;
        if (at.peek() == '+' || at.peek() == '-') {
            negativeExponent = at.peek() == '-';
            at.next();
        }
        // An exponent mark without digits is not part of the number.
        long long written = 0;
        for (char c = at.peek(); isDigit(c); at.next(), c = at.peek())
            if (written < kExponentCap)
                written = written * 10 + (c - '0');
        exponent += negativeExponent ? -written : written;
    }
    if (droppedNonZero) {
        digits += '1';
        --exponent;
    }

    // strtod_l reads this form exactly; out-of-range values come back as
    // +-HUGE_VAL (infinity) or 0, which is the documented result.
    const std::string shortForm = (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
    const double value = strtod_l(shortForm.c_str(), nullptr, cLocale());
    return value == 0.0 ? 0.0 : value;
}

} // namespace relaylink
