// The serial library over a real pseudo-terminal: the test plays the device on
// the master side. The library is linked directly (it is libTALVO.so); a second
// copy (libMERIK.so) is loaded by name where two programs are needed.
#include "serialport.h"

#include "library_binding.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>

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

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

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

class SerialPortModes : public SerialPort, public ::testing::WithParamInterface<ModeCase> {};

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
        EXPECT_EQ(pty.settings().c_cflag, before.c_cflag) << "a refused open must not touch the device";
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

// RELAYBENCH_READ_WAIT_MS outside 1..60000, or not a whole number, is refused
// with one line on standard error, and the default wait (100 ms) is used.
struct ReadWaitCase {
    const char* name;
    const char* value;
    bool refused;
};

void PrintTo(const ReadWaitCase& c, std::ostream* os) { *os << c.name; }

const ReadWaitCase kReadWaitCases[] = {
    {"zero", "0", true},
    {"negative", "-5", true},
    {"one_above_the_most", "60001", true},
    {"beyond_a_long", "99999999999999999999", true},
    {"not_a_number", "soon", true},
    {"unit_after_the_number", "100ms", true},
    {"fraction", "2.5", true},
    {"blank_after_the_number", "50 ", true},
    {"least", "1", false},
    {"most", "60000", false},
};

class SerialPortReadWait : public SerialPort, public ::testing::WithParamInterface<ReadWaitCase> {};

TEST_P(SerialPortReadWait, ValueOutsideTheRangeGivesTheDefault)
{
    const ReadWaitCase& c = GetParam();
    setenv("RELAYBENCH_READ_WAIT_MS", c.value, 1);
    ::testing::internal::CaptureStderr();
    ASSERT_NE(OPENCOM("COM1:9600,N,8,1"), 0);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    if (!c.refused) {
        EXPECT_EQ(errors, "");
        return;
    }
    EXPECT_EQ(errors, "TALVO: RELAYBENCH_READ_WAIT_MS must be 1 to 60000 ms; using 100\n");

    // The wait an unanswered query gets is the default: poll never wakes
    // before its time, so it cannot be shorter than 100 ms however busy the
    // machine is; the 10 s bound only guards against a wait of a minute or
    // more (the value taken as given). The hang-up frees a read still waiting.
    const auto start = std::chrono::steady_clock::now();
    SENDBYTE(32);
    auto unanswered = std::async(std::launch::async, [] { return READBYTE(); });
    const bool ended = unanswered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!ended)
        pty.hangUp();
    EXPECT_TRUE(ended) << "READBYTE still waiting after 10 s";
    EXPECT_EQ(unanswered.get(), -1);
    EXPECT_GE(waited, std::chrono::milliseconds(99));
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
    EXPECT_NE(errors.find("MERIK: OPENCOM COM1: " + pty.slavePath() + ": in use by another program"),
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

void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

const OpenFailureCase kOpenFailures[] = {
    {"missing_device", "/dev/relaybench-no-such-device", "No such file or directory"},
    {"not_a_terminal", "/dev/null", "not a serial device"},
};

class SerialPortOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(SerialPortOpenFailure, GivesZeroAndNamesPortDeviceAndReason)
{
    setenv("RELAYBENCH_COM3", GetParam().device, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OPENCOM("COM3:9600,N,8,2"), 0);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, std::string("TALVO: OPENCOM COM3: ") + GetParam().device + ": " + GetParam().reason + "\n");
    EXPECT_EQ(SENDBYTE(1), -1);
    unsetenv("RELAYBENCH_COM3");
}

INSTANTIATE_TEST_SUITE_P(Table, SerialPortOpenFailure, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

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

} // namespace
