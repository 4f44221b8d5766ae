/*
 * Walks the text one character at a time, with characterLength deciding where each character ends.
 * Each printable, well-formed character is copied as it is, and every byte of any other character
 * is written as \xNN. Copying stops at maxCharacters, and "..." is added when bytes remain.
 * quotedText only puts that result in double quotes.
 */
#include "relaylink/shown_text.h"

#include "relaylink/utf8_character.h"

#include <cstdio>

namespace relaylink {

namespace {

// True when the well-formed character at text[i..i+length) may stand as it is.
bool printable(std::string_view text, std::size_t i, std::size_t length)
{
    const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (length == 1)
        return byte(i) >= 0x20 && byte(i) < 0x7F; // invalid bytes come here too
    if (length == 2)
        return !(byte(i) == 0xC2 && byte(i + 1) < 0xA0); // C1 controls U+0080..U+009F
    if (length == 3)
        return !(byte(i) == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) >= 0xBE); // U+FFFE, U+FFFF
    return true;
}

} // namespace

std::string shownText(std::string_view text, std::size_t maxCharacters)
{
    std::string out;
    std::size_t characters = 0;
    std::size_t i = 0;
    // The bound counts characters, not bytes, so a two-byte C1 control counts once yet becomes
    // eight output bytes. With maxCharacters 0, any non-empty text gives just "...".
    for (; i < text.size() && characters < maxCharacters; ++characters) {
        const std::size_t length = characterLength(text, i);
        if (printable(text, i, length)) {
            out.append(text.substr(i, length));
        } else {
            for (std::size_t k = 0; k < length; ++k) {
                char escape[5];
                // Four visible characters plus the terminating NUL fit exactly; byte 0x1B becomes
                // \x1B.
                std::snprintf(escape, sizeof escape, "\\x%02X",
                              static_cast<unsigned char>(text[i + k]));
                out += escape;
            }
        }
        i += length;
    }
    if (i < text.size())
        out += "...";
    return out;
}

std::string quotedText(std::string_view text, std::size_t maxCharacters)
{
    return "\"" + shownText(text, maxCharacters) + "\"";
}

} // namespace relaylink
