#include "inputbridge/core/relay_assignment.h"

#include "relaylink/half_even.h"
#include "relaylink/leading_number.h"

namespace inputbridge {

std::optional<int> assignedEntry(std::string_view text)
{
    // One is taken off before the rounding: "2.5" gives n = 1.5 and entry 2.
    const double n = relaylink::leadingNumber(text) - 1.0;
    if (!(n > -1.0))
        return std::nullopt;
    // Infinity and values beyond an int round to nothing; the rest must land
    // inside the table.
    const auto entry = relaylink::toIntegerHalfEven<int>(n);
    if (!entry || *entry < 0 || *entry >= InputState::kSize)
        return std::nullopt;
    return *entry;
}

int assignedRelayByte(const AssignmentTexts& texts, const InputState& table)
{
    int relayByte = 0;
    int weight = 1;
    for (std::string_view text : texts) {
        const auto entry = assignedEntry(text);
        if (entry && table.isOn(*entry))
            relayByte += weight;
        weight *= 2;
    }
    return relayByte;
}

} // namespace inputbridge
