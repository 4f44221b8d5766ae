// The serial library over a real pseudo-terminal: the test plays the device on
// the master side. The library is linked directly (it is libTALVO.so); a second
// copy (libMERIK.so) is loaded by name where two programs are needed.
#include "seriallib/serialport.h"

#include "relaylink/library_binding.h"
#include "tests/support/pty_pair.h"
#include "tests/unit/seriallib/burst_pause.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <syslog.h>

namespace {

using relaybench::testing::PtyPair;

// Points COM1 at a fresh pseudo-terminal; closes the port and clears the
// environment afterwards so every test starts with no port open.
class SerialPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("RELAYBENCH_COM1", pty.slavePath().c_str(), 1);
        unsetenv("RELAYBENCH_READ_WAIT_MS");
    }
    void TearDown() override
    {
        CLOSECOM();
        unsetenv("RELAYBENCH_COM1");
        unsetenv("RELAYBENCH_READ_WAIT_MS");
    }
    PtyPair pty;
};

struct ModeCase {
    const char* name;
    const char* mode;
    bool opens;
    speed_t speed;
    bool parity;
    bool oddParity;
    bool twoStopBits;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << c.name;
}

const ModeCase kModeCases[] = {
    {"panel_mode", "COM1:9600,N,8,2", true, B9600, false, false, true},
    {"bridge_mode", "COM1:9600,N,8,1", true, B9600, false, false, false},
    {"even_parity_7_bits", "COM1:19200,E,7,1", true, B19200, true, false, false},
    {"odd_parity_lower_case", "COM1:4800,o,8,1", true, B4800, true, true, false},
    {"fastest", "COM1:115200,N,8,1", true, B115200, false, false, false},
    {"blank_inside", "COM1: 9600,N,8,2", false, B0, false, false, false},
    {"trailing_text", "COM1:9600,N,8,2x", false, B0, false, false, false},
    {"no_colon", "COM19600,N,8,2", false, B0, false, false, false},
    {"unknown_baud", "COM1:9601,N,8,2", false, B0, false, false, false},
    {"leading_zero_baud", "COM1:09600,N,8,2", false, B0, false, false, false},
    {"bad_parity", "COM1:9600,X,8,2", false, B0, false, false, false},
    {"nine_data_bits", "COM1:9600,N,9,2", false, B0, false, false, false},
    {"three_stop_bits", "COM1:9600,N,8,3", false, B0, false, false, false},
    {"missing_field", "COM1:9600,N,8", false, B0, false, false, false},
    {"port_zero", "COM0:9600,N,8,2", false, B0, false, false, false},
    {"lower_case_port", "com1:9600,N,8,2", false, B0, false, false, false},
    {"empty", "", false, B0, false, false, false},
};

class SerialPortModes : public SerialPort, public ::testing::WithParamInterface<ModeCase> { };

TEST_P(SerialPortModes, ModeTextSetsTheLineOrIsRefused)
{
    const ModeCase& c = GetParam();
    const termios before = pty.settings();
    ::testing::internal::CaptureStderr();
    const int16_t result = OPENCOM(c.mode);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    if (!c.opens) {
        EXPECT_EQ(result, 0);
        EXPECT_NE(errors.find("malformed mode text"), std::string::npos) << errors;
        EXPECT_EQ(pty.settings().c_cflag, before.c_cflag)
            << "a refused open must not touch the device";
        return;
    }
    ASSERT_EQ(result, 1) << errors;
    const termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    // A pseudo-terminal always keeps 8 data bits and clears PARENB, so parity
    // shows here in the input check flag and PARODD, which it leaves alone.
    EXPECT_EQ(t.c_cflag & CSIZE, CS8);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.oddParity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << "no hardware flow control";
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u) << "no software flow control";
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "raw mode";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "bytes go out unchanged";
}

INSTANTIATE_TEST_SUITE_P(Table, SerialPortModes, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPort, BytesBothWaysUnchangedAndInOrder)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,2"), 0);
    // Bytes a terminal would translate or act on (CR, LF, XON/XOFF, DEL, 255).
    const std::vector<int> bytes{27, 1, 64, 0, 13, 10, 17, 19, 3, 127, 255};
    for (int b : bytes)
        EXPECT_EQ(SENDBYTE(static_cast<int16_t>(b)), 0);
    EXPECT_EQ(pty.read(), bytes);

    pty.write(bytes);
    for (int b : bytes)
        EXPECT_EQ(READBYTE(), b);
    EXPECT_EQ(READBYTE(), -1);
}

TEST_F(SerialPort, ValuesOutsideAByteAreNotSent)
{
    ASSERT_NE(OPENCOM("COM1:9600,N,8,2"), 0);
    EXPECT_EQ(SENDBYTE(256), -1);
    EXPECT_EQ(SENDBYTE(-1), -1);
    EXPECT_EQ(SENDBYTE(32767), -1);
    EXPECT_EQ(SENDBYTE(7), 0);
    EXPECT_EQ(pty.read(), (std::vector<int>{7}));
}

TEST_F(SerialPort, NoPortOpenMeansNothingHappens)
{
    EXPECT_EQ(CLOSECOM(), 0);
    EXPECT_EQ(SENDBYTE(5), -1);
    EXPECT_EQ(READBYTE(), -1);
    EXPECT_TRUE(pty.read(100).empty());
}

TEST_F(SerialPort, StaleBytesAreFlushedWhenThePortOpens)
{
    // A byte that arrived before anyone listened must not pass for an answer.
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    CLOSECOM();
    pty.write({131, 200});
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    EXPECT_EQ(READBYTE(), -1);
    pty.write({66});
    EXPECT_EQ(READBYTE(), 66);
}

TEST_F(SerialPort, AnswerArrivingWithinTheReadWaitIsCaught)
{
    setenv("RELAYBENCH_READ_WAIT_MS", "5000", 1);
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    std::thread module([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.write({0xA5});
    });
    SENDBYTE(32);
    EXPECT_EQ(READBYTE(), 0xA5);
    module.join();
    EXPECT_EQ(pty.read(), (std::vector<int>{32}));
}

// With an hour-long read wait, any of these reads would hang the test if the
// wait were spent when no answer is due (ctest's timeout catches that).
TEST_F(SerialPort, NoWaitWhenNoAnswerIsDue)
{
    setenv("RELAYBENCH_READ_WAIT_MS", "60000", 1);
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    EXPECT_EQ(READBYTE(), -1) << "drain with no send before it";

    pty.write({1});
    SENDBYTE(33);
    EXPECT_EQ(READBYTE(), 1);
    EXPECT_EQ(READBYTE(), -1) << "the byte read ended the wait of the send";
}

TEST_F(SerialPort, ReadWaitEndsWithMinusOneWhenNoAnswerComes)
{
    setenv("RELAYBENCH_READ_WAIT_MS", "30", 1);
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    SENDBYTE(34);
    EXPECT_EQ(READBYTE(), -1);
    pty.write({9});
    EXPECT_EQ(READBYTE(), 9) << "a late byte waits for the next read";
}

// RELAYBENCH_READ_WAIT_MS is taken only as a plain whole number, digits only,
// from 1 to 60000; anything else is refused with one line on standard error
// that shows the value, and the default wait (100 ms) is used. waitMs is the
// wait an unanswered query then gets (0: not timed, a minute is too long).
struct ReadWaitCase {
    const char* name;
    const char* value;
    bool refused;
    int waitMs;
};

void PrintTo(const ReadWaitCase& c, std::ostream* os)
{
    *os << c.name;
}

const ReadWaitCase kReadWaitCases[] = {
    {"zero", "0", true, 100},
    {"negative", "-5", true, 100},
    {"one_above_the_most", "60001", true, 100},
    {"beyond_a_long", "99999999999999999999", true, 100},
    {"not_a_number", "soon", true, 100},
    {"unit_after_the_number", "100ms", true, 100},
    {"fraction", "2.5", true, 100},
    {"blank_after_the_number", "50 ", true, 100},
    {"blank_before_the_number", " 50", true, 100},
    {"plus_sign", "+50", true, 100},
    {"unit_ms", "50ms", true, 100},
    {"empty", "", true, 100},
    {"least", "1", false, 1},
    {"most", "60000", false, 0},
    {"leading_zero_is_still_digits", "050", false, 50},
};

// The longest a wait may overrun on a loaded machine. poll() never wakes
// before its time, so a wait is never shorter than asked; it may end late by
// however long the machine keeps the thread from running, which this bounds
// generously. A wrong wait (a second, three seconds, a minute) lies beyond it.
constexpr auto kWaitOverrun = std::chrono::milliseconds(700);

class SerialPortReadWait : public SerialPort,
                           public ::testing::WithParamInterface<ReadWaitCase> { };

TEST_P(SerialPortReadWait, ValueOutsideTheRangeGivesTheDefault)
{
    const ReadWaitCase& c = GetParam();
    setenv("RELAYBENCH_READ_WAIT_MS", c.value, 1);
    ::testing::internal::CaptureStderr();
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    if (c.refused)
        EXPECT_EQ(errors,
                  std::string("TALVO: RELAYBENCH_READ_WAIT_MS \"") + c.value
                      + "\" refused: a whole number of ms from 1 to 60000, digits only; "
                        "using 100\n");
    else
        EXPECT_EQ(errors, "");
    if (c.waitMs == 0)
        return;

    // The wait an unanswered query gets, timed from the query on the thread
    // that sends and reads, as the bridge does. A read still waiting after
    // 10 s is freed by the hang-up.
    auto unanswered = std::async(std::launch::async, [] {
        const auto start = std::chrono::steady_clock::now();
        SENDBYTE(32);
        const int got = READBYTE();
        return std::pair{got, std::chrono::steady_clock::now() - start};
    });
    const bool ended = unanswered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended)
        pty.hangUp();
    EXPECT_TRUE(ended) << "READBYTE still waiting after 10 s";
    const auto [got, waited] = unanswered.get();
    EXPECT_EQ(got, -1);
    EXPECT_GE(waited, std::chrono::milliseconds(c.waitMs));
    EXPECT_LT(waited, std::chrono::milliseconds(c.waitMs) + kWaitOverrun);
}

INSTANTIATE_TEST_SUITE_P(Table, SerialPortReadWait, ::testing::ValuesIn(kReadWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialPort, HangUpGivesMinusOneAtOnce)
{
    setenv("RELAYBENCH_READ_WAIT_MS", "60000", 1);
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    SENDBYTE(32);
    pty.hangUp();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(READBYTE(), -1);
    EXPECT_EQ(READBYTE(), -1);
    EXPECT_EQ(SENDBYTE(33), -1);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("hung up"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("hung up"), errors.rfind("hung up")) << "reported once: " << errors;
}

TEST_F(SerialPort, SettingsAreRestoredAtClose)
{
    const termios before = pty.settings();
    ASSERT_NE(OPENCOM("COM1:1200,E,7,2"), 0);
    const termios open = pty.settings();
    ASSERT_NE(cfgetospeed(&open), cfgetospeed(&before));
    CLOSECOM();
    const termios after = pty.settings();
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST_F(SerialPort, OpeningAgainReplacesTheOpenPort)
{
    PtyPair second;
    setenv("RELAYBENCH_COM2", second.slavePath().c_str(), 1);
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,2"), 1);
    ASSERT_EQ(OPENCOM("COM2:9600,N,8,2"), 2);
    SENDBYTE(42);
    EXPECT_EQ(second.read(), (std::vector<int>{42}));
    EXPECT_TRUE(pty.read(100).empty());

    // A failed open leaves no port open, not even the one before.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OPENCOM("COM1:9600,N,8"), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(SENDBYTE(43), -1);
    EXPECT_TRUE(second.read(100).empty());
    unsetenv("RELAYBENCH_COM2");
}

TEST_F(SerialPort, DeviceIsForOneProgramOnly)
{
    relaylink::LibraryBinding other("MERIK"); // the other program's copy
    ASSERT_NE(OPENCOM("COM1:9600,N,8,2"), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(other.OPENCOM("COM1:9600,N,8,1"), 0);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        errors.find("MERIK: OPENCOM COM1: " + pty.slavePath() + ": in use by another program"),
        std::string::npos)
        << errors;

    CLOSECOM();
    EXPECT_NE(other.OPENCOM("COM1:9600,N,8,1"), 0) << "free again once closed";
    EXPECT_EQ(OPENCOM("COM1:9600,N,8,2"), 0);
    other.CLOSECOM();
}

struct OpenFailureCase {
    const char* name;
    const char* device;
    const char* reason;
};

void PrintTo(const OpenFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

const OpenFailureCase kOpenFailures[] = {
    {"missing_device", "/dev/relaybench-no-such-device", "No such file or directory"},
    {"not_a_terminal", "/dev/null", "not a serial device"},
};

class SerialPortOpenFailure : public ::testing::TestWithParam<OpenFailureCase> { };

TEST_P(SerialPortOpenFailure, GivesZeroAndNamesPortDeviceAndReason)
{
    setenv("RELAYBENCH_COM3", GetParam().device, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OPENCOM("COM3:9600,N,8,2"), 0);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors,
              std::string("TALVO: OPENCOM COM3: ") + GetParam().device + ": " + GetParam().reason
                  + "\n");
    EXPECT_EQ(SENDBYTE(1), -1);
    unsetenv("RELAYBENCH_COM3");
}

INSTANTIATE_TEST_SUITE_P(Table, SerialPortOpenFailure, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A device path or address taken from outside is shown with every odd byte
// as \xNN, so the message stays one line and carries nothing a terminal or
// the system log would act on; printable UTF-8 stays as it is; a text too
// long to show is cut at a whole character or escape and ends in "...".
struct ShownNameCase {
    std::string name;
    std::string device;
    std::string shown;
    std::string reason;
};

void PrintTo(const ShownNameCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kNoSuch = "No such file or directory";

const ShownNameCase kShownNames[] = {
    {"escape_sequence_and_newline", "/dev/rb-\x1b[31mred\nTALVO: fake",
     "/dev/rb-\\x1B[31mred\\x0ATALVO: fake", kNoSuch},
    {"bell_tab_return_and_delete", "/dev/rb\a\t\r\x7f", "/dev/rb\\x07\\x09\\x0D\\x7F", kNoSuch},
    {"printable_utf8_kept", "/dev/rb-Ger\xc3\xa4t-\xe2\x82\xac",
     "/dev/rb-Ger\xc3\xa4t-\xe2\x82\xac", kNoSuch},
    {"noncharacters_escaped", "/dev/rb\xef\xbf\xbe\xef\xbf\xbf",
     "/dev/rb\\xEF\\xBF\\xBE\\xEF\\xBF\\xBF", kNoSuch},
    {"c1_control_escaped", "/dev/rb\xc2\x85x", "/dev/rb\\xC2\\x85x", kNoSuch},
    {"malformed_utf8_escaped", "/dev/rb\xc3(\xed\xa0\x80\xf8", "/dev/rb\\xC3(\\xED\\xA0\\x80\\xF8",
     kNoSuch},
    {"cut_at_a_whole_escape", "/dev/" + std::string(200, '\x01'),
     "/dev/" +
         [] {
             std::string s;
             for (int i = 0; i < 125; ++i) // (511 - 5 - 3) / 4 whole escapes, then "..."
                 s += "\\x01";
             return s;
         }()
         + "...",
     kNoSuch},
};

class SerialPortShownName : public ::testing::TestWithParam<ShownNameCase> { };

TEST_P(SerialPortShownName, OddBytesAreEscapedAndTheMessageIsOneLine)
{
    const ShownNameCase& c = GetParam();
    setenv("RELAYBENCH_COM3", c.device.c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OPENCOM("COM3:9600,N,8,2"), 0);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    unsetenv("RELAYBENCH_COM3");
    EXPECT_EQ(errors, "TALVO: OPENCOM COM3: " + c.shown + ": " + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, SerialPortShownName, ::testing::ValuesIn(kShownNames),
                         [](const auto& info) { return info.param.name; });

// A program started from the desktop menu has no terminal: the failed open's
// line also goes to the system log. LOG_PERROR makes the C library copy every
// log message to standard error, prefixed with the ident, so the test sees the
// log's copy next to the library's own line without needing a log daemon.
TEST(SerialPortSystemLog, FailedOpenAlsoGoesToTheSystemLog)
{
    const std::string device = "/dev/relaybench-no-such-device";
    const std::string line = "TALVO: OPENCOM COM3: " + device + ": No such file or directory\n";
    setenv("RELAYBENCH_COM3", device.c_str(), 1);
    openlog("serialport-test", LOG_PERROR, LOG_USER);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OPENCOM("COM3:9600,N,8,2"), 0);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    openlog(nullptr, 0, LOG_USER); // LOG_PERROR off again
    closelog();
    unsetenv("RELAYBENCH_COM3");
    EXPECT_EQ(errors, line + "serialport-test: " + line);
}

TEST(SerialPortDevice, WithoutVariableComNIsTtySNMinusOne)
{
    unsetenv("RELAYBENCH_COM4");
    ::testing::internal::CaptureStderr();
    const int16_t result = OPENCOM("COM4:9600,N,8,2");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    CLOSECOM();
    if (result == 0) {
        EXPECT_NE(errors.find("OPENCOM COM4: /dev/ttyS3: "), std::string::npos) << errors;
    } else {
        EXPECT_EQ(result, 4); // this machine has a fourth serial port
    }
}

// ---- a line that stops taking bytes ------------------------------------------

// One tick of the relay panel: four frames, cards 1 to 4, sent back to back. The
// relay bytes of cards 1 and 2 carry a sequence number; cards 3 and 4 carry 27
// and 64, the values that look like frame starts when a stream is torn.
std::vector<int> tick(int seq)
{
    return {27, 1,  64, (seq >> 8) & 255, 0, 27, 2, 64, seq & 255, 0, 27, 3, 64, 27, 0, 27, 4,
            64, 64, 0};
}

std::vector<int> ticks(int from, int to)
{
    std::vector<int> bytes;
    for (int seq = from; seq < to; ++seq) {
        const std::vector<int> t = tick(seq);
        bytes.insert(bytes.end(), t.begin(), t.end());
    }
    return bytes;
}

// How often this thread has gone to sleep of its own accord.
long sleepsOfThisThread()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Sends the bytes back to back, the way one event handler does; gives how often
// the calls put this thread to sleep.
long sendBurst(const std::vector<int>& bytes)
{
    const long before = sleepsOfThisThread();
    for (int b : bytes)
        SENDBYTE(static_cast<int16_t>(b));
    return sleepsOfThisThread() - before;
}

using seriallibtest::pauseBetweenBursts;

// The queue of a 9600 8N1 port: 300 ms of line time, as serialport.h documents.
constexpr std::size_t kQueueBytes = 288;
constexpr int kTickBytes = 20;

// Splits off the filler that stalled the line and checks it is all filler.
std::vector<int> afterFiller(const std::vector<int>& bytes, std::size_t filler)
{
    if (bytes.size() < filler)
        return {};
    for (std::size_t i = 0; i < filler; ++i)
        if (bytes[i] != 0x55)
            return {-1};
    return std::vector<int>(bytes.begin() + static_cast<long>(filler), bytes.end());
}

// Reads everything the program sent, however long it is.
std::vector<int> readAll(PtyPair& pty)
{
    return pty.read(2000, 200);
}

// COM1 at 9600 baud on a pseudo-terminal whose reader has stopped: the kernel
// holds all it can, so every byte sent from now on waits in the library.
class StalledLine : public SerialPort {
protected:
    void SetUp() override
    {
        SerialPort::SetUp();
        ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 1);
        filler = pty.stall();
        ASSERT_GT(filler, 0u);
    }
    // Opens the port again, with the environment as the test has set it, on a
    // line as stalled as before.
    void reopen()
    {
        CLOSECOM();
        readAll(pty);
        ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 1);
        filler = pty.stall();
    }
    std::size_t filler = 0;
};

constexpr int kTicksThatFit = static_cast<int>(kQueueBytes) / kTickBytes;

TEST_F(StalledLine, SendsReturnWithoutWaitingAndTheNewestGoOutLater)
{
    // Nobody reads the line while these calls run (this thread is its only
    // reader), so no call can have waited for room: a call that waits would
    // sleep (counted here) or hang the test. Of 200 ticks the queue keeps the
    // newest that fit.
    long sleeps = 0;
    ::testing::internal::CaptureStderr();
    for (int seq = 0; seq < 200; ++seq) {
        sleeps += sendBurst(tick(seq));
        pauseBetweenBursts();
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_LT(sleeps, 20) << "SENDBYTE slept " << sleeps << " times in 4000 calls";

    // The reader resumes; no further library call: the writer sends it all.
    EXPECT_EQ(afterFiller(readAll(pty), filler), ticks(200 - kTicksThatFit, 200));
}

struct DropCase {
    const char* name;
    int ticksSent;
    int firstKept; // ticks before it were dropped, the rest all arrive
};

void PrintTo(const DropCase& c, std::ostream* os)
{
    *os << c.name;
}

const DropCase kDropCases[] = {
    {"all_fit", kTicksThatFit, 0},
    {"one_over", kTicksThatFit + 1, 1},
    {"far_over", 2 * kTicksThatFit + 50, kTicksThatFit + 50},
};

class StalledLineDrops : public StalledLine, public ::testing::WithParamInterface<DropCase> { };

TEST_P(StalledLineDrops, OldestTicksGoWholeAtTheBound)
{
    const DropCase& c = GetParam();
    ::testing::internal::CaptureStderr();
    for (int seq = 0; seq < c.ticksSent; ++seq) {
        sendBurst(tick(seq));
        pauseBetweenBursts();
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(afterFiller(readAll(pty), filler), ticks(c.firstKept, c.ticksSent));
    const std::string report = "TALVO: COM1: " + pty.slavePath()
        + ": the line does not keep up (stalled, or sent to faster than it carries); dropping "
          "the oldest bursts whole, keeping the newest 288 bytes\n";
    EXPECT_EQ(errors, c.firstKept == 0 ? "" : report);
}

INSTANTIATE_TEST_SUITE_P(Table, StalledLineDrops, ::testing::ValuesIn(kDropCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Drops are reported once per stall. A line that lets a few bytes through in
// the middle of a stall (the queue runs empty, then overflows again at once),
// as a pseudo-terminal does while its two buffers settle, is still one stall;
// a line that kept up for longer than 2 s before it stopped again is a second.
struct StallReportCase {
    const char* name;
    bool caughtUpAWhile; // between the rounds the line keeps up for 2.5 s
    std::size_t reports;
};

void PrintTo(const StallReportCase& c, std::ostream* os)
{
    *os << c.name;
}

const StallReportCase kStallReportCases[] = {
    {"few_bytes_through_mid_stall", false, 1},
    {"line_kept_up_then_stalled_again", true, 2},
};

class StalledLineReports : public StalledLine,
                           public ::testing::WithParamInterface<StallReportCase> { };

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_P(StalledLineReports, OneReportPerStall)
{
    const StallReportCase& c = GetParam();
    ::testing::internal::CaptureStderr();
    for (int seq = 0; seq < 100; ++seq) {
        sendBurst(tick(seq));
        pauseBetweenBursts();
    }
    if (c.caughtUpAWhile) {
        readAll(pty); // the line takes everything and keeps up ...
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        filler = pty.stall(); // ... then stops again
    } else {
        // Room for 2000 bytes: the queue (280) goes out within its line time,
        // then the sender outruns the line again at once.
        unsigned char buffer[2000];
        ASSERT_EQ(::read(pty.masterFd(), buffer, sizeof buffer), 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    for (int seq = 100; seq < 200; ++seq) {
        sendBurst(tick(seq));
        pauseBetweenBursts();
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(errors, "dropping the oldest bursts whole"), c.reports) << errors;
}

INSTANTIATE_TEST_SUITE_P(Table, StalledLineReports, ::testing::ValuesIn(kStallReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PauseCase {
    const char* name;
    bool callerSleeps;
    int pauseUs;
    bool lastFrameArrives; // the frame after the pause, when the bytes before it were dropped
};

void PrintTo(const PauseCase& c, std::ostream* os)
{
    *os << c.name;
}

const PauseCase kPauseCases[] = {
    // A thread preempted inside a handler: the tick stays one burst and goes whole.
    {"pause_without_sleep", false, 3000, false},
    // The caller went back to its loop: two bursts, and only the older one goes.
    {"pause_with_sleep", true, 3000, true},
    // The pause between the steps of a script with 1 ms holds, slept: two bursts.
    {"short_pause_with_sleep", true, 700, true},
};

class StalledLinePause : public StalledLine, public ::testing::WithParamInterface<PauseCase> { };

TEST_P(StalledLinePause, OnlyASleptPauseEndsABurst)
{
    const PauseCase& c = GetParam();
    const std::vector<int> first = tick(0);
    const std::vector<int> head(first.begin(), first.begin() + 15);
    const std::vector<int> lastFrame(first.begin() + 15, first.end());
    sendBurst(head);
    if (c.callerSleeps) {
        std::this_thread::sleep_for(std::chrono::microseconds(c.pauseUs));
    } else {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(c.pauseUs);
        while (std::chrono::steady_clock::now() < until) { }
    }
    sendBurst(lastFrame);
    pauseBetweenBursts();
    // Fill the queue as far as whole ticks go (280 of 288 bytes), then one
    // burst of two frames: room for it must be made from the front.
    for (int seq = 1; seq < kTicksThatFit; ++seq) {
        sendBurst(tick(seq));
        pauseBetweenBursts();
    }
    const std::vector<int> last = tick(kTicksThatFit);
    ::testing::internal::CaptureStderr();
    sendBurst(std::vector<int>(last.begin(), last.begin() + 10));
    ::testing::internal::GetCapturedStderr();

    std::vector<int> expected = c.lastFrameArrives ? lastFrame : std::vector<int>{};
    const std::vector<int> middle = ticks(1, kTicksThatFit);
    expected.insert(expected.end(), middle.begin(), middle.end());
    expected.insert(expected.end(), last.begin(), last.begin() + 10);
    EXPECT_EQ(afterFiller(readAll(pty), filler), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, StalledLinePause, ::testing::ValuesIn(kPauseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader slower than the line itself, taking odd amounts: the kernel's
// buffer is full from the start (a stall), and the reader frees 13 bytes for
// every 10 ticks sent. The sender pauses 1.5 ms after each tick, so the reader
// frees at most 13 bytes in 15 ms, less than the line's 14.4: the kernel stays
// full, the driver takes parts of bursts, the queue overflows, and still every
// tick on the line is whole and the newest one arrives. The reader keeps pace
// with the sender's count, not the clock, so this holds however fast the
// machine is.
TEST_F(StalledLine, SlowReaderSeesOnlyWholeTicksNewestLast)
{
    constexpr int kTicks = 2500;
    std::atomic<int> ticksSent{0};
    std::size_t taken = 0;
    std::thread reader([&] {
        const int fd = pty.masterFd();
        unsigned char buffer[13];
        for (int reads = 1; reads * 10 <= kTicks; ++reads) {
            while (ticksSent < reads * 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0)
                    taken += static_cast<std::size_t>(n);
            }
        }
    });
    ::testing::internal::CaptureStderr();
    for (int seq = 0; seq < kTicks; ++seq) {
        sendBurst(tick(seq));
        pauseBetweenBursts();
        ++ticksSent;
    }
    reader.join();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_LT(taken, filler) << "the reader was meant to take filler only";
    // What the reader left of the filler, then what the library sent.
    const std::vector<int> rest = readAll(pty);
    const std::vector<int> received = afterFiller(rest, filler - taken);

    ASSERT_EQ(received.size() % kTickBytes, 0u) << "a torn tick: " << received.size() << " bytes";
    int previous = -1;
    for (std::size_t at = 0; at < received.size(); at += kTickBytes) {
        const int seq = received[at + 3] * 256 + received[at + 8];
        ASSERT_EQ(std::vector<int>(received.begin() + static_cast<long>(at),
                                   received.begin() + static_cast<long>(at) + kTickBytes),
                  tick(seq))
            << "at byte " << at;
        ASSERT_GT(seq, previous) << "out of order at byte " << at;
        previous = seq;
    }
    EXPECT_EQ(previous, kTicks - 1) << "the newest tick must arrive";
    EXPECT_LT(received.size(), kTicks * static_cast<std::size_t>(kTickBytes))
        << "the line was meant to overflow; " << errors;
}

TEST_F(StalledLine, CloseOnAStuckLineReturnsAndReleasesTheDevice)
{
    for (int seq = 0; seq < 100; ++seq) {
        sendBurst(tick(seq));
        pauseBetweenBursts();
    }
    ::testing::internal::CaptureStderr();
    CLOSECOM(); // would never return if it waited for the line
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // The queue kept the newest 14 ticks; none had begun to leave.
    EXPECT_NE(errors.find("closed on a stuck line: 280 bytes not sent"), std::string::npos)
        << errors;
    EXPECT_FALSE(pty.locked());
    readAll(pty);
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 1) << "free again";
    SENDBYTE(7);
    EXPECT_EQ(pty.read(), (std::vector<int>{7}));
}

TEST_F(StalledLine, QueryStuckBehindTheLineGivesMinusOneAfterTheReadWait)
{
    setenv("RELAYBENCH_READ_WAIT_MS", "30", 1);
    reopen();
    SENDBYTE(32);
    EXPECT_EQ(READBYTE(), -1);
    EXPECT_EQ(afterFiller(readAll(pty), filler), (std::vector<int>{32}))
        << "sent once there was room";
}

// The read wait counts from when the query left the library, not from the call:
// the query waits 300 ms for room, the module answers 800 ms after it arrives,
// and a 1000 ms wait still catches the answer (counted from the call, it would
// have ended at 1000 ms, before the answer at 1100 ms).
TEST_F(StalledLine, ReadWaitCountsFromWhenTheQueryLeft)
{
    setenv("RELAYBENCH_READ_WAIT_MS", "1000", 1);
    reopen();
    std::thread module([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<int> seen;
        for (int round = 0; round < 10 && seen.size() <= filler; ++round)
            for (int b : pty.read(2000, 20))
                seen.push_back(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        pty.write({0xA5});
    });
    SENDBYTE(32);
    EXPECT_EQ(READBYTE(), 0xA5);
    module.join();
}

TEST(SerialPortUnload, UnloadingTheLibraryStopsItsWriterAndReleasesThePort)
{
    PtyPair pty;
    setenv("RELAYBENCH_COM2", pty.slavePath().c_str(), 1);
    void* library = dlopen(MERIK_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto open = reinterpret_cast<decltype(&OPENCOM)>(dlsym(library, "OPENCOM"));
    auto send = reinterpret_cast<decltype(&SENDBYTE)>(dlsym(library, "SENDBYTE"));
    ASSERT_EQ(open("COM2:9600,N,8,1"), 2);
    pty.stall();
    for (int b : tick(1))
        send(static_cast<int16_t>(b)); // waiting in the library, the writer polling
    ASSERT_TRUE(pty.locked());
    ::testing::internal::CaptureStderr();
    dlclose(library);
    ::testing::internal::GetCapturedStderr();
    unsetenv("RELAYBENCH_COM2");
    if (void* still = dlopen(MERIK_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        GTEST_SKIP() << "MERIK stays loaded by an earlier test in this process";
    }
    // The code of the writer thread is gone: had the thread outlived it, the
    // process would have crashed by now; the port was closed on the way out.
    EXPECT_FALSE(pty.locked());
}

// ---- claims of other programs --------------------------------------------------

struct HolderCase {
    const char* name;
    bool flock; // the holder locks the device with flock
    bool exclusive; // the holder sets the tty's exclusive mode
    bool refused; // OPENCOM is refused while the holder lives
};

void PrintTo(const HolderCase& c, std::ostream* os)
{
    *os << c.name;
}

// On a pseudo-terminal the exclusive mode outlives whoever set it, so only the
// flock counts as a claim; the mode alone is what a program that ended left.
const HolderCase kHolders[] = {
    {"flock_and_exclusive_mode", true, true, true},
    {"flock_only", true, false, true},
    {"exclusive_mode_only", false, true, false},
};

class RefusedOpen : public SerialPort, public ::testing::WithParamInterface<HolderCase> { };

// A refused open leaves the holder's claims as they were: its flock (a second
// flock still fails) and its exclusive mode (read with TIOCGEXCL, which also
// works as root, where the mode does not refuse an open). An exclusive mode
// that no lock backs is cleared by the open that takes the line (as root; to
// anyone else it refuses the open, which then says why).
TEST_P(RefusedOpen, LeavesTheHoldersClaimsAlone)
{
    const HolderCase& c = GetParam();
    const int holder = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (c.flock) {
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    if (c.exclusive)
        pty.setExclusive(true);

    ::testing::internal::CaptureStderr();
    const int16_t opened = OPENCOM("COM1:9600,N,8,2");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string refusal
        = "TALVO: OPENCOM COM1: " + pty.slavePath() + ": in use by another program";
    if (c.refused) {
        EXPECT_EQ(opened, 0);
        EXPECT_NE(errors.find(refusal), std::string::npos) << errors;
        EXPECT_EQ(pty.exclusive(), c.exclusive);
    } else if (geteuid() == 0) {
        EXPECT_EQ(opened, 1) << errors;
        EXPECT_FALSE(pty.exclusive()) << "the mode no lock backs is cleared";
        EXPECT_TRUE(pty.locked());
        CLOSECOM();
    } else {
        EXPECT_EQ(opened, 0);
        EXPECT_NE(errors.find(refusal
                              + "? exclusive mode set, but no program holds the device's "
                                "lock (left by a program that ended"),
                  std::string::npos)
            << errors;
    }
    if (c.flock) {
        const int other = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (other >= 0) { // as root; otherwise the exclusive mode refused the open
            EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the holder's flock is gone";
            ::close(other);
        }
    }

    pty.setExclusive(false);
    ::close(holder);
    EXPECT_EQ(OPENCOM("COM1:9600,N,8,2"), 1) << "free once the holder let go";
    EXPECT_TRUE(pty.locked()) << "held by us now";
    EXPECT_FALSE(pty.exclusive()) << "a pseudo-terminal is never put in exclusive mode";
    CLOSECOM();
    EXPECT_FALSE(pty.locked()) << "and let go by us at close";
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedOpen, ::testing::ValuesIn(kHolders),
                         [](const auto& info) { return std::string(info.param.name); });

struct DeadHolderCase {
    const char* name;
    bool setsExclusive; // the holder also set the exclusive mode, as an older
        // build or another tool does
};

void PrintTo(const DeadHolderCase& c, std::ostream* os)
{
    *os << c.name;
}

const DeadHolderCase kDeadHolders[] = {
    {"library_only", false},
    {"library_and_exclusive_mode", true},
};

class DeadHolder : public SerialPort, public ::testing::WithParamInterface<DeadHolderCase> { };

// A program that holds the line through the library and is killed: while it
// lives the line is refused; once it is dead the next open succeeds, with
// nothing the dead program set barring it.
TEST_P(DeadHolder, KilledHolderNeverBarsTheLine)
{
    const DeadHolderCase& c = GetParam();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const char opened = OPENCOM("COM1:9600,N,8,2") == 1 ? 'y' : 'n';
        if (opened == 'y' && c.setsExclusive) {
            const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
            ioctl(fd, TIOCEXCL);
        }
        (void)!::write(ready[1], &opened, 1);
        for (;;)
            pause();
    }
    ::close(ready[1]);
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(opened, 'y');

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OPENCOM("COM1:9600,N,8,2"), 0) << "a live holder is refused";
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(": in use by another program\n"), std::string::npos) << errors;

    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(pty.exclusive(), c.setsExclusive) << "what the dead program left";

    if (c.setsExclusive && geteuid() != 0)
        GTEST_SKIP() << "only root can open a tty in exclusive mode";
    EXPECT_EQ(OPENCOM("COM1:9600,N,8,2"), 1) << "the dead program's claim went with it";
    EXPECT_FALSE(pty.exclusive());
    SENDBYTE(0x5A);
    EXPECT_EQ(pty.read(), std::vector<int>{0x5A});
}

INSTANTIATE_TEST_SUITE_P(Table, DeadHolder, ::testing::ValuesIn(kDeadHolders),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- device paths ---------------------------------------------------------------

// A path to the pseudo-terminal made as long as wanted with "./" steps.
std::string longPathTo(const std::string& slavePath, std::size_t length)
{
    std::string path = "/dev/";
    const std::string rest = slavePath.substr(5); // "pts/N"
    while (path.size() + rest.size() + 2 <= length)
        path += "./";
    if (path.size() + rest.size() < length)
        path += "/";
    return path + rest;
}

TEST_F(SerialPort, LongDevicePathIsOpenedWhole)
{
    // 300 characters: once cut at 255 and opened as whatever that named.
    const std::string path = longPathTo(pty.slavePath(), 300);
    ASSERT_EQ(path.size(), 300u);
    setenv("RELAYBENCH_COM1", path.c_str(), 1);
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,2"), 1);
    SENDBYTE(27);
    EXPECT_EQ(pty.read(), (std::vector<int>{27}));
}

TEST_F(SerialPort, DevicePathThatDoesNotFitIsRefusedWithTheReason)
{
    const std::string path = longPathTo(pty.slavePath(), 5000);
    setenv("RELAYBENCH_COM1", path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OPENCOM("COM1:9600,N,8,2"), 0);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("TALVO: OPENCOM COM1: /dev/././"), std::string::npos) << errors;
    EXPECT_NE(errors.find(": device path too long (5000 characters, at most 4095)\n"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(pty.locked()) << "nothing was opened";
}

} // namespace
