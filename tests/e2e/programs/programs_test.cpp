// What a new user meets first: every program answers --version with its name
// and the project's version, and Pendrel and Sorbel started where no window
// can open say so in one line and end with status 1 (Qt on its own prints a
// page of plugin advice and aborts, 134).

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>

using relaybench::testing::runProgram;

namespace {

struct VersionCase {
    std::string name;
    std::string path;
};

void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}

class Version : public ::testing::TestWithParam<VersionCase> { };

TEST_P(Version, IsOneLineWithNameAndProjectVersion)
{
    // No display either: the window programs answer before Qt starts.
    const auto r = runProgram(GetParam().path, {"--version"},
                              {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, GetParam().name + " " + PROJECT_VERSION_TEXT + "\n");
    EXPECT_EQ(r.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, Version,
                         ::testing::Values(VersionCase{"Pendrel", PENDREL_PATH},
                                           VersionCase{"Sorbel", SORBEL_PATH},
                                           VersionCase{"benchsim", BENCHSIM_PATH},
                                           VersionCase{"pendrel-check", PENDREL_CHECK_PATH},
                                           VersionCase{"relayctl", RELAYCTL_PATH}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

struct NoDisplayCase {
    std::string name;
    std::string program;
    std::string path;
    std::map<std::string, std::string> env;
    std::string reason; // what the one line says after "PROGRAM: cannot open its window: "
};

void PrintTo(const NoDisplayCase& c, std::ostream* os)
{
    *os << c.name;
}

class NoDisplay : public ::testing::TestWithParam<NoDisplayCase> { };

TEST_P(NoDisplay, OneClearLineAndStatusOne)
{
    const NoDisplayCase& c = GetParam();
    // Nothing else names a display or another window system; no port is one
    // that could open, should the program get that far.
    std::map<std::string, std::string> env{{"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"XDG_SESSION_TYPE", ""},
                                           {"QT_QPA_PLATFORM", ""},
                                           {"RELAYBENCH_COM1", "/nonexistent/programs-test"},
                                           {"RELAYBENCH_COM2", "/nonexistent/programs-test"},
                                           {"RELAYBENCH_COM3", "/nonexistent/programs-test"},
                                           {"RELAYBENCH_COM4", "/nonexistent/programs-test"}};
    for (const auto& [key, value] : c.env)
        env[key] = value;
    const auto r = runProgram(c.path, {}, env);
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_EQ(r.errors, c.program + ": cannot open its window: " + c.reason + "\n");
    EXPECT_EQ(r.output, "");
}

const std::string kNotSet
    = "no display (DISPLAY is not set); start it on a desktop or under xvfb-run";
// A display number no X server serves here (nothing listens on its socket).
const std::string kSilent = ":32109";

INSTANTIATE_TEST_SUITE_P(
    Programs, NoDisplay,
    ::testing::Values(
        NoDisplayCase{"PendrelNoDisplay", "Pendrel", PENDREL_PATH, {}, kNotSet},
        NoDisplayCase{
            "PendrelNoDisplayXcb", "Pendrel", PENDREL_PATH, {{"QT_QPA_PLATFORM", "xcb"}}, kNotSet},
        NoDisplayCase{"PendrelSilentDisplay",
                      "Pendrel",
                      PENDREL_PATH,
                      {{"DISPLAY", kSilent}},
                      "the display " + kSilent + " does not answer"},
        NoDisplayCase{"SorbelNoDisplay", "Sorbel", SORBEL_PATH, {}, kNotSet},
        NoDisplayCase{
            "SorbelNoDisplayXcb", "Sorbel", SORBEL_PATH, {{"QT_QPA_PLATFORM", "xcb"}}, kNotSet},
        NoDisplayCase{"SorbelSilentDisplay",
                      "Sorbel",
                      SORBEL_PATH,
                      {{"DISPLAY", kSilent}},
                      "the display " + kSilent + " does not answer"},
        // Settings from the environment are shown escaped: one line, no
        // control sequence for the terminal (a title change, a bell, a line
        // that looks like another program's).
        NoDisplayCase{"SorbelDisplayWithControlBytes",
                      "Sorbel",
                      SORBEL_PATH,
                      {{"DISPLAY", "\x1b]0;owned\x07" + kSilent + "\nsudo: ok"}},
                      "the display \\x1B]0;owned\\x07" + kSilent + "\\x0Asudo: ok does not answer"},
        NoDisplayCase{"PendrelPlatformWithControlBytes",
                      "Pendrel",
                      PENDREL_PATH,
                      {{"QT_QPA_PLATFORM", "\x1b[2Joffscreen\r"}},
                      "the window system \"\\x1B[2Joffscreen\\x0D\" could not be started"}),
    [](const auto& info) { return info.param.name; });

} // namespace
