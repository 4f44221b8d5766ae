#include "relaypanel/core/script_item.h"

#include "relaylink/half_even.h"
#include "relaylink/leading_number.h"

namespace relaypanel {

namespace {

constexpr std::size_t kPatternPositions = 32;

} // namespace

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

PatternReading readPattern(std::string_view item)
{
    PatternReading reading;
    for (std::size_t i = 0; i < item.size(); i += characterLength(item, i)) {
        const std::size_t position = reading.characters++;
        if (position >= kPatternPositions)
            continue; // counted, but drives no relay
        if (item[i] == '1')
            reading.relayBytes[position / 8] += 1 << (7 - position % 8);
        else if (item[i] != '0' && !reading.firstOther)
            reading.firstOther = position + 1;
    }
    return reading;
}

std::optional<std::int32_t> intervalMs(std::string_view item)
{
    // toIntegerHalfEven gives nothing for NaN and infinities as well.
    return relaylink::toIntegerHalfEven<std::int32_t>(relaylink::leadingNumber(item));
}

} // namespace relaypanel
