#include "benchsim/simcore/trace_decoder.h"

#include <cstdio>
#include <sstream>

namespace benchsim {

namespace {

std::string hex(int byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02x", byte & 0xff);
    return text;
}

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
    for (int k = 0; k < 8; ++k)
        if (byte & (1 << k))
            out += (out.empty() ? "" : " ") + std::to_string(first + k);
    return out.empty() ? "none" : out;
}

// %XX back to the byte.
std::string unescape(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const std::string two = s.substr(i + 1, 2);
            char* end = nullptr;
            const long v = std::strtol(two.c_str(), &end, 16);
            if (end == two.c_str() + 2) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The time of day of a wall-clock stamp 2026-12-13T16:30:00.123456Z.
std::string timeOfDay(const std::string& wall)
{
    const auto t = wall.find('T');
    if (t == std::string::npos)
        return wall;
    std::string s = wall.substr(t + 1);
    if (!s.empty() && s.back() == 'Z')
        s.pop_back();
    return s;
}

bool readHexByte(const std::string& s, int& byte)
{
    if (s.size() != 2)
        return false;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 16);
    if (end != s.c_str() + 2)
        return false;
    byte = static_cast<int>(v);
    return true;
}

} // namespace

std::string TraceDecoder::timeOf(Port& p, TimeNs t) const
{
    for (const auto& [seq, time] : p.times)
        if (seq == t)
            return time;
    return "?";
}

void TraceDecoder::tell(int port, const DecodedItem& item, std::vector<std::string>& out)
{
    Port& p = m_ports[port];
    const std::string head = timeOf(p, item.time) + " COM" + std::to_string(port) + " ";
    switch (item.kind) {
    case DecodedItem::Kind::Frame:
        out.push_back(head + "frame card " + std::to_string(item.bytes[1]) + " relay byte "
                      + std::to_string(item.bytes[3]) + " (" + hex(item.bytes[3])
                      + "), relays on: " + setBits(item.bytes[3], 1));
        break;
    case DecodedItem::Kind::Query:
        if (p.query)
            out.push_back(p.query->time + " COM" + std::to_string(port) + " query "
                          + std::to_string(p.query->byte) + ": no answer");
        p.query = PendingQuery{timeOf(p, item.time), item.bytes[0]};
        break;
    case DecodedItem::Kind::Stray:
        out.push_back(head + "stray byte " + hex(item.bytes[0]) + " (not in a frame, not a query)");
        break;
    case DecodedItem::Kind::Broken: {
        const std::size_t n = item.bytes.size();
        out.push_back(head + "torn frame " + hexBytes(item.bytes) + " (byte " + std::to_string(n)
                      + " is " + hex(item.bytes[n - 1]) + ", not " + (n == 3 ? "40" : "00")
                      + "; decoding goes on after its lead byte)");
        break;
    }
    }
    // Times of bytes older than any still pending are no longer needed.
    while (p.times.size() > 8)
        p.times.pop_front();
}

void TraceDecoder::sent(int port, const std::string& time, int byte, std::vector<std::string>& out)
{
    Port& p = m_ports[port];
    const TimeNs t = ++m_sequence;
    p.times.emplace_back(t, time);
    std::vector<DecodedItem> items;
    p.decoder.push(byte, t, items);
    for (const DecodedItem& item : items)
        tell(port, item, out);
}

void TraceDecoder::received(int port, const std::string& time, int byte,
                            std::vector<std::string>& out)
{
    Port& p = m_ports[port];
    const std::string head = time + " COM" + std::to_string(port) + " ";
    if (p.query) {
        const int group = p.query->byte - kFirstQuery;
        out.push_back(p.query->time + " COM" + std::to_string(port) + " query "
                      + std::to_string(p.query->byte) + " (inputs " + std::to_string(8 * group + 1)
                      + " to " + std::to_string(group == 3 ? 30 : 8 * group + 8) + "), answer "
                      + hex(byte) + " at " + time + ": inputs on: " + setBits(byte, 8 * group + 1));
        p.query.reset();
        return;
    }
    if (byte >= 128 + 1 && byte <= 128 + 30)
        out.push_back(head + "input " + std::to_string(byte - 128) + " on");
    else if (byte >= 64 + 1 && byte <= 64 + 30)
        out.push_back(head + "input " + std::to_string(byte - 64) + " off");
    else
        out.push_back(head + "stray received byte " + hex(byte));
}

void TraceDecoder::endPending(int port, const std::string& why, std::vector<std::string>& out)
{
    auto it = m_ports.find(port);
    if (it == m_ports.end())
        return;
    Port& p = it->second;
    const std::string name = " COM" + std::to_string(port);
    if (p.query)
        out.push_back(p.query->time + name + " query " + std::to_string(p.query->byte)
                      + ": no answer before " + why);
    if (const auto cut = p.decoder.cutShort())
        out.push_back(timeOf(p, cut->time) + name + " torn frame " + hexBytes(cut->bytes)
                      + " (cut short by " + why + ")");
    m_ports.erase(it);
}

void TraceDecoder::line(const std::string& text, std::vector<std::string>& out)
{
    ++m_lineNumber;
    if (text.empty())
        return;
    std::istringstream fields(text);
    if (text[0] == '#') {
        std::string hash, magic, version, library, pidWord, pid;
        fields >> hash >> magic >> version >> library >> pidWord >> pid;
        if (magic == "relaybench-trace") {
            if (version != "1") {
                if (m_unknownVersion == 0)
                    m_unknownVersion
                        = std::atoi(version.c_str()) > 0 ? std::atoi(version.c_str()) : -1;
                out.push_back("trace format version " + version + " is not known here");
                return;
            }
            out.push_back("trace of " + library + ", process " + pid);
        } else if (magic == "lost") {
            out.push_back("(" + version + " events lost from the trace)");
        }
        return;
    }
    std::string wall, mono, portName, event;
    fields >> wall >> mono >> portName >> event;
    int port = 0;
    if (portName.size() > 3 && portName.compare(0, 3, "COM") == 0)
        port = std::atoi(portName.c_str() + 3);
    if (event.empty() || port < 1 || wall.size() < 20) {
        ++m_badLines;
        out.push_back("?? line " + std::to_string(m_lineNumber) + " not understood: " + text);
        return;
    }
    const std::string time = timeOfDay(wall);
    const std::string head = time + " " + portName + " ";
    std::string rest;
    std::getline(fields >> std::ws, rest);
    if (event == "tx" || event == "rx") {
        int byte = 0;
        if (!readHexByte(rest, byte)) {
            ++m_badLines;
            out.push_back("?? line " + std::to_string(m_lineNumber) + " not understood: " + text);
            return;
        }
        if (event == "tx")
            sent(port, time, byte, out);
        else
            received(port, time, byte, out);
    } else if (event == "open" || event == "refused") {
        endPending(port, event, out);
        const auto blank = rest.find(' ');
        const std::string name = unescape(rest.substr(0, blank));
        const std::string after = blank == std::string::npos ? "" : rest.substr(blank + 1);
        out.push_back(head + event + " " + name + (event == "open" ? " " : ": ") + after);
    } else if (event == "close" || event == "hangup") {
        endPending(port, event, out);
        out.push_back(head + (event == "close" ? "close" : "hang-up"));
    } else if (event == "drop") {
        out.push_back(head + "dropped " + rest + " bytes (whole bursts; the line did not keep up)");
    }
    // Other events belong to later versions: passed over.
}

void TraceDecoder::finish(std::vector<std::string>& out)
{
    std::vector<int> ports;
    for (const auto& [port, p] : m_ports)
        ports.push_back(port);
    for (int port : ports)
        endPending(port, "the end of the trace", out);
}

int decodeTrace(std::istream& in, std::ostream& out, std::ostream& errors)
{
    TraceDecoder decoder;
    std::vector<std::string> told;
    std::string text;
    while (std::getline(in, text)) {
        decoder.line(text, told);
        for (const std::string& s : told)
            out << s << '\n';
        told.clear();
    }
    decoder.finish(told);
    for (const std::string& s : told)
        out << s << '\n';
    if (decoder.unknownVersion() != 0) {
        errors
            << "benchsim: --decode: the trace has a format version this benchsim does not know\n";
        return 1;
    }
    if (decoder.badLines() > 0) {
        errors << "benchsim: --decode: " << decoder.badLines() << " lines not understood\n";
        return 1;
    }
    return 0;
}

} // namespace benchsim
