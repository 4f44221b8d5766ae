#include "inputbridge/core/bridge_link.h"

#include "relaylink/relay_frame.h"

namespace inputbridge {

void BridgeLink::queryAllInputs(InputState& table)
{
    // Query and answer strictly alternate; the first byte read after a query
    // byte is its answer, whatever it is.
    for (int group = 0; group < kQueryGroupCount; ++group) {
        m_line.SENDBYTE(queryByte(group));
        const int answer = m_line.READBYTE();
        table.applyQueryAnswer(decodeQueryAnswer(group, answer));
    }
}

InputStepResult BridgeLink::inputStep(InputState& table, const EventListener& listener)
{
    // The reports the module sent since the last tick, in the order received,
    // so the last report read for an input wins. Reading goes on past bytes
    // that report nothing until no byte is waiting or the bound is reached;
    // the rest stays in the line, oldest first, for the next step.
    InputStepResult result;
    const Clock::time_point until = m_now() + m_bound.maxTime;
    for (;;) {
        if (result.bytes >= m_bound.maxBytes) {
            result.end = StepEnd::ByteBound;
            return result;
        }
        if (m_now() >= until) {
            result.end = StepEnd::TimeBound;
            return result;
        }
        const int b = m_line.READBYTE();
        if (b < 0) {
            result.end = StepEnd::NothingWaits;
            return result;
        }
        ++result.bytes;
        const EventByte event = classifyEventByte(b);
        if (!table.applyEvent(event))
            continue;
        result.reported.set(static_cast<std::size_t>(event.entry));
        if (listener && !listener(event)) {
            result.end = StepEnd::ListenerDone;
            return result;
        }
    }
}

void BridgeLink::relayAssignmentStep(const AssignmentTexts& texts, const InputState& table,
                                     int& lastRelayByte)
{
    // Only a change goes out: a card keeps its relays between frames.
    const int relayByte = assignedRelayByte(texts, table);
    if (relayByte != lastRelayByte)
        relaylink::Relaisout(m_line, kRelayCard, relayByte);
    lastRelayByte = relayByte;
}

} // namespace inputbridge
