// The Python package's binding to our serial library: the four routines by
// name, the three beyond them when the library has them, and errors thrown
// (a Python interpreter must not end) where the programs' binding exits.

#include "python/core/library_line.h"
#include "python/core/session_error.h"

#include <gtest/gtest.h>

#include <string>

using pybench::ErrorKind;
using pybench::LibraryLine;
using pybench::SessionError;

namespace {

// The error a call throws, or nothing when it threw none.
template <typename Call>
std::optional<SessionError> errorOf(Call call)
{
    try {
        call();
    } catch (const SessionError& e) {
        return e;
    }
    return std::nullopt;
}

TEST(LibraryLine, FindsTheRoutinesBeyondTheFour)
{
    LibraryLine line("REPORTING"); // a test library with all seven
    ASSERT_NE(line.OPENCOM("COM1:9600,N,8,2"), 0);
    EXPECT_TRUE(line.portOpen());
    EXPECT_EQ(line.sendByte(27), 0);
    EXPECT_EQ(line.sendByte(13), -1) << "SENDBYTE's own result";
    EXPECT_EQ(line.sendByte(256), -1) << "a value outside a byte goes nowhere";
    EXPECT_EQ(line.READBYTE(), 42);
    const auto report = line.lineReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, kSerialLineUp);
    EXPECT_EQ(report->lineFreeNs, 123456789);
    EXPECT_EQ(report->lost, 1u);
    EXPECT_EQ(line.drain(500), 0);
    EXPECT_EQ(line.drain(50), 1);
    std::int64_t at = 0;
    EXPECT_EQ(line.readByteAt(7, &at), 135);
    EXPECT_EQ(at, 1007);
    line.CLOSECOM();
    EXPECT_FALSE(line.portOpen());
}

TEST(LibraryLine, ALibraryWithoutThemGivesNothing)
{
    LibraryLine line("OPENCLOSE"); // a test library with OPENCOM and CLOSECOM only
    EXPECT_EQ(line.lineReport(), std::nullopt);
    EXPECT_EQ(line.drain(100), std::nullopt);
    std::int64_t at = -5;
    EXPECT_EQ(line.readByteAt(0, &at), std::nullopt);
    EXPECT_EQ(at, -5);
}

TEST(LibraryLine, AMissingRoutineIsThrownAndNamed)
{
    LibraryLine line("OPENONLY"); // OPENCOM alone
    const auto error = errorOf([&] { line.READBYTE(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::LibraryMissing);
    EXPECT_EQ(std::string(error->what()),
              "the serial port library OPENONLY (libOPENONLY.so) has no routine READBYTE");
    EXPECT_TRUE(errorOf([&] { line.sendByte(1); })) << "asked again, said again";
}

TEST(LibraryLine, AMissingLibraryIsThrownAndTheCallerGoesOn)
{
    LibraryLine line("NOSUCHLIBRARY");
    const auto error = errorOf([&] { line.OPENCOM("COM1:9600,N,8,2"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::LibraryMissing);
    EXPECT_EQ(
        std::string(error->what())
            .rfind("cannot load the serial port library NOSUCHLIBRARY (libNOSUCHLIBRARY.so): ", 0),
        0u)
        << error->what();
    EXPECT_FALSE(line.portOpen());
}

} // namespace
