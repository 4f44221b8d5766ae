// The state file: what counts as a valid one (anything else is unknown),
// where it lives and how it is named, the atomic write and the lock.

#include "relayctl/state_store.h"
#include "tests/unit/relayctl/unknown_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace relayctl;
namespace fs = std::filesystem;

namespace {

using relayctltest::U;
// The line key every text in the table is parsed against. A text naming any other line, as in
// OtherLine, must read as unknown.
const std::string kKey = "device:/dev/pts/3";
// The boot id the texts carry. parseState gets it as the expected boot, so any other boot text, as
// in EarlierBoot, is refused.
const std::string kBoot = "5093c904-aee9-45c2-a8b7-d8f2daff5d81";
// The header lines come in a fixed order: magic with version, line key, boot, written time. The
// four card lines follow. "written 12345" is why ParseCase defaults writtenNs to 12345.
const std::string kHead
    = "relayctl-state 2\nline device:/dev/pts/3\nboot " + kBoot + "\nwritten 12345\n";

// Builds a valid text whose cards 1 and 4 can be swapped out, so each refusal case changes one
// field only. With no arguments the cards are 1, 0, 255 and unknown. Cases that splice
// valid().substr(16) keep everything from the newline after "relayctl-state 2", which is 16
// characters long.
std::string valid(const std::string& c1 = "1", const std::string& c4 = "unknown")
{
    return kHead + "card 1 " + c1 + "\ncard 2 0\ncard 3 255\ncard 4 " + c4 + "\n";
}

// An expected of nullopt (U) means the text must be refused. writtenNs is only checked when the
// text parses.
struct ParseCase {
    std::string name;
    std::string text;
    std::optional<CardStates> expected;
    long long writtenNs = 12345;
};

// gtest prints the case by its name alone instead of the raw text, which may hold NUL or CR bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class StateText : public ::testing::TestWithParam<ParseCase> { };

// Only the cards are compared as an optional, so a refused text matches an expected nullopt. The
// written time is checked only after a successful parse.
TEST_P(StateText, Parse)
{
    const auto parsed = parseState(GetParam().text, kKey, kBoot);
    EXPECT_EQ(parsed ? std::optional<CardStates>(parsed->cards) : std::nullopt,
              GetParam().expected);
    if (parsed) {
        EXPECT_EQ(parsed->writtenNs, GetParam().writtenNs);
    }
}

// Each case's name becomes the test's suffix, so the names must be unique identifiers. Read
// together, the refusals pin a strict format: the exact magic and version, key and boot; decimal
// bytes 0 to 255 with no sign, hex, leading zero or trailing blank; LF-only line ends including a
// final one; cards 1 to 4 exactly, in order. The written value must be digits with no leading
// zero; 0 is accepted and a 19-digit value is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, StateText,
    ::testing::Values(
        ParseCase{"Valid", valid(), CardStates{1, 0, 255, U}},
        ParseCase{"AllUnknown",
                  kHead + "card 1 unknown\ncard 2 unknown\ncard 3 unknown\ncard 4 unknown\n",
                  CardStates{U, U, U, U}},
        ParseCase{"Empty", "", U},
        ParseCase{"EarlierVersion", "relayctl-state 1" + valid().substr(16), U},
        ParseCase{"OtherMagic", "pendrel-state 1" + valid().substr(16), U},
        ParseCase{"OtherLine",
                  "relayctl-state 2\nline device:/dev/pts/4\nboot " + kBoot
                      + "\nwritten 12345\ncard 1 1\ncard 2 0\ncard 3 255\ncard 4 0\n",
                  U},
        ParseCase{"EarlierBoot",
                  "relayctl-state 2\nline device:/dev/pts/3\nboot "
                  "11111111-aee9-45c2-a8b7-d8f2daff5d81\nwritten 12345\ncard 1 1\ncard 2 "
                  "0\ncard 3 255\ncard 4 0\n",
                  U},
        ParseCase{"NoBootLine",
                  "relayctl-state 2\nline device:/dev/pts/3\nwritten 12345\ncard 1 1\ncard 2 "
                  "0\ncard 3 255\ncard 4 0\n",
                  U},
        ParseCase{"NoWrittenLine",
                  "relayctl-state 2\nline device:/dev/pts/3\nboot " + kBoot
                      + "\ncard 1 1\ncard 2 0\ncard 3 255\ncard 4 0\n",
                  U},
        ParseCase{"WrittenZero",
                  "relayctl-state 2\nline device:/dev/pts/3\nboot " + kBoot
                      + "\nwritten 0\ncard 1 1\ncard 2 0\ncard 3 255\ncard 4 unknown\n",
                  CardStates{1, 0, 255, U}, 0},
        ParseCase{"WrittenNotANumber",
                  "relayctl-state 2\nline device:/dev/pts/3\nboot " + kBoot
                      + "\nwritten 12x\ncard 1 1\ncard 2 0\ncard 3 255\ncard 4 0\n",
                  U},
        ParseCase{"WrittenLeadingZero",
                  "relayctl-state 2\nline device:/dev/pts/3\nboot " + kBoot
                      + "\nwritten 012\ncard 1 1\ncard 2 0\ncard 3 255\ncard 4 0\n",
                  U},
        ParseCase{"WrittenBeyondEighteenDigits",
                  "relayctl-state 2\nline device:/dev/pts/3\nboot " + kBoot
                      + "\nwritten 9999999999999999999\ncard 1 1\ncard 2 0\ncard 3 255\ncard 4 "
                        "0\n",
                  U},
        ParseCase{"ByteTooLarge", valid("256"), U}, ParseCase{"Negative", valid("-1"), U},
        ParseCase{"LeadingZero", valid("01"), U}, ParseCase{"Hex", valid("0x1"), U},
        ParseCase{"TrailingBlank", valid("1 "), U},
        ParseCase{"NoLastLineEnd", valid().substr(0, valid().size() - 1), U},
        ParseCase{"ExtraLine", valid() + "card 5 0\n", U},
        ParseCase{"MissingCard", valid().substr(0, valid().rfind("card 4")), U},
        ParseCase{"CardsSwapped", kHead + "card 2 0\ncard 1 1\ncard 3 255\ncard 4 0\n", U},
        ParseCase{"CrLf",
                  "relayctl-state 2\r\nline device:/dev/pts/3\r\nboot " + kBoot
                      + "\r\nwritten 12345\r\ncard 1 1\r\ncard 2 0\r\ncard 3 255\r\ncard 4 0\r\n",
                  U},
        ParseCase{"Nul", std::string("relayctl-state 2\0", 17) + valid().substr(16), U}),
    [](const auto& info) { return info.param.name; });

// For each key, including one holding a newline and a backslash, formatState followed by
// parseState must give back the same record. The same text must not parse for the key with "x"
// appended.
TEST(StateTextFormat, RoundTripsEveryValueAndKeepsKeysApart)
{
    for (const std::string& key : {kKey, std::string("url:rfc2217://lab:4001"),
                                   std::string("device:/tmp/odd\nline 1\\name")}) {
        // The record mixes the byte extremes 0 and 255, an unknown card, and an 18-digit written
        // time that the format must carry unchanged.
        const StateRecord record{{0, 255, U, 27}, 123456789012345678};
        const std::string text = formatState(key, kBoot, record);
        EXPECT_EQ(parseState(text, key, kBoot), record) << key;
        // A key with a line end cannot forge the next line of another key.
        EXPECT_EQ(parseState(text, key + "x", kBoot), std::nullopt) << key;
    }
}

// Whatever the key holds (path climbs, slashes, 5000 characters), the file stem is "line-" plus 16
// lowercase hex digits, 21 characters in all. So no key can steer or lengthen the file name.
TEST(StateFileNames, AreAHashOfTheKeyWhateverItHolds)
{
    for (const std::string& key :
         {kKey, std::string("device:/../../etc/passwd"), std::string("url:tcp://a/b/../c"),
          std::string("device:") + std::string(5000, 'x')}) {
        const std::string stem = fileStem(key);
        ASSERT_EQ(stem.size(), 5u + 16u) << key;
        EXPECT_EQ(stem.substr(0, 5), "line-");
        EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", 5), std::string::npos) << stem;
    }
    // Keys that differ in one character still give different stems.
    EXPECT_NE(fileStem("device:/dev/pts/3"), fileStem("device:/dev/pts/4"));
}

// ---- the files themselves --------------------------------------------------------

class StateFiles : public ::testing::Test {
protected:
    // Each test gets a fresh folder from mkdtemp, and XDG_RUNTIME_DIR is pointed at it so
    // stateDirectory builds under it. The previous value is saved first.
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "relayctl-unit-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, which is why the pattern is a writable string
        // passed through data().
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        m_oldRuntime = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    // Restores the variable exactly, unsetting it if it was unset before, then deletes the folder,
    // so later tests see the original environment.
    void TearDown() override
    {
        if (m_oldRuntime)
            ::setenv("XDG_RUNTIME_DIR", m_oldRuntime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(m_dir);
    }
    // A failure is recorded with the store's error text. An empty path is returned so the test
    // goes on to fail visibly instead of throwing from value().
    std::string stateDir()
    {
        std::string error;
        const auto dir = stateDirectory(error);
        EXPECT_TRUE(dir) << error;
        return dir.value_or("");
    }

    std::string m_dir;
    // nullopt stands for "was not set", which is kept apart from "set to the empty string".
    std::optional<std::string> m_oldRuntime;
};

// The folder is "relaybench" under the runtime directory with mode 0700. lstat is used so that a
// symlink would not pass as the folder.
TEST_F(StateFiles, FolderIsMadeUnderTheRuntimeDirectoryClosedToOthers)
{
    const std::string dir = stateDir();
    EXPECT_EQ(dir, m_dir + "/relaybench");
    struct stat st { };
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Two refusals, each with its own reason: a real folder open to others, then a symlink to a folder
// closed to others.
TEST_F(StateFiles, FolderOpenToOthersOrASymlinkIsRefused)
{
    std::string error;
    ASSERT_EQ(::mkdir((m_dir + "/relaybench").c_str(), 0755), 0);
    ::chmod((m_dir + "/relaybench").c_str(), 0755);
    EXPECT_FALSE(stateDirectory(error));
    EXPECT_NE(error.find("open to group or others"), std::string::npos) << error;

    fs::remove(m_dir + "/relaybench");
    ASSERT_EQ(::mkdir((m_dir + "/elsewhere").c_str(), 0700), 0);
    fs::create_directory_symlink(m_dir + "/elsewhere", m_dir + "/relaybench");
    error.clear();
    EXPECT_FALSE(stateDirectory(error));
    EXPECT_NE(error.find("symlink"), std::string::npos) << error;
}

// A runtime directory that is not absolute is not used; the fallback is /tmp/relaybench- followed
// by the numeric uid.
TEST_F(StateFiles, RelativeRuntimeDirectoryFallsBackToTmp)
{
    ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    std::string error;
    const auto dir = stateDirectory(error);
    ASSERT_TRUE(dir) << error;
    EXPECT_EQ(*dir, "/tmp/relaybench-" + std::to_string(::getuid()));
}

// The boot id is 36 characters long and the same on every call within one boot.
TEST(BootId, IsTheKernelsAndStaysTheSame)
{
    const std::string id = currentBootId();
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id, currentBootId());
}

// A store given an explicit boot id reads its own write back. A store built without a boot id is
// checked against the running boot, so the same file reads as all unknown with a note.
TEST_F(StateFiles, AStateOfAnEarlierBootIsUnknown)
{
    std::string error;
    StateStore before(stateDir(), kKey, "00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(before.write({1, 2, 3, 4}, error)) << error;
    EXPECT_EQ(before.read(), (CardStates{1, 2, 3, 4}));
    StateStore now(stateDir(), kKey);
    EXPECT_EQ(now.read(), (CardStates{U, U, U, U}));
    EXPECT_NE(now.readNote(), "");
}

// A missing file is not a doubt: it reads unknown with an empty note. A write creates the file
// with mode 0600.
TEST_F(StateFiles, NoFileIsUnknownAndAWriteReadsBack)
{
    StateStore store(stateDir(), kKey);
    EXPECT_EQ(store.read(), (CardStates{U, U, U, U}));
    EXPECT_EQ(store.readNote(), "");
    std::string error;
    ASSERT_TRUE(store.write({5, U, 0, 255}, error)) << error;
    EXPECT_EQ(store.read(), (CardStates{5, U, 0, 255}));
    struct stat st { };
    ASSERT_EQ(::stat(store.statePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing else is left in the folder but the state file (and the lock, once taken).
    int files = 0;
    // Exactly one entry must remain, so a write leaves no temporary file behind; no lock was taken
    // here.
    for (const auto& entry : fs::directory_iterator(stateDir())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

// Each bad file reads as all unknown, and each case except the last is checked for a non-empty
// note explaining why.
TEST_F(StateFiles, FilesThatAreNotAValidStateReadUnknownWithANote)
{
    const std::string dir = stateDir();
    StateStore store(dir, kKey);
    std::string error;

    // Another line's state under this line's name (a hash collision).
    std::ofstream(store.statePath())
        << formatState("device:/dev/pts/9", currentBootId(), StateRecord{{1, 2, 3, 4}, 1});
    EXPECT_EQ(store.read(), (CardStates{U, U, U, U}));
    EXPECT_NE(store.readNote(), "");

    // A symlink to a valid state is not followed.
    fs::remove(store.statePath());
    // This file holds a valid state for this very key, so only refusing to follow the symlink can
    // make the read come out unknown.
    std::ofstream(dir + "/elsewhere")
        << formatState(kKey, currentBootId(), StateRecord{{1, 2, 3, 4}, 1});
    fs::create_symlink(dir + "/elsewhere", store.statePath());
    EXPECT_EQ(store.read(), (CardStates{U, U, U, U}));
    EXPECT_NE(store.readNote(), "");

    // A directory in its place.
    fs::remove(store.statePath());
    fs::create_directory(store.statePath());
    EXPECT_EQ(store.read(), (CardStates{U, U, U, U}));
    EXPECT_NE(store.readNote(), "");
    // ... which a write cannot replace: the failure is reported, not hidden.
    EXPECT_FALSE(store.write({1, 1, 1, 1}, error));
    fs::remove(store.statePath());

    // A valid start followed by megabytes.
    std::ofstream(store.statePath())
        << formatState(kKey, currentBootId(), StateRecord{{1, 2, 3, 4}, 1})
        << std::string(1 << 20, 'x');
    // A valid state followed by 1 MiB of extra bytes is refused as a whole, not read up to the
    // valid part.
    EXPECT_EQ(store.read(), (CardStates{U, U, U, U}));
}

// After the write, the victim the symlink pointed to keeps its text, and the state path is a
// regular file of its own holding the new state.
TEST_F(StateFiles, WriteReplacesASymlinkInsteadOfWritingThroughIt)
{
    const std::string dir = stateDir();
    StateStore store(dir, kKey);
    const std::string victim = m_dir + "/victim";
    std::ofstream(victim) << "keep me\n";
    fs::create_symlink(victim, store.statePath());
    std::string error;
    ASSERT_TRUE(store.write({1, 2, 3, 4}, error)) << error;
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "keep me\n");
    EXPECT_FALSE(fs::is_symlink(store.statePath()));
    EXPECT_EQ(store.read(), (CardStates{1, 2, 3, 4}));
}

// flock locks belong to an open file description, so a second open of the same lock file in this
// process still conflicts. That lets one process see the lock held, then freed by unlock.
TEST_F(StateFiles, LockIsHeldUntilUnlocked)
{
    const std::string dir = stateDir();
    StateStore store(dir, kKey);
    std::string error;
    ASSERT_TRUE(store.lock(error)) << error;
    // The lock file sits next to the state file and shares its stem, with ".lock" appended.
    const std::string lockPath = dir + "/" + fileStem(kKey) + ".lock";
    const int other = ::open(lockPath.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    store.unlock();
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// ---- a line of several keys (a host name with several addresses) ---------------

const std::string kKeyA = "net:127.0.0.1:4001";
const std::string kKeyB = "net:[::1]:4001";

// One store is built for both keys (given B first), plus one store per key. A read through both
// returns whichever file was written last, with no note.
TEST_F(StateFiles, ALineOfSeveralKeysAndEachOfItsKeysSeeTheNewestWrite)
{
    const std::string dir = stateDir();
    StateStore both(dir, std::vector<std::string>{kKeyB, kKeyA});
    StateStore a(dir, kKeyA);
    StateStore b(dir, kKeyB);
    std::string error;

    ASSERT_TRUE(both.write({1, 2, 3, 4}, error)) << error;
    EXPECT_EQ(a.read(), (CardStates{1, 2, 3, 4}));
    EXPECT_EQ(b.read(), (CardStates{1, 2, 3, 4}));

    // A call on one address only: the name sees it as the newest.
    ASSERT_TRUE(a.write({5, 6, 7, 8}, error)) << error;
    EXPECT_EQ(both.read(), (CardStates{5, 6, 7, 8}));
    EXPECT_EQ(both.readNote(), "");
    // A write through a alone leaves b's file as it was.
    EXPECT_EQ(b.read(), (CardStates{1, 2, 3, 4}));

    ASSERT_TRUE(b.write({9, U, U, U}, error)) << error;
    EXPECT_EQ(both.read(), (CardStates{9, U, U, U}));

    // The keys in either order are one line: one order of files and locks.
    EXPECT_EQ(both.keys(), (std::vector<std::string>{kKeyA, kKeyB}));
    EXPECT_EQ(both.statePath(), a.statePath());
}

// One file in a doubtful state makes the whole line unknown, and the note names that file's path.
// Removing the file clears the doubt, and the other file's state counts.
TEST_F(StateFiles, ALineOfSeveralKeysIsUnknownWhenOneOfItsFilesIsNotValid)
{
    const std::string dir = stateDir();
    StateStore both(dir, std::vector<std::string>{kKeyA, kKeyB});
    StateStore b(dir, kKeyB);
    std::string error;
    ASSERT_TRUE(both.write({1, 2, 3, 4}, error)) << error;
    // Replaces b's file with the magic line alone, which is not a valid state.
    std::ofstream(b.statePath()) << "relayctl-state 2\n";
    EXPECT_EQ(both.read(), (CardStates{U, U, U, U}));
    EXPECT_NE(both.readNote().find(b.statePath()), std::string::npos) << both.readNote();
    // A file that is not there is no doubt: the other one counts.
    fs::remove(b.statePath());
    EXPECT_EQ(both.read(), (CardStates{1, 2, 3, 4}));
    EXPECT_EQ(both.readNote(), "");
}

// lock takes the lock of every key and unlock frees them all, as seen from separate descriptors.
TEST_F(StateFiles, EveryLockOfALineIsTakenAndLetGoTogether)
{
    const std::string dir = stateDir();
    StateStore both(dir, std::vector<std::string>{kKeyA, kKeyB});
    std::string error;
    ASSERT_TRUE(both.lock(error)) << error;
    std::vector<int> others;
    for (const std::string& key : {kKeyA, kKeyB}) {
        others.push_back(::open((dir + "/" + fileStem(key) + ".lock").c_str(), O_RDWR));
        ASSERT_GE(others.back(), 0);
        EXPECT_NE(::flock(others.back(), LOCK_EX | LOCK_NB), 0) << key;
    }
    both.unlock();
    for (int fd : others) {
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
    }

    // A lock file that is not ours (a directory in its place): no lock is
    // held after the refusal.
    fs::create_directory(dir + "/" + fileStem(kKeyB) + ".lock.tmp");
    // With a directory standing where B's lock file was, taking the line's locks fails.
    fs::remove(dir + "/" + fileStem(kKeyB) + ".lock");
    fs::rename(dir + "/" + fileStem(kKeyB) + ".lock.tmp", dir + "/" + fileStem(kKeyB) + ".lock");
    StateStore again(dir, std::vector<std::string>{kKeyA, kKeyB});
    EXPECT_FALSE(again.lock(error));
    const int a = ::open((dir + "/" + fileStem(kKeyA) + ".lock").c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    // A's lock must be free again after the refusal, so a partial lock is not kept.
    EXPECT_EQ(::flock(a, LOCK_EX | LOCK_NB), 0) << "the first lock was kept after the refusal";
    ::close(a);
}

// tryLock: a session that waits in its own way (and can give up) asks
// without blocking; held by another is no error, a lock file it cannot use is.
TEST_F(StateFiles, TryLockTakesAFreeLockAndLeavesAHeldOne)
{
    // The error starts as "stale" to show that tryLock clears it on success. A lock held by the
    // other store gives false with an empty error. A lock path that cannot be opened gives false
    // with an error naming that path.
    const std::string dir = stateDir();
    StateStore first(dir, kKey), second(dir, kKey);
    std::string error = "stale";
    ASSERT_TRUE(first.tryLock(error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_FALSE(second.tryLock(error));
    EXPECT_EQ(error, "") << "held by another is not an error";
    first.unlock();
    EXPECT_TRUE(second.tryLock(error)) << error;
    second.unlock();

    const std::string lockPath = dir + "/" + fileStem(kKey) + ".lock";
    fs::remove(lockPath);
    fs::create_directory(lockPath);
    EXPECT_FALSE(first.tryLock(error));
    EXPECT_NE(error.find("cannot open the lock file " + lockPath), std::string::npos) << error;
}

} // namespace
