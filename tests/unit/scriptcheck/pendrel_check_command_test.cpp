// The pendrel-check command as an operator runs it: exit statuses, where the
// listing and the warnings go, and the picture it writes.

#include "tests/support/child_process.h"
#include "tests/unit/scriptcheck/made_up_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using relaybench::testing::runProgram;

namespace {

// Each test gets a fresh folder from mkdtemp, removed with all it holds in TearDown; the helpers
// write scripts and other inputs into it, read files back as bytes and list what the program left
// there.
class PendrelCheckCommand : public ::testing::Test {
protected:
    // mkdtemp rewrites the trailing Xs of pattern in place, so afterwards pattern holds the name
    // of the folder it created; a failed ASSERT here ends SetUp before m_dir is set.
    void SetUp() override
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "pendrelcheck-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Binary mode writes the bytes as given, so a stray byte such as \xB0 reaches the program
    // unchanged; the temporary stream is closed at the end of the statement, so the file is
    // complete before the child process reads it.
    std::string write(const std::string& content, const std::string& name = "Pendrel.txt")
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Reads the whole file as bytes; the tests compare it with what they wrote to show a refused
    // picture left the file untouched.
    std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The names in the test's folder, sorted.
    std::vector<std::string> names()
    {
        // Sorted so the comparisons with fixed vectors do not depend on directory order; the tests
        // use it to show that no stray or temporary file was left behind.
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string m_dir;
};

// Two 32-position patterns held 1000 ms each, then Stop: 11110000 gives card R1 the byte 240 and
// 00001111 gives it 15, which kFirst and kSecond below repeat.
const std::string kGood = "11110000000000000000000000000000,1000\n"
                          "00001111000000000000000000000000,1000\nStop\n";

TEST_F(PendrelCheckCommand, CleanScriptExitsZeroWithTheListing)
{
    // A clean run exits 0, with the listing on standard output and nothing on standard error.
    const auto r = runProgram(PENDREL_CHECK_PATH, {write(kGood)});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("cards R1..R4 get 240 0 0 0, holding 1000 ms"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.errors, "");
}

TEST_F(PendrelCheckCommand, WarningsGoToStandardErrorAndExitOne)
{
    // The pattern has no interval, so the next line's Stop is read in its place; the warning
    // starts with file:line:column of that Stop, and a warning alone makes the status 1.
    const std::string file = write("11110000000000000000000000000000\nStop\n");
    const auto r = runProgram(PENDREL_CHECK_PATH, {file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors.rfind(file + ":2:1: warning: \"Stop\" stands where", 0), 0u) << r.errors;
}

TEST_F(PendrelCheckCommand, BenchFileInterlocksAreWarnings)
{
    // The bench file forbids 1.1 and 2.1 both on; the pattern sets the 8th and 16th positions,
    // which the warning names 1.1 and 2.1, and it falls at 50 ms from the click.
    const std::string bench = write("[interlocks]\nloads = [\"1.1\", \"2.1\"]\n", "b.toml");
    const std::string file = write("00000001000000010000000000000000,100\nStop\n");
    auto r = runProgram(PENDREL_CHECK_PATH, {file});
    EXPECT_EQ(r.status, 0) << "without the bench file the script is clean: " << r.errors;
    r = runProgram(PENDREL_CHECK_PATH, {"--bench", bench, file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors.rfind(file
                                 + ":1:1: warning: pattern breaks the bench file's interlock "
                                   "\"loads\" (at most one of 1.1 and 2.1 on) broken: 1.1 and 2.1 "
                                   "on [at 50 ms]\n",
                             0),
              0u)
        << r.errors;
}

// --mode names the line: 21 ms is long enough for a step's frames at 8N1
// (20.8 ms), not at the panel's 8N2 (22.9 ms).
TEST_F(PendrelCheckCommand, ModeDecidesTheLineTimeWarning)
{
    // Four frames of five bytes are 20 bytes: at 9600 baud, 8N2 sends 11 bits a byte, 220 bits or
    // 22.9 ms, and 8N1 sends 10, 200 bits or 20.8 ms, so a 21 ms hold warns only under the default
    // mode.
    const std::string file = write("11110000000000000000000000000000,21\nStop\n");
    auto r = runProgram(PENDREL_CHECK_PATH, {file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("shorter than the 22.9 ms"), std::string::npos) << r.errors;
    r = runProgram(PENDREL_CHECK_PATH, {"--mode", "COM1:9600,N,8,1", file});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    // Options are also taken after the script's name; text that is not a port mode is a usage
    // error with status 2.
    r = runProgram(PENDREL_CHECK_PATH, {file, "--mode", "9600 8N1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.errors.rfind("pendrel-check: --mode needs a port mode text such as "
                             "COM1:9600,N,8,2, not \"9600 8N1\"\n",
                             0),
              0u)
        << r.errors;
}

TEST_F(PendrelCheckCommand, BadBenchFileExitsTwoWithItsPlace)
{
    // 9.1 names no relay; the error points at the bench file's own line and column, and no listing
    // is printed.
    const std::string bench = write("[interlocks]\nloads = [\"1.1\", \"9.1\"]\n", "b.toml");
    const std::string file = write(kGood);
    auto r = runProgram(PENDREL_CHECK_PATH, {file, "--bench", bench});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.errors.rfind(bench + ":2:17: error: interlock \"loads\": \"9.1\" is no relay", 0),
              0u)
        << r.errors;
    EXPECT_EQ(r.output, "") << "no listing without the bench file it was asked to check against";
    // --bench with no file after it is a usage error.
    r = runProgram(PENDREL_CHECK_PATH, {file, "--bench"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(PendrelCheckCommand, UnreadableFileExitsTwo)
{
    // A missing file and a folder both fail to read: status 2, with the path in the message.
    for (const std::string& path : {m_dir + "/missing.txt", m_dir}) {
        const auto r = runProgram(PENDREL_CHECK_PATH, {path});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_NE(r.errors.find("cannot read " + path), std::string::npos) << r.errors;
    }
}

TEST_F(PendrelCheckCommand, ReadsPendrelTxtInTheCurrentFolderByDefault)
{
    write(kGood);
    // sh -c gets the folder as $1 and the program as $2 ("sh" is $0); exec makes the status the
    // program's own. With no argument the program reads Pendrel.txt from the current folder and
    // names it as given.
    const auto r = runProgram("/bin/sh",
                              {"-c", "cd \"$1\" && exec \"$2\"", "sh", m_dir, PENDREL_CHECK_PATH});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output.rfind("Pendrel.txt: the run", 0), 0u) << r.output;
}

TEST_F(PendrelCheckCommand, WritesThePicture)
{
    // The picture holds one lane per relay; lane-R4-1 must be among them.
    const std::string svg = m_dir + "/run.svg";
    const auto r = runProgram(PENDREL_CHECK_PATH, {"--svg", svg, write(kGood)});
    EXPECT_EQ(r.status, 0) << r.errors;
    std::ifstream in(svg);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("id=\"lane-R4-1\""), std::string::npos);
}

// 0, a lone continuation byte, 30 zeros and 1: pendrel-check warns, as the
// panel counts 33 positions and gives card 4 a 0.
TEST_F(PendrelCheckCommand, LoneContinuationByteIsWarnedAbout)
{
    // The lone continuation byte counts as a position, so '0', the byte and 30 zeros fill 32
    // positions and the final 1 lands at the 33rd, past card 4; card 4 therefore gets 0.
    const std::string file = write("0\xB0" + std::string(30, '0') + "1,100\nStop\n");
    const auto r = runProgram(PENDREL_CHECK_PATH, {file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find(file + ":1:1: warning: pattern has 33 characters, not 32"),
              std::string::npos)
        << r.errors;
    EXPECT_NE(r.output.find("cards R1..R4 get 0 0 0 0"), std::string::npos) << r.output;
}

// A picture that would be written over the script it checks is refused, with
// nothing written: by the same name, by the default name, by another path, and
// through a hard or a symbolic link.
struct SameFileCase {
    std::string name;
    // Shell text run after cd into the test's folder; $1 is the folder and $2 the program.
    std::string shell; // run in the test's folder, which holds same.txt
};

void PrintTo(const SameFileCase& c, std::ostream* os)
{
    *os << c.name;
}

// Inherits the fixture, so each case gets its own folder and helpers.
class PictureOverTheScript : public PendrelCheckCommand,
                             public ::testing::WithParamInterface<SameFileCase> { };

TEST_P(PictureOverTheScript, IsRefused)
{
    const std::string script = "1,100\nStop\n";
    write(script, "same.txt");
    // Pendrel.txt is written too, so the case that names no input has one; both files are compared
    // afterwards to prove nothing was written over.
    write(script, "Pendrel.txt");
    const auto r = runProgram(
        "/bin/sh", {"-c", "cd \"$1\" && " + GetParam().shell, "sh", m_dir, PENDREL_CHECK_PATH});
    EXPECT_EQ(r.status, 2) << r.errors;
    EXPECT_NE(r.errors.find("is the script itself"), std::string::npos) << r.errors;
    // Empty output shows the refusal came before the listing.
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(read(m_dir + "/same.txt"), script);
    EXPECT_EQ(read(m_dir + "/Pendrel.txt"), script);
}

// Each case reaches same.txt (or Pendrel.txt) as the picture: by the default input, the same name,
// a path through a new folder d, an absolute path, a hard link, a symbolic link, or with the
// script itself given through a link.
INSTANTIATE_TEST_SUITE_P(
    PendrelCheckCommand, PictureOverTheScript,
    ::testing::Values(
        SameFileCase{"DefaultInput", "\"$2\" --svg Pendrel.txt"},
        SameFileCase{"SameName", "\"$2\" --svg same.txt same.txt"},
        SameFileCase{"OtherPath", "mkdir d && \"$2\" --svg d/../same.txt ./same.txt"},
        SameFileCase{"AbsolutePath", "\"$2\" --svg \"$1/same.txt\" same.txt"},
        SameFileCase{"HardLink", "ln same.txt hard.svg && \"$2\" --svg hard.svg same.txt"},
        SameFileCase{"SymbolicLink", "ln -s same.txt soft.svg && \"$2\" --svg soft.svg same.txt"},
        SameFileCase{"InputIsTheLink",
                     "ln -s same.txt soft.txt && \"$2\" --svg same.txt soft.txt"}),
    [](const auto& info) { return info.param.name; });

// "-" writes the picture to standard output, in place of the listing.
TEST_F(PendrelCheckCommand, PictureToStandardOutput)
{
    // "-" sends the picture to standard output; the listing is left out, and the folder shows no
    // file was made for it.
    const auto r = runProgram(PENDREL_CHECK_PATH, {"--svg", "-", write(kGood)});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output.rfind("<?xml", 0), 0u) << r.output.substr(0, 200);
    EXPECT_NE(r.output.find("</svg>\n"), std::string::npos);
    EXPECT_EQ(r.output.find("the run, timed from the click"), std::string::npos);
    EXPECT_EQ(names(), std::vector<std::string>{"Pendrel.txt"});
}

// A write that fails half way (the file size limit) leaves the old picture as
// it was and no temporary file behind.
TEST_F(PendrelCheckCommand, FailedWriteLeavesTheOldPicture)
{
    write(kGood);
    // The old picture's mode 0640 is set so the second run can show the new file takes it over.
    write("old picture", "run.svg");
    ::chmod((m_dir + "/run.svg").c_str(), 0640);
    // ulimit -f makes the write fail part way; trap '' XFSZ ignores the signal, which stays
    // ignored across exec, so the program sees a failed write and not a kill.
    const auto r
        = runProgram("/bin/sh",
                     {"-c", "cd \"$1\" && trap '' XFSZ && ulimit -f 1 && exec \"$2\" --svg run.svg",
                      "sh", m_dir, PENDREL_CHECK_PATH});
    EXPECT_EQ(r.status, 2) << r.errors;
    EXPECT_NE(r.errors.find("cannot write run.svg"), std::string::npos) << r.errors;
    EXPECT_EQ(read(m_dir + "/run.svg"), "old picture");
    // Only the two original names: no temporary file remains.
    EXPECT_EQ(names(), (std::vector<std::string>{"Pendrel.txt", "run.svg"}));

    // Without the limit the picture takes the old one's place, and its permissions.
    const auto ok
        = runProgram(PENDREL_CHECK_PATH, {"--svg", m_dir + "/run.svg", m_dir + "/Pendrel.txt"});
    // Without the limit the new picture replaces the old one and keeps its 0640 permissions.
    EXPECT_EQ(ok.status, 0) << ok.errors;
    EXPECT_EQ(read(m_dir + "/run.svg").rfind("<?xml", 0), 0u);
    struct stat info { };
    ASSERT_EQ(::stat((m_dir + "/run.svg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(names(), (std::vector<std::string>{"Pendrel.txt", "run.svg"}));
}

// A picture in a folder that does not exist: exit 2, nothing anywhere.
TEST_F(PendrelCheckCommand, PictureInAMissingFolderExitsTwo)
{
    // A picture in a folder that does not exist: status 2 and no file anywhere.
    const auto r = runProgram(PENDREL_CHECK_PATH, {"--svg", m_dir + "/no/run.svg", write(kGood)});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.errors.find("cannot write " + m_dir + "/no/run.svg"), std::string::npos)
        << r.errors;
    EXPECT_EQ(names(), std::vector<std::string>{"Pendrel.txt"});
}

// A symbolic link to another picture stays a link; the file it points to
// gets the new picture.
TEST_F(PendrelCheckCommand, PictureThroughALinkKeepsTheLink)
{
    write("old", "target.svg");
    // The link's relative target resolves inside the test's folder; after the run it is still a
    // link and target.svg holds the new picture.
    std::filesystem::create_symlink("target.svg", m_dir + "/link.svg");
    const auto r = runProgram(PENDREL_CHECK_PATH, {"--svg", m_dir + "/link.svg", write(kGood)});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(std::filesystem::is_symlink(m_dir + "/link.svg"));
    EXPECT_EQ(read(m_dir + "/target.svg").rfind("<?xml", 0), 0u);
}

TEST_F(PendrelCheckCommand, WrongCommandLineExitsTwo)
{
    // Each line here is a usage error: an option without its value, an empty picture name, an
    // unknown option, two scripts, a tolerance that is not an accepted number, a port name of a
    // refused form, and --tolerance without --trace.
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--svg"}).status, 2);
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--svg", ""}).status, 2);
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--bogus"}).status, 2);
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"a.txt", "b.txt"}).status, 2);
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--trace"}).status, 2);
    for (const char* bad : {"-1", "x", "5ms", "nan"})
        EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--trace", "t", "--tolerance", bad}).status, 2)
            << bad;
    for (const char* bad : {"COM0", "COM100", "1", "COM01", "tty"})
        EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--trace", "t", "--port", bad}).status, 2) << bad;
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--tolerance", "5"}).status, 2);
}

// The picture goes to a regular file only: a device, a folder or a FIFO is
// refused with status 2 before anything is written (the device stays a
// device), and so is a symbolic link another user put in a shared folder.
TEST_F(PendrelCheckCommand, PictureNeverGoesToADevice)
{
    const std::string script = write(kGood);
    // Two character devices and a folder are refused before any listing; afterwards /dev/full must
    // still be a character device.
    for (const std::string& target : {std::string("/dev/full"), std::string("/dev/null"), m_dir}) {
        const auto r = runProgram(PENDREL_CHECK_PATH, {"--svg", target, script});
        EXPECT_EQ(r.status, 2) << target;
        EXPECT_NE(r.errors.find("cannot write " + target + ": a "), std::string::npos) << r.errors;
        EXPECT_EQ(r.output, "") << "refused before the listing";
    }
    struct stat info { };
    ASSERT_EQ(::stat("/dev/full", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(names(), std::vector<std::string>{"Pendrel.txt"});
}

TEST_F(PendrelCheckCommand, PictureNotThroughAnotherUsersLinkInASharedFolder)
{
    // Giving a link another owner needs lchown as root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner needs root (lchown)";
    const std::string shared = m_dir + "/tmp";
    ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
    // chmod again because mkdir's mode is cut by the umask, and the shared folder needs its
    // sticky, world-writable bits.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string victim = write("root's own\n", "victim");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (shared + "/run.svg").c_str()), 0);
    // A link owned by uid 4343 in a sticky shared folder points at root's 0600 file; the program
    // must refuse it, name the owner and leave the file as it was.
    ASSERT_EQ(::lchown((shared + "/run.svg").c_str(), 4343, 4343), 0);
    const auto r = runProgram(PENDREL_CHECK_PATH, {"--svg", shared + "/run.svg", write(kGood)});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.errors.find("a symbolic link of another user (uid 4343)"), std::string::npos)
        << r.errors;
    EXPECT_EQ(read(victim), "root's own\n");
}

using relaybench::testing::Bytes;
using relaybench::testing::traceOf;

// kGood plans two patterns 1000 ms apart.
const Bytes kFirst{240, 0, 0, 0}, kSecond{15, 0, 0, 0};

TEST_F(PendrelCheckCommand, TraceThatFollowsThePlanExitsZero)
{
    // Sends at 500 and 1500.4 ms: the second falls 1000.4 ms after the first, 1000 planned, so the
    // row shows +0.400.
    const std::string trace = write(traceOf({{500, kFirst}, {1500.4, kSecond}}), "run.trace");
    const auto r = runProgram(PENDREL_CHECK_PATH, {"--trace", trace, write(kGood)});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(
        r.output.find("     2  2:1             1000.000      1000.400      +0.400  15 0 0 0\n"),
        std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("steps: 2 planned, 2 found, 0 missed"), std::string::npos);
    EXPECT_EQ(r.errors, "");
}

// Exit 3 for a run that departs from the plan, or from the tolerance.
TEST_F(PendrelCheckCommand, TraceThatDepartsExitsThree)
{
    const std::string script = write(kGood);
    // The second send is 4 ms late: the default tolerance and a tolerance of 5 accept it, 3.5 does
    // not and gives status 3.
    const std::string late = write(traceOf({{500, kFirst}, {1504, kSecond}}), "late.trace");
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--trace", late, script}).status, 0);
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--trace", late, "--tolerance", "5", script}).status,
              0);
    EXPECT_EQ(
        runProgram(PENDREL_CHECK_PATH, {"--trace", late, "--tolerance", "3.5", script}).status, 3);
    // Only the first send: the second step is missed, status 3.
    const std::string missed = write(traceOf({{500, kFirst}}), "missed.trace");
    const auto r = runProgram(PENDREL_CHECK_PATH, {"--trace", missed, script});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.output.find("1 missed"), std::string::npos) << r.output;
}

// A trace that ends inside a record is compared as far as it goes, said on
// standard error, and the run counts as departing (its end is not known).
TEST_F(PendrelCheckCommand, DamagedTraceIsSaidAndCountsAsDeparting)
{
    std::string text = traceOf({{500, kFirst}, {1500, kSecond}});
    // A record cut short after its clock field; the two full sends before it are still found.
    text += "2026-12-13T10:00:02.000000Z 502.0000";
    const auto r
        = runProgram(PENDREL_CHECK_PATH, {"--trace", write(text, "cut.trace"), write(kGood)});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.errors.find("the trace ends inside a record"), std::string::npos) << r.errors;
    EXPECT_NE(r.output.find("2 found"), std::string::npos) << r.output;
}

TEST_F(PendrelCheckCommand, TraceThatCannotBeReadExitsTwo)
{
    const std::string script = write(kGood);
    const std::string notes = write("milk\nbread\n", "notes.txt");
    // A folder, a text file without the trace header, an endless device and a missing path: each
    // one exits 2 and names the trace.
    for (const std::string& trace : {m_dir, notes, std::string("/dev/zero"), m_dir + "/none"}) {
        const auto r = runProgram(PENDREL_CHECK_PATH, {"--trace", trace, script});
        EXPECT_EQ(r.status, 2) << trace;
        EXPECT_NE(r.errors.find(trace), std::string::npos) << r.errors;
    }
}

// The picture never takes the trace's place either.
TEST_F(PendrelCheckCommand, PictureOverTheTraceIsRefused)
{
    const std::string text = traceOf({{500, kFirst}, {1500, kSecond}});
    const std::string trace = write(text, "run.trace");
    // The picture's path is the trace's own: refused, and the trace keeps its text.
    const auto r = runProgram(PENDREL_CHECK_PATH, {"--trace", trace, "--svg", trace, write(kGood)});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.errors.find("is the trace itself"), std::string::npos) << r.errors;
    EXPECT_EQ(read(trace), text);
}

TEST_F(PendrelCheckCommand, ComparisonPictureToAFileAndToStandardOutput)
{
    // A comparison picture marks the traced sends with class "actual" and the planned ones with
    // "plan", to a file or to standard output alike.
    const std::string trace = write(traceOf({{500, kFirst}, {1500, kSecond}}), "run.trace");
    const auto toFile = runProgram(PENDREL_CHECK_PATH,
                                   {"--trace", trace, "--svg", m_dir + "/cmp.svg", write(kGood)});
    EXPECT_EQ(toFile.status, 0) << toFile.errors;
    EXPECT_NE(read(m_dir + "/cmp.svg").find("class=\"actual\""), std::string::npos);
    const auto toOutput
        = runProgram(PENDREL_CHECK_PATH, {"--trace", trace, "--svg", "-", m_dir + "/Pendrel.txt"});
    EXPECT_EQ(toOutput.status, 0) << toOutput.errors;
    EXPECT_EQ(toOutput.output.rfind("<?xml", 0), 0u);
    EXPECT_NE(toOutput.output.find("class=\"plan\""), std::string::npos);
}

} // namespace
