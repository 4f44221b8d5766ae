// The Telnet codec of network lines: the parser on byte streams, the escaping
// of data bytes, and the client session against the answers a COM port server
// gives, in every split across reads.
#include "seriallib/telnet.h"
#include "tests/unit/seriallib/telnet_bytes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using namespace seriallibtest;

// What the parser made of a stream, one token per event: D<byte>, WILL<opt>,
// WONT<opt>, DO<opt>, DONT<opt>, SB<opt>[b,b,...] (a trailing ! when
// truncated), CMD<verb>.
std::string parse(const Bytes& input)
{
    TelnetParser parser;
    // The parser must be initialised before the first push.
    telnetParserInit(&parser);
    std::string out;
    for (unsigned char b : input) {
        TelnetEvent e;
        // Push returns the kind and also stores it in e.kind, and the two are checked to agree on
        // every byte.
        const TelnetEventKind kind = telnetParserPush(&parser, b, &e);
        EXPECT_EQ(kind, e.kind);
        std::string token;
        switch (kind) {
        case kTelnetNothing:
            // Bytes that finish no event, such as an IAC or the middle of a subnegotiation, add no
            // token.
            continue;
        case kTelnetData:
            token = "D" + std::to_string(e.byte);
            break;
        case kTelnetOption: {
            const char* verbs[] = {"WILL", "WONT", "DO", "DONT"};
            // Indexing by e.verb - WILL relies on WILL, WONT, DO and DONT having consecutive
            // values, as in the Telnet standard.
            token = verbs[e.verb - WILL] + std::to_string(e.option);
            break;
        }
        case kTelnetSubnegotiation:
            token = "SB" + std::to_string(e.option) + "[";
            for (size_t i = 0; i < e.length; ++i)
                token += (i ? "," : "") + std::to_string(e.payload[i]);
            // A trailing ! shows that the parser set truncated because the payload overran its
            // limit.
            token += e.truncated ? "]!" : "]";
            break;
        case kTelnetCommand:
            token = "CMD" + std::to_string(e.verb);
            break;
        }
        out += (out.empty() ? "" : " ") + token;
    }
    return out;
}

// One parser row holds a test name, the input bytes and the expected token string from parse.
struct ParserCase {
    const char* name;
    Bytes input;
    std::string expected;
};

// gtest finds this PrintTo by argument-dependent lookup and prints the row's name instead of
// dumping its bytes.
void PrintTo(const ParserCase& c, std::ostream* os)
{
    *os << c.name;
}

// The payload is three bytes longer than kTelnetMaxSubnegotiation and is followed by IAC SE and
// 'x', to show that the overrun is cut off while the stream stays in step.
Bytes longSubnegotiation()
{
    Bytes b{IAC, SB, COMPORT};
    for (int i = 0; i < kTelnetMaxSubnegotiation + 3; ++i)
        b.push_back(7);
    b.insert(b.end(), {IAC, SE, 'x'});
    return b;
}

std::string longSubnegotiationParsed()
{
    // The expected payload stops at kTelnetMaxSubnegotiation sevens, carries the ! mark, and the
    // 'x' after IAC SE still comes out as D120.
    std::string s = "SB44[";
    for (int i = 0; i < kTelnetMaxSubnegotiation; ++i)
        s += i ? ",7" : "7";
    return s + "]! D120";
}

// An IAC followed by another command inside a subnegotiation discards the partial payload, as the
// WILL3 row shows. A stray IAC SE yields nothing, and input that ends inside a command yields only
// the data that came before it.
const ParserCase kParserCases[] = {
    {"plain_data", {'a', 0, 27, 254}, "D97 D0 D27 D254"},
    {"doubled_iac_is_one_255", {1, IAC, IAC, 2}, "D1 D255 D2"},
    {"four_iacs_are_two_255", {IAC, IAC, IAC, IAC}, "D255 D255"},
    {"option_commands",
     {IAC, WILL, 0, IAC, WONT, 1, IAC, DO, 44, IAC, DONT, 24},
     "WILL0 WONT1 DO44 DONT24"},
    {"option_255_is_an_option", {IAC, DO, 255, 5}, "DO255 D5"},
    {"subnegotiation", {IAC, SB, COMPORT, 101, 0, 0, 37, 128, IAC, SE}, "SB44[101,0,0,37,128]"},
    {"subnegotiation_doubled_iac",
     {IAC, SB, COMPORT, 101, IAC, IAC, 0, IAC, SE, 9},
     "SB44[101,255,0] D9"},
    {"subnegotiation_empty", {IAC, SB, 24, IAC, SE}, "SB24[]"},
    {"subnegotiation_broken_off_by_a_command",
     {IAC, SB, COMPORT, 104, IAC, WILL, 3, 8},
     "WILL3 D8"},
    {"subnegotiation_too_long_is_truncated", longSubnegotiation(), longSubnegotiationParsed()},
    {"other_commands", {IAC, kTelnetNop, 'a', IAC, 249 /* GA */}, "CMD241 D97 CMD249"},
    {"stray_se_is_ignored", {IAC, SE, 'z'}, "D122"},
    {"data_inside_commands",
     {3, IAC, DO, 0, 4, IAC, SB, 44, 1, IAC, SE, 5},
     "D3 DO0 D4 SB44[1] D5"},
    {"unfinished_command_gives_nothing", {9, IAC, SB, COMPORT, 1, 2}, "D9"},
};

class TelnetParserTable : public ::testing::TestWithParam<ParserCase> { };

TEST_P(TelnetParserTable, EventsOfTheStream)
{
    EXPECT_EQ(parse(GetParam().input), GetParam().expected);
}

// The test names come from the row names, so each one must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TelnetParserTable, ::testing::ValuesIn(kParserCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
    const char* name;
    Bytes data;
    Bytes wire;
};

void PrintTo(const EscapeCase& c, std::ostream* os)
{
    *os << c.name;
}

const EscapeCase kEscapeCases[] = {
    {"nothing", {}, {}},
    {"frame_without_255", {27, 1, 64, 129, 0}, {27, 1, 64, 129, 0}},
    {"frame_with_relay_byte_255", {27, 4, 64, 255, 0}, {27, 4, 64, 255, 255, 0}},
    {"only_255s", {255, 255}, {255, 255, 255, 255}},
    {"near_values_untouched", {254, 253, 250, 240}, {254, 253, 250, 240}},
};

class TelnetEscapeTable : public ::testing::TestWithParam<EscapeCase> { };

TEST_P(TelnetEscapeTable, DoublesEvery255AndParsesBack)
{
    const EscapeCase& c = GetParam();
    // 2 × size is room enough if every byte is 255 and gets doubled, and the + 1 keeps the buffer
    // non-empty for the empty row.
    Bytes out(2 * c.data.size() + 1);
    // telnetEscape returns the number of bytes it wrote, and the resize trims out to exactly that
    // many.
    out.resize(telnetEscape(c.data.data(), c.data.size(), out.data()));
    EXPECT_EQ(out, c.wire);
    // What goes out escaped comes back as the same data bytes.
    std::string expected;
    // Parsing the escaped bytes back must give one data token per original byte, for example {255,
    // 255} → "D255 D255".
    for (unsigned char b : c.data)
        expected += (expected.empty() ? "D" : " D") + std::to_string(b);
    EXPECT_EQ(parse(out), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TelnetEscapeTable, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the client session ----------------------------------------------------

const TelnetLineSettings kPanel{9600, 8, 'N', 2};
// The two settings differ only in stop bits, 2 for kPanel and 1 for kBridge, so the stop-bit rows
// can expect opposite results.
const TelnetLineSettings kBridge{9600, 8, 'N', 1};

Bytes comPort(std::initializer_list<unsigned char> payload)
{
    // The payload is copied as given, with no doubling, so a caller whose payload contains 255
    // must write it twice, as the 0x1FF baud test does.
    Bytes b{IAC, SB, COMPORT};
    b.insert(b.end(), payload);
    b.insert(b.end(), {IAC, SE});
    return b;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The server's answers to a session for 9600 8N<stop>, as ser2net gives them:
// its own offers first, then the acknowledgements of the four settings.
Bytes serverAccepts(unsigned char stopBits)
{
    // The acknowledgement codes 101 to 104 answer the requests 1 to 4, and 0, 0, 0x25, 0x80 is
    // 0x2580 = 37 × 256 + 128 = 9600 baud.
    return join(
        {{IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, DO, COMPORT},
         comPort({101, 0, 0, 0x25, 0x80}),
         comPort({102, 8}),
         comPort({103, 1}),
         comPort({104, stopBits})});
}

// Data holds the bytes the session passes up as line data, and replies holds the bytes it wants
// sent back to the server.
struct Received {
    Bytes data;
    Bytes replies;
};

Received receive(TelnetSession& s, const Bytes& in)
{
    Received r;
    r.data.resize(in.size());
    // Data cannot outgrow the input, and replies get the input size plus kTelnetOpeningRoom. Both
    // buffers are trimmed afterwards to the counts d and n that telnetSessionReceive reports.
    r.replies.resize(in.size() + kTelnetOpeningRoom);
    size_t d = 0, n = 0;
    telnetSessionReceive(&s, in.data(), in.size(), r.data.data(), &d, r.replies.data(), &n);
    r.data.resize(d);
    r.replies.resize(n);
    return r;
}

Bytes start(TelnetSession& s, const TelnetLineSettings& settings)
{
    Bytes out(kTelnetOpeningRoom);
    // telnetSessionStart writes the opening into a buffer of kTelnetOpeningRoom bytes and returns
    // how many it used.
    out.resize(telnetSessionStart(&s, &settings, out.data()));
    return out;
}

TEST(TelnetSession, OpensWithBinarySuppressGoAheadAndTheComPortOption)
{
    TelnetSession s;
    EXPECT_EQ(start(s, kPanel),
              (Bytes{IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL,
                     COMPORT}));
    // Right after the opening, nothing has been answered yet, so the session is still negotiating.
    EXPECT_EQ(s.state, kTelnetNegotiating);
}

// The settings go out once the server accepts the option: baud rate as four
// bytes, most significant first, 8 data bits, no parity, the stop bits, and
// the line controls that are not awaited.
TEST(TelnetSession, SendsTheSettingsWhenTheServerAcceptsTheComPortOption)
{
    TelnetSession s;
    start(s, kPanel);
    // The server's DO COMPORT is what releases the settings. The session stays negotiating until
    // their acknowledgements arrive.
    const Received r = receive(s, {IAC, DO, COMPORT});
    EXPECT_EQ(r.replies,
              join({comPort({1, 0, 0, 0x25, 0x80}), comPort({2, 8}), comPort({3, 1}),
                    comPort({4, 2}), comPort({5, 1}), comPort({5, 8}), comPort({5, 11})}));
    EXPECT_EQ(s.state, kTelnetNegotiating);
    EXPECT_TRUE(receive(s, {IAC, DO, COMPORT}).replies.empty()) << "settings go out once";
}

TEST(TelnetSession, BaudRateWith255IsEscapedInTheRequestAndReadBackFromTheAnswer)
{
    TelnetSession s;
    // A baud of 0x1FF = 511 gives the bytes 0, 0, 1, 255, so the request must carry 0, 0, 1, 255,
    // 255 with the 255 doubled.
    start(s, TelnetLineSettings{0x1FF, 8, 'N', 1});
    const Received r = receive(s, {IAC, DO, COMPORT});
    const Bytes baudRequest{IAC, SB, COMPORT, 1, 0, 0, 1, 255, 255, IAC, SE};
    ASSERT_GE(r.replies.size(), baudRequest.size());
    EXPECT_EQ(Bytes(r.replies.begin(), r.replies.begin() + baudRequest.size()), baudRequest);
    // The answer carries the same doubled byte, and the session reaching ready shows that it
    // undoubled the byte and matched 511.
    receive(s,
            join({{IAC, WILL, BINARY, IAC, DO, BINARY},
                  comPort({101, 0, 0, 1, 255, 255}),
                  comPort({102, 8}),
                  comPort({103, 1}),
                  comPort({104, 1})}));
    EXPECT_EQ(s.state, kTelnetReady);
}

// Every split of the server's answers into two reads ends in the same state
// with the same replies: options and subnegotiations torn across reads are
// put together again.
TEST(TelnetSession, ReadyAfterTheServersAnswersInEverySplit)
{
    for (unsigned char stop : {1, 2}) {
        const Bytes answers = serverAccepts(stop);
        // Cuts run from 0 through answers.size(), so the cases where the first read is empty and
        // where the second read is empty are both covered.
        for (size_t cut = 0; cut <= answers.size(); ++cut) {
            SCOPED_TRACE("stop bits " + std::to_string(stop) + ", cut at " + std::to_string(cut));
            TelnetSession s;
            start(s, stop == 2 ? kPanel : kBridge);
            const Received a = receive(s, Bytes(answers.begin(), answers.begin() + cut));
            const Received b = receive(s, Bytes(answers.begin() + cut, answers.end()));
            EXPECT_EQ(s.state, kTelnetReady);
            // Nothing in the server's answers is line data, so neither read may pass any data up.
            EXPECT_TRUE(a.data.empty() && b.data.empty());
            // The server's own offers need no answer (we asked for all of
            // them), so only the settings go out.
            EXPECT_EQ(
                join({a.replies, b.replies}),
                join({comPort({1, 0, 0, 0x25, 0x80}), comPort({2, 8}), comPort({3, 1}),
                      comPort({4, stop}), comPort({5, 1}), comPort({5, 8}), comPort({5, 11})}));
        }
    }
}

TEST(TelnetSession, ReadyNeedsEveryAcknowledgement)
{
    const Bytes answers = serverAccepts(2);
    TelnetSession s;
    start(s, kPanel);
    // Without the stop-size answer (the last 7 bytes) the session waits.
    receive(s, Bytes(answers.begin(), answers.end() - 7));
    EXPECT_EQ(s.state, kTelnetNegotiating);
    receive(s, comPort({104, 2}));
    EXPECT_EQ(s.state, kTelnetReady);
}

struct RefusalCase {
    const char* name;
    TelnetLineSettings settings;
    Bytes answers;
    std::string reasonPart;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each row's acknowledgement differs from what was asked. For example, 0, 0, 0x4B, 0 is 75 × 256 =
// 19200 baud against the requested 9600, and stop bits 1 come back while kPanel asked for 2.
const RefusalCase kRefusalCases[] = {
    {"com_port_option_refused", kPanel, {IAC, DONT, COMPORT}, "COM port option"},
    {"binary_refused_to_us", kPanel, {IAC, WONT, BINARY}, "binary mode"},
    {"binary_refused_from_us", kPanel, {IAC, DONT, BINARY}, "binary mode"},
    {"stop_bits_not_set", kPanel, join({{IAC, DO, COMPORT}, comPort({104, 1})}), "stop bits"},
    {"parity_not_set", kBridge, join({{IAC, DO, COMPORT}, comPort({103, 3})}), "parity"},
    {"data_size_not_set", kBridge, join({{IAC, DO, COMPORT}, comPort({102, 7})}), "data size"},
    {"baud_not_set", kBridge, join({{IAC, DO, COMPORT}, comPort({101, 0, 0, 0x4B, 0})}), "baud"},
};

class TelnetRefusals : public ::testing::TestWithParam<RefusalCase> { };

TEST_P(TelnetRefusals, ServerThatDoesNotGiveTheLineIsARefusalWithAReason)
{
    const RefusalCase& c = GetParam();
    TelnetSession s;
    start(s, c.settings);
    receive(s, c.answers);
    EXPECT_EQ(s.state, kTelnetRefused);
    ASSERT_NE(s.refusal, nullptr);
    EXPECT_NE(std::string(s.refusal).find(c.reasonPart), std::string::npos) << s.refusal;
    // Whatever comes later does not make it ready.
    receive(s, serverAccepts(c.settings.stopBits));
    EXPECT_EQ(s.state, kTelnetRefused);
}

INSTANTIATE_TEST_SUITE_P(Table, TelnetRefusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct OptionCase {
    const char* name;
    Bytes received;
    Bytes replies;
};

void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.name;
}

// Answers once the session has opened (our WILL/DO requests out, none answered).
const OptionCase kOptionCases[] = {
    {"unknown_do_refused_with_wont", {IAC, DO, 24}, {IAC, WONT, 24}},
    {"unknown_will_refused_with_dont", {IAC, WILL, 1}, {IAC, DONT, 1}},
    {"com_port_offered_by_the_server_refused", {IAC, WILL, COMPORT}, {IAC, DONT, COMPORT}},
    {"accepting_what_we_asked_for_needs_no_answer",
     {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA},
     {}},
    {"repeated_accept_is_not_answered",
     {IAC, WILL, BINARY, IAC, WILL, BINARY, IAC, WILL, BINARY},
     {}},
    {"turned_off_after_yes_is_confirmed",
     {IAC, WILL, SGA, IAC, WONT, SGA, IAC, WONT, SGA},
     {IAC, DONT, SGA}},
    {"refusal_of_a_request_is_not_answered", {IAC, WONT, SGA, IAC, DONT, SGA}, {}},
    {"asked_again_after_refusal_is_accepted", {IAC, WONT, SGA, IAC, WILL, SGA}, {IAC, DO, SGA}},
    {"nop_and_data_need_no_answer", {IAC, kTelnetNop, 65, 66}, {}},
};

class TelnetOptions : public ::testing::TestWithParam<OptionCase> { };

TEST_P(TelnetOptions, AnswersOnlyStateChangesAndRefusesWhatItDoesNotKnow)
{
    TelnetSession s;
    // The session is started first, so our WILL and DO requests are pending when the row's bytes
    // arrive, and only changes to an option's state draw a reply.
    start(s, kPanel);
    EXPECT_EQ(receive(s, GetParam().received).replies, GetParam().replies);
}

INSTANTIATE_TEST_SUITE_P(Table, TelnetOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Data bytes between commands come out unescaped, in order.
TEST(TelnetSession, DataAmongCommandsComesOutUndoubled)
{
    TelnetSession s;
    start(s, kBridge);
    // The session must be ready before the mixed stream, so that every byte in it is handled as
    // traffic on an open line.
    receive(s, serverAccepts(1));
    ASSERT_EQ(s.state, kTelnetReady);
    // Expected data: 0xA5, IAC IAC giving one 0xFF, then 0x21, and 0x00 after the NOP. The 106
    // subnegotiation and the NOP produce no data.
    const Received r = receive(
        s,
        join({{0xA5, IAC, IAC, 0x21}, comPort({106, 0x60}), {IAC, kTelnetNop, 0x00, 0xFF, 0x80}}));
    // A single 255 and the 0x80 after it form the command IAC 128 (not data).
    EXPECT_EQ(r.data, (Bytes{0xA5, 0xFF, 0x21, 0x00}));
    // Neither the 106 subnegotiation, the NOP nor IAC 128 draws a reply.
    EXPECT_TRUE(r.replies.empty());
}

} // namespace
