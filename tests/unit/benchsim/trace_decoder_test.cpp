// benchsim --decode: traces of the serial library told as the bench sees them.
#include "benchsim/simcore/trace_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A trace line at microsecond `us` of 10:00:00 on COM`port`.
std::string at(int us, int port, const std::string& event)
{
    char text[160];
    std::snprintf(text, sizeof text, "2026-12-13T10:00:00.%06dZ 500.%06d COM%d %s", us, us, port,
                  event.c_str());
    return text;
}

std::string t(int us)
{
    char text[32];
    std::snprintf(text, sizeof text, "10:00:00.%06d", us);
    return text;
}

// Sent bytes, one line each, from microsecond `us` on.
Lines tx(int us, int port, std::initializer_list<int> bytes)
{
    Lines out;
    for (int b : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "tx %02x", b);
        out.push_back(at(us++, port, hex));
    }
    return out;
}

Lines join(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct DecodeCase {
    const char* name;
    Lines trace;
    Lines told;
    int status;
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kHeader = "# relaybench-trace 1 TALVO pid 42";

const DecodeCase kCases[] = {
    {"frames_with_255_and_27_are_data",
     join({{kHeader}, tx(1, 1, {27, 4, 64, 255, 0}), tx(6, 1, {27, 3, 64, 27, 0})}),
     {"trace of TALVO, process 42",
      t(1) + " COM1 frame card 4 relay byte 255 (ff), relays on: 1 2 3 4 5 6 7 8",
      t(6) + " COM1 frame card 3 relay byte 27 (1b), relays on: 1 2 4 5"},
     0},
    {"all_off",
     tx(1, 1, {27, 2, 64, 0, 0}),
     {t(1) + " COM1 frame card 2 relay byte 0 (00), relays on: none"},
     0},
    {"query_with_its_answer",
     join({tx(1, 1, {32}), {at(2, 1, "rx 05")}}),
     {t(1) + " COM1 query 32 (inputs 1 to 8), answer 05 at " + t(2) + ": inputs on: 1 3"},
     0},
    {"last_group_has_six_inputs",
     join({tx(1, 1, {35}), {at(2, 1, "rx 21")}}),
     {t(1) + " COM1 query 35 (inputs 25 to 30), answer 21 at " + t(2) + ": inputs on: 25 30"},
     0},
    {"query_without_answer_before_the_next",
     join({tx(1, 1, {33, 34}), {at(3, 1, "rx 00")}}),
     {t(1) + " COM1 query 33: no answer",
      t(2) + " COM1 query 34 (inputs 17 to 24), answer 00 at " + t(3) + ": inputs on: none"},
     0},
    {"event_bytes_and_a_stray_received_byte",
     {at(1, 1, "rx 85"), at(2, 1, "rx 45"), at(3, 1, "rx 9e"), at(4, 1, "rx 07")},
     {t(1) + " COM1 input 5 on", t(2) + " COM1 input 5 off", t(3) + " COM1 input 30 on",
      t(4) + " COM1 stray received byte 07"},
     0},
    {"torn_frame_then_its_bytes_again",
     tx(1, 1, {27, 1, 65, 27, 2, 64, 8, 0}),
     {t(1)
          + " COM1 torn frame 1b 01 41 (byte 3 is 41, not 40; decoding goes on after its lead "
            "byte)",
      t(2) + " COM1 stray byte 01 (not in a frame, not a query)",
      t(3) + " COM1 stray byte 41 (not in a frame, not a query)",
      t(4) + " COM1 frame card 2 relay byte 8 (08), relays on: 4"},
     0},
    {"frame_cut_short_by_close",
     join({tx(1, 1, {27, 2}), {at(3, 1, "close")}, tx(4, 1, {27, 2, 64, 1, 0})}),
     {t(1) + " COM1 torn frame 1b 02 (cut short by close)", t(3) + " COM1 close",
      t(4) + " COM1 frame card 2 relay byte 1 (01), relays on: 1"},
     0},
    {"frame_cut_short_by_the_end",
     tx(1, 1, {27, 2, 64}),
     {t(1) + " COM1 torn frame 1b 02 40 (cut short by the end of the trace)"},
     0},
    {"open_refused_hangup_drop",
     {at(1, 1, "open rfc2217://127.0.0.1:4000 9600,N,8,2"),
      at(2, 2, "refused /dev/my%20pty%25 No such file or directory"), at(3, 1, "drop 20"),
      at(4, 1, "hangup")},
     {t(1) + " COM1 open rfc2217://127.0.0.1:4000 9600,N,8,2",
      t(2) + " COM2 refused /dev/my pty%: No such file or directory",
      t(3) + " COM1 dropped 20 bytes (whole bursts; the line did not keep up)",
      t(4) + " COM1 hang-up"},
     0},
    {"ports_decode_apart",
     {at(1, 1, "tx 1b"), at(2, 2, "tx 1b"), at(3, 1, "tx 01"), at(4, 2, "tx 02"), at(5, 1, "tx 40"),
      at(6, 2, "tx 40"), at(7, 1, "tx 03"), at(8, 2, "tx 04"), at(9, 1, "tx 00"),
      at(10, 2, "tx 00")},
     {t(1) + " COM1 frame card 1 relay byte 3 (03), relays on: 1 2",
      t(2) + " COM2 frame card 2 relay byte 4 (04), relays on: 3"},
     0},
    {"unknown_events_and_comments_passed_over",
     {"# a note", at(1, 1, "flush 3"), at(2, 1, "tx 20"), at(3, 1, "rx 80")},
     {t(2) + " COM1 query 32 (inputs 1 to 8), answer 80 at " + t(3) + ": inputs on: 8"},
     0},
    {"lost_events_are_told", {"# lost 12 events"}, {"(12 events lost from the trace)"}, 0},
    {"malformed_lines_are_marked",
     {"garbage", at(1, 1, "tx zz")},
     {"?? line 1 not understood: garbage", "?? line 2 not understood: " + at(1, 1, "tx zz")},
     1},
    {"unknown_version_is_refused",
     {"# relaybench-trace 2 TALVO pid 1"},
     {"trace format version 2 is not known here"},
     1},
};

class TraceDecodeTable : public ::testing::TestWithParam<DecodeCase> { };

TEST_P(TraceDecodeTable, ToldAsTheBenchSeesIt)
{
    const DecodeCase& c = GetParam();
    std::string text;
    for (const std::string& line : c.trace)
        text += line + "\n";
    std::istringstream in(text);
    std::ostringstream out, errors;
    EXPECT_EQ(benchsim::decodeTrace(in, out, errors), c.status) << errors.str();
    std::string expected;
    for (const std::string& line : c.told)
        expected += line + "\n";
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(errors.str().empty(), c.status == 0) << errors.str();
}

INSTANTIATE_TEST_SUITE_P(Table, TraceDecodeTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
