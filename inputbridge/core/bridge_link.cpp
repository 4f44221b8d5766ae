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

ReportedInputs BridgeLink::inputStep(InputState& table)
{
    // Every report the module sent since the last tick, in the order received,
    // so the last report for an input wins. Reading goes on past bytes that
    // report nothing until no byte is waiting.
    ReportedInputs reported;
    for (;;) {
        const int b = m_line.READBYTE();
        if (b < 0)
            return reported;
        const EventByte event = classifyEventByte(b);
        if (table.applyEvent(event))
            reported.set(static_cast<std::size_t>(event.entry));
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
