// benchsim --decode: traces of the serial library told as the bench sees them.
#include "benchsim/simcore/trace_decoder.h"
#include "tests/unit/benchsim/trace_lines.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tracelines::at;
using tracelines::join;
using tracelines::Lines;
using tracelines::tx;

// Builds the time stamp the decoder prints for a record made at `us` microseconds, zero-padded to
// six digits: t(6) gives "10:00:00.000006". The cases below pair t(n) with records made by at(n,
// ...) and tx(n, ...).
std::string t(int us)
{
    char text[32];
    std::snprintf(text, sizeof text, "10:00:00.%06d", us);
    return text;
}

// One row of the table: the trace lines fed in, the lines the decoder must print, and the status
// it must return.
struct DecodeCase {
    const char* name;
    Lines trace;
    Lines told;
    // 0 when every line was understood, 1 otherwise; the test also requires the error text to be
    // empty exactly when this is 0.
    int status;
    bool lastLineEnds = true; // false: the trace stops inside its last line
};

// Lets gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

// A version 1 header; the decoder prints it as "trace of TALVO, process 42", and a header with
// another version is refused (see unknown_version_is_refused).
const std::string kHeader = "# relaybench-trace 1 TALVO pid 42";
// Printed last for a port opened and never closed; a hang-up does not count as a close, so
// open_refused_hangup_drop ends with it.
const std::string kStillOpen
    = "COM1 is still open at the end of the trace (the program still runs, ended without closing "
      "the port, or the trace lost its end)";

// Worked readings from the expected output: a frame is 27, card, 64, relay byte, 0, and relay byte
// 27 (1b, bits 0 1 3 4) lists relays 1 2 4 5. Query 32 covers inputs 1 to 8 and query 35 covers 25
// to 30, so answer 21 (bits 0 and 5) means inputs 25 and 30. A received 85 is input 5 on, 45 is
// input 5 off. In the torn frame 1b 01 41, decoding restarts after the 1b, so 01 and 41 become
// stray bytes and 1b 02 40 08 00 is a whole frame.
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
      t(4) + " COM1 hang-up", kStillOpen},
     0},
    {"closed_port_is_not_still_open",
     {at(1, 1, "open /dev/pts/3 9600,N,8,2"), at(2, 1, "close")},
     {t(1) + " COM1 open /dev/pts/3 9600,N,8,2", t(2) + " COM1 close"},
     0},
    {"opened_again_without_its_close",
     {at(1, 1, "open /dev/pts/3 9600,N,8,2"), at(2, 1, "open /dev/pts/3 9600,N,8,2"),
      at(3, 1, "close")},
     {t(1) + " COM1 open /dev/pts/3 9600,N,8,2",
      t(2)
          + " COM1 opened again without a close before it (the program before ended without "
            "closing the port, or the trace lost the close)",
      t(2) + " COM1 open /dev/pts/3 9600,N,8,2", t(3) + " COM1 close"},
     0},
    {"odd_bytes_in_a_name_are_shown_escaped",
     {at(1, 1, "refused /dev/a%1B%5B2J%07 gone\x01")},
     {t(1) + " COM1 refused /dev/a\\x1B[2J\\x07: gone\\x01"},
     0},
    {"torn_record_marked_by_the_next_writer",
     {kHeader, at(1, 1, "tx 1b"), "2026-12-13T10:00:00.000002Z 500.000002 COM1 tx 0",
      "# torn record above", "# relaybench-trace 1 TALVO pid 43", at(3, 1, "tx 01")},
     {"trace of TALVO, process 42",
      "?? line 3 is a torn record (cut short when it was written): "
      "2026-12-13T10:00:00.000002Z 500.000002 COM1 tx 0",
      "trace of TALVO, process 43",
      t(1) + " COM1 torn frame 1b 01 (cut short by the end of the trace)"},
     1},
    {"header_glued_to_a_torn_record",
     {at(1, 1, "tx 20") + "# relaybench-trace 1 MERIK pid 7", at(2, 1, "rx 85")},
     {"?? line 1 is a torn record (cut short when it was written): " + at(1, 1, "tx 20"),
      "trace of MERIK, process 7", t(2) + " COM1 input 5 on"},
     1},
    {"trace_ends_inside_a_record",
     {kHeader, at(1, 1, "rx 85"), "2026-12-13T10:00:00.0000"},
     {"trace of TALVO, process 42", t(1) + " COM1 input 5 on",
      "?? line 3 is cut short: the trace ends inside it: 2026-12-13T10:00:00.0000"},
     1,
     false},
    {"ports_outside_com1_to_com99_are_not_understood",
     {kHeader, at(1, 100, "tx 20"), at(2, 0, "tx 20"),
      "2026-12-13T10:00:00.000003Z 500.000003 COM01 tx 20"},
     {"trace of TALVO, process 42", "?? line 2 not understood: " + at(1, 100, "tx 20"),
      "?? line 3 not understood: " + at(2, 0, "tx 20"),
      "?? line 4 not understood: 2026-12-13T10:00:00.000003Z 500.000003 COM01 tx 20"},
     1},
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

// Runs every row of kCases through the same test.
class TraceDecodeTable : public ::testing::TestWithParam<DecodeCase> { };

TEST_P(TraceDecodeTable, ToldAsTheBenchSeesIt)
{
    const DecodeCase& c = GetParam();
    std::string text;
    for (const std::string& line : c.trace)
        text += line + "\n";
    // Drops the final newline so the stream ends inside its last line, as a trace cut off
    // mid-write would.
    if (!c.lastLineEnds)
        text.pop_back();
    std::istringstream in(text);
    std::ostringstream out, errors;
    // The failure message shows whatever the decoder wrote to its error stream.
    EXPECT_EQ(benchsim::decodeTrace(in, out, errors), c.status) << errors.str();
    std::string expected;
    for (const std::string& line : c.told)
        expected += line + "\n";
    EXPECT_EQ(out.str(), expected);
    // The error stream must stay silent on success and must say something on failure.
    EXPECT_EQ(errors.str().empty(), c.status == 0) << errors.str();
}

// Each row's name becomes its test name, so the names must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TraceDecodeTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Input made up as it is read: `head`, then `body` repeated up to `bodyBytes`
// bytes, then `tail`; counts what was read.
class MadeUpInput {
public:
    // Produces large inputs without holding them in memory. `body` must not be empty: with an
    // empty body the loop below would never finish, which is why EmptyFileHoldsNoTrace still
    // passes "x".
    MadeUpInput(std::string head, std::string body, std::uint64_t bodyBytes, std::string tail)
        : m_head(std::move(head))
        , m_body(std::move(body))
        , m_bodyBytes(bodyBytes)
        , m_tail(std::move(tail))
    {
        // Grows the copy to at least kPiece plus one body, so a piece of up to kPiece bytes
        // starting at any offset inside the first body stays in bounds. With body "x" this is
        // 65537 bytes.
        while (m_repeated.size() < kPiece + m_body.size())
            m_repeated += m_body;
    }
    // The returned reader captures `this`, so this object must outlive every call to it. Each call
    // returns the number of bytes placed, and 0 once everything has been read.
    benchsim::TraceRead reader()
    {
        return [this](char* buffer, std::size_t n) -> long {
            std::size_t done = 0;
            // The input is laid out as head in [0, headEnd), body in [headEnd, bodyEnd), then tail
            // up to `end`.
            const std::uint64_t headEnd = m_head.size(), bodyEnd = headEnd + m_bodyBytes;
            const std::uint64_t end = bodyEnd + m_tail.size();
            while (done < n && m_at < end) {
                // Inside the body, each step copies at most the room left, what is left of the
                // body, and one piece.
                if (m_at >= headEnd && m_at < bodyEnd) {
                    // Whole pieces of the repeated body at once.
                    const std::size_t k = static_cast<std::size_t>(
                        std::min<std::uint64_t>({n - done, bodyEnd - m_at, kPiece}));
                    // The offset within one body copy: with body "garbage\n" (8 bytes), 13 bytes
                    // into the body gives from = 5.
                    const std::size_t from = (m_at - headEnd) % m_body.size();
                    std::memcpy(buffer + done, m_repeated.data() + from, k);
                    done += k;
                    m_at += k;
                    continue;
                }
                // Head and tail are short, so they are copied one byte at a time.
                buffer[done++] = m_at < headEnd ? m_head[m_at] : m_tail[m_at - bodyEnd];
                ++m_at;
            }
            return static_cast<long>(done);
        };
    }
    // The position reached, so a test can show that the decoder stopped reading early.
    std::uint64_t bytesRead() const { return m_at; }

private:
    std::string m_head, m_body;
    std::uint64_t m_bodyBytes;
    std::string m_tail;
    std::string m_repeated; // the body over and over, a piece and a body long
    std::uint64_t m_at = 0;
    // The largest chunk the body is copied in, 64 KiB.
    static constexpr std::size_t kPiece = 64 * 1024;
};

// The process's peak resident size, in kilobytes on Linux. A peak never falls, so a later value
// minus an earlier one shows how far the peak grew in between.
long peakResidentKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A line of 256 MB is an error with its place, read through with memory that
// does not grow with it; decoding goes on after it.
TEST(TraceDecodeBounds, OverLongLineIsAnErrorAndMemoryStaysFlat)
{
    // 256 MiB of 'x' with no newline, put after the header line.
    constexpr std::uint64_t kLine = 256ull << 20;
    // The reported place of the long line is kHeader.size() + 1, the byte just past the header and
    // its newline.
    MadeUpInput input(kHeader + "\n", "x", kLine, "\n" + at(1, 1, "rx 85") + "\n");
    const long before = peakResidentKilobytes();
    std::ostringstream out, errors;
    EXPECT_EQ(benchsim::decodeTrace(input.reader(), "long.trace", out, errors), 1);
    const long grown = peakResidentKilobytes() - before;
    // The peak may grow by less than 32 MB, far below the line's length, so the line must not be
    // kept whole.
    EXPECT_LT(grown, 32 * 1024) << "kB more at the peak for a line of 256 MB";
    EXPECT_EQ(out.str(),
              "trace of TALVO, process 42\n?? line 2 (at byte " + std::to_string(kHeader.size() + 1)
                  + ") is longer than 8192 bytes: not a trace line\n" + t(1)
                  + " COM1 input 5 on\n");
    // The summary counts only the one over-long line; the "rx 85" line after it is decoded
    // normally.
    EXPECT_EQ(errors.str(), "benchsim: --decode: long.trace: 1 line not understood\n");
}

// A file that is not a trace is given up after its first lines, however long
// it is: the rest is not read.
TEST(TraceDecodeBounds, NotATraceIsGivenUpEarly)
{
    // 1 GiB of lines that are not trace lines; reading less than 1 MiB of it shows the decoder
    // gives up after its probe lines.
    MadeUpInput input("", "this is no trace, line after line\n", 1ull << 30, "");
    std::ostringstream out, errors;
    EXPECT_EQ(benchsim::decodeTrace(input.reader(), "notes.txt", out, errors), 1);
    EXPECT_LT(input.bytesRead(), 1u << 20);
    EXPECT_EQ(errors.str(),
              "benchsim: --decode: notes.txt: not a relaybench trace (no line of it is a trace "
              "line)\n");
    const std::string text = out.str();
    const auto shown = std::count(text.begin(), text.end(), '\n');
    EXPECT_GE(shown, 1);
    // At least one line and at most kProbeLines + 1 lines are printed before it gives up.
    EXPECT_LE(shown, static_cast<long>(benchsim::kProbeLines) + 1);
}

// Binary data without a line end: one over-long line, not a trace.
TEST(TraceDecodeBounds, BytesWithoutLineEndsAreNotATrace)
{
    // 64 MiB of NUL bytes with no newline form a single line starting at byte 0.
    MadeUpInput input("", std::string(1, '\0'), 64ull << 20, "");
    std::ostringstream out, errors;
    EXPECT_EQ(benchsim::decodeTrace(input.reader(), "zeros", out, errors), 1);
    EXPECT_EQ(out.str(), "?? line 1 (at byte 0) is longer than 8192 bytes: not a trace line\n");
    EXPECT_NE(errors.str().find("not a relaybench trace"), std::string::npos) << errors.str();
}

TEST(TraceDecodeBounds, CommentsAloneAreNotATrace)
{
    // A shebang line, a blank line, and "# a note\n" (9 bytes) 30 times: nothing is printed, and a
    // file with only comments still counts as no trace.
    MadeUpInput input("#!/bin/sh\n\n", "# a note\n", 9 * 30, "");
    std::ostringstream out, errors;
    EXPECT_EQ(benchsim::decodeTrace(input.reader(), "notes.sh", out, errors), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(errors.str().find("not a relaybench trace"), std::string::npos) << errors.str();
}

TEST(TraceDecodeBounds, EmptyFileHoldsNoTrace)
{
    // With bodyBytes 0 the body is never read and the input is empty.
    MadeUpInput input("", "x", 0, "");
    std::ostringstream out, errors;
    EXPECT_EQ(benchsim::decodeTrace(input.reader(), "empty", out, errors), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(errors.str(), "benchsim: --decode: empty: empty: no trace in it\n");
}

// Within a trace, lines not understood are shown up to a bound and all counted.
TEST(TraceDecodeBounds, ManyBadLinesAreCountedBeyondThoseShown)
{
    // 8 bytes times 1000 makes exactly 1000 "garbage" lines between the header and a valid record.
    MadeUpInput input(kHeader + "\n", "garbage\n", 8 * 1000, at(1, 1, "rx 85") + "\n");
    std::ostringstream out, errors;
    EXPECT_EQ(benchsim::decodeTrace(input.reader(), "t", out, errors), 1);
    const std::string text = out.str();
    EXPECT_EQ(static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '?')) / 2,
              benchsim::kShownBadLines + 1);
    EXPECT_NE(text.find("?? further lines not understood are counted, not shown\n"),
              std::string::npos);
    EXPECT_NE(text.find(t(1) + " COM1 input 5 on\n"), std::string::npos) << "decoding went on";
    // The summary counts all 1000 bad lines, not only the ones shown.
    EXPECT_EQ(errors.str(), "benchsim: --decode: t: 1000 lines not understood\n");
}

TEST(TraceDecodeBounds, ReadErrorIsReported)
{
    // A reader that fails on its first call, with EIO in errno.
    const benchsim::TraceRead failing = [](char*, std::size_t) -> long {
        errno = EIO;
        return -1;
    };
    std::ostringstream out, errors;
    EXPECT_EQ(benchsim::decodeTrace(failing, "t", out, errors), 1);
    // The message gives the bytes read before the failure (0 here) and the system's text for the
    // error.
    EXPECT_EQ(errors.str(),
              "benchsim: --decode: t: cannot read on after 0 bytes: "
                  + std::string(std::strerror(EIO)) + "\n");
}

} // namespace
