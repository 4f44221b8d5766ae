// The trace writer: the file it opens and refuses, the lines it writes.
#include "seriallib/trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sched.h>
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
    if (what == "fifo") {
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else if (what == "directory") {
        target = dir;
    } else if (what == "missing_folder") {
        target = dir + "/no/such/folder/t";
    } else if (what == "directory_with_slash") {
        target = dir + "/";
    } else if (what == "device") {
        target = "/dev/null";
    } else if (what == "link_to_a_device") {
        ASSERT_EQ(symlink("/dev/null", file.c_str()), 0);
    }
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
                                {"directory_with_slash", "directory_with_slash"},
                                {"missing_folder", "missing_folder"},
                                {"device", "device"},
                                {"link_to_a_device", "link_to_a_device"}};

INSTANTIATE_TEST_SUITE_P(Table, TraceRefusals, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal named as the trace is refused before it is opened: the device
// sees no open at all (a modem or a pty would, and its owner with it).
TEST_F(Trace, TerminalIsRefusedWithoutAnOpen)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, slave.c_str(), IN_OPEN | IN_CLOSE), 0);

    setenv("RELAYBENCH_TRACE", slave.c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(traceConfigure("TALVO"), -1);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("a device, not a regular file"), std::string::npos) << errors;

    // inotify queues an open as it happens: anything is there by now.
    char events[4096];
    EXPECT_EQ(read(watch, events, sizeof events), -1) << "the trace opened the terminal";
    EXPECT_EQ(errno, EAGAIN);
    close(watch);
    close(master);
}

// The lines of a trace file as the writer left them: each one whole, and in
// one of the forms the format has.
class TraceLines {
public:
    explicit TraceLines(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        m_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool endsWhole() const { return m_text.empty() || m_text.back() == '\n'; }
    // The free texts of the "note" events in order, with every "# lost N
    // events" mark as "lost N"; a line of no known form as "?? line".
    std::vector<std::string> notesAndMarks() const
    {
        static const std::regex event(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \d+\.\d{6} COM1 note (\d+))");
        static const std::regex lost(R"(# lost (\d+) events)");
        static const std::regex header(R"(# relaybench-trace 1 TALVO pid \d+)");
        std::vector<std::string> out;
        std::istringstream lines(m_text);
        std::smatch m;
        for (std::string l; std::getline(lines, l);) {
            if (std::regex_match(l, m, event))
                out.push_back(m[1]);
            else if (std::regex_match(l, m, lost))
                out.push_back("lost " + m[1].str());
            else if (!std::regex_match(l, header))
                out.push_back("?? " + l);
        }
        return out;
    }

private:
    std::string m_text;
};

// Every event emitted (notes 0 .. count-1) is in the file in order, and each
// gap is marked right where it is by "# lost N events" marks that add up to
// exactly the events missing there. Gives the events lost.
int expectEveryEventKeptOrMarked(const TraceLines& file, int count)
{
    int next = 0, lost = 0, marked = 0;
    for (const std::string& item : file.notesAndMarks()) {
        if (item.rfind("lost ", 0) == 0) {
            marked += std::stoi(item.substr(5));
            continue;
        }
        EXPECT_EQ(item.rfind("??", 0), std::string::npos) << "a line of no known form: " << item;
        const int note = std::atoi(item.c_str());
        EXPECT_GE(note, next) << "events out of order";
        EXPECT_EQ(note - next, marked) << "the gap before note " << note << " is marked wrongly";
        lost += note - next;
        next = note + 1;
        marked = 0;
    }
    EXPECT_EQ(count - next, marked) << "the gap at the end is marked wrongly";
    return lost + (count - next);
}

void emitNotes(int from, int to)
{
    for (int i = from; i < to; ++i)
        traceEvent(1, "note", std::to_string(i).c_str());
}

// Far more events at once than the buffer holds: what does not fit is
// counted, and the mark stands where the events are missing.
TEST_F(Trace, EventsBeyondTheBufferAreCountedWhereTheyAreMissing)
{
    setenv("RELAYBENCH_TRACE", file.c_str(), 1);
    ASSERT_EQ(traceConfigure("TALVO"), 0);
    constexpr int kEvents = 60000; // about 4 MB of lines against a buffer of 256 KiB
    emitNotes(0, kEvents);
    traceStop();
    const TraceLines written(file);
    EXPECT_TRUE(written.endsWhole());
    EXPECT_GT(expectEveryEventKeptOrMarked(written, kEvents), 0)
        << "the burst was expected to overrun the buffer";
}

// A file that ends inside a line (its writer stopped in the middle of a
// record) gets the line's end and a mark before the next run's header.
TEST_F(Trace, RecordTornByAnEarlierWriterIsClosedAndMarked)
{
    const std::string fragment = "2026-12-13T10:00:00.000001Z 500.000001 COM1 tx 1";
    std::ofstream(file, std::ios::binary) << fragment;
    setenv("RELAYBENCH_TRACE", file.c_str(), 1);
    ASSERT_EQ(traceConfigure("TALVO"), 0);
    emitNotes(0, 1);
    traceStop();
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], fragment);
    EXPECT_EQ(l[1], "# torn record above");
    EXPECT_EQ(l[2].rfind("# relaybench-trace 1 TALVO pid ", 0), 0u) << l[2];
    EXPECT_NE(l[3].find(" COM1 note 0"), std::string::npos) << l[3];
}

// Standard error into a file of the test's own, for as long as it lives.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path)
        : m_path(path)
    {
        std::fflush(stderr);
        m_saved = dup(2);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
    }
    std::string text() const
    {
        std::fflush(stderr);
        std::ifstream in(m_path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string m_path;
    int m_saved = -1;
};

// A full disk: a 64 KiB tmpfs in a mount namespace of this test's own. While
// it is full every event is lost, none is torn, and the loss is said once on
// standard error and marked in the trace where the events are missing once
// the disk takes writes again.
TEST_F(Trace, FullDiskLosesNothingUnmarkedAndTearsNothing)
{
    if (unshare(CLONE_NEWNS) != 0)
        GTEST_SKIP() << "no mount namespace of our own (unshare: " << std::strerror(errno)
                     << "); needs root or CAP_SYS_ADMIN";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
    const std::string small = dir + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs of 64 KiB: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    file = small + "/line.trace";

    StderrToFile errors(dir + "/stderr.txt");
    setenv("RELAYBENCH_TRACE", file.c_str(), 1);
    ASSERT_EQ(traceConfigure("TALVO"), 0);
    emitNotes(0, 20);
    ASSERT_EQ(traceFlush(), 0);

    // Fill the disk to its last byte.
    const std::string filler = small + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) { }
    while (write(fd, block.data(), 1) > 0) { }
    close(fd);

    emitNotes(20, 2020); // about 120 KB: more than the whole disk
    EXPECT_EQ(traceFlush(), -1) << "the write to a full disk was expected to fail";
    // Small batches: the last bytes free take a mark or two, until not even
    // a mark fits and marks are lost in turn (their counts are carried on).
    for (int round = 0; round < 8; ++round) {
        emitNotes(2020 + 20 * round, 2040 + 20 * round);
        EXPECT_EQ(traceFlush(), -1);
    }

    ASSERT_EQ(unlink(filler.c_str()), 0);
    emitNotes(2180, 2200);
    EXPECT_EQ(traceFlush(), 0);
    traceStop();

    const TraceLines written(file);
    EXPECT_TRUE(written.endsWhole());
    const int lost = expectEveryEventKeptOrMarked(written, 2200);
    EXPECT_GE(lost, 1000) << "most of the events written to the full disk are lost";
    const std::string said = errors.text();
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "said once: " << said;
}

// In a folder that everybody may write to and that has the sticky bit, like
// /tmp, another user may have put a symbolic link or a file where the trace
// goes: neither is written through. The rows give the owner of the link or
// file (us, the folder's owner, someone else) and whether the folder is such
// a shared one; the kernel's protected_symlinks and protected_regular rules.
struct PlantedCase {
    const char* name;
    bool link; // a symbolic link to a file elsewhere; else a file of its own
    bool shared; // the folder is sticky and writable by everybody
    const char* owner; // "us", "folder" or "other"
    bool written;
};

void PrintTo(const PlantedCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlantedInASharedFolder : public Trace, public ::testing::WithParamInterface<PlantedCase> { };

TEST_P(PlantedInASharedFolder, IsWrittenOnlyWhenItIsOurs)
{
    const PlantedCase& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "planting another user's link needs root (lchown)";
    constexpr uid_t kFolderOwner = 4242, kOther = 4343;
    const std::string shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.shared ? 01777 : 0777), 0);
    ASSERT_EQ(chown(shared.c_str(), kFolderOwner, kFolderOwner), 0);
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "secret\n";
    const std::string planted = shared + "/t.log";
    if (c.link)
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    else
        std::ofstream(planted) << "secret\n";
    const std::string owner = c.owner;
    const uid_t uid = owner == "us" ? geteuid() : owner == "folder" ? kFolderOwner : kOther;
    ASSERT_EQ(lchown(planted.c_str(), uid, uid), 0);

    setenv("RELAYBENCH_TRACE", planted.c_str(), 1);
    ::testing::internal::CaptureStderr();
    const int configured = traceConfigure("TALVO");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    emitNotes(0, 1);
    traceStop();
    std::ifstream in(c.link ? victim : planted);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.written) {
        EXPECT_EQ(configured, 0) << errors;
        EXPECT_NE(text.find(" COM1 note 0\n"), std::string::npos) << text;
    } else {
        EXPECT_EQ(configured, -1);
        EXPECT_EQ(text, "secret\n");
        EXPECT_NE(errors.find("of another user (uid 4343) in a folder that everybody may write to"),
                  std::string::npos)
            << errors;
    }
}

const PlantedCase kPlanted[] = {
    {"others_link_in_shared_folder", true, true, "other", false},
    {"our_link_in_shared_folder", true, true, "us", true},
    {"folder_owners_link_in_shared_folder", true, true, "folder", true},
    {"others_link_without_sticky_bit", true, false, "other", true},
    {"others_file_in_shared_folder", false, true, "other", false},
    {"folder_owners_file_in_shared_folder", false, true, "folder", true},
    {"others_file_without_sticky_bit", false, false, "other", true},
};

INSTANTIATE_TEST_SUITE_P(Table, PlantedInASharedFolder, ::testing::ValuesIn(kPlanted),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
