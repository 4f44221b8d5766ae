#include "relaypanel/core/script_item.h"

#include "relaylink/half_even.h"
#include "relaylink/leading_number.h"

namespace relaypanel {

namespace {

constexpr int kPatternPositions = 32;

// The length in bytes of the character that starts at text[i]: the whole
// sequence when it is well-formed UTF-8 (no overlong forms, no surrogates),
// else 1.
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

} // namespace

ItemKind classify(std::string_view item)
{
    if (item.substr(0, 4) == "Stop")
        return ItemKind::Stop;
    if (item.substr(0, 4) == "Endl")
        return ItemKind::Endl;
    if (!item.empty() && (item[0] == '0' || item[0] == '1'))
        return ItemKind::Pattern;
    return ItemKind::Other;
}

std::array<int, 4> patternRelayBytes(std::string_view item)
{
    std::array<int, 4> bytes{};
    std::size_t i = 0;
    for (int position = 0; position < kPatternPositions && i < item.size(); ++position) {
        if (item[i] == '1')
            bytes[position / 8] += 1 << (7 - position % 8);
        i += characterLength(item, i);
    }
    return bytes;
}

std::optional<std::int32_t> intervalMs(std::string_view item)
{
    // toIntegerHalfEven gives nothing for NaN and infinities as well.
    return relaylink::toIntegerHalfEven<std::int32_t>(relaylink::leadingNumber(item));
}

} // namespace relaypanel
