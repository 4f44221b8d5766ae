// A line on a real pseudo-terminal, with the test as the program on the slave.

#include "benchsim/simcore/pty_line.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace benchsim {
namespace {

using Clock = std::chrono::steady_clock;

class PtyLineTest : public ::testing::Test {
protected:
    std::unique_ptr<PtyLine> makeLine(bool pace, std::string link = "")
    {
        return std::make_unique<PtyLine>(1, pace, std::move(link),
                                         [this](const SimEvent& e) { events.push_back(e); });
    }

    // Opens the slave as a program would: raw, with the given speed and stop bits.
    int openProgram(const PtyLine& line, speed_t speed = B9600, bool twoStopBits = true)
    {
        const int fd = open(line.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        if (twoStopBits)
            t.c_cflag |= CSTOPB;
        else
            t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
        tcsetattr(fd, TCSANOW, &t);
        return fd;
    }

    // Drives the line as the event loop would until pred holds or 5 s pass.
    template <typename Pred>
    bool pump(PtyLine& line, Pred pred)
    {
        const auto start = Clock::now();
        while (!pred()) {
            if (Clock::now() - start > std::chrono::seconds(5))
                return false;
            pollfd p[] = {{line.wantsRead() ? line.masterFd() : -1, POLLIN, 0},
                          {line.watchFd(), POLLIN, 0}};
            poll(p, 2, 5);
            const TimeNs now
                = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)
                      .count();
            if (p[1].revents)
                line.watchReadable(now);
            if (p[0].revents)
                line.readable(now);
            line.service(now);
        }
        return true;
    }

    std::vector<int> readProgram(int fd, std::size_t count)
    {
        std::vector<int> got;
        const auto start = Clock::now();
        while (got.size() < count && Clock::now() - start < std::chrono::seconds(5)) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 50);
            unsigned char b;
            while (read(fd, &b, 1) == 1)
                got.push_back(b);
        }
        return got;
    }

    std::vector<SimEvent> events;
};

TEST_F(PtyLineTest, FrameFromProgramReachesCardAndPortSettingsAreRead)
{
    auto line = makeLine(false);
    const int fd = openProgram(*line);
    const unsigned char frame[] = {27, 3, 64, 27, 0};
    ASSERT_EQ(write(fd, frame, sizeof frame), 5);
    ASSERT_TRUE(pump(*line, [&] { return line->model().card(3) == 27; }));
    EXPECT_EQ(line->settings().text(), "9600 8N2");
    close(fd);
}

TEST_F(PtyLineTest, QueryAnsweredAndEventByteDelivered)
{
    auto line = makeLine(false);
    const int fd = openProgram(*line);
    line->model().setInput(26, true, 0);
    line->service(0);
    EXPECT_EQ(readProgram(fd, 1), std::vector<int>{154});
    const unsigned char query = 35;
    ASSERT_EQ(write(fd, &query, 1), 1);
    ASSERT_TRUE(pump(*line, [&] { return !events.empty() && events.back().kind == "query"; }));
    EXPECT_EQ(readProgram(fd, 1), std::vector<int>{2});
    close(fd);
}

TEST_F(PtyLineTest, LineSurvivesTheProgramClosingAndReopeningThePort)
{
    auto line = makeLine(false);
    int fd = openProgram(*line);
    close(fd);
    // With the program gone the master must not report a hangup (no busy loop).
    pollfd p{line->masterFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 50), 0);
    fd = openProgram(*line, B38400, false);
    const unsigned char frame[] = {27, 1, 64, 5, 0};
    ASSERT_EQ(write(fd, frame, sizeof frame), 5);
    ASSERT_TRUE(pump(*line, [&] { return line->model().card(1) == 5; }));
    EXPECT_EQ(line->settings().text(), "38400 8N1");
    EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                             [](const SimEvent& e) { return e.kind == "hangup"; }));
    close(fd);
}

TEST_F(PtyLineTest, HangupMakesTheProgramsReadsFail)
{
    auto line = makeLine(false);
    const int fd = openProgram(*line);
    line->hangup(7);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "hangup");
    EXPECT_TRUE(line->hungUp());
    unsigned char b;
    errno = 0;
    const ssize_t n = read(fd, &b, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << "read gave " << n << " errno " << errno;
    EXPECT_FALSE(line->transmit(1, 8, 0).has_value());
    close(fd);
}

// Bytes the program wrote that still wait in the pty for the line to take them.
int waitingInPty(const PtyLine& line);

TEST_F(PtyLineTest, PacedBytesAreSpacedByTheirLineTime)
{
    auto line = makeLine(true);
    const int fd = openProgram(*line, B9600, true);
    line->watchReadable(0);
    const unsigned char frame[] = {27, 1, 64, 1, 0, 27, 2, 64, 2, 0};
    ASSERT_EQ(write(fd, frame, sizeof frame), 10);
    // The kernel moves the bytes to the master's side in the background.
    for (int i = 0; i < 200 && waitingInPty(*line) < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(waitingInPty(*line), 10);

    // The line's own clock, not ours: all ten bytes are taken at 0 and cross
    // one after the other, each one byte time (11 bits at 9600 baud) after
    // the one ahead of it, however fast the program wrote them.
    const TimeNs byteTime = 11LL * 1'000'000'000 / 9600;
    line->readable(0);
    for (TimeNs t = byteTime; t <= 10 * byteTime; t += byteTime)
        line->service(t);
    EXPECT_EQ(line->model().card(2), 2);
    std::vector<TimeNs> frameTimes;
    for (const auto& e : events)
        if (e.kind == "frame")
            frameTimes.push_back(e.time);
    ASSERT_EQ(frameTimes.size(), 2u);
    // Each frame is stamped with its first byte's arrival: one byte time, and
    // six byte times, after the bytes were taken.
    EXPECT_EQ(frameTimes[0], byteTime);
    EXPECT_EQ(frameTimes[1], 6 * byteTime);
    close(fd);
}

// Bytes the program wrote that still wait in the pty for the line to take them.
int waitingInPty(const PtyLine& line)
{
    int n = -1;
    ioctl(line.masterFd(), FIONREAD, &n);
    return n;
}

struct PushBackCase {
    const char* name;
    bool pace;
    TimeNs advanceBytes; // byte times the clock moves on after the first read
    int waitingAfter; // of 2000 bytes written
};

void PrintTo(const PushBackCase& c, std::ostream* os)
{
    *os << c.name;
}

const PushBackCase kPushBackCases[] = {
    // Unpaced, the line takes everything the moment it is there.
    {"unpaced_takes_everything", false, 0, 0},
    // Paced, the wire holds 16 bytes; the rest stays in the pty ...
    {"paced_takes_only_the_wire", true, 0, 2000 - 16},
    // ... and one more comes off the pty for each byte that crossed the line.
    {"paced_takes_one_per_byte_time", true, 100, 2000 - 16 - 100},
};

class PtyLinePushBack : public PtyLineTest, public ::testing::WithParamInterface<PushBackCase> { };

// A program that outruns the paced line sees the line fill up, as on a real
// port: benchsim reads its pty no faster than the line's byte time.
TEST_P(PtyLinePushBack, LineTakesBytesNoFasterThanItCarriesThem)
{
    const PushBackCase& c = GetParam();
    auto line = makeLine(c.pace);
    const int fd = openProgram(*line, B9600, true);
    line->watchReadable(0);
    const std::vector<unsigned char> bytes(2000, 0x55);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 2000);
    // The kernel moves the bytes to the master's side in the background.
    for (int i = 0; i < 200 && waitingInPty(*line) < 2000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(waitingInPty(*line), 2000);

    line->readable(0);
    line->readable(0); // the event loop asking again changes nothing
    EXPECT_EQ(line->wantsRead(), !c.pace) << "a full wire is not read";
    const TimeNs byteTime = 11LL * 1'000'000'000 / 9600;
    if (c.advanceBytes > 0) {
        // The event loop wakes at each due byte, as nextDue() asks.
        for (TimeNs t = byteTime; t <= c.advanceBytes * byteTime; t += byteTime)
            line->service(t);
    }
    EXPECT_EQ(waitingInPty(*line), c.waitingAfter);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Table, PtyLinePushBack, ::testing::ValuesIn(kPushBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PtyLineTest, LinkPointsToSlaveAndGoesAway)
{
    const std::string link = testing::TempDir() + "benchsim_link_test";
    unlink(link.c_str());
    ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0); // an old link is replaced
    {
        auto line = makeLine(false, link);
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), line->slavePath());
    }
    struct stat st { };
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed with the line";
}

TEST_F(PtyLineTest, LinkNeverReplacesAFile)
{
    const std::string path = testing::TempDir() + "benchsim_link_file";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_THROW(makeLine(false, path), std::runtime_error);
    struct stat st { };
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(path.c_str());
}

bool has(const std::vector<SimEvent>& events, const std::string& kind)
{
    return std::any_of(events.begin(), events.end(),
                       [&](const SimEvent& e) { return e.kind == kind; });
}

TEST_F(PtyLineTest, BytesForAClosedPortAreLost)
{
    auto line = makeLine(false);
    // 100 kB while nobody has the port open: more than the pty holds.
    line->model().sendRaw(std::vector<int>(100000, 7), 0);
    line->service(0);
    EXPECT_FALSE(line->wantsWrite()) << "nothing waits for a port that is closed";
    EXPECT_FALSE(line->nextDue().has_value());

    const int fd = openProgram(*line);
    tcflush(fd, TCIFLUSH); // as the serial library does at open
    line->model().sendRaw({9}, 0);
    line->service(0);
    EXPECT_EQ(readProgram(fd, 1), std::vector<int>{9})
        << "the first byte read is the first sent after the open";
    EXPECT_TRUE(line->programOpen());
    close(fd);
}

TEST_F(PtyLineTest, ClosingThePortThrowsAwayWhatStillWaitedForIt)
{
    auto line = makeLine(false);
    int fd = openProgram(*line);
    // The program does not read: the pty fills and the rest waits with us.
    line->model().sendRaw(std::vector<int>(100000, 7), 0);
    line->service(0);
    ASSERT_TRUE(line->wantsWrite());
    close(fd);
    ASSERT_TRUE(pump(*line, [&] { return has(events, "closed"); }));
    EXPECT_FALSE(line->programOpen());
    EXPECT_FALSE(line->wantsWrite());

    // Opened again without a flush of its own: still nothing stale.
    fd = openProgram(*line);
    line->model().sendRaw({9}, 0);
    line->service(0);
    EXPECT_EQ(readProgram(fd, 1), std::vector<int>{9});
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const SimEvent& e) { return e.kind == "opened"; }),
              2);
    close(fd);
}

TEST_F(PtyLineTest, StallLeavesTheProgramsBytesInThePtyUntilDrain)
{
    auto line = makeLine(false);
    const int fd = openProgram(*line);
    line->stall(0, std::nullopt);
    EXPECT_FALSE(line->wantsRead());
    EXPECT_FALSE(line->nextDue().has_value()) << "until drain: no timer";
    // A stuck adapter: the program's writes pile up until the pty takes no more.
    const unsigned char frame[] = {27, 1, 64, 5, 0};
    std::size_t written = 0;
    for (int i = 0; i < 100000; ++i) {
        const ssize_t n = write(fd, frame, sizeof frame);
        if (n < 0 && errno == EAGAIN)
            break;
        ASSERT_GT(n, 0);
        written += static_cast<std::size_t>(n);
        if (n < 5)
            break; // the last bit of room
    }
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 500000u) << "the pty never filled";
    line->readable(1); // as an event loop would call it by mistake: still nothing read
    EXPECT_EQ(line->model().card(1), 0);

    line->drain(2);
    EXPECT_TRUE(line->wantsRead());
    ASSERT_TRUE(pump(*line, [&] { return line->model().card(1) == 5; }));
    const unsigned char more[] = {27, 2, 64, 6, 0};
    EXPECT_EQ(write(fd, more, sizeof more), 5) << "the program can write again";
    ASSERT_TRUE(pump(*line, [&] { return line->model().card(2) == 6; }));
    std::vector<std::string> kinds;
    for (const auto& e : events)
        if (e.kind == "stall" || e.kind == "drain")
            kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"stall", "drain"}));
    close(fd);
}

TEST_F(PtyLineTest, TimedStallEndsOnItsOwn)
{
    auto line = makeLine(false);
    const TimeNs ms = 1'000'000;
    line->stall(1000, 50 * ms);
    ASSERT_EQ(line->nextDue(), std::optional<TimeNs>(1000 + 50 * ms));
    line->service(1000 + 49 * ms);
    EXPECT_TRUE(line->stalled());
    line->service(1000 + 50 * ms);
    EXPECT_FALSE(line->stalled());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "stall");
    EXPECT_EQ(events[0].args, std::vector<std::string>{"50"});
    EXPECT_EQ(events[1].kind, "drain");
    EXPECT_EQ(events[1].time, 1000 + 50 * ms);
}

TEST_F(PtyLineTest, PlugAfterHangupBringsTheLineBackUnderTheLink)
{
    const std::string link = testing::TempDir() + "benchsim_plug_link_" + std::to_string(getpid());
    auto line = makeLine(false, link);
    EXPECT_FALSE(line->plug(0)) << "a line that is up cannot be plugged in";
    int fd = openProgram(*line);
    const int oldGeneration = line->generation();

    line->hangup(1);
    struct stat st { };
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "a pulled adapter's device is gone";
    EXPECT_FALSE(line->programOpen());
    close(fd); // the program gives up its dead port

    ASSERT_TRUE(line->plug(2));
    EXPECT_FALSE(line->hungUp());
    EXPECT_NE(line->generation(), oldGeneration);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), line->slavePath());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "plug");
    EXPECT_EQ(events.back().args, std::vector<std::string>{line->slavePath()});

    // The program opens the port again by the link name: both ways work.
    fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    const unsigned char frame[] = {27, 4, 64, 3, 0, 34};
    ASSERT_EQ(write(fd, frame, sizeof frame), 6);
    line->model().setInput(17, true, 3);
    ASSERT_TRUE(pump(*line, [&] { return line->model().card(4) == 3 && has(events, "query"); }));
    EXPECT_EQ(readProgram(fd, 2), (std::vector<int>{128 + 17, 1}));
    close(fd);
    line.reset();
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed at the end";
}

} // namespace
} // namespace benchsim
