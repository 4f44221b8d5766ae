// The state file: what counts as a valid one (anything else is unknown),
// where it lives and how it is named, the atomic write and the lock.

#include "relayctl/state_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace relayctl;
namespace fs = std::filesystem;

namespace {

constexpr auto U = std::nullopt;
const std::string kKey = "device:/dev/pts/3";
const std::string kBoot = "5093c904-aee9-45c2-a8b7-d8f2daff5d81";
const std::string kHead = "relayctl-state 1\nline device:/dev/pts/3\nboot " + kBoot + "\n";

std::string valid(const std::string& c1 = "1", const std::string& c4 = "unknown")
{
    return kHead + "card 1 " + c1 + "\ncard 2 0\ncard 3 255\ncard 4 " + c4 + "\n";
}

struct ParseCase {
    std::string name;
    std::string text;
    std::optional<CardStates> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class StateText : public ::testing::TestWithParam<ParseCase> { };

TEST_P(StateText, Parse)
{
    EXPECT_EQ(parseState(GetParam().text, kKey, kBoot), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StateText,
    ::testing::Values(
        ParseCase{"Valid", valid(), CardStates{1, 0, 255, U}},
        ParseCase{"AllUnknown",
                  kHead + "card 1 unknown\ncard 2 unknown\ncard 3 unknown\ncard 4 unknown\n",
                  CardStates{U, U, U, U}},
        ParseCase{"Empty", "", U},
        ParseCase{"OtherVersion", "relayctl-state 2" + valid().substr(16), U},
        ParseCase{"OtherMagic", "pendrel-state 1" + valid().substr(16), U},
        ParseCase{"OtherLine",
                  "relayctl-state 1\nline device:/dev/pts/4\nboot " + kBoot
                      + "\ncard 1 1\ncard 2 0\ncard 3 255\ncard 4 0\n",
                  U},
        ParseCase{
            "EarlierBoot",
            "relayctl-state 1\nline device:/dev/pts/3\nboot "
            "11111111-aee9-45c2-a8b7-d8f2daff5d81\ncard 1 1\ncard 2 0\ncard 3 255\ncard 4 0\n",
            U},
        ParseCase{"NoBootLine",
                  "relayctl-state 1\nline device:/dev/pts/3\ncard 1 1\ncard 2 0\ncard 3 "
                  "255\ncard 4 0\n",
                  U},
        ParseCase{"ByteTooLarge", valid("256"), U}, ParseCase{"Negative", valid("-1"), U},
        ParseCase{"LeadingZero", valid("01"), U}, ParseCase{"Hex", valid("0x1"), U},
        ParseCase{"TrailingBlank", valid("1 "), U},
        ParseCase{"NoLastLineEnd", valid().substr(0, valid().size() - 1), U},
        ParseCase{"ExtraLine", valid() + "card 5 0\n", U},
        ParseCase{"MissingCard", valid().substr(0, valid().rfind("card 4")), U},
        ParseCase{"CardsSwapped", kHead + "card 2 0\ncard 1 1\ncard 3 255\ncard 4 0\n", U},
        ParseCase{"CrLf",
                  "relayctl-state 1\r\nline device:/dev/pts/3\r\nboot " + kBoot
                      + "\r\ncard 1 1\r\ncard 2 0\r\ncard 3 255\r\ncard 4 0\r\n",
                  U},
        ParseCase{"Nul", std::string("relayctl-state 1\0", 17) + valid().substr(16), U}),
    [](const auto& info) { return info.param.name; });

TEST(StateTextFormat, RoundTripsEveryValueAndKeepsKeysApart)
{
    for (const std::string& key : {kKey, std::string("url:rfc2217://lab:4001"),
                                   std::string("device:/tmp/odd\nline 1\\name")}) {
        const CardStates cards{0, 255, U, 27};
        const std::string text = formatState(key, kBoot, cards);
        EXPECT_EQ(parseState(text, key, kBoot), cards) << key;
        // A key with a line end cannot forge the next line of another key.
        EXPECT_EQ(parseState(text, key + "x", kBoot), std::nullopt) << key;
    }
}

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
    EXPECT_NE(fileStem("device:/dev/pts/3"), fileStem("device:/dev/pts/4"));
}

// ---- the files themselves --------------------------------------------------------

class StateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "relayctl-unit-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        m_oldRuntime = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_oldRuntime)
            ::setenv("XDG_RUNTIME_DIR", m_oldRuntime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(m_dir);
    }
    std::string stateDir()
    {
        std::string error;
        const auto dir = stateDirectory(error);
        EXPECT_TRUE(dir) << error;
        return dir.value_or("");
    }

    std::string m_dir;
    std::optional<std::string> m_oldRuntime;
};

TEST_F(StateFiles, FolderIsMadeUnderTheRuntimeDirectoryClosedToOthers)
{
    const std::string dir = stateDir();
    EXPECT_EQ(dir, m_dir + "/relaybench");
    struct stat st { };
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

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

TEST_F(StateFiles, RelativeRuntimeDirectoryFallsBackToTmp)
{
    ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    std::string error;
    const auto dir = stateDirectory(error);
    ASSERT_TRUE(dir) << error;
    EXPECT_EQ(*dir, "/tmp/relaybench-" + std::to_string(::getuid()));
}

TEST(BootId, IsTheKernelsAndStaysTheSame)
{
    const std::string id = currentBootId();
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id, currentBootId());
}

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
    for (const auto& entry : fs::directory_iterator(stateDir())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(StateFiles, FilesThatAreNotAValidStateReadUnknownWithANote)
{
    const std::string dir = stateDir();
    StateStore store(dir, kKey);
    std::string error;

    // Another line's state under this line's name (a hash collision).
    std::ofstream(store.statePath())
        << formatState("device:/dev/pts/9", currentBootId(), {1, 2, 3, 4});
    EXPECT_EQ(store.read(), (CardStates{U, U, U, U}));
    EXPECT_NE(store.readNote(), "");

    // A symlink to a valid state is not followed.
    fs::remove(store.statePath());
    std::ofstream(dir + "/elsewhere") << formatState(kKey, currentBootId(), {1, 2, 3, 4});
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
        << formatState(kKey, currentBootId(), {1, 2, 3, 4}) << std::string(1 << 20, 'x');
    EXPECT_EQ(store.read(), (CardStates{U, U, U, U}));
}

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

TEST_F(StateFiles, LockIsHeldUntilUnlocked)
{
    const std::string dir = stateDir();
    StateStore store(dir, kKey);
    std::string error;
    ASSERT_TRUE(store.lock(error)) << error;
    const std::string lockPath = dir + "/" + fileStem(kKey) + ".lock";
    const int other = ::open(lockPath.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    store.unlock();
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// tryLock: a session that waits in its own way (and can give up) asks
// without blocking; held by another is no error, a lock file it cannot use is.
TEST_F(StateFiles, TryLockTakesAFreeLockAndLeavesAHeldOne)
{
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
