// The binding loads our serial library by its bare name, as the programs do,
// and ends the program clearly when the library or a routine is missing.
#include "relaylink/library_binding.h"
#include "tests/support/pty_pair.h"
#include "relaylink/relay_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

using relaybench::testing::PtyPair;
using relaylink::LibraryBinding;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ResultOf;

// The lines of a dying program's standard error that speak of the library,
// the test library's own report and the handler's, in order.
std::vector<std::string> reportLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (const char* mark : {"serial port library", "test library:", "shown:", "again:"}) {
            if (line.find(mark) != std::string::npos) {
                lines.push_back(line);
                break;
            }
        }
    }
    return lines;
}

TEST(LibraryBinding, FileNameFromBareName)
{
    EXPECT_EQ(relaylink::libraryFileName("TALVO"), "libTALVO.so");
    EXPECT_EQ(relaylink::libraryFileName("MERIK"), "libMERIK.so");
}

TEST(LibraryBinding, DrivesTheRealLibraryOverAPseudoTerminal)
{
    PtyPair pty;
    ASSERT_EQ(setenv("RELAYBENCH_COM2", pty.slavePath().c_str(), 1), 0);
    LibraryBinding line("TALVO");
    ASSERT_NE(line.OPENCOM("COM2:9600,N,8,2"), 0);

    relaylink::Relaisout(line, 1, 64);
    EXPECT_EQ(pty.read(), (std::vector<int>{27, 1, 64, 64, 0}));

    pty.write({131, 67});
    EXPECT_EQ(line.READBYTE(), 131);
    EXPECT_EQ(line.READBYTE(), 67);
    EXPECT_EQ(line.READBYTE(), -1);

    line.CLOSECOM();
    line.SENDBYTE(5); // no port open: goes nowhere
    EXPECT_TRUE(pty.read(200).empty());
    unsetenv("RELAYBENCH_COM2");
}

// The loader's reason names what it looked for; bytes from outside (here the
// name itself) are shown escaped, so the line stays one line and the
// operator's message gets the same text.
TEST(LibraryBindingDeathTest, ControlBytesInTheReasonAreShownEscaped)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LibraryBinding line("NO\x1b[31mSUCH\nLIB\x07");
            line.setMissingHandler([](const std::string& reason) {
                std::fprintf(stderr, "shown to the operator: %s\n", reason.c_str());
            });
            line.CLOSECOM();
        },
        ::testing::ExitedWithCode(relaylink::kExitLibraryMissing),
        ::testing::AllOf(
            HasSubstr("cannot load the serial port library NO\\x1B[31mSUCH\\x0ALIB\\x07 "
                      "(libNO\\x1B[31mSUCH\\x0ALIB\\x07.so): "),
            HasSubstr("\nshown to the operator: cannot load the serial port library "
                      "NO\\x1B[31mSUCH\\x0ALIB\\x07"),
            ::testing::Not(HasSubstr("\x1b")), ::testing::Not(HasSubstr("\x07")),
            ::testing::Not(HasSubstr("SUCH\nLIB"))));
}

TEST(LibraryBindingDeathTest, MissingLibraryEndsTheProgramWithOneClearLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LibraryBinding line("NOSUCHLIB");
            line.setMissingHandler([](const std::string& reason) {
                std::fprintf(stderr, "shown to the operator: %s\n", reason.c_str());
            });
            line.CLOSECOM();
        },
        ::testing::ExitedWithCode(relaylink::kExitLibraryMissing),
        "cannot load the serial port library NOSUCHLIB \\(libNOSUCHLIB\\.so\\).*\n"
        "shown to the operator: cannot load");
}

TEST(LibraryBindingDeathTest, MissingRoutineIsNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LibraryBinding line("OPENONLY"); // a test library that exports OPENCOM alone
    EXPECT_EQ(line.OPENCOM("COM1:9600,N,8,2"), 0);
    EXPECT_EXIT(line.READBYTE(), ::testing::ExitedWithCode(relaylink::kExitLibraryMissing),
                "serial port library OPENONLY \\(libOPENONLY\\.so\\) has no routine READBYTE");
}

// A routine missing after the port opened: one line, the port closed through
// the library before the message, and calls made while the message is up (a
// tick, the window's unload) neither reach the library nor report again.
TEST(LibraryBindingDeathTest, MissingRoutineAfterAnOpenClosesThePortAndReportsOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LibraryBinding line("OPENCLOSE"); // exports OPENCOM and CLOSECOM only
            line.setMissingHandler([&line](const std::string& reason) {
                std::fprintf(stderr, "shown: %s\n", reason.c_str());
                line.SENDBYTE(27);
                line.CLOSECOM();
                const int opened = line.OPENCOM("COM1:9600,N,8,2");
                std::fprintf(stderr, "again: %d %d\n", opened, line.READBYTE());
            });
            if (line.OPENCOM("COM1:9600,N,8,2") != 0)
                line.SENDBYTE(27);
        },
        ::testing::ExitedWithCode(relaylink::kExitLibraryMissing),
        ResultOf(reportLines,
                 ElementsAre(HasSubstr("the serial port library OPENCLOSE (libOPENCLOSE.so) has no "
                                       "routine SENDBYTE"),
                             "test library: CLOSECOM", HasSubstr("shown: the serial port library"),
                             "again: 0 -1")));
}

// The port was closed before the routine went missing: nothing to close then.
TEST(LibraryBindingDeathTest, MissingRoutineAfterTheCloseClosesNothingMore)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LibraryBinding line("OPENCLOSE");
            line.OPENCOM("COM1:9600,N,8,2");
            line.CLOSECOM();
            line.READBYTE();
        },
        ::testing::ExitedWithCode(relaylink::kExitLibraryMissing),
        ResultOf(reportLines,
                 ElementsAre("test library: CLOSECOM", HasSubstr("has no routine READBYTE"))));
}

} // namespace
