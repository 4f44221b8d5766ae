/*
 * Turns a trace's bytes into lines of text and an exit status. readTrace pulls chunks through a
 * TraceRead into a TraceLineSplitter, passes each line to a TraceInterpreter that calls back with
 * happenings, and copies the interpreter's counts into a TraceSummary. tellHappening renders one
 * happening as text, and reportTrace writes the summary's problems and picks the status.
 * decodeTrace chains these: each happening is printed on out while the trace is read, and the
 * summary goes to errors only after the whole trace has been read.
 */
#include "benchsim/simcore/trace_decoder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace benchsim {

namespace {

// Two lowercase hex digits of the low 8 bits only, so any int prints as two digits, e.g. 300 gives
// "2c".
std::string hex(int byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x", byte & 0xff);
    return text;
}

// Bytes in hex separated by single spaces, e.g. {0x40, 1} gives "40 01"; an empty vector gives "".
std::string hexBytes(const std::vector<int>& bytes)
{
    std::string out;
    for (int b : bytes)
        out += (out.empty() ? "" : " ") + hex(b);
    return out;
}

// "3 5 8" for the set bits of byte, bit k numbered first + k; "none" for 0.
std::string setBits(int byte, int first)
{
    std::string out;
    // Bits are scanned from the lowest up, e.g. byte 0x25 with first 1 has bits 0, 2 and 5 set and
    // gives "1 3 6".
    for (int k = 0; k < 8; ++k)
        if (byte & (1 << k))
            out += (out.empty() ? "" : " ") + std::to_string(first + k);
    return out.empty() ? "none" : out;
}

// Text from the trace as it is shown: printable ASCII as it is, every other
// byte as \xNN, so a terminal is given nothing it would act on.
std::string shown(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so a literal "\x41" in the trace shows as "\x5Cx41"
        // and cannot be taken for an escaped byte.
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", b);
            out += code;
        }
    }
    return out;
}

std::string comName(int port)
{
    return "COM" + std::to_string(port);
}

} // namespace

std::optional<std::string> tellHappening(const LineHappening& h)
{
    using Kind = LineHappening::Kind;
    const std::string com = " " + comName(h.port) + " ";
    const std::string head = timeOfDay(h.at.wall) + com;
    switch (h.kind) {
    case Kind::RunStart:
        return "trace of " + shown(h.text) + ", process " + shown(h.name);
    case Kind::UnknownVersion:
        return "trace format version " + shown(h.text) + " is not known here";
    case Kind::Lost:
        return "(" + std::to_string(h.count) + " events lost from the trace)";
    case Kind::Opened:
        return head + "open " + shown(h.name) + " " + shown(h.text);
    case Kind::Refused:
        return head + "refused " + shown(h.name) + ": " + shown(h.text);
    case Kind::OpenedAgain:
        return head
            + "opened again without a close before it (the program before ended without "
              "closing the port, or the trace lost the close)";
    case Kind::Closed:
        return head + "close";
    case Kind::HungUp:
        return head + "hang-up";
    case Kind::Back:
        return head + "back on " + shown(h.name) + " after " + shown(h.text) + " s";
    case Kind::Dropped:
        return head + "dropped " + shown(h.text)
            + " bytes (whole bursts; the line did not keep up)";
    case Kind::Frame:
        return head + "frame card " + std::to_string(h.card) + " relay byte "
            + std::to_string(h.byte) + " (" + hex(h.byte) + "), relays on: " + setBits(h.byte, 1);
    case Kind::TornFrame: {
        if (!h.text.empty())
            return head + "torn frame " + hexBytes(h.bytes) + " (cut short by " + h.text + ")";
        // With no cutting event named, the frame broke on a byte that did not fit: n is how many
        // bytes were gathered, and the last of them is the one shown, compared with 40 when it was
        // the third byte and with 00 otherwise.
        const std::size_t n = h.bytes.size();
        return head + "torn frame " + hexBytes(h.bytes) + " (byte " + std::to_string(n) + " is "
            + hex(h.bytes[n - 1]) + ", not " + (n == 3 ? "40" : "00")
            + "; decoding goes on after its lead byte)";
    }
    case Kind::StraySent:
        return head + "stray byte " + hex(h.byte) + " (not in a frame, not a query)";
    case Kind::Answered: {
        // Each query after kFirstQuery covers 8 inputs, and group 3 stops at 30: group 2 reports
        // inputs 17 to 24, with answer bit 0 numbered 17.
        const int group = h.query - kFirstQuery;
        return head + "query " + std::to_string(h.query) + " (inputs "
            + std::to_string(8 * group + 1) + " to "
            + std::to_string(group == 3 ? 30 : 8 * group + 8) + "), answer " + hex(h.byte) + " at "
            + timeOfDay(h.end.wall) + ": inputs on: " + setBits(h.byte, 8 * group + 1);
    }
    case Kind::Unanswered:
        return head + "query " + std::to_string(h.query) + ": no answer"
            + (h.text.empty() ? "" : " before " + h.text);
    case Kind::Input:
        return head + "input " + std::to_string(h.input) + (h.on ? " on" : " off");
    case Kind::StrayReceived:
        return head + "stray received byte " + hex(h.byte);
    case Kind::OpenAtEnd:
        return comName(h.port)
            + " is still open at the end of the trace (the program still runs, ended without "
              "closing the port, or the trace lost its end)";
    case Kind::BadLine:
        return "?? line " + std::to_string(h.line) + " not understood: " + shown(h.text);
    case Kind::TooLong:
        return "?? line " + std::to_string(h.line) + " (at byte " + std::to_string(h.count)
            + ") is longer than " + std::to_string(TraceLineSplitter::kMaxLineBytes)
            + " bytes: not a trace line";
    case Kind::TornRecord:
        return "?? line " + std::to_string(h.line)
            + " is a torn record (cut short when it was written): " + shown(h.text);
    case Kind::TornTail:
        return "?? line " + std::to_string(h.line)
            + " is cut short: the trace ends inside it: " + shown(h.text);
    }
    // A kind the switch does not name is not told.
    return std::nullopt;
}

TraceSummary readTrace(const TraceRead& read, const TraceInterpreter::Tell& take)
{
    TraceSummary summary;
    TraceInterpreter interpreter(take);
    TraceLineSplitter splitter;
    // Counts only non-blank lines that do not start with '#', so comments alone never trigger the
    // give-up test.
    std::uint64_t probed = 0;
    const auto line = [&](const TraceTextLine& l) {
        // Once given up, lines still coming from the same chunk are ignored, and the loop below
        // stops reading.
        if (summary.notATrace)
            return;
        interpreter.take(l);
        if (!l.text.empty() && l.text[0] != '#')
            ++probed;
        // The line before the one just taken has been interpreted.
        if (probed > kProbeLines && interpreter.understoodLines() == 0
            && interpreter.badLines() + interpreter.tornRecords() > 0)
            summary.notATrace = true;
    };
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const long n = read(buffer.data(), buffer.size());
        if (n < 0) {
            // A failed read with errno 0 becomes EIO, so readError is nonzero on every failed read
            // and 0 means no error.
            summary.readError = errno ? errno : EIO;
            break;
        }
        if (n == 0)
            break;
        splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), line);
        if (summary.notATrace)
            break;
    }
    // A trace given up on is not finished: its held line and its pending port state are never
    // told.
    if (!summary.notATrace) {
        splitter.finish(line);
        interpreter.finish();
    }
    summary.bytes = splitter.bytesSeen();
    summary.understood = interpreter.understoodLines();
    summary.bad = interpreter.badLines();
    summary.torn = interpreter.tornRecords();
    summary.endsTorn = interpreter.endsTorn();
    summary.unknownVersion = interpreter.unknownVersion();
    // Not one header, event or mark: comments or blank lines alone are no trace.
    if (summary.understood == 0 && summary.bytes > 0)
        summary.notATrace = true;
    return summary;
}

int reportTrace(const TraceSummary& s, const std::string& head, std::ostream& errors)
{
    // Read errors, empty input and non-traces end the report at once; the later problems are all
    // written and share status 1.
    if (s.readError != 0) {
        errors << head << "cannot read on after " << s.bytes
               << " bytes: " << std::strerror(s.readError) << "\n";
        return 1;
    }
    if (s.bytes == 0) {
        errors << head << "empty: no trace in it\n";
        return 1;
    }
    if (s.notATrace) {
        errors << head << "not a relaybench trace (no line of it is a trace line)\n";
        return 1;
    }
    int status = 0;
    if (!s.unknownVersion.empty()) {
        errors << head << "the trace has format version " << s.unknownVersion
               << ", which this benchsim does not know\n";
        status = 1;
    }
    if (s.bad > 0) {
        errors << head << s.bad << (s.bad == 1 ? " line" : " lines") << " not understood\n";
        status = 1;
    }
    // torn includes the torn tail, which is reported on its own line; e.g. torn 3 with endsTorn
    // gives "2 records torn when written" and then the cut-short line.
    const std::uint64_t tornInside = s.torn - (s.endsTorn ? 1 : 0);
    if (tornInside > 0) {
        errors << head << tornInside << (tornInside == 1 ? " record" : " records")
               << " torn when written\n";
        status = 1;
    }
    if (s.endsTorn) {
        errors << head << "the trace ends inside a record (its last line is cut short)\n";
        status = 1;
    }
    return status;
}

// The reader holds in by reference, so the stream must outlive it.
TraceRead readerOf(std::istream& in)
{
    return [&in](char* buffer, std::size_t n) -> long {
        in.read(buffer, static_cast<std::streamsize>(n));
        // A short read at the end of the stream only sets eof and fail, and gcount still gives the
        // bytes read; only badbit counts as an error, and the next call returns 0.
        if (in.bad())
            return -1;
        return static_cast<long>(in.gcount());
    };
}

int decodeTrace(const TraceRead& read, const std::string& name, std::ostream& out,
                std::ostream& errors)
{
    // Counts both kinds of lines not understood; past kShownBadLines the note is printed once and
    // the rest are dropped here, though the interpreter still counts them for the summary.
    std::uint64_t badShown = 0;
    const TraceSummary summary = readTrace(read, [&](const LineHappening& h) {
        using Kind = LineHappening::Kind;
        if (h.kind == Kind::BadLine || h.kind == Kind::TooLong) {
            if (++badShown > kShownBadLines) {
                if (badShown == kShownBadLines + 1)
                    out << "?? further lines not understood are counted, not shown\n";
                return;
            }
        }
        // Happenings tellHappening gives no text for are skipped.
        if (const auto text = tellHappening(h))
            out << *text << '\n';
    });
    return reportTrace(summary, "benchsim: --decode: " + name + ": ", errors);
}

int decodeTrace(std::istream& in, std::ostream& out, std::ostream& errors)
{
    return decodeTrace(readerOf(in), "trace", out, errors);
}

} // namespace benchsim
