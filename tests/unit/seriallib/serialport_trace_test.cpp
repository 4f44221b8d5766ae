// The library's trace (RELAYBENCH_TRACE) of a device line: every event the
// format names, in the order it happened, over a real pseudo-terminal.
#include "seriallib/serialport.h"

#include "tests/support/pty_pair.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using relaybench::testing::PtyPair;

// Each trace line of the timestamped form is cut down to its part from the COM name on, so "… COM1
// tx 1b" becomes "COM1 tx 1b" and the checks below do not depend on clock values; any other line,
// such as the header, is kept whole.
std::vector<std::string> eventsOf(const std::string& file)
{
    std::ifstream in(file);
    std::vector<std::string> events;
    // Matches a first field ending in Z, then a number with exactly six decimals, then captures
    // "COM<digits> " and the rest of the line.
    const std::regex line(R"(\S+Z \d+\.\d{6} (COM\d+ .*))");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line))
            events.push_back(m[1]);
        else
            events.push_back(text);
    }
    return events;
}

TEST(SerialPortTrace, EveryEventOfADeviceLineInOrder)
{
    PtyPair pty;
    // mkdtemp rewrites the XXXXXX in place, so afterwards folder holds the path of the directory
    // it created.
    char folder[] = "/tmp/relaybench-trace-lib-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string trace = std::string(folder) + "/line.trace";
    setenv("RELAYBENCH_TRACE", trace.c_str(), 1);
    setenv("RELAYBENCH_COM1", pty.slavePath().c_str(), 1);
    // COM2 is pointed at a path inside the fresh folder that does not exist, so its open fails and
    // must appear as a "refused" event.
    setenv("RELAYBENCH_COM2", (std::string(folder) + "/no-such-device").c_str(), 1);
    ::testing::internal::CaptureStderr();

    // The failing COM2 open comes first so that its refused line precedes the COM1 open line in
    // the trace.
    ASSERT_EQ(OPENCOM("COM2:9600,N,8,1"), 0);
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 1);
    // The frame includes 255 and 0, and each byte is expected as its own tx line in two-digit hex:
    // 1b 01 40 ff 00.
    for (int b : {27, 1, 64, 255, 0})
        SENDBYTE(static_cast<int16_t>(b));
    EXPECT_EQ(pty.read(), (std::vector<int>{27, 1, 64, 255, 0}));
    pty.write({0x85});
    EXPECT_EQ(READBYTE(), 0x85);

    // A stalled line: ticks beyond the queue go, whole.
    pty.stall();
    // 40 ticks of 20 bytes give 800 bytes, every fifth one 27, while the stalled pty stops taking
    // them.
    for (int tick = 0; tick < 40; ++tick) {
        for (int i = 0; i < 20; ++i)
            SENDBYTE(static_cast<int16_t>(i % 5 == 0 ? 27 : 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pty.hangUp();
    // After the far end hangs up, a read gives -1, and the trace is expected to record "COM1
    // hangup" just before the close.
    EXPECT_EQ(READBYTE(), -1);
    CLOSECOM();
    // The next open reads the variable again: unset, the trace is written and closed.
    unsetenv("RELAYBENCH_TRACE");
    OPENCOM("COM2:9600,N,8,1");
    ::testing::internal::GetCapturedStderr();
    // The device variables are removed so that later tests do not open the pty path or the missing
    // file.
    unsetenv("RELAYBENCH_COM1");
    unsetenv("RELAYBENCH_COM2");

    const std::vector<std::string> events = eventsOf(trace);
    // The checks below index events up to [8] and the last two, so a short trace fails here
    // instead of reading out of range.
    ASSERT_GE(events.size(), 12u);
    EXPECT_TRUE(std::regex_match(events[0], std::regex(R"(# relaybench-trace 1 TALVO pid \d+)")))
        << events[0];
    EXPECT_TRUE(std::regex_match(
        events[1],
        std::regex("COM2 refused " + std::string(folder) + "/no-such-device No such file.*")))
        << events[1];
    EXPECT_EQ(events[2], "COM1 open " + pty.slavePath() + " 9600,N,8,1");
    const std::vector<std::string> frame{"COM1 tx 1b", "COM1 tx 01", "COM1 tx 40",
                                         "COM1 tx ff", "COM1 tx 00", "COM1 rx 85"};
    EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.begin() + 9), frame);
    int drops = 0, sent = 0;
    for (const std::string& e : events) {
        // regex_match returns a bool, which adds 0 or 1 to the count.
        drops += std::regex_match(e, std::regex(R"(COM1 drop \d+)"));
        // rfind with position 0 only tests whether the line starts with "COM1 tx ".
        sent += e.rfind("COM1 tx ", 0) == 0;
    }
    EXPECT_GT(drops, 0) << "the stalled line dropped ticks";
    // The 5 frame bytes plus 40 × 20 = 800 stalled bytes give 805 tx lines, whether or not the
    // byte was later dropped.
    EXPECT_EQ(sent, 5 + 40 * 20) << "every byte sent is traced, dropped or not";
    EXPECT_EQ(events[events.size() - 2], "COM1 hangup");
    EXPECT_EQ(events.back(), "COM1 close");
    // The error_code overload of remove_all reports failure through the code instead of throwing,
    // so cleanup cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace
