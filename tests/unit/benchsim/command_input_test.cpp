// Command lines as they come off a pipe: whole lines handed on, a line too
// long to be a command refused whole, never run in part.

#include "benchsim/simcore/command_input.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace benchsim {
namespace {

// One run of the reader: what the pipe delivers, in which pieces, and what the handlers must have
// seen, in order.
struct InputCase {
    const char* name;
    std::vector<std::string> chunks; // written one by one, each read before the next
    bool endInput; // the writer closes after the last chunk
    std::vector<std::string> expected; // "line <text>" or "long <length> <start>"
};

void PrintTo(const InputCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandInputTest : public ::testing::TestWithParam<InputCase> { };

TEST_P(CommandInputTest, HandsOnWholeLines)
{
    int fds[2];
    // Non-blocking on both ends: a write into a full pipe returns early instead of hanging, and
    // the read side is drained between writes.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    CommandInput input(fds[0]);
    std::vector<std::string> got;
    const auto onLine = [&](const std::string& line) {
        got.push_back("line " + line);
        return true;
    };
    // Both handlers return true to keep reading; a false return stops the reader, as the last test
    // shows.
    const auto onTooLong = [&](const std::string& start, std::size_t length) {
        got.push_back("long " + std::to_string(length) + ' ' + start);
        return true;
    };
    // Everything there is to read now (and the end, once the writer closed).
    const auto readAll = [&] {
        pollfd p{fds[0], POLLIN, 0};
        // poll with a zero timeout only looks; the loop stops once the reader has seen the end or
        // nothing is left to read.
        while (!input.ended() && poll(&p, 1, 0) == 1)
            input.readable(onLine, onTooLong);
    };
    for (const std::string& chunk : GetParam().chunks) {
        std::size_t done = 0;
        while (done < chunk.size()) {
            // A partial or refused write is retried from where it stopped after draining, so a
            // chunk larger than the pipe still gets through.
            const ssize_t n = write(fds[1], chunk.data() + done, chunk.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            readAll();
        }
    }
    // Closing the write end lets the reader see the end, which hands on a last line that has no
    // newline.
    if (GetParam().endInput)
        close(fds[1]);
    readAll();
    EXPECT_EQ(got, GetParam().expected);
    EXPECT_EQ(input.ended(), GetParam().endInput);
    close(fds[0]);
    if (!GetParam().endInput)
        close(fds[1]);
}

// "send" followed by 5000 times " 1": 10004 bytes, which must be refused whole.
const std::string kLongSend = "send" + [] {
    std::string bytes;
    while (bytes.size() < 10000)
        bytes += " 1";
    return bytes;
}();

// A refused line is reported by its full length and its first kShownStart bytes once its newline
// or the end of input comes; a long line still open, as in the last case, reports nothing.
const InputCase kInputCases[] = {
    {"TwoLinesInOneChunk", {"on 1\noff 1\n"}, false, {"line on 1", "line off 1"}},
    {"LineSplitOverChunks", {"st", "ate\n"}, false, {"line state"}},
    {"UnfinishedLineWaits", {"on 1\non"}, false, {"line on 1"}},
    {"LastLineWithoutEndAtEndOfInput", {"on 1\nquit"}, true, {"line on 1", "line quit"}},
    {"LongestLineTaken",
     {std::string(CommandInput::kMaxLine, '#') + "\n"},
     false,
     {"line " + std::string(CommandInput::kMaxLine, '#')}},
    {"OneOverLongestRefused",
     {std::string(CommandInput::kMaxLine + 1, 'x') + "\non 2\n"},
     false,
     {"long 4097 " + std::string(CommandInput::kShownStart, 'x'), "line on 2"}},
    {"LongSendRefusedWholeAndNextLineRuns",
     {kLongSend + "\n", "on 3\n"},
     false,
     {"long " + std::to_string(kLongSend.size()) + ' '
          + kLongSend.substr(0, CommandInput::kShownStart),
      "line on 3"}},
    {"LongLineInSmallChunks",
     {std::string(3000, 'a'), std::string(3000, 'b'), std::string(3000, 'c') + "\nstate\n"},
     false,
     {"long 9000 " + std::string(CommandInput::kShownStart, 'a'), "line state"}},
    {"LongLineAtEndOfInput",
     {std::string(5000, 'z')},
     true,
     {"long 5000 " + std::string(CommandInput::kShownStart, 'z')}},
    {"LongLineNotYetEndedIsNotReported", {std::string(5000, 'z')}, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Chunks, CommandInputTest, ::testing::ValuesIn(kInputCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandInput, StopsWhenAHandlerSaysSo)
{
    int fds[2];
    // A blocking pipe: the whole text is written before reading, and it is short enough to fit the
    // pipe at once.
    ASSERT_EQ(pipe(fds), 0);
    const std::string text = "on 1\nquit\non 2\n";
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    CommandInput input(fds[0]);
    std::vector<std::string> got;
    input.readable(
        [&](const std::string& line) {
            got.push_back(line);
            // Returning false after quit stops the reader: on 2 is never handed on and the reader
            // counts as ended.
            return line != "quit";
        },
        [](const std::string&, std::size_t) { return true; });
    EXPECT_EQ(got, (std::vector<std::string>{"on 1", "quit"}));
    EXPECT_TRUE(input.ended());
    close(fds[0]);
    close(fds[1]);
}

} // namespace
} // namespace benchsim
