// run and watch across a line that goes away and comes back, on a stand-in
// serial library whose line the test takes away and brings back
// (bouncing_line.c): the loss and the return are printed, run sends its
// current pattern at the return, watch queries again and prints what changed
// as found by the query, --line-timeout ends them with status 12, and an exit
// pattern waits for a line that comes back in time.

#include "tests/e2e/relayctl/call_files.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using relaybench::testing::ChildProcess;
using relaybench::testing::runProgram;
using namespace std::chrono_literals;

namespace {

class RelayctlLineReturn : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "relayctl-return-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_port = m_dir + "/bench-line";
        setLine("up 0 0");
        write("answers", std::string(4, '\0'));
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::map<std::string, std::string> env() const
    {
        return {{"XDG_RUNTIME_DIR", m_dir},
                {"LD_LIBRARY_PATH", BOUNCING_LIBRARY_DIR},
                {"RELAYBENCH_TEST_LINE_DIR", m_dir}};
    }
    void write(const std::string& name, const std::string& text)
    {
        // Whole or not at all for the reader: a new file renamed over the old.
        std::ofstream(m_dir + "/" + name + ".new", std::ios::binary) << text;
        fs::rename(m_dir + "/" + name + ".new", m_dir + "/" + name);
    }
    void setLine(const std::string& state) { write("state", state); }
    std::string read(const std::string& name) const
    {
        return relayctlcall::readFile(m_dir + "/" + name);
    }
    static bool waitUntil(const std::function<bool()>& what)
    {
        return relayctlcall::waitUntil(what);
    }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--port", m_port, "--json"});
        return relayctlcall::startWithFiles(m_dir, args, env());
    }
    std::string shown()
    {
        return runProgram(RELAYCTL_PATH, {"--port", m_port, "show", "--json"}, env(), 20s).output;
    }
    // The relay frames among the bytes sent, as "card byte".
    static std::vector<std::string> frames(const std::string& bytes)
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i + 5 <= bytes.size(); ++i)
            if (bytes[i] == 27 && bytes[i + 2] == 64 && bytes[i + 4] == 0) {
                out.push_back(std::to_string(static_cast<unsigned char>(bytes[i + 1])) + " "
                              + std::to_string(static_cast<unsigned char>(bytes[i + 3])));
                i += 4;
            }
        return out;
    }

    std::string m_dir;
    std::string m_port;
};

TEST_F(RelayctlLineReturn, RunSendsItsCurrentPatternAtTheReturnAndGoesOn)
{
    std::ofstream(m_dir + "/s.txt") << "11000000000000000000000000000000,40\n"
                                       "00110000000000000000000000000000,40\nEndl\n";
    auto run = start({"run", m_dir + "/s.txt", "--no-realtime"});
    ASSERT_TRUE(waitUntil([&] { return frames(read("sent")).size() >= 8; }));
    setLine("away 1 0");
    ASSERT_TRUE(
        waitUntil([&] { return read("out").find("{\"line\": \"lost\"") != std::string::npos; }));
    const std::size_t sentBefore = read("sent").size();
    setLine("up 1 1");
    ASSERT_TRUE(
        waitUntil([&] { return read("out").find("{\"line\": \"back\"") != std::string::npos; }));
    // A step or two more after the return.
    ASSERT_TRUE(waitUntil([&] { return frames(read("sent").substr(sentBefore)).size() >= 12; }));
    run->signal(SIGTERM);
    ASSERT_EQ(run->waitForExit(10s), 128 + SIGTERM) << read("err");

    // The first frames after the return: the pattern of the last step printed
    // before the back line, at once.
    const std::string out = read("out");
    const auto back = out.find("{\"line\": \"back\"");
    const auto lastStep = out.rfind("\"cards\": [", back);
    ASSERT_NE(lastStep, std::string::npos) << out;
    const int card1 = std::stoi(out.substr(lastStep + 10));
    const auto after = frames(read("sent").substr(sentBefore));
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 4),
              (std::vector<std::string>{"1 " + std::to_string(card1), "2 0", "3 0", "4 0"}))
        << out;
    EXPECT_NE(out.find("\"port\": \"" + m_port + "\", \"away_s\": "), std::string::npos) << out;
    // The cards are known again: the last pattern that went out after the return.
    std::string lastCard1;
    for (const auto& frame : frames(read("sent")))
        if (frame.rfind("1 ", 0) == 0)
            lastCard1 = frame.substr(2);
    EXPECT_EQ(shown(), "{\"cards\": [" + lastCard1 + ", 0, 0, 0]}\n");
}

TEST_F(RelayctlLineReturn, ALineAwayLongerThanTheLineTimeoutEndsTheRunWithStatus12)
{
    std::ofstream(m_dir + "/s.txt") << "11000000000000000000000000000000,40\n"
                                       "00110000000000000000000000000000,40\nEndl\n";
    auto run = start(
        {"run", m_dir + "/s.txt", "--no-realtime", "--line-timeout", "0.3", "--on-exit", "off"});
    ASSERT_TRUE(waitUntil([&] { return frames(read("sent")).size() >= 4; }));
    setLine("away 1 0");
    const auto status = run->waitForExit(10s);
    ASSERT_TRUE(status) << read("err");
    EXPECT_EQ(*status, 12) << read("err");
    EXPECT_NE(read("err").find("relayctl: the line " + m_port
                               + " was away longer than --line-timeout 0.3 s"),
              std::string::npos)
        << read("err");
    EXPECT_NE(read("out").find("{\"on_exit\": \"off\", \"sent\": false"), std::string::npos)
        << read("out");
    EXPECT_EQ(shown(), "{\"cards\": [null, null, null, null]}\n");
}

TEST_F(RelayctlLineReturn, TheExitPatternWaitsForALineThatComesBackInTime)
{
    std::ofstream(m_dir + "/s.txt") << "11000000000000000000000000000000,300\nStop\n";
    auto run = start(
        {"run", m_dir + "/s.txt", "--no-realtime", "--line-timeout", "30", "--on-exit", "off"});
    ASSERT_TRUE(waitUntil([&] { return frames(read("sent")).size() >= 4; }));
    setLine("away 1 0");
    // Stop comes while the line is away; the run waits for it.
    ASSERT_TRUE(waitUntil([&] {
        return read("out").find("\"kind\": \"stop\"") != std::string::npos;
    })) << read("out");
    EXPECT_EQ(frames(read("sent")).size(), 4u);
    setLine("up 1 1");
    ASSERT_EQ(run->waitForExit(10s), 0) << read("err");
    EXPECT_EQ(frames(read("sent")),
              (std::vector<std::string>{"1 192", "2 0", "3 0", "4 0", "1 0", "2 0", "3 0", "4 0"}));
    EXPECT_EQ(shown(), "{\"cards\": [0, 0, 0, 0]}\n");
}

TEST_F(RelayctlLineReturn, WatchQueriesAgainAndPrintsWhatChangedAsFoundByTheQuery)
{
    auto watch = start({"watch", "--until", "9=on", "--timeout", "30"});
    // Past its query round and the look at the line after it: watching.
    ASSERT_TRUE(waitUntil([&] { return read("sent").size() >= 4 && read("looked").size() >= 4; }));
    setLine("away 1 0");
    ASSERT_TRUE(
        waitUntil([&] { return read("out").find("{\"line\": \"lost\"") != std::string::npos; }));
    // Input 9 (query 33, bit 0) went on while the line was away.
    write("answers", std::string("\x00\x01\x00\x00", 4));
    setLine("up 1 1");
    ASSERT_EQ(watch->waitForExit(10s), 0) << read("err");
    const std::string out = read("out");
    EXPECT_NE(out.find("{\"input\": 9, \"on\": true, "), std::string::npos) << out;
    EXPECT_NE(out.find("\"found\": \"query\"}"), std::string::npos) << out;
    EXPECT_LT(out.find("{\"line\": \"back\""), out.find("{\"input\": 9")) << out;
    EXPECT_EQ(read("sent"), "\x20\x21\x22\x23\x20\x21\x22\x23");
}

} // namespace
