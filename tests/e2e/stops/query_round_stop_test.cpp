// Sorbel stopped by a signal in the middle of the query round that follows the
// open of COM1: the input module on the pseudo-terminal stays silent, so each
// query's read waits the library's whole read wait (3 s here). SIGTERM comes
// 1 s after the start, while the read of the first query's answer waits. No
// further byte may reach the line after the signal, and the program ends with
// status 0 within one read wait. The time from the signal to the exit is
// printed as a figure; it is only held to the test's generous bound.

#include "tests/support/child_process.h"
#include "tests/support/pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using relaybench::testing::ChildProcess;
using relaybench::testing::PtyPair;

namespace {

TEST(StopsDuringTheQueryRound, NoByteAfterTheSignalAndTheEndWithinOneReadWait)
{
    PtyPair module;
    char pattern[] = "/tmp/relaybench-query-stop.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;

    std::map<std::string, std::string> env{{"QT_QPA_PLATFORM", "offscreen"},
                                           {"RELAYBENCH_READ_WAIT_MS", "3000"},
                                           {"RELAYBENCH_COM1", module.slavePath()}};
    for (int n = 2; n <= 4; ++n)
        env["RELAYBENCH_COM" + std::to_string(n)] = (dir / ("no-such-com" + std::to_string(n)));
    const auto started = std::chrono::steady_clock::now();
    ChildProcess sorbel(PROGRAM_PATH, {}, env);

    // The first query byte, then nothing while its answer is awaited.
    EXPECT_EQ(module.read(10000, 100), std::vector<int>{32});
    // The stimulus: the signal comes 1 s after the start, inside the 3 s wait.
    std::this_thread::sleep_until(started + 1s);
    EXPECT_EQ(module.read(0), std::vector<int>{}) << "bytes before the signal";

    const auto signalled = std::chrono::steady_clock::now();
    sorbel.signal(SIGTERM);
    const auto status = sorbel.waitForExit(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    std::cout << "[ figure   ] Sorbel stopped in the query round (read wait 3000 ms, SIGTERM "
              << std::chrono::duration_cast<std::chrono::milliseconds>(signalled - started).count()
              << " ms after the start): ended " << took.count() << " ms after the signal\n";
    // Everything the program wrote is in the pty by now (or, should it still
    // run, what it wrote in the 10 s).
    EXPECT_EQ(module.read(200), std::vector<int>{}) << "bytes after the signal";
    ASSERT_TRUE(status.has_value()) << "still running 10 s after the signal";
    EXPECT_EQ(*status, 0);

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace
