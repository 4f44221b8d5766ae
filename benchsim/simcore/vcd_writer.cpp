/*
 * Turns interpreted trace happenings into a Value Change Dump: scanTrace makes a first pass for
 * the ports and the first event's time, the constructor gives each port a block of kPerPort
 * signals and writes the header with their first values, take maps each happening onto signal
 * changes through set, and finish closes the dump. set writes only real changes and a new time
 * stamp only when time moves forward; m_now and m_values carry that state between calls.
 */
#include "benchsim/simcore/vcd_writer.h"

#include <algorithm>
#include <set>

namespace benchsim {

namespace {

// In microseconds, so one second.
constexpr std::int64_t kClockRestart = 1000000; // a jump back this far is a new clock

// A VCD identifier: base 93 over the printable characters '!' .. '~' but '$',
// which starts the format's keywords.
std::string identifier(int n)
{
    static const std::string kDigits = [] {
        std::string d;
        for (char c = '!'; c <= '~'; ++c)
            if (c != '$')
                d += c;
        return d;
    }();
    std::string id;
    do {
        // Digits come out least significant first, so 0 gives "!" and 93 gives "!" then '"';
        // kDigits holds 93 characters.
        id += kDigits[static_cast<std::size_t>(n) % kDigits.size()];
        n /= static_cast<int>(kDigits.size());
    } while (n > 0);
    return id;
}

// Text for the $date: no '$' (it could end the section early) and
// nothing but printable ASCII.
std::string plain(const std::string& text)
{
    std::string out;
    for (const char c : text)
        out += (c >= 0x20 && c < 0x7f && c != '$') ? c : '?';
    return out;
}

} // namespace

VcdNames VcdNames::standard()
{
    VcdNames names;
    for (int card = 1; card <= 4; ++card)
        for (int relay = 1; relay <= 8; ++relay)
            names.relays[static_cast<std::size_t>(card - 1)][static_cast<std::size_t>(relay - 1)]
                = "card" + std::to_string(card) + ".relay" + std::to_string(relay);
    for (int input = 1; input <= 30; ++input)
        names.inputs[static_cast<std::size_t>(input - 1)] = "input" + std::to_string(input);
    return names;
}

TraceScan scanTrace(const TraceRead& read)
{
    TraceScan scan;
    std::set<int> ports;
    TraceLineSplitter splitter;
    const auto line = [&](const TraceTextLine& l) {
        // Only whole event lines count; comment, too long and unterminated lines name no port and
        // set no start.
        if (l.tooLong || l.unterminated || l.text.empty() || l.text[0] == '#')
            return;
        const TraceRecord r = parseTraceRecord(l.text);
        if (r.kind != TraceRecord::Kind::Event)
            return;
        ports.insert(r.port);
        if (!scan.anyEvent) {
            scan.anyEvent = true;
            scan.start = r.time;
        }
    };
    std::vector<char> buffer(64 * 1024);
    // Reading stops at the first count that is not positive, whether end or error.
    for (long n; (n = read(buffer.data(), buffer.size())) > 0;)
        splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), line);
    splitter.finish(line);
    scan.ports.assign(ports.begin(), ports.end());
    return scan;
}

VcdWriter::VcdWriter(std::ostream& out, const TraceScan& scan, const VcdNames& names)
    : m_out(out)
    , m_ports(scan.ports)
    , m_base(scan.start.monoUs)
{
    for (std::size_t i = 0; i < m_ports.size(); ++i)
        m_portIndex[static_cast<std::size_t>(m_ports[i])] = static_cast<int>(i) + 1;
    const std::size_t signals = m_ports.size() * kPerPort;
    for (std::size_t i = 0; i < signals; ++i)
        m_ids.push_back(identifier(static_cast<int>(i)));
    // '?' matches no real value, so the first set of each signal in header always writes it.
    m_values.assign(signals, '?');
    header(scan, names);
}

int VcdWriter::signal(int port, int local) const
{
    if (port < 1 || port > kMaxTracePort || m_portIndex[static_cast<std::size_t>(port)] == 0)
        return -1;
    // With ports {2, 5}, port 5 has index 2 and its local signal 3 is (2-1)*65+3 = 68, as kPerPort
    // is 32+30+3.
    return (m_portIndex[static_cast<std::size_t>(port)] - 1) * kPerPort + local;
}

void VcdWriter::header(const TraceScan& scan, const VcdNames& names)
{
    m_out << "$date " << plain(scan.start.wall.empty() ? "unknown" : scan.start.wall) << " $end\n"
          << "$version relaybench benchsim --decode --vcd $end\n"
          << "$comment time 0 is the trace's first event; times are the serial library's, "
             "microseconds of its monotonic clock $end\n"
          << "$timescale 1 us $end\n";
    const bool several = m_ports.size() > 1;
    for (const int port : m_ports) {
        const std::string com = "COM" + std::to_string(port);
        const std::string prefix = several ? com + "." : "";
        m_out << "$scope module " << com << " $end\n";
        const auto var = [&](int local, const std::string& name) {
            m_out << "$var wire 1 " << m_ids[static_cast<std::size_t>(signal(port, local))] << ' '
                  << prefix << name << " $end\n";
        };
        for (int card = 0; card < 4; ++card)
            for (int relay = 0; relay < 8; ++relay)
                var(card * 8 + relay,
                    names.relays[static_cast<std::size_t>(card)][static_cast<std::size_t>(relay)]);
        for (int input = 0; input < kInputs; ++input)
            var(kRelays + input, names.inputs[static_cast<std::size_t>(input)]);
        var(kOpen, "line.open");
        var(kHangup, "line.hangup");
        var(kTorn, "line.torn");
        m_out << "$upscope $end\n";
    }
    m_out << "$enddefinitions $end\n#0\n$dumpvars\n";
    for (const int port : m_ports)
        for (int local = 0; local < kPerPort; ++local) {
            // Hang-up and torn start off; relays, inputs and the open line are unknown until the
            // trace reports them.
            const char value = local == kHangup || local == kTorn ? '0' : 'x';
            const auto i = static_cast<std::size_t>(signal(port, local));
            m_values[i] = value;
            m_out << value << m_ids[i] << '\n';
        }
    m_out << "$end\n";
}

std::int64_t VcdWriter::timeOf(const TraceTime& t)
{
    std::int64_t time = t.monoUs - m_base;
    if (time < m_now) {
        // A stamp behind m_now is drawn at m_now: up to a second back it counts as late, further
        // back m_base moves so this stamp maps to m_now and later stamps go on from there; with
        // m_now 5000 a stamp at 4000 is drawn at 5000 and latened grows by one.
        if (m_now - time > kClockRestart) {
            m_base = t.monoUs - m_now; // a new clock: it goes on from here
        } else {
            ++m_latened;
        }
        time = m_now;
    }
    return time;
}

void VcdWriter::set(std::int64_t time, int port, int local, char value)
{
    const int i = signal(port, local);
    // Signals of ports the scan did not see, and values equal to the last one written, write
    // nothing.
    if (i < 0 || m_values[static_cast<std::size_t>(i)] == value)
        return;
    // A change at a time before m_now is written under the current time stamp, as m_now only
    // grows.
    if (time > m_now) {
        m_out << '#' << time << '\n';
        m_now = time;
    }
    m_values[static_cast<std::size_t>(i)] = value;
    m_out << value << m_ids[static_cast<std::size_t>(i)] << '\n';
}

void VcdWriter::setAllUnknown(std::int64_t time, int port, bool inputsToo)
{
    for (int local = 0; local < (inputsToo ? kRelays + kInputs : kRelays); ++local)
        set(time, port, local, 'x');
}

void VcdWriter::take(const LineHappening& h)
{
    using Kind = LineHappening::Kind;
    const int port = h.port;
    switch (h.kind) {
    case Kind::Lost:
        for (const int p : m_ports)
            setAllUnknown(m_now, p, true);
        break;
    case Kind::Opened: {
        const std::int64_t t = timeOf(h.at);
        set(t, port, kOpen, '1');
        set(t, port, kHangup, '0');
        set(t, port, kTorn, '0');
        break;
    }
    case Kind::Refused:
        set(timeOf(h.at), port, kOpen, '0');
        break;
    case Kind::Closed: {
        const std::int64_t t = timeOf(h.at);
        set(t, port, kOpen, '0');
        set(t, port, kHangup, '0');
        set(t, port, kTorn, '0');
        break;
    }
    case Kind::HungUp:
        set(timeOf(h.at), port, kHangup, '1');
        break;
    case Kind::Back:
        set(timeOf(h.at), port, kHangup, '0');
        break;
    case Kind::Dropped: {
        // Only this port's relays go unknown; its inputs keep their values.
        setAllUnknown(timeOf(h.at), port, false);
        break;
    }
    case Kind::Frame: {
        const std::int64_t t = timeOf(h.end);
        // The frame counts at its last byte; bit k of the byte is relay k+1, so 0x05 turns relays
        // 1 and 3 on and the other six off. A card outside 1..4 changes no relay but still clears
        // torn.
        if (h.card >= 1 && h.card <= 4)
            for (int relay = 0; relay < 8; ++relay)
                set(t, port, (h.card - 1) * 8 + relay, (h.byte >> relay) & 1 ? '1' : '0');
        set(t, port, kTorn, '0');
        break;
    }
    case Kind::TornFrame:
        // A torn frame whose wall time is "?" changes no signal.
        if (h.at.wall != "?")
            set(timeOf(h.at), port, kTorn, '1');
        break;
    case Kind::Answered: {
        const std::int64_t t = timeOf(h.end);
        const int group = h.query - kFirstQuery;
        // Each answer covers eight inputs and the group 3 answer six, inputs 25..30, making 30 in
        // all.
        const int count = group == 3 ? 6 : 8;
        for (int k = 0; k < count; ++k)
            set(t, port, kRelays + 8 * group + k, (h.byte >> k) & 1 ? '1' : '0');
        break;
    }
    case Kind::Input:
        set(timeOf(h.at), port, kRelays + h.input - 1, h.on ? '1' : '0');
        break;
    default:
        break;
    }
}

void VcdWriter::finish()
{
    m_out << '#' << m_now + 1 << '\n';
    m_out.flush();
}

} // namespace benchsim
