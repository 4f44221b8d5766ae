/*
 * Gives one script item its meaning. classify() tests the prefixes in a fixed order, readPattern()
 * walks the item character by character into four relay bytes, and intervalMs() rounds its leading
 * number.
 */
#include "relaypanel/core/script_item.h"

#include "relaylink/half_even.h"
#include "relaylink/leading_number.h"

namespace relaypanel {

namespace {

constexpr std::size_t kPatternPositions = 32;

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

PatternReading readPattern(std::string_view item)
{
    PatternReading reading;
    // Positions count characters, not bytes. "1ä1" has three positions: it sets 128 and 32 on card
    // 1, and firstOther is 2.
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
