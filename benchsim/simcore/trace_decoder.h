#pragma once
// Reads a trace of the serial library (RELAYBENCH_TRACE) and tells it the way
// the bench sees the line: relay card frames with their card, relay byte and
// the relays on; queries with their answers and the inputs they report; event
// bytes as "input n on/off"; torn frames and stray bytes marked.
//
// How it works: each port's sent bytes go through the bench's own frame
// decoder, so a frame means here what it means to the relay cards. A received
// byte is the answer to the query sent before it when one waits for its
// answer (as the program takes it: the first byte after the query), else an
// event byte of the input module (64 + n off, 128 + n on, n = 1..30), else a
// stray byte. An open, close or hang-up ends what was pending: a frame begun
// and not finished is torn there, a query with no answer yet has none.

#include "benchsim/simcore/frame_decoder.h"

#include <deque>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace benchsim {

class TraceDecoder {
public:
    // Takes one line of the trace (without its newline); appends what it tells
    // to out, one line each.
    void line(const std::string& text, std::vector<std::string>& out);
    // The end of the trace: what is pending is told as torn or unanswered.
    void finish(std::vector<std::string>& out);
    // Lines that were not understood (each told on out as well), and the first
    // format version that is not known (0 when none).
    int badLines() const { return m_badLines; }
    int unknownVersion() const { return m_unknownVersion; }

private:
    struct PendingQuery {
        std::string time;
        int byte;
    };
    struct Port {
        FrameDecoder decoder;
        std::deque<std::pair<TimeNs, std::string>> times; // of sent bytes not yet told
        std::optional<PendingQuery> query;
    };
    void sent(int port, const std::string& time, int byte, std::vector<std::string>& out);
    void received(int port, const std::string& time, int byte, std::vector<std::string>& out);
    void endPending(int port, const std::string& why, std::vector<std::string>& out);
    void tell(int port, const DecodedItem& item, std::vector<std::string>& out);
    std::string timeOf(Port& p, TimeNs t) const;

    std::map<int, Port> m_ports;
    TimeNs m_sequence = 0;
    int m_lineNumber = 0;
    int m_badLines = 0;
    int m_unknownVersion = 0;
};

// Decodes a whole trace from in to out. Gives the exit status: 0, or 1 when a
// line was not understood or the format version is unknown (told on errors).
int decodeTrace(std::istream& in, std::ostream& out, std::ostream& errors);

} // namespace benchsim
