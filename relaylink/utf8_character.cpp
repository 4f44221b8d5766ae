/*
 * Measures one UTF-8 character. The lead byte fixes the sequence length and the range its second
 * byte may take, each later byte must lie in 80..BF, and any failure gives 1.
 */
#include "relaylink/utf8_character.h"

namespace relaylink {

std::size_t characterLength(std::string_view text, std::size_t i)
{
    const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 and F0 raise the floor to shut out overlong forms; ED lowers the ceiling to shut out
        // surrogates, and F4 lowers it to stay at or below U+10FFFF.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 1;
    }
    if (i + length > text.size())
        return 1;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 1;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 1;
    }
    return length;
}

} // namespace relaylink
