// Fuzz target: the Telnet session of network lines on any bytes a server sends.
//
// Checked for every stream: the session's data bytes, answers and state are
// the same whether the stream comes in one read or byte by byte (commands and
// subnegotiations torn across reads are put together again); answers fit in
// the room the header promises and are whole commands only (IAC and an option
// verb, or a COM port subnegotiation); no more data bytes come out than went
// in; a refused session names its reason.

#include "fuzz/fuzz_check.h"
#include "seriallib/telnet.h"

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Outcome {
    Bytes data;
    Bytes replies;
    TelnetSessionState state;
};

Outcome run(const std::uint8_t* in, std::size_t size, std::size_t chunk)
{
    TelnetSession session;
    const TelnetLineSettings settings{9600, 8, 'N', 2};
    unsigned char opening[kTelnetOpeningRoom];
    telnetSessionStart(&session, &settings, opening);
    Outcome o;
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = size - at < chunk ? size - at : chunk;
        Bytes data(n), replies(n + kTelnetOpeningRoom);
        std::size_t d = 0, r = 0;
        telnetSessionReceive(&session, in + at, n, data.data(), &d, replies.data(), &r);
        FUZZ_CHECK(d <= n);
        FUZZ_CHECK(r <= n + kTelnetOpeningRoom);
        o.data.insert(o.data.end(), data.begin(), data.begin() + d);
        o.replies.insert(o.replies.end(), replies.begin(), replies.begin() + r);
    }
    o.state = session.state;
    FUZZ_CHECK(o.state != kTelnetRefused || session.refusal != nullptr);
    return o;
}

// Every answer is IAC verb option, or IAC SB 44 ... IAC SE with its 255s doubled.
void checkAnswers(const Bytes& replies)
{
    TelnetParser parser;
    telnetParserInit(&parser);
    for (unsigned char b : replies) {
        TelnetEvent e;
        const TelnetEventKind kind = telnetParserPush(&parser, b, &e);
        FUZZ_CHECK(kind != kTelnetData && kind != kTelnetCommand);
        if (kind == kTelnetSubnegotiation)
            FUZZ_CHECK(e.option == kTelnetComPort && e.length >= 2 && !e.truncated);
    }
    FUZZ_CHECK(parser.state == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Outcome whole = run(data, size, size ? size : 1);
    const Outcome bytewise = run(data, size, 1);
    FUZZ_CHECK(whole.data == bytewise.data);
    FUZZ_CHECK(whole.replies == bytewise.replies);
    FUZZ_CHECK(whole.state == bytewise.state);
    checkAnswers(whole.replies);
    return 0;
}
