#pragma once
// Everything on one simulated line that is not input/output: relay cards 1..4,
// the input module, the faults a test asked for, and the line error count.
// Bytes from the program come in through receive(); bytes for the program go
// out through the Transmitter; each happening is reported as a SimEvent.

#include "benchsim/simcore/frame_decoder.h"
#include "benchsim/simcore/input_module.h"
#include "benchsim/simcore/line_settings.h"
#include "benchsim/simcore/sim_event.h"
#include "benchsim/simcore/wire.h"

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace benchsim {

// Puts a byte on the line towards the program, `delay` after `now` (a slow
// module). Gives the time the byte will have reached the program, or nothing
// when it could not be sent (line down).
class Transmitter {
public:
    virtual ~Transmitter() = default;
    virtual std::optional<TimeNs> transmit(int byte, TimeNs now, TimeNs delay) = 0;
};

enum class Fault { Drop, Corrupt };

// How the input module misbehaves when it answers, set by fault commands; all
// off by default.
struct AnswerFaults {
    TimeNs late = 0; // each answer goes out this long after its query
    bool doubled = false; // each answer goes out twice
    bool highBits = false; // answers to query 35 have bits 6 and 7 set
    bool inFrame = false; // a query byte inside a relay frame is answered too
};

class LineModel {
public:
    static constexpr int kCards = 4;
    using Emit = std::function<void(const SimEvent&)>;

    LineModel(int lineNumber, Transmitter& transmitter, Emit emit);

    int lineNumber() const { return m_line; }

    // A byte the program sent, arrived at time t (faults apply first).
    void receive(int byte, TimeNs t);

    // Input n (1..30) on or off; the event byte goes out when it changed.
    // False when n is out of range.
    bool setInput(int n, bool on, TimeNs t);
    // All inputs, input 1 first; event bytes for each change, in input order.
    void setInputs(const std::array<bool, InputModule::kInputs>& on, TimeNs t);
    // Raw bytes (0..255) for the program.
    void sendRaw(const std::vector<int>& bytes, TimeNs t);

    void setMuted(bool muted) { m_muted = muted; }
    bool muted() const { return m_muted; }
    // Each fault applies to one of the next bytes from the program, in order.
    void addFault(Fault fault) { m_faults.push_back(fault); }
    AnswerFaults& answerFaults() { return m_answerFaults; }
    const AnswerFaults& answerFaults() const { return m_answerFaults; }
    // Every fault off: answer faults, and byte faults not yet used.
    void clearFaults();

    // Wires of the device under test (wire.h). A wire from a relay to an
    // input replaces an earlier one between the same two; a relay may drive
    // several inputs, and an input follow several relays (the last change
    // wins). When a frame changes a wired relay, "wire <card.relay> <on|off>
    // <input> <ms>" is reported at the frame's last byte and the input
    // follows ms later; changes already under way still arrive after an
    // unwire, as they would on a real wire.
    void addWire(const Wire& wire);
    // Removes the wires from card.relay; false when there were none.
    bool removeWires(int card, int relay);
    void clearWires() { m_wires.clear(); }
    const std::vector<Wire>& wires() const { return m_wires; }
    // Inputs whose wire is due by now follow their relay (with the time they
    // were due, so a late call does not move their event byte).
    void service(TimeNs now);
    // When the next wired input is due, if one waits.
    std::optional<TimeNs> nextDue() const;

    // Reports the line state (cards, inputs, errors, port settings).
    void reportState(TimeNs t, const LineSettings& settings);
    // A line error found outside the decoder (e.g. output that could not go).
    void lineError(TimeNs t, const std::string& text);
    void report(TimeNs t, std::string kind, std::vector<std::string> args = {});

    int card(int address) const { return m_cards.at(address - 1); }
    int errors() const { return m_errors; }
    const InputModule& inputs() const { return m_inputs; }

private:
    void handle(const DecodedItem& item);
    void answer(int query, TimeNs t);
    void send(int byte, TimeNs t, const char* kind);
    void followWires(int address, int old, int now, TimeNs t);

    struct WiredChange {
        TimeNs due;
        int input;
        bool on;
    };

    int m_line;
    Transmitter& m_transmitter;
    Emit m_emit;
    FrameDecoder m_decoder;
    InputModule m_inputs;
    std::array<int, kCards> m_cards{};
    std::deque<Fault> m_faults;
    AnswerFaults m_answerFaults;
    bool m_muted = false;
    int m_errors = 0;
    std::vector<Wire> m_wires;
    std::deque<WiredChange> m_wired; // by due time, equal times in the order made
};

} // namespace benchsim
