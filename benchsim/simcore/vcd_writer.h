#pragma once
// benchsim --decode FILE --vcd OUT: a serial library trace as a Value Change
// Dump, for waveform viewers (GTKWave, PulseView/sigrok).
//
// Signals, all one bit, per port the trace names:
//   card1.relay1 .. card4.relay8  a relay as its card took it from a whole
//                                 frame, at the frame's last byte; unknown (x)
//                                 until the card's first frame
//   input1 .. input30             an input as the module reported it, by a query
//                                 answer (at the answer) or an event byte; x
//                                 until its first report
//   line.open                     1 from an open to its close (x before the
//                                 trace says)
//   line.hangup                   1 from a hang-up to the close or next open
//   line.torn                     1 from a torn frame to the next whole frame,
//                                 close or open
// With one port in the trace the names are as above; with several each
// carries its port first (COM2.card1.relay1), since sigrok knows signals by
// their name alone. Each port is a scope of its own.
//
// Time is the trace's monotonic clock in microseconds from its first event
// ($timescale 1 us); $date holds that event's wall clock. Where events lost
// from the trace leave the state unknown ("# lost N events"), relays and
// inputs become x until the next report; where the library dropped whole
// bursts, that port's relays do. (No $comment stands among the changes:
// sigrok 0.5 stops reading there.) A time stamp earlier than the one before (two processes writing
// one trace, each a batch at a time) is drawn at the time before; a jump back
// of more than a second (a new boot) starts the clock again there. The dump
// ends one microsecond after its last change, so a viewer shows that change.

#include "benchsim/simcore/trace_decoder.h"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace benchsim {

// The names of the signals; the standard ones unless a bench file names them.
struct VcdNames {
    std::array<std::array<std::string, 8>, 4> relays; // [card - 1][relay - 1]
    std::array<std::string, 30> inputs; // [input - 1]
    static VcdNames standard();
};

// What the first pass over a trace finds: the ports it names and its first
// event's time.
struct TraceScan {
    std::vector<int> ports; // ascending
    TraceTime start;
    bool anyEvent = false;
};
TraceScan scanTrace(const TraceRead& read);

class VcdWriter {
public:
    VcdWriter(std::ostream& out, const TraceScan& scan,
              const VcdNames& names = VcdNames::standard());
    void take(const LineHappening& h);
    // Ends the dump; nothing is written after.
    void finish();

    // Changes drawn later than their time stamp said (out of order).
    std::uint64_t latened() const { return m_latened; }

private:
    static constexpr int kRelays = 32;
    static constexpr int kInputs = 30;
    static constexpr int kOpen = kRelays + kInputs;
    static constexpr int kHangup = kOpen + 1;
    static constexpr int kTorn = kOpen + 2;
    static constexpr int kPerPort = kTorn + 1;

    int signal(int port, int local) const;
    std::int64_t timeOf(const TraceTime& t);
    void set(std::int64_t time, int port, int local, char value);
    void setAllUnknown(std::int64_t time, int port, bool inputsToo);
    void header(const TraceScan& scan, const VcdNames& names);

    std::ostream& m_out;
    std::array<int, 100> m_portIndex{}; // port -> index + 1, 0 for none
    std::vector<int> m_ports;
    std::vector<std::string> m_ids;
    std::vector<char> m_values;
    std::int64_t m_base = 0;
    std::int64_t m_now = 0; // the time of the last "#" written
    std::uint64_t m_latened = 0;
};

} // namespace benchsim
