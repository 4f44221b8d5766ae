// The trace writer: the file it opens and refuses, the lines it writes.
#include "seriallib/trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/relaybench-trace-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        file = dir + "/line.trace";
    }
    void TearDown() override
    {
        traceStop();
        unsetenv("RELAYBENCH_TRACE");
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::vector<std::string> lines() const
    {
        std::ifstream in(file);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    std::string dir, file;
};

TEST_F(Trace, NothingWhenUnset)
{
    unsetenv("RELAYBENCH_TRACE");
    EXPECT_EQ(traceConfigure("TALVO"), 0);
    EXPECT_FALSE(traceOn());
    traceByte(1, "tx", 0x1b);
    EXPECT_EQ(access(file.c_str(), F_OK), -1);
}

TEST_F(Trace, LinesInTheDocumentedFormatAppendedRunAfterRun)
{
    setenv("RELAYBENCH_TRACE", file.c_str(), 1);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(traceConfigure("TALVO"), 0);
        ASSERT_TRUE(traceOn());
        traceNamed(3, "open", "/dev/my pty%", "9600,N,8,2");
        traceByte(3, "tx", 0xff);
        traceByte(3, "rx", 0x05);
        traceEvent(3, "close", nullptr);
        traceStop();
    }
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 10u);
    const std::regex header(R"(# relaybench-trace 1 TALVO pid \d+)");
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \d+\.\d{6} COM3 )";
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(std::regex_match(l[5 * run], header)) << l[5 * run];
        EXPECT_TRUE(std::regex_match(l[5 * run + 1],
                                     std::regex(stamp + "open /dev/my%20pty%25 9600,N,8,2")))
            << l[5 * run + 1];
        EXPECT_TRUE(std::regex_match(l[5 * run + 2], std::regex(stamp + "tx ff")))
            << l[5 * run + 2];
        EXPECT_TRUE(std::regex_match(l[5 * run + 3], std::regex(stamp + "rx 05")))
            << l[5 * run + 3];
        EXPECT_TRUE(std::regex_match(l[5 * run + 4], std::regex(stamp + "close")))
            << l[5 * run + 4];
    }
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Trace, FreeTextStaysOnItsLine)
{
    setenv("RELAYBENCH_TRACE", file.c_str(), 1);
    ASSERT_EQ(traceConfigure("MERIK"), 0);
    traceNamed(1, "refused", "tcp://h:1", "no\nanswer\r");
    traceStop();
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[1].find("refused tcp://h:1 no answer "), std::string::npos) << l[1];
}

struct RefusedCase {
    const char* name;
    const char* what;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class TraceRefusals : public Trace, public ::testing::WithParamInterface<RefusedCase> { };

// A trace that cannot be written is reported once and the library goes on
// without one; a FIFO with no reader must not hold the open.
TEST_P(TraceRefusals, NotARegularWritableFile)
{
    const std::string what = GetParam().what;
    std::string target = file;
    if (what == "fifo")
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    else if (what == "directory")
        target = dir;
    else if (what == "missing_folder")
        target = dir + "/no/such/folder/t";
    else if (what == "device")
        target = "/dev/null";
    setenv("RELAYBENCH_TRACE", target.c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(traceConfigure("TALVO"), -1);
    EXPECT_EQ(traceConfigure("TALVO"), -1);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(traceOn());
    EXPECT_NE(errors.find("RELAYBENCH_TRACE"), std::string::npos);
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "reported once: " << errors;
}

const RefusedCase kRefused[] = {{"fifo", "fifo"},
                                {"directory", "directory"},
                                {"missing_folder", "missing_folder"},
                                {"device", "device"}};

INSTANTIATE_TEST_SUITE_P(Table, TraceRefusals, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
