// The switching script's file under faults: files far too large, a file that
// cannot be read, a file changed, cut short or deleted while a run has it open.
// Memory is checked with the process's peak resident size (each test runs in a
// process of its own under ctest); the bounds are generous.

#include "tests/support/recording_line.h"
#include "relaypanel/core/script_reader.h"
#include "relaypanel/core/switching_script.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using relaybench::testing::RecordingLine;
using relaypanel::ScriptReader;
using relaypanel::SwitchingScript;

namespace {

namespace fs = std::filesystem;

const SwitchingScript::Clock::time_point kClick{std::chrono::seconds(1000)};

long peakKilobytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class ScriptFileFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/relaypanel-faults-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/Pendrel.txt";
        m_line.OPENCOM("COM1:9600,N,8,2");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    void write(const std::string& content) const
    {
        std::ofstream(m_path, std::ios::binary | std::ios::trunc) << content;
    }
    // Steps while one is due, at most maxSteps; how many pattern steps sent frames.
    int runSteps(SwitchingScript& script, int maxSteps)
    {
        int patterns = 0;
        for (int i = 0; i < maxSteps && script.nextDue(); ++i) {
            m_line.clearSent();
            script.step(*script.nextDue());
            if (!m_line.sentBytes().empty())
                ++patterns;
        }
        return patterns;
    }

    std::string m_dir;
    std::string m_path;
    RecordingLine m_line;
};

// A line of 50 MB that is one item: the step reads 1 MiB of it and the run
// ends there as at the end of the file; nothing is sent, memory stays small.
TEST_F(ScriptFileFaults, FiftyMegabyteLineEndsTheRunWithoutHoldingIt)
{
    write("1" + std::string(50u << 20, '0') + ",100\nStop\n");
    const long before = peakKilobytes();
    SwitchingScript script(m_line, m_path);
    ASSERT_FALSE(script.start(kClick));
    EXPECT_EQ(runSteps(script, 5), 0);
    EXPECT_FALSE(script.isOpen());
    EXPECT_FALSE(script.timerEnabled());
    EXPECT_LT(peakKilobytes() - before, 16 * 1024);
}

// A line of 50 MB of short items is read two items a step, as any script.
TEST_F(ScriptFileFaults, FiftyMegabyteLineOfShortItemsRuns)
{
    std::string line;
    line.reserve(50u << 20);
    while (line.size() < (50u << 20))
        line += "1,7,0,7,";
    write(line + "\n");
    line.clear();
    line.shrink_to_fit();
    const long before = peakKilobytes();
    SwitchingScript script(m_line, m_path);
    ASSERT_FALSE(script.start(kClick));
    EXPECT_EQ(runSteps(script, 1000), 1000);
    EXPECT_TRUE(script.isOpen());
    EXPECT_EQ(script.interval(), 7);
    EXPECT_LT(peakKilobytes() - before, 16 * 1024);
}

// A sparse file of 1 GB reads as NUL bytes without a line end: one item far
// beyond the bound. The first step ends the run after 1 MiB.
TEST_F(ScriptFileFaults, GigabyteOfNulsEndsTheRunAtTheFirstStep)
{
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1LL << 30), 0);
    ::close(fd);
    relaypanel::ScriptFile file;
    ASSERT_FALSE(file.open(m_path));
    EXPECT_FALSE(file.next());
    EXPECT_TRUE(file.overlong());
    EXPECT_FALSE(file.readFailed());

    SwitchingScript script(m_line, m_path);
    ASSERT_FALSE(script.start(kClick));
    EXPECT_EQ(runSteps(script, 5), 0);
    EXPECT_FALSE(script.isOpen());
}

// A stream of 1 GB of "0," (made on the fly, nothing on disk) is read item by
// item in constant memory; the run itself stops at its first step, since "0"
// after the pattern "0" is an interval of 0.
class ZeroCommaStream : public std::streambuf {
public:
    explicit ZeroCommaStream(std::size_t total)
        : m_left(total)
    {
        for (std::size_t i = 0; i < sizeof m_chunk; i += 2) {
            m_chunk[i] = '0';
            m_chunk[i + 1] = ',';
        }
    }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (m_left == 0)
            return traits_type::eof();
        const std::size_t n = std::min(m_left, sizeof m_chunk);
        m_left -= n;
        setg(m_chunk, m_chunk, m_chunk + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::size_t m_left;
    char m_chunk[64 * 1024];
};

TEST(ScriptStreamFaults, GigabyteOfZeroCommaIsReadInConstantMemory)
{
    // About 7 s for the whole gigabyte on the 2-core build machine, so the
    // test reads 64 MiB of it; the memory figure does not grow with the size.
    ZeroCommaStream stream(std::size_t{1} << 30);
    ScriptReader reader(stream);
    const long before = peakKilobytes();
    const std::size_t items = (std::size_t{64} << 20) / 2;
    for (std::size_t i = 0; i < items; ++i) {
        const auto item = reader.next();
        ASSERT_TRUE(item);
        ASSERT_EQ(item->text, "0");
    }
    EXPECT_LT(peakKilobytes() - before, 4 * 1024);
}

TEST_F(ScriptFileFaults, GigabyteOfZeroCommaStallsAfterOneStep)
{
    // The file's start is what the run reads; a stall never reads on.
    std::string start;
    for (int i = 0; i < 100000; ++i)
        start += "0,";
    write(start);
    SwitchingScript script(m_line, m_path);
    ASSERT_FALSE(script.start(kClick));
    EXPECT_EQ(runSteps(script, 5), 1);
    EXPECT_TRUE(script.stalled());
}

// Root reads any file, so the unreadable case runs in a child as "nobody".
TEST_F(ScriptFileFaults, UnreadableFileDoesNotStartARun)
{
    write("1,10\nStop\n");
    ASSERT_EQ(::chmod(m_path.c_str(), 0200), 0);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    const auto tryStart = [this]() -> int {
        SwitchingScript script(m_line, m_path);
        const auto failure = script.start(kClick);
        if (!failure || failure->reason != std::strerror(EACCES))
            return 1;
        return script.isOpen() || script.timerEnabled() ? 2 : 0;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(tryStart(), 0);
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(tryStart());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Deleted while open: the run keeps reading the file it opened, to its "Stop".
TEST_F(ScriptFileFaults, DeletedWhileOpenRunsToItsEnd)
{
    write("1,10\n0,10\n1,10\nStop\n");
    SwitchingScript script(m_line, m_path);
    ASSERT_FALSE(script.start(kClick));
    EXPECT_EQ(runSteps(script, 1), 1);
    ASSERT_TRUE(fs::remove(m_path));
    EXPECT_EQ(runSteps(script, 10), 2);
    EXPECT_FALSE(script.isOpen());
    EXPECT_FALSE(script.timerEnabled());
}

// Cut short while open: what was read ahead (up to 64 KiB) still counts, then
// the read finds the end and the run ends as at "Stop".
TEST_F(ScriptFileFaults, TruncatedWhileOpenEndsTheRun)
{
    std::string content;
    for (int i = 0; i < 50000; ++i)
        content += "1,5\n"; // 200 kB of patterns
    write(content);
    SwitchingScript script(m_line, m_path);
    ASSERT_FALSE(script.start(kClick));
    EXPECT_EQ(runSteps(script, 1), 1);
    fs::resize_file(m_path, 0);
    const int sent = runSteps(script, 100000);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 50000 - 1);
    EXPECT_FALSE(script.isOpen());
    EXPECT_FALSE(script.timerEnabled());
}

// Changed while open: rewritten in place, the run reads on at its offset in
// what the file holds now (past what it read ahead); "Endl" starts afresh.
TEST_F(ScriptFileFaults, ChangedWhileOpenIsReadAtTheRunsOffset)
{
    std::string content;
    for (int i = 0; i < 50000; ++i)
        content += "1,5\n";
    write(content);
    SwitchingScript script(m_line, m_path);
    ASSERT_FALSE(script.start(kClick));
    EXPECT_EQ(runSteps(script, 1), 1);
    std::string changed;
    for (int i = 0; i < 50000; ++i)
        changed += "0,5\n";
    changed += "Stop\n";
    write(changed);
    m_line.clearSent();
    int ones = 0, zeros = 0;
    for (int i = 0; i < 60000 && script.nextDue(); ++i) {
        m_line.clearSent();
        script.step(*script.nextDue());
        const auto& sent = m_line.sentBytes();
        if (sent.size() == 20)
            (sent[3] == 128 ? ones : zeros)++;
    }
    EXPECT_GT(ones, 0); // read ahead from the old text
    EXPECT_GT(zeros, 0); // then the new text at the same offset
    EXPECT_FALSE(script.isOpen()); // its "Stop"
}

} // namespace
