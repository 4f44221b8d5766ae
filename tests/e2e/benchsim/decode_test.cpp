// benchsim --decode and --vcd as an operator runs them: what is refused
// before it is opened, what is not a trace, and a traced run through our
// serial library drawn as waveforms that sigrok, a real consumer of VCD,
// reads back with the edges where the frames and answers put them.

#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"
#include "tests/support/read_within.h"
#include "relaylink/library_binding.h"
#include "relaylink/relay_frame.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using relaybench::testing::benchsimPath;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::readWithin;
using relaybench::testing::runProgram;
using relaybench::testing::SimEvent;
using namespace std::chrono_literals;

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Decode : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/relaybench-decode-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

const std::string kTrace = "# relaybench-trace 1 TALVO pid 42\n"
                           "2026-12-13T10:00:00.000001Z 500.000001 COM1 rx 85\n";

struct RefusedCase {
    const char* name;
    std::vector<std::string> args; // DIR stands for the test's folder
    const char* says; // on standard error
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class DecodeRefusals : public Decode, public ::testing::WithParamInterface<RefusedCase> { };

// Each ends by itself, at once, with status 1, a clear line and no output.
TEST_P(DecodeRefusals, EndWithAReason)
{
    std::ofstream(dir + "/notes.txt") << "shopping list\nmilk\n";
    std::ofstream(dir + "/t.trace") << kTrace;
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        if (a.rfind("DIR", 0) == 0)
            a = dir + a.substr(3);
        args.push_back(a);
    }
    const auto r = runProgram(benchsimPath(), args, {}, 10s);
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_NE(r.errors.find(GetParam().says), std::string::npos) << r.errors;
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
    EXPECT_EQ(r.output, "");
}

const RefusedCase kRefused[] = {
    {"folder", {"--decode", "DIR"}, "benchsim: --decode: cannot read /tmp/relaybench-decode-"},
    {"folder_says_so", {"--decode", "DIR"}, ": a folder, not a trace file"},
    {"endless_device",
     {"--decode", "/dev/zero"},
     "cannot read /dev/zero: a device, not a trace file"},
    {"missing_file", {"--decode", "DIR/none.trace"}, "No such file or directory"},
    {"standard_input_from_a_device", {"--decode", "-"}, "standard input is a device"},
    {"dump_to_a_device",
     {"--decode", "DIR/t.trace", "--vcd", "/dev/full"},
     "--vcd: cannot write /dev/full: a device, not a regular file"},
    {"dump_into_a_folder",
     {"--decode", "DIR/t.trace", "--vcd", "DIR"},
     ": a folder, not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(Table, DecodeRefusals, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that is no trace: told as such; a dump asked for is not written, and
// a file of that name keeps what it had.
TEST_F(Decode, FileThatIsNoTraceLeavesTheDumpAsItWas)
{
    std::ofstream(dir + "/notes.txt") << "shopping list\nmilk\n";
    std::ofstream(dir + "/old.vcd") << "old dump";
    const auto r
        = runProgram(benchsimPath(), {"--decode", dir + "/notes.txt", "--vcd", dir + "/old.vcd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("not a relaybench trace"), std::string::npos) << r.errors;
    EXPECT_EQ(contentOf(dir + "/old.vcd"), "old dump");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// A trace without an event has nothing to draw: no dump is begun, not even
// on standard output.
TEST_F(Decode, TraceWithoutEventsBeginsNoDump)
{
    std::ofstream(dir + "/empty.trace") << "# relaybench-trace 1 TALVO pid 42\n";
    const auto r = runProgram(benchsimPath(), {"--decode", dir + "/empty.trace", "--vcd", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(r.errors.find("holds no event: no dump written"), std::string::npos) << r.errors;
}

// A pipe can be decoded as text; a dump reads the trace twice and asks for a file.
TEST_F(Decode, PipeIsDecodedButNotDumped)
{
    std::ofstream(dir + "/t.trace") << kTrace;
    const auto text = runProgram(
        "/bin/sh",
        {"-c", "cat \"$1\" | \"$2\" --decode -", "sh", dir + "/t.trace", benchsimPath()});
    EXPECT_EQ(text.status, 0) << text.errors;
    EXPECT_EQ(text.output, "trace of TALVO, process 42\n10:00:00.000001 COM1 input 5 on\n");
    const auto dump = runProgram("/bin/sh",
                                 {"-c", "cat \"$1\" | \"$2\" --decode - --vcd \"$3\"", "sh",
                                  dir + "/t.trace", benchsimPath(), dir + "/t.vcd"});
    EXPECT_EQ(dump.status, 1);
    EXPECT_NE(dump.errors.find("is a pipe: the dump reads the trace twice"), std::string::npos)
        << dump.errors;
    EXPECT_FALSE(fs::exists(dir + "/t.vcd"));
}

// A terminal named as the trace is refused before it is opened: the device
// sees no open (benchsim's own line would report one).
TEST_F(Decode, TerminalIsRefusedWithoutAnOpen)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, slave.c_str(), IN_OPEN), 0);
    const auto r = runProgram(benchsimPath(), {"--decode", slave});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("a device, not a trace file"), std::string::npos) << r.errors;
    char events[4096];
    EXPECT_EQ(read(watch, events, sizeof events), -1) << "benchsim opened the terminal";
    EXPECT_EQ(errno, EAGAIN);
    close(watch);
    close(master);
}

// What sigrok makes of a dump: every change after time 0 as "TIME NAME=VALUE"
// (sigrok reads x as 0, so a signal's first 0 is no change), and each
// signal's last value.
struct SigrokView {
    std::vector<std::string> changes;
    std::map<std::string, char> last;
};

SigrokView readWithSigrok(const std::string& vcd)
{
    const auto r = runProgram("sigrok-cli", {"-I", "vcd", "-i", vcd, "-O", "vcd"}, {}, 60s);
    EXPECT_EQ(r.status, 0) << r.errors;
    SigrokView view;
    std::map<std::string, std::string> names;
    std::istringstream in(r.output);
    std::string word;
    long now = 0;
    bool data = false;
    while (in >> word) {
        if (word == "$var") {
            std::string type, width, id, name;
            in >> type >> width >> id >> name;
            names[id] = name;
        } else if (word == "$enddefinitions") {
            data = true;
        } else if (data && word[0] == '#') {
            now = std::stol(word.substr(1));
        } else if (data && (word[0] == '0' || word[0] == '1') && names.count(word.substr(1))) {
            const std::string& name = names[word.substr(1)];
            if (now > 0)
                view.changes.push_back(std::to_string(now) + " " + name + "=" + word[0]);
            view.last[name] = word[0];
        }
    }
    return view;
}

// The trace's events as the test reads them: monotonic microseconds, event, argument.
struct Traced {
    long us;
    std::string event;
    int byte;
};

std::vector<Traced> tracedEvents(const std::string& trace)
{
    std::vector<Traced> out;
    std::istringstream in(contentOf(trace));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string wall, mono, port, event, arg;
        fields >> wall >> mono >> port >> event >> arg;
        const auto dot = mono.find('.');
        const long us = std::stol(mono.substr(0, dot)) * 1000000 + std::stol(mono.substr(dot + 1));
        out.push_back(
            {us, event, event == "tx" || event == "rx" ? std::stoi(arg, nullptr, 16) : 0});
    }
    return out;
}

// Waits (polling, up to 5 s) until the trace holds a close: it is written
// about every 50 ms.
bool traceClosed(const std::string& trace)
{
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (contentOf(trace).find(" COM1 close\n") == std::string::npos) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A run of the panel's frames and the bridge's queries and event bytes
// through our serial library to benchsim, traced, dumped and read back by
// sigrok: each relay and input changes exactly where the trace's frames (at
// their last byte) and answers put it, and the relays end as benchsim's cards.
TEST_F(Decode, SigrokReadsTheDumpWithTheEdgesOfTheFrames)
{
    ASSERT_EQ(runProgram("sigrok-cli", {"--version"}).status, 0)
        << "sigrok-cli is needed (scripts/install-deps.sh installs it)";
    const std::string trace = dir + "/run.trace", vcd = dir + "/run.vcd";
    BenchsimProcess sim;
    setenv("RELAYBENCH_TRACE", trace.c_str(), 1);
    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    {
        relaylink::LibraryBinding talvo("TALVO");
        ASSERT_NE(talvo.OPENCOM("COM1:9600,N,8,1"), 0);
        const int patterns[][4] = {{0x81, 0, 0xff, 1}, {0x01, 0x40, 0xfe, 1}, {0, 0x40, 0, 0x80}};
        for (const auto& pattern : patterns)
            for (int card = 1; card <= 4; ++card)
                relaylink::Relaisout(talvo, card, pattern[card - 1]);
        ASSERT_TRUE(sim.waitFor(
            [](const SimEvent& e) {
                return e.kind == "frame" && e.args == std::vector<std::string>{"4", "128"};
            },
            5s));
        sim.command("on 5");
        EXPECT_EQ(readWithin(talvo, 5s), 128 + 5);
        talvo.SENDBYTE(32);
        EXPECT_EQ(readWithin(talvo, 5s), 1 << 4);
        sim.command("off 5");
        EXPECT_EQ(readWithin(talvo, 5s), 64 + 5);
        talvo.CLOSECOM();
    }
    unsetenv("RELAYBENCH_TRACE");
    ASSERT_TRUE(traceClosed(trace)) << contentOf(trace);

    const auto r = runProgram(benchsimPath(), {"--decode", trace, "--vcd", vcd});
    ASSERT_EQ(r.status, 0) << r.errors;
    const SigrokView seen = readWithSigrok(vcd);

    // The edges the trace itself calls for, from all 0 as sigrok starts
    // (what time 0 sets is its start).
    std::vector<std::string> expected;
    std::map<std::string, char> state;
    const auto change = [&](long t, const std::string& name, char value) {
        const auto it = state.find(name);
        const char before = it == state.end() ? '0' : it->second;
        state[name] = value;
        if (value != before && t > 0)
            expected.push_back(std::to_string(t) + " " + name + "=" + value);
    };
    const std::vector<Traced> events = tracedEvents(trace);
    ASSERT_FALSE(events.empty());
    const long base = events.front().us;
    std::vector<int> frame;
    bool queryWaits = false;
    for (const Traced& e : events) {
        const long t = e.us - base;
        if (e.event == "open") {
            change(t, "line.open", '1');
        } else if (e.event == "close") {
            change(t, "line.open", '0');
        } else if (e.event == "tx" && frame.empty() && e.byte == 32) {
            queryWaits = true;
        } else if (e.event == "tx") {
            frame.push_back(e.byte);
            if (frame.size() == 5) {
                for (int relay = 1; relay <= 8; ++relay)
                    change(t, "card" + std::to_string(frame[1]) + ".relay" + std::to_string(relay),
                           (frame[3] >> (relay - 1)) & 1 ? '1' : '0');
                frame.clear();
            }
        } else if (e.event == "rx" && queryWaits) {
            for (int input = 1; input <= 8; ++input)
                change(t, "input" + std::to_string(input), (e.byte >> (input - 1)) & 1 ? '1' : '0');
            queryWaits = false;
        } else if (e.event == "rx") {
            change(t, "input" + std::to_string(e.byte & 31), e.byte > 128 ? '1' : '0');
        }
    }
    EXPECT_EQ(seen.changes, expected);
    EXPECT_GE(expected.size(), 20u) << "the run was expected to move relays and inputs";

    const auto cards = sim.askState();
    ASSERT_TRUE(cards);
    for (int card = 1; card <= 4; ++card) {
        const int byte = std::stoi(cards->args[static_cast<std::size_t>(card)]);
        for (int relay = 1; relay <= 8; ++relay)
            EXPECT_EQ(
                seen.last.at("card" + std::to_string(card) + ".relay" + std::to_string(relay)),
                (byte >> (relay - 1)) & 1 ? '1' : '0')
                << "card " << card << " relay " << relay;
    }
}

} // namespace
