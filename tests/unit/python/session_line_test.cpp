// The bench session on a line that does what the test says (the SCRIPTED
// library): the time a switch's frames left the line comes from the
// library's report, bytes it threw away, a stall or a hang-up are LineLost
// with the cards unknown, and an event's delay is its stamp less its own line
// time less that moment.

#include "python/core/bench_session.h"
#include "python/core/session_error.h"
#include "seriallib/serialport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>

using pybench::BenchSession;
using pybench::ErrorKind;
using pybench::SessionError;
using pybench::SessionOptions;

namespace {

std::int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The SCRIPTED library's own controls, from the copy the session loaded.
struct Script {
    void (*set)(int drain, int lostPerByte, int state);
    void (*queue)(int byte, std::int64_t afterLineFreeNs);
    std::int64_t (*lineFreeNs)();
};

Script scriptOfLoadedLibrary()
{
    void* handle = dlopen("libSCRIPTED.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << "the session has not loaded SCRIPTED";
    Script s{};
    if (!handle)
        return s;
    s.set = reinterpret_cast<decltype(s.set)>(dlsym(handle, "scriptedLineSet"));
    s.queue = reinterpret_cast<decltype(s.queue)>(dlsym(handle, "scriptedLineQueue"));
    s.lineFreeNs = reinterpret_cast<decltype(s.lineFreeNs)>(dlsym(handle, "scriptedLineFreeNs"));
    dlclose(handle);
    return s;
}

class SessionLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/relaybench-session-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        ::setenv("XDG_RUNTIME_DIR", dir, 1);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    static SessionOptions options(const std::string& library)
    {
        SessionOptions o;
        o.port = "COM1";
        o.library = library;
        o.assumeOff = true;
        return o;
    }

private:
    std::string m_dir;
};

struct LineCase {
    const char* name;
    int drain; // DRAINCOM's result
    int lostPerByte; // LINEREPORT's lost count grows by this at each byte
    int state; // LINEREPORT's state
    const char* error; // in LineLost's text; nullptr: the switch goes through
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionLineCases : public SessionLine, public ::testing::WithParamInterface<LineCase> { };

TEST_P(SessionLineCases, Switch)
{
    const LineCase& c = GetParam();
    BenchSession session(options("SCRIPTED"));
    const Script script = scriptOfLoadedLibrary();
    ASSERT_TRUE(script.set && script.queue && script.lineFreeNs);
    script.set(c.drain, c.lostPerByte, c.state);
    if (!c.error) {
        const auto before = nowNs();
        const auto report = session.set({{"2.3", true}});
        EXPECT_TRUE(report.lineFreeFromLibrary);
        EXPECT_EQ(report.lineFreeNs, script.lineFreeNs()) << "the library's clock, not our own";
        EXPECT_GE(report.firstByteNs, before);
        EXPECT_EQ(session.state()[1], 4);
        ASSERT_TRUE(session.lastSwitch());
        EXPECT_EQ(session.lastSwitch()->lineFreeNs, report.lineFreeNs);
    } else {
        try {
            session.set({{"2.3", true}});
            ADD_FAILURE() << "no error";
        } catch (const SessionError& e) {
            EXPECT_EQ(e.kind, ErrorKind::LineLost);
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(session.state()[1], std::nullopt) << "what reached card 2 is not known";
        EXPECT_FALSE(session.lastSwitch()) << "no delay is measured from a lost switch";
    }
    session.close();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SessionLineCases,
    ::testing::Values(LineCase{"Drained", 0, 0, kSerialLineUp, nullptr},
                      LineCase{"BytesThrownAway", 0, 1, kSerialLineUp,
                               "5 bytes of the frames did not go out"},
                      LineCase{"Stalled", 1, 0, kSerialLineUp, "had not left the line after"},
                      LineCase{"HungUp", -1, 0, kSerialLineGone, "hung up"},
                      LineCase{"DrainedButGone", 0, 0, kSerialLineGone, "hung up"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionLine, DelayIsTheStampLessTheByteLessTheLineFreeTime)
{
    BenchSession session(options("SCRIPTED"));
    const Script script = scriptOfLoadedLibrary();
    ASSERT_TRUE(script.set && script.queue);
    script.set(0, 0, kSerialLineUp);
    session.set({{"2.3", true}});
    const std::int64_t byte = BenchSession::eventByteNs();
    EXPECT_EQ(byte, 1'145'833) << "11 bits at 9600 baud";
    script.queue(128 + 7, -2'000'000); // before the frames had left: no answer
    script.queue(64 + 8, byte + 1'000'000); // another input
    script.queue(128 + 7, byte + 15'000'000);
    const auto ev = session.waitFor(7, true, nowNs() + 1'000'000'000);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->input, 7);
    EXPECT_TRUE(ev->on);
    ASSERT_TRUE(ev->delayNs);
    EXPECT_EQ(*ev->delayNs, 15'000'000);
    EXPECT_EQ(session.nextEvent(nowNs()), std::nullopt) << "the events passed over are gone";

    // A line that hangs up while the session waits: LineLost, not the timeout.
    script.set(0, 0, kSerialLineGone);
    const auto start = std::chrono::steady_clock::now();
    try {
        session.nextEvent(nowNs() + 5'000'000'000);
        ADD_FAILURE() << "no error";
    } catch (const SessionError& e) {
        EXPECT_EQ(e.kind, ErrorKind::LineLost) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    session.close();
}

TEST_F(SessionLine, WaitingWithoutReadByteAtIsLibraryMissing)
{
    BenchSession session(options("OPENCLOSE")); // OPENCOM and CLOSECOM only
    try {
        session.nextEvent(nowNs() + 1'000'000);
        ADD_FAILURE() << "no error";
    } catch (const SessionError& e) {
        EXPECT_EQ(e.kind, ErrorKind::LibraryMissing);
        EXPECT_NE(std::string(e.what()).find("READBYTEAT"), std::string::npos) << e.what();
    }
    session.close();
}

} // namespace
