#pragma once
// What a serial library trace says happened on its lines, the way the bench
// sees them: the records of trace_record.h become happenings (LineHappening)
// that the text telling (trace_decoder.h), the waveforms (vcd_writer.h) and
// pendrel-check's comparison with a script's plan are all made from.
//
// How it works: each port's sent bytes go through the bench's own frame
// decoder, so a frame means here what it means to the relay cards. A received
// byte is the answer to the query sent before it when one waits for its
// answer (as the program takes it: the first byte after the query), else an
// event byte of the input module (64 + n off, 128 + n on, n = 1..30), else a
// stray byte. An open, close or hang-up ends what was pending: a frame begun
// and not finished is torn there, a query with no answer yet has none.
//
// Lines are taken one behind: a line is interpreted when the next one comes
// (or at the end), so that a "# torn record above" mark can still turn it
// into a torn record, which is never interpreted. A line that holds a run's
// header after other text (a torn record with the next run glued to it) is
// cut there. Memory stays bounded: per port (at most 99) a frame of at most
// five bytes and one waiting query.

#include "benchsim/simcore/frame_decoder.h"
#include "benchsim/simcore/trace_line_splitter.h"
#include "benchsim/simcore/trace_record.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace benchsim {

struct LineHappening {
    enum class Kind {
        RunStart, // a run's header: text = library, name = pid
        UnknownVersion, // a header of a version not known here: text = version
        Lost, // "# lost N events": count
        Opened, // name, text = the mode
        Refused, // name, text = the reason
        OpenedAgain, // an open came while the port was open: the run before lost its close
        Closed,
        HungUp,
        Back, // the library opened the line again after a hang-up: name, text = seconds away
        Dropped, // count = bytes dropped by the library (whole bursts that never went)
        Frame, // card, byte; at = its first byte, end = its last
        TornFrame, // bytes; text = what cut it short ("" when a byte broke it)
        StraySent, // byte
        Answered, // query, byte = the answer; at = the query, end = the answer
        Unanswered, // query; at = the query; text = what ended the wait ("" for the next query)
        Input, // input (1..30), on
        StrayReceived, // byte
        OpenAtEnd, // the trace ends while the port is open
        BadLine, // line, text = the line (at most its first bytes)
        TooLong, // line, count = its offset
        TornRecord, // line, text: a record cut short when it was written (marked so)
        TornTail, // line, text: the trace ends inside this line
    };
    Kind kind = Kind::BadLine;
    int port = 0;
    TraceTime at;
    TraceTime end;
    int card = 0;
    int byte = 0;
    int query = 0;
    int input = 0;
    bool on = false;
    std::vector<int> bytes;
    std::string name;
    std::string text;
    std::uint64_t count = 0;
    std::uint64_t line = 0;
};

class TraceInterpreter {
public:
    using Tell = std::function<void(const LineHappening&)>;
    explicit TraceInterpreter(Tell tell);

    void take(const TraceTextLine& line);
    // The end of the trace: the line held back, then what is pending (torn
    // frames, unanswered queries, ports still open).
    void finish();

    // Counts, for the summary.
    std::uint64_t understoodLines() const { return m_understood; }
    std::uint64_t badLines() const { return m_bad; }
    std::uint64_t tornRecords() const { return m_torn; }
    bool endsTorn() const { return m_endsTorn; }
    // The first format version that is not known ("" when none).
    const std::string& unknownVersion() const { return m_unknownVersion; }

private:
    struct Held {
        std::string text;
        std::uint64_t number = 0;
        std::uint64_t offset = 0;
        bool tooLong = false;
        bool unterminated = false;
    };
    struct PendingQuery {
        TraceTime time;
        int byte;
    };
    struct Port {
        // (No member initialisers: clang cannot see them in std::optional
        // of a class nested in a class not yet complete.)
        Port()
            : open(false)
        { }
        FrameDecoder decoder;
        std::deque<std::pair<TimeNs, TraceTime>> times; // of sent bytes not yet told
        std::optional<PendingQuery> query;
        bool open;
    };

    void interpret(const Held& line);
    void record(const TraceRecord& r, const Held& line);
    void sent(int port, const TraceTime& time, int byte);
    void received(int port, const TraceTime& time, int byte);
    void endPending(int port, const std::string& why, const TraceTime& time);
    void told(int port, const DecodedItem& item, const TraceTime& last);
    const TraceTime& timeOf(Port& p, TimeNs t) const;
    void bad(const Held& line);
    void tornRecord(const Held& line);

    Tell m_tell;
    std::optional<Held> m_held;
    std::array<std::optional<Port>, kMaxTracePort + 1> m_ports;
    TimeNs m_sequence = 0;
    std::uint64_t m_understood = 0;
    std::uint64_t m_bad = 0;
    std::uint64_t m_torn = 0;
    bool m_endsTorn = false;
    std::string m_unknownVersion;
};

} // namespace benchsim
