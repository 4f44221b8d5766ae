#pragma once
// benchsim --decode: a serial library trace (RELAYBENCH_TRACE) told the way
// the bench sees the line, one line of text per happening (trace_interpreter.h):
// relay card frames with their card, relay byte and the relays on; queries
// with their answers and the inputs they report; event bytes as "input n
// on/off"; torn frames and stray bytes marked; lines that are not understood
// shown with "??".
//
// Reading is bounded: the trace streams through in chunks, a line longer than
// TraceLineSplitter::kMaxLineBytes is an error with its line number and byte
// offset, and a file none of whose first kProbeLines lines is a trace line is
// given up as not a trace.

#include "benchsim/simcore/trace_interpreter.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace benchsim {

// Where a trace's bytes come from: fills buffer with up to n bytes and gives
// how many, 0 at the end, -1 on a read error (errno says which).
using TraceRead = std::function<long(char* buffer, std::size_t n)>;

struct TraceSummary {
    std::uint64_t bytes = 0;
    std::uint64_t understood = 0;
    std::uint64_t bad = 0; // lines not understood, too long ones included
    std::uint64_t torn = 0; // torn records, a torn tail included
    bool endsTorn = false;
    bool notATrace = false; // none of the first kProbeLines lines is a trace line
    int readError = 0; // errno of a failed read, else 0
    std::string unknownVersion; // the first format version not known here, else ""
};

// Non-blank lines read before a file that has no trace line among them is
// given up as not a trace.
inline constexpr std::uint64_t kProbeLines = 20;

// Reads a whole trace and gives every happening to take.
TraceSummary readTrace(const TraceRead& read, const TraceInterpreter::Tell& take);

// One happening as benchsim --decode tells it ("16:58:07.499011 COM1 frame
// card 1 ..."), or nothing for those it does not tell.
std::optional<std::string> tellHappening(const LineHappening& h);

// The summary's errors, one line each on errors, each after head ("benchsim:
// --decode: NAME: "), and the exit status: 0, or 1 when the trace is not a
// trace, could not be read, has a version not known here, lines not
// understood or torn.
int reportTrace(const TraceSummary& summary, const std::string& head, std::ostream& errors);

// Tells a whole trace on out; at most kShownBadLines lines not understood are
// shown (the rest are counted). Gives reportTrace's status.
inline constexpr std::uint64_t kShownBadLines = 100;
int decodeTrace(const TraceRead& read, const std::string& name, std::ostream& out,
                std::ostream& errors);
int decodeTrace(std::istream& in, std::ostream& out, std::ostream& errors);

// A TraceRead over a stream.
TraceRead readerOf(std::istream& in);

} // namespace benchsim
