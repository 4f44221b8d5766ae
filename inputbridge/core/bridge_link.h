#pragma once
// The bridge's work on its serial line, without a window. No Qt.
//
// How it works: three steps, each run to its end on the caller's thread.
//   queryAllInputs   right after a port opened: query bytes 32..35, each
//                    followed at once by one READBYTE taken as its answer
//                    (-1 reads as "all inputs of the group off"); four reads,
//                    each at most the library's read wait
//   inputStep        first step of every tick: READBYTE until no byte waits or
//                    the step's read bound is reached (read_bound.h: bytes and
//                    time), each event byte applied in the order received,
//                    bytes that report nothing dropped; what the bound leaves
//                    waits in the line for the next step
//   relayAssignmentStep  second step of every tick: relay card 1's relay byte
//                    from the eight assignment texts and the table; one frame
//                    to card 1 when it differs from LastRelayByte, which is
//                    written every tick
// The window owns the state these steps work on (InputState, LastRelayByte,
// the texts) and hands it in by reference; the link keeps only the line and
// the bound. The window shows what the steps report in its check boxes.

#include "inputbridge/core/input_module.h"
#include "inputbridge/core/input_state.h"
#include "inputbridge/core/read_bound.h"
#include "inputbridge/core/relay_assignment.h"
#include "relaylink/serial_line.h"

#include <bitset>
#include <chrono>
#include <functional>

namespace inputbridge {

// The inputs (bit i for entry i) that at least one event byte reported in a
// step: their boxes are to show the table's entry again.
using ReportedInputs = std::bitset<kInputCount>;

// Why an input step ended.
enum class StepEnd {
    NothingWaits, // READBYTE gave -1 (or any result below 0)
    ByteBound, // the bound's bytes were read; more may wait
    TimeBound, // the bound's time ran out; more may wait
    ListenerDone, // the event listener asked to stop
};

struct InputStepResult {
    ReportedInputs reported;
    int bytes = 0; // bytes read (event bytes and dropped ones)
    StepEnd end = StepEnd::NothingWaits;
};

class BridgeLink {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // Told of each event byte applied to the table, in the order received,
    // right after it was applied; false ends the step there.
    using EventListener = std::function<bool(const EventByte&)>;

    // bound limits every input step; now is the clock it is measured on.
    explicit BridgeLink(relaylink::SerialLine& line,
                        ReadBound bound = bridgeReadBound(std::chrono::milliseconds(500)),
                        Now now = &Clock::now)
        : m_line(line)
        , m_bound(bound)
        , m_now(std::move(now))
    { }

    // Asks the module for all 30 inputs and writes entries 0..29 of table.
    void queryAllInputs(InputState& table);

    // Applies the event bytes waiting on the line to table, within the bound;
    // which inputs were reported, how many bytes were read and why the step
    // ended. Any READBYTE result below 0 ends the step.
    InputStepResult inputStep(InputState& table, const EventListener& listener = {});

    // Works out the relay byte of card 1, sends Relaisout(1, relay byte) when it
    // differs from lastRelayByte, then sets lastRelayByte to it.
    void relayAssignmentStep(const AssignmentTexts& texts, const InputState& table,
                             int& lastRelayByte);

    const ReadBound& bound() const { return m_bound; }

private:
    relaylink::SerialLine& m_line;
    ReadBound m_bound;
    Now m_now;
};

} // namespace inputbridge
