#pragma once
// The bridge's work on its serial line, without a window. No Qt.
//
// How it works: three steps, each run to its end on the caller's thread.
//   queryAllInputs   right after a port opened: query bytes 32..35, each
//                    followed at once by one READBYTE taken as its answer
//                    (-1 reads as "all inputs of the group off")
//   inputStep        first step of every tick: READBYTE until no byte waits,
//                    each event byte applied in the order received, bytes that
//                    report nothing dropped
//   relayAssignmentStep  second step of every tick: relay card 1's relay byte
//                    from the eight assignment texts and the table; one frame
//                    to card 1 when it differs from LastRelayByte, which is
//                    written every tick
// The window owns the state these steps work on (InputState, LastRelayByte,
// the texts) and hands it in by reference; the link keeps only the line. The
// window shows what the steps report in its check boxes.

#include "inputbridge/core/input_module.h"
#include "inputbridge/core/input_state.h"
#include "inputbridge/core/relay_assignment.h"
#include "relaylink/serial_line.h"

#include <bitset>

namespace inputbridge {

// The inputs (bit i for entry i) that at least one event byte reported in a
// step: their boxes are to show the table's entry again.
using ReportedInputs = std::bitset<kInputCount>;

class BridgeLink {
public:
    explicit BridgeLink(relaylink::SerialLine& line)
        : m_line(line)
    { }

    // Asks the module for all 30 inputs and writes entries 0..29 of table.
    void queryAllInputs(InputState& table);

    // Applies every event byte waiting on the line to table; which inputs
    // were reported. Any READBYTE result below 0 ends the step.
    ReportedInputs inputStep(InputState& table);

    // Works out the relay byte of card 1, sends Relaisout(1, relay byte) when it
    // differs from lastRelayByte, then sets lastRelayByte to it.
    void relayAssignmentStep(const AssignmentTexts& texts, const InputState& table,
                             int& lastRelayByte);

private:
    relaylink::SerialLine& m_line;
};

} // namespace inputbridge
