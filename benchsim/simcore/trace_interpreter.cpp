/*
 * Turns trace text lines into happenings for a callback. take holds each line back by one, so a
 * torn mark on the next line can claim it; interpret splits off a run header glued to a torn line,
 * and record parses each line and dispatches headers, lost counts and per-port events. Each Port
 * keeps a frame decoder, recent byte times by sequence number, any pending query and an open flag:
 * sent feeds tx bytes to the decoder, told turns decoded items into happenings, and received pairs
 * an rx byte with the pending query or reads it as an input change. endPending flushes a port on
 * open, refused, close, hang-up and finish, which must follow the last take.
 */
#include "benchsim/simcore/trace_interpreter.h"

#include <utility>

namespace benchsim {

namespace {

constexpr std::string_view kHeaderStart = "# relaybench-trace ";
constexpr std::string_view kTornMark = "# torn record above";
// Of a line not understood, the happening keeps this many bytes.
constexpr std::size_t kShownBytes = 200;

// Exactly two hex digits of either case; "4G" or "400" is false and leaves byte unchanged.
bool readHexByte(const std::string& s, int& byte)
{
    if (s.size() != 2)
        return false;
    int v = 0;
    for (const char c : s) {
        v *= 16;
        if (c >= '0' && c <= '9')
            v += c - '0';
        else if (c >= 'a' && c <= 'f')
            v += c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v += c - 'A' + 10;
        else
            return false;
    }
    byte = v;
    return true;
}

// %XX back to the byte.
std::string unescape(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        int v = 0;
        // A '%' not followed by two hex digits is kept as it is, e.g. "a%2" stays "a%2".
        if (s[i] == '%' && i + 2 < s.size() && readHexByte(s.substr(i + 1, 2), v)) {
            out += static_cast<char>(v);
            i += 2;
            continue;
        }
        out += s[i];
    }
    return out;
}

} // namespace

TraceInterpreter::TraceInterpreter(Tell tell)
    : m_tell(std::move(tell))
{ }

// Decoded items carry the sequence number given in sent rather than a time; this finds its trace
// time, or "?" once the entry is gone.
const TraceTime& TraceInterpreter::timeOf(Port& p, TimeNs t) const
{
    static const TraceTime kUnknown{"?", 0};
    for (const auto& [seq, time] : p.times)
        if (seq == t)
            return time;
    return kUnknown;
}

void TraceInterpreter::told(int port, const DecodedItem& item, const TraceTime& last)
{
    Port& p = *m_ports[static_cast<std::size_t>(port)];
    LineHappening h;
    h.port = port;
    h.at = timeOf(p, item.time);
    switch (item.kind) {
    case DecodedItem::Kind::Frame:
        h.kind = LineHappening::Kind::Frame;
        // Of the frame's bytes, the second is the card and the fourth the relay byte.
        h.card = item.bytes[1];
        h.byte = item.bytes[3];
        h.end = last; // a frame is whole with the byte that came last
        m_tell(h);
        break;
    case DecodedItem::Kind::Query:
        // A new query while one still waits is told as unanswered, without a reason, before it
        // replaces the old one.
        if (p.query) {
            LineHappening none;
            none.kind = LineHappening::Kind::Unanswered;
            none.port = port;
            none.at = p.query->time;
            none.query = p.query->byte;
            m_tell(none);
        }
        p.query = PendingQuery{h.at, item.bytes[0]};
        break;
    case DecodedItem::Kind::Stray:
        h.kind = LineHappening::Kind::StraySent;
        h.byte = item.bytes[0];
        m_tell(h);
        break;
    case DecodedItem::Kind::Broken:
        h.kind = LineHappening::Kind::TornFrame;
        h.bytes = item.bytes;
        m_tell(h);
        break;
    }
    // Times of bytes older than any still pending are no longer needed.
    while (p.times.size() > 8)
        p.times.pop_front();
}

void TraceInterpreter::sent(int port, const TraceTime& time, int byte)
{
    Port& p = *m_ports[static_cast<std::size_t>(port)];
    // Sequence numbers run across all ports, so each byte gets a distinct key into its port's
    // times.
    const TimeNs t = ++m_sequence;
    p.times.emplace_back(t, time);
    std::vector<DecodedItem> items;
    p.decoder.push(byte, t, items);
    for (const DecodedItem& item : items)
        told(port, item, time);
}

void TraceInterpreter::received(int port, const TraceTime& time, int byte)
{
    Port& p = *m_ports[static_cast<std::size_t>(port)];
    LineHappening h;
    h.port = port;
    h.at = time;
    // Any received byte while a query waits is its answer, reported at the query's time and ending
    // at this byte.
    if (p.query) {
        h.kind = LineHappening::Kind::Answered;
        h.query = p.query->byte;
        h.byte = byte;
        h.at = p.query->time;
        h.end = time;
        p.query.reset();
    } else if (byte >= 128 + 1 && byte <= 128 + 30) {
        h.kind = LineHappening::Kind::Input;
        h.input = byte - 128;
        h.on = true;
    } else if (byte >= 64 + 1 && byte <= 64 + 30) {
        h.kind = LineHappening::Kind::Input;
        h.input = byte - 64;
        h.on = false;
    } else {
        h.kind = LineHappening::Kind::StrayReceived;
        h.byte = byte;
    }
    m_tell(h);
}

void TraceInterpreter::endPending(int port, const std::string& why, const TraceTime& time)
{
    auto& slot = m_ports[static_cast<std::size_t>(port)];
    if (!slot)
        return;
    Port& p = *slot;
    if (p.query) {
        LineHappening h;
        h.kind = LineHappening::Kind::Unanswered;
        h.port = port;
        h.at = p.query->time;
        h.end = time;
        h.query = p.query->byte;
        h.text = why;
        m_tell(h);
    }
    if (const auto cut = p.decoder.cutShort()) {
        LineHappening h;
        h.kind = LineHappening::Kind::TornFrame;
        h.port = port;
        h.at = timeOf(p, cut->time);
        h.end = time;
        h.bytes = cut->bytes;
        h.text = why;
        m_tell(h);
    }
    // The port's decoder, times and query start fresh, but whether it is open carries over.
    const bool open = p.open;
    slot.emplace();
    slot->open = open;
}

void TraceInterpreter::bad(const Held& line)
{
    ++m_bad;
    LineHappening h;
    h.kind = LineHappening::Kind::BadLine;
    h.line = line.number;
    h.text = line.text.substr(0, kShownBytes);
    m_tell(h);
}

void TraceInterpreter::tornRecord(const Held& line)
{
    ++m_torn;
    LineHappening h;
    h.kind = line.unterminated ? LineHappening::Kind::TornTail : LineHappening::Kind::TornRecord;
    h.line = line.number;
    h.text = line.text.substr(0, kShownBytes);
    m_tell(h);
}

void TraceInterpreter::record(const TraceRecord& r, const Held& line)
{
    using Kind = TraceRecord::Kind;
    switch (r.kind) {
    case Kind::Blank:
    case Kind::Comment:
        return;
    case Kind::Header: {
        ++m_understood;
        LineHappening h;
        h.line = line.number;
        // Only version "1" is known; the first unknown version is kept, an empty one as "?".
        if (r.version != "1") {
            if (m_unknownVersion.empty())
                m_unknownVersion = r.version.empty() ? "?" : r.version;
            h.kind = LineHappening::Kind::UnknownVersion;
            h.text = r.version;
        } else {
            h.kind = LineHappening::Kind::RunStart;
            h.text = r.library;
            h.name = r.pid;
        }
        m_tell(h);
        return;
    }
    case Kind::Lost: {
        ++m_understood;
        LineHappening h;
        h.kind = LineHappening::Kind::Lost;
        h.line = line.number;
        h.count = r.lost;
        m_tell(h);
        return;
    }
    case Kind::TornMark:
        ++m_understood; // a mark with no line before it to belong to
        return;
    case Kind::Bad:
        bad(line);
        return;
    case Kind::Event:
        break;
    }

    const int port = r.port;
    auto& slot = m_ports[static_cast<std::size_t>(port)];
    // A port's state is created by its first event.
    if (!slot)
        slot.emplace();
    LineHappening h;
    h.port = port;
    h.at = r.time;
    h.line = line.number;
    if (r.event == "tx" || r.event == "rx") {
        int byte = 0;
        if (!readHexByte(r.rest, byte)) {
            bad(line);
            return;
        }
        ++m_understood;
        if (r.event == "tx")
            sent(port, r.time, byte);
        else
            received(port, r.time, byte);
        return;
    }
    ++m_understood;
    if (r.event == "open" || r.event == "refused") {
        endPending(port, r.event, r.time);
        // The open flag is checked before it is set, so an open on an open port is told as opened
        // again before the new open.
        if (r.event == "open" && slot->open) {
            h.kind = LineHappening::Kind::OpenedAgain;
            m_tell(h);
        }
        slot->open = r.event == "open";
        // The port name is the first word, with %XX escapes undone, and the rest of the line is
        // kept as it is.
        const auto blank = r.rest.find(' ');
        h.kind = r.event == "open" ? LineHappening::Kind::Opened : LineHappening::Kind::Refused;
        h.name = unescape(r.rest.substr(0, blank));
        h.text = blank == std::string::npos ? "" : r.rest.substr(blank + 1);
        m_tell(h);
    } else if (r.event == "close" || r.event == "hangup") {
        endPending(port, r.event, r.time);
        if (r.event == "close")
            slot->open = false;
        h.kind = r.event == "close" ? LineHappening::Kind::Closed : LineHappening::Kind::HungUp;
        m_tell(h);
    } else if (r.event == "back") {
        const auto blank = r.rest.find(' ');
        h.kind = LineHappening::Kind::Back;
        h.name = unescape(r.rest.substr(0, blank));
        h.text = blank == std::string::npos ? "" : r.rest.substr(blank + 1);
        m_tell(h);
    } else if (r.event == "drop") {
        h.kind = LineHappening::Kind::Dropped;
        h.text = r.rest;
        // Non-digits are skipped, and the count stops growing once it reaches 2^60, so it cannot
        // overflow.
        for (const char c : r.rest)
            if (c >= '0' && c <= '9' && h.count < (1ULL << 60))
                h.count = h.count * 10 + static_cast<std::uint64_t>(c - '0');
        m_tell(h);
    }
    // Other events belong to later versions: passed over.
}

void TraceInterpreter::interpret(const Held& line)
{
    if (line.tooLong) {
        ++m_bad;
        LineHappening h;
        h.kind = LineHappening::Kind::TooLong;
        h.line = line.number;
        h.count = line.offset;
        m_tell(h);
        return;
    }
    // A run's header glued to the torn end of the run before.
    const auto header = line.text.find(kHeaderStart);
    if (header != std::string::npos && header > 0) {
        Held torn = line;
        torn.text.resize(header);
        tornRecord(torn);
        Held rest = line;
        rest.text.erase(0, header);
        record(parseTraceRecord(rest.text), rest);
        return;
    }
    record(parseTraceRecord(line.text), line);
}

void TraceInterpreter::take(const TraceTextLine& line)
{
    // A torn mark claims the held line as a torn record, so that line is never parsed; the mark
    // itself counts as understood.
    if (!line.tooLong && line.text == kTornMark && m_held) {
        ++m_understood;
        tornRecord(*m_held);
        m_held.reset();
        return;
    }
    if (m_held)
        interpret(*m_held);
    m_held
        = Held{std::string(line.text), line.number, line.offset, line.tooLong, line.unterminated};
}

void TraceInterpreter::finish()
{
    if (m_held) {
        // An unterminated last line is a torn tail unless it was too long, in which case it is
        // still reported as too long.
        if (m_held->unterminated && !m_held->tooLong) {
            m_endsTorn = true;
            tornRecord(*m_held);
        } else {
            interpret(*m_held);
        }
        m_held.reset();
    }
    // Pending queries and frames at the end get an empty time, as there is no line to take one
    // from.
    const TraceTime end{};
    for (int port = 1; port <= kMaxTracePort; ++port) {
        auto& slot = m_ports[static_cast<std::size_t>(port)];
        if (!slot)
            continue;
        endPending(port, "the end of the trace", end);
        if (slot->open) {
            LineHappening h;
            h.kind = LineHappening::Kind::OpenAtEnd;
            h.port = port;
            m_tell(h);
        }
    }
}

} // namespace benchsim
