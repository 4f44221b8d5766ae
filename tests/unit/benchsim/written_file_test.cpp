// Files written where the user names them (pendrel-check's picture, the
// waveform dump): only regular files, never through another user's link in a
// shared folder, whole or not at all.
#include "benchsim/simcore/written_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WrittenFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/relaybench-written-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

// Each row makes a name in the test's folder and says where the text must
// land ("" when the name is refused, with the words of the refusal).
struct TargetCase {
    const char* name;
    std::function<std::string(const std::string& dir)> make; // gives the name to write
    const char* landsIn; // relative to the folder; "" when refused
    const char* refusal;
    bool needsRoot = false;
};

void PrintTo(const TargetCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr uid_t kFolderOwner = 4242, kOther = 4343;

// A folder everybody may write to with the sticky bit, owned by kFolderOwner,
// holding a link "out.vcd" to ../victim owned by uid.
std::string plantedLink(const std::string& dir, uid_t uid, bool sticky)
{
    const std::string shared = dir + "/shared";
    fs::create_directory(shared);
    chmod(shared.c_str(), sticky ? 01777 : 0777);
    chown(shared.c_str(), kFolderOwner, kFolderOwner);
    std::ofstream(dir + "/victim") << "secret";
    symlink("../victim", (shared + "/out.vcd").c_str());
    lchown((shared + "/out.vcd").c_str(), uid, uid);
    return shared + "/out.vcd";
}

const TargetCase kTargets[] = {
    {"new_file", [](const std::string& d) { return d + "/new.vcd"; }, "new.vcd", ""},
    {"existing_file",
     [](const std::string& d) {
         std::ofstream(d + "/old.vcd") << "old";
         return d + "/old.vcd";
     },
     "old.vcd", ""},
    {"device", [](const std::string&) { return std::string("/dev/full"); }, "",
     "a device, not a regular file"},
    {"folder", [](const std::string& d) { return d; }, "", "a folder, not a regular file"},
    {"folder_with_slash", [](const std::string& d) { return d + "/"; }, "",
     "a folder, not a regular file"},
    {"fifo",
     [](const std::string& d) {
         mkfifo((d + "/pipe").c_str(), 0600);
         return d + "/pipe";
     },
     "", "a FIFO, not a regular file"},
    {"socket",
     [](const std::string& d) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = d + "/sock";
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
         close(s);
         return path;
     },
     "", "a socket, not a regular file"},
    {"link_to_a_device",
     [](const std::string& d) {
         symlink("/dev/null", (d + "/null.vcd").c_str());
         return d + "/null.vcd";
     },
     "", "a device, not a regular file"},
    {"dangling_link_of_ours",
     [](const std::string& d) {
         symlink("made.vcd", (d + "/link.vcd").c_str());
         return d + "/link.vcd";
     },
     "made.vcd", ""},
    {"others_link_in_a_shared_folder",
     [](const std::string& d) { return plantedLink(d, kOther, true); }, "",
     "a symbolic link of another user (uid 4343) in a folder that everybody may write to: not "
     "followed",
     true},
    {"folder_owners_link_in_a_shared_folder",
     [](const std::string& d) { return plantedLink(d, kFolderOwner, true); }, "victim", "", true},
    {"our_link_in_a_shared_folder",
     [](const std::string& d) { return plantedLink(d, geteuid(), true); }, "victim", ""},
    {"others_link_in_a_folder_without_sticky_bit",
     [](const std::string& d) { return plantedLink(d, kOther, false); }, "victim", "", true},
};

class WrittenFileTargets : public WrittenFileTest,
                           public ::testing::WithParamInterface<TargetCase> { };

TEST_P(WrittenFileTargets, LandsInARegularFileOrIsRefused)
{
    const TargetCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner needs root (lchown)";
    const std::string name = c.make(dir);
    std::string reason;
    auto file = benchsim::WrittenFile::open(name, reason);
    if (std::string(c.landsIn).empty()) {
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(reason, c.refusal);
        if (fs::exists(dir + "/victim")) {
            EXPECT_EQ(contentOf(dir + "/victim"), "secret");
        }
        return;
    }
    ASSERT_NE(file, nullptr) << reason;
    file->stream() << "picture";
    EXPECT_EQ(file->commit(), std::nullopt);
    EXPECT_EQ(contentOf(dir + "/" + c.landsIn), "picture");
    // Nothing else is left beside it: no temporary file.
    for (const auto& entry : fs::directory_iterator(fs::path(dir + "/" + c.landsIn).parent_path()))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    // Written through a link: the link stays, pointing where it did.
    if (fs::path(name) != fs::path(dir + "/" + c.landsIn)) {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name))) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WrittenFileTargets, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// An existing file keeps its permissions; a new one gets what the umask allows.
TEST_F(WrittenFileTest, PermissionsOfTheFileItReplaces)
{
    const std::string old = dir + "/old.svg";
    std::ofstream(old) << "old";
    chmod(old.c_str(), 0640);
    std::string reason;
    auto file = benchsim::WrittenFile::open(old, reason);
    ASSERT_NE(file, nullptr) << reason;
    file->stream() << "new";
    ASSERT_EQ(file->commit(), std::nullopt);
    struct stat st { };
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    const mode_t mask = umask(027);
    auto fresh = benchsim::WrittenFile::open(dir + "/new.svg", reason);
    umask(mask);
    ASSERT_NE(fresh, nullptr) << reason;
    ASSERT_EQ(fresh->commit(), std::nullopt);
    ASSERT_EQ(stat((dir + "/new.svg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A file given up before commit leaves the old one as it was and nothing else.
TEST_F(WrittenFileTest, UncommittedFileLeavesTheOldOne)
{
    const std::string old = dir + "/old.svg";
    std::ofstream(old) << "old";
    {
        std::string reason;
        auto file = benchsim::WrittenFile::open(old, reason);
        ASSERT_NE(file, nullptr) << reason;
        file->stream() << std::string(200000, 'n');
    }
    EXPECT_EQ(contentOf(old), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

} // namespace
