// The pendrel-check command as an operator runs it: exit statuses, where the
// listing and the warnings go, and the picture it writes.

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using relaybench::testing::runProgram;

namespace {

class PendrelCheckCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "pendrelcheck-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string write(const std::string& content, const std::string& name = "Pendrel.txt")
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string m_dir;
};

const std::string kGood = "11110000000000000000000000000000,1000\n"
                          "00001111000000000000000000000000,1000\nStop\n";

TEST_F(PendrelCheckCommand, CleanScriptExitsZeroWithTheListing)
{
    const auto r = runProgram(PENDREL_CHECK_PATH, {write(kGood)});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("cards R1..R4 get 240 0 0 0, holding 1000 ms"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.errors, "");
}

TEST_F(PendrelCheckCommand, WarningsGoToStandardErrorAndExitOne)
{
    const std::string file = write("11110000000000000000000000000000\nStop\n");
    const auto r = runProgram(PENDREL_CHECK_PATH, {file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors.rfind(file + ":2:1: warning: \"Stop\" stands where", 0), 0u) << r.errors;
}

TEST_F(PendrelCheckCommand, UnreadableFileExitsTwo)
{
    for (const std::string& path : {m_dir + "/missing.txt", m_dir}) {
        const auto r = runProgram(PENDREL_CHECK_PATH, {path});
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_NE(r.errors.find("cannot read " + path), std::string::npos) << r.errors;
    }
}

TEST_F(PendrelCheckCommand, ReadsPendrelTxtInTheCurrentFolderByDefault)
{
    write(kGood);
    const auto r = runProgram("/bin/sh",
                              {"-c", "cd \"$1\" && exec \"$2\"", "sh", m_dir, PENDREL_CHECK_PATH});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output.rfind("Pendrel.txt: the run", 0), 0u) << r.output;
}

TEST_F(PendrelCheckCommand, WritesThePicture)
{
    const std::string svg = m_dir + "/run.svg";
    const auto r = runProgram(PENDREL_CHECK_PATH, {"--svg", svg, write(kGood)});
    EXPECT_EQ(r.status, 0) << r.errors;
    std::ifstream in(svg);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_NE(text.find("id=\"lane-R4-1\""), std::string::npos);
}

TEST_F(PendrelCheckCommand, WrongCommandLineExitsTwo)
{
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--svg"}).status, 2);
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"--bogus"}).status, 2);
    EXPECT_EQ(runProgram(PENDREL_CHECK_PATH, {"a.txt", "b.txt"}).status, 2);
}

} // namespace
