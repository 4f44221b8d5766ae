/*
 * Stores the 31 table entries and checks every index, so a read outside the table gives 0 and a
 * write outside it is dropped.
 */
#include "inputbridge/core/input_state.h"

namespace inputbridge {

double InputState::entry(int index) const
{
    if (index < 0 || index >= kSize)
        return 0.0;
    return m_entries[static_cast<std::size_t>(index)];
}

void InputState::applyQueryAnswer(const GroupAnswer& answer)
{
    for (int k = 0; k < answer.count; ++k) {
        const int index = answer.firstEntry + k;
        // The limit is kInputCount rather than kSize, so no answer can reach entry 30.
        if (index >= 0 && index < kInputCount)
            m_entries[static_cast<std::size_t>(index)] = answer.values[static_cast<std::size_t>(k)];
    }
}

bool InputState::applyEvent(const EventByte& event)
{
    if (event.kind == EventKind::None || event.entry < 0 || event.entry >= kInputCount)
        return false;
    // The true result is what makes the caller count the input as reported.
    m_entries[static_cast<std::size_t>(event.entry)] = (event.kind == EventKind::On) ? 1 : 0;
    return true;
}

} // namespace inputbridge
