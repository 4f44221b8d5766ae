// The program (Pendrel or Sorbel, PROGRAM_PATH) stopped by a signal in each of
// its states, and ended by a missing serial library or routine, under an Xvfb
// display of the test's own:
//   - running with its port open on a pseudo-terminal that was set to 4800 baud
//     before the program opened it: exit status 0, and 4800 baud again after;
//   - a message box up at start (no port opens): exit status 0, and no port
//     opened after the signal (every port is a device that does not exist, so
//     each open leaves its line on standard error);
//   - the missing-library box, and the box for a routine missing after the port
//     opened: one line on standard error, one box, the port already back at
//     4800 baud while the box is up, exit status 3 on OK and on a signal.
// The time from the signal to the exit is printed, not judged: it only has to
// come within the test's generous wait.

#include "relaylink/library_binding.h"
#include "tests/support/program_window.h"
#include "tests/support/pty_pair.h"
#include "tests/support/xvfb_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using relaybench::testing::ProgramSetup;
using relaybench::testing::ProgramWindow;
using relaybench::testing::PtyPair;
using relaybench::testing::WindowProgram;
using relaybench::testing::XvfbDisplay;

namespace fs = std::filesystem;

namespace {

enum class Setting {
    Running, // port open, window shown
    BoxAtStart, // no port opens: the first message box of the start
    MissingLibrary, // no libTALVO.so / libMERIK.so at all
    MissingRoutine, // the port opened, then SENDBYTE is not there
};

struct StopCase {
    const char* name;
    Setting setting;
    int signal; // 0: the operator presses OK instead
    int exitStatus;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr int kMissing = relaylink::kExitLibraryMissing;

const StopCase kStopCases[] = {
    {"RunningSIGINT", Setting::Running, SIGINT, 0},
    {"RunningSIGTERM", Setting::Running, SIGTERM, 0},
    {"RunningSIGHUP", Setting::Running, SIGHUP, 0},
    {"BoxAtStartSIGTERM", Setting::BoxAtStart, SIGTERM, 0},
    {"BoxAtStartSIGINT", Setting::BoxAtStart, SIGINT, 0},
    {"MissingLibraryOK", Setting::MissingLibrary, 0, kMissing},
    {"MissingLibrarySIGTERM", Setting::MissingLibrary, SIGTERM, kMissing},
    {"MissingRoutineOK", Setting::MissingRoutine, 0, kMissing},
    {"MissingRoutineSIGHUP", Setting::MissingRoutine, SIGHUP, kMissing},
};

// Pendrel or Sorbel: this source is built once for each.
WindowProgram programUnderTest()
{
    return std::string_view(PROGRAM_NAME) == "Pendrel" ? WindowProgram::Pendrel
                                                       : WindowProgram::Sorbel;
}

speed_t speedOf(const PtyPair& pty)
{
    const termios settings = pty.settings();
    return cfgetospeed(&settings);
}

// Lines of text that contain part.
int linesWith(const std::string& text, const std::string& part)
{
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(part) != std::string::npos;
    return n;
}

class ProgramStop : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override
    {
        m_display = std::make_unique<XvfbDisplay>();
        char pattern[] = "/tmp/relaybench-stop.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_stderrPath = m_dir / "stderr.txt";
    }

    void TearDown() override
    {
        m_program.reset();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // The device the program finds as COM1, set to 4800 baud as another
    // program might have left it.
    void deviceAt4800()
    {
        m_device = std::make_unique<PtyPair>();
        const int fd = ::open(m_device->slavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        cfsetispeed(&t, B4800);
        cfsetospeed(&t, B4800);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        ::close(fd);
        ASSERT_EQ(speedOf(*m_device), B4800);
    }

    // The library folders the program searches: ours first, then whatever the
    // test was given (the sanitizer run points it at its own build's libraries,
    // because ASan's dlopen passes over the program's RUNPATH), except for the
    // program that must find no library at all.
    static std::string searchPath(const std::string& ours, bool inherit)
    {
        const char* given = inherit ? std::getenv("LD_LIBRARY_PATH") : nullptr;
        const std::string inherited = given ? given : "";
        if (ours.empty())
            return inherited;
        return inherited.empty() ? ours : ours + ":" + inherited;
    }

    void start(const std::string& program, const std::string& libraryPath, bool com1IsDevice,
               bool inheritLibraryPath = true)
    {
        ProgramSetup setup;
        setup.environment["LD_LIBRARY_PATH"] = searchPath(libraryPath, inheritLibraryPath);
        // Every port a device that does not exist in our own folder, so each
        // failed open leaves its line on standard error.
        for (std::size_t n = 1; n <= 4; ++n)
            setup.ports[n - 1] = (m_dir / ("no-such-com" + std::to_string(n))).string();
        if (com1IsDevice)
            setup.ports[0] = m_device->slavePath();
        const int err
            = ::open(m_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        setup.standardError = err;
        m_program = std::make_unique<ProgramWindow>(*m_display, programUnderTest(), program, setup);
        ::close(err);
    }

    std::string standardError() const
    {
        std::ifstream in(m_stderrPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool waitForSpeed(speed_t speed)
    {
        for (int i = 0; i < 200 && speedOf(*m_device) != speed; ++i)
            std::this_thread::sleep_for(50ms);
        return speedOf(*m_device) == speed;
    }

    // Sends the signal (or presses OK) and waits for the end; the exit status,
    // with the time it took printed.
    std::optional<int> stopAndWait(int signal)
    {
        const auto sent = std::chrono::steady_clock::now();
        if (signal)
            m_program->signal(signal);
        else
            EXPECT_TRUE(m_program->pressKeys("Return"));
        const auto status = m_program->waitForExit(10s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        std::cout << "[ figure   ] " << PROGRAM_NAME << ' ' << GetParam().name << ": ended "
                  << took.count() << " ms after the " << (signal ? "signal" : "OK") << "\n";
        RecordProperty("exit_ms", static_cast<int>(took.count()));
        return status;
    }

    std::unique_ptr<XvfbDisplay> m_display;
    std::unique_ptr<PtyPair> m_device;
    std::unique_ptr<ProgramWindow> m_program;
    fs::path m_dir;
    fs::path m_stderrPath;
};

TEST_P(ProgramStop, EndsCleanly)
{
    const StopCase& c = GetParam();
    deviceAt4800();
    ASSERT_FALSE(HasFatalFailure());

    std::string program = PROGRAM_PATH;
    std::string libraryPath; // none: the build's own library, found through RUNPATH
    if (c.setting == Setting::MissingLibrary) {
        // The program where no library sits next to it: bin/ without ../lib.
        fs::create_directories(m_dir / "bin");
        program = (m_dir / "bin" / PROGRAM_NAME).string();
        fs::copy_file(PROGRAM_PATH, program);
        fs::permissions(program, fs::perms::owner_all);
    } else if (c.setting == Setting::MissingRoutine) {
        libraryPath = FORWARDING_LIBRARY_DIR;
    }
    start(program, libraryPath, c.setting != Setting::BoxAtStart,
          c.setting != Setting::MissingLibrary);
    ASSERT_FALSE(HasFatalFailure());

    std::string before;
    switch (c.setting) {
    case Setting::Running:
        ASSERT_NE(m_program->window(), 0u);
        EXPECT_EQ(m_program->windowsShown(), 1);
        ASSERT_TRUE(waitForSpeed(B9600)) << "the program did not set up its port";
        break;
    case Setting::BoxAtStart:
        ASSERT_TRUE(m_program->waitForMessage()) << "no message box";
        EXPECT_EQ(m_program->messagesShown(), 1);
        EXPECT_EQ(m_program->windowsShown(), 0);
        break;
    case Setting::MissingLibrary:
    case Setting::MissingRoutine:
        ASSERT_TRUE(m_program->waitForMessage()) << "no message box";
        // Time passing is the stimulus here: several ticks (100 ms, 500 ms)
        // fall due while the box is up, and none may report again.
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(m_program->messagesShown(), 1);
        // The port is closed before the box waits for the operator.
        EXPECT_EQ(speedOf(*m_device), B4800);
        break;
    }
    before = standardError();

    const auto status = stopAndWait(c.signal);
    ASSERT_TRUE(status.has_value())
        << "still running 10 s after the " << (c.signal ? "signal" : "OK");
    EXPECT_EQ(*status, c.exitStatus);
    EXPECT_EQ(speedOf(*m_device), B4800) << "the device's own settings were not restored";

    const std::string after = standardError();
    switch (c.setting) {
    case Setting::Running:
        EXPECT_EQ(linesWith(after, "OPENCOM"), 0) << after;
        break;
    case Setting::BoxAtStart:
        // Every port fails to open and says so: a line more would be an open
        // after the signal.
        EXPECT_GT(linesWith(before, "OPENCOM COM"), 0) << before;
        EXPECT_EQ(linesWith(after, "OPENCOM COM"), linesWith(before, "OPENCOM COM")) << after;
        break;
    case Setting::MissingLibrary:
        EXPECT_EQ(linesWith(after, LIBRARY_FILE), 1) << after;
        EXPECT_EQ(linesWith(after, "cannot load the serial port library"), 1) << after;
        break;
    case Setting::MissingRoutine:
        EXPECT_EQ(linesWith(after, LIBRARY_FILE), 1) << after;
        EXPECT_EQ(linesWith(after, "has no routine SENDBYTE"), 1) << after;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, ProgramStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
