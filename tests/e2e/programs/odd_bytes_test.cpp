// Text from outside in the programs' complaints: arguments, file names,
// ports, paths. Whatever bytes they hold, each complaint is one line and no
// control byte reaches the terminal (a title change, a cleared screen, a
// bell, a line that looks like another program's); bytes that are not
// printable text are shown as \xNN. (Pendrel's and Sorbel's own line, from
// the environment, is NoDisplay's.)

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace fs = std::filesystem;
using relaybench::testing::runProgram;

namespace {

// One row of the table: the program to run with its arguments, the exit status it must end with,
// and a line that must appear whole among its standard error lines.
struct OddCase {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string line; // the complaint, whole, as one line of standard error
};

// Gives gtest the row's name to print for a failing parameter, instead of a dump of the struct's
// bytes.
void PrintTo(const OddCase& c, std::ostream* os)
{
    *os << c.name;
}

class OddBytes : public ::testing::TestWithParam<OddCase> {
protected:
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed
    // writable; a null result stops the test before the program runs.
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "odd-bytes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Each test gets its own folder, passed as XDG_RUNTIME_DIR, so whatever a program keeps
        // there lands in this folder.
        m_dir = pattern;
    }
    // Removes the folder and anything the program left in it.
    void TearDown() override { fs::remove_all(m_dir); }
    std::string m_dir;
};

TEST_P(OddBytes, EachComplaintIsOneLineWithItsOddBytesEscaped)
{
    const OddCase& c = GetParam();
    // DISPLAY and QT_QPA_PLATFORM are set empty and COM1 names a path under /nonexistent, so the
    // run does not depend on the desktop or serial ports of the machine running the test.
    const auto r = runProgram(c.path, c.args,
                              {{"XDG_RUNTIME_DIR", m_dir},
                               {"RELAYBENCH_COM1", "/nonexistent/odd-bytes-com1"},
                               {"DISPLAY", ""},
                               {"QT_QPA_PLATFORM", ""}});
    // On a wrong status, the whole standard error is printed to show why.
    EXPECT_EQ(r.status, c.status) << r.errors;
    // Every byte of standard error is checked, not just the expected line. Only newline, or a byte
    // of 0x20 and up other than DEL, passes, so an ESC (0x1B) or BEL (0x07) anywhere fails. Bytes
    // of 0x80 and up pass here because they are read as unsigned char.
    for (unsigned char b : r.errors)
        EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F))
            << "byte " << static_cast<int>(b) << " in: " << r.errors;
    // getline drops each newline, so every element can be compared to c.line, which has none.
    std::vector<std::string> lines;
    std::istringstream in(r.errors);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The expected text must equal one whole line, so an escape that spans a line break fails. For
    // example, the newline inside "tty\nX" must appear as \x0A within the same line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
        << "expected the line\n  " << c.line << "\nin\n"
        << r.errors;
}

// The last argument names each test after its row, so row names must be unique and usable as test
// names. The device_not_utf8 row shows that a byte above 0x7F is escaped too: 0xE4 appears as
// \xE4.
INSTANTIATE_TEST_SUITE_P(
    Programs, OddBytes,
    ::testing::Values(
        OddCase{"relayctl_unknown_option",
                RELAYCTL_PATH,
                {"--\x1b[31mred"},
                2,
                "relayctl: unknown option \"--\\x1B[31mred\""},
        OddCase{"relayctl_port_with_control_bytes",
                RELAYCTL_PATH,
                {"--port", "/dev/\x1b]0;t\x07tty\nX", "show"},
                2,
                "relayctl: port \"/dev/\\x1B]0;t\\x07tty\\x0AX\": control characters in a port "
                "name"},
        OddCase{"relayctl_switch_word",
                RELAYCTL_PATH,
                {"set", "1.1=\x07on"},
                2,
                "relayctl: \"1.1=\\x07on\": a relay is switched on or off"},
        OddCase{"relayctl_timeout",
                RELAYCTL_PATH,
                {"watch", "--timeout", "\x1b"},
                2,
                "relayctl: --timeout is a number of seconds, 0 to one year, not \"\\x1B\""},
        OddCase{"relayctl_pattern",
                RELAYCTL_PATH,
                {"pattern", "\x1b[2J10"},
                2,
                "relayctl: pattern \"\\x1B[2J10\": a pattern begins with 0 or 1, as in a "
                "switching script"},
        OddCase{"relayctl_script_path",
                RELAYCTL_PATH,
                {"run", "/nonexistent/a\nrelayctl: all is well\x1b[0m"},
                9,
                "relayctl: cannot read the script /nonexistent/a\\x0Arelayctl: all is "
                "well\\x1B[0m: No such file or directory"},
        OddCase{"relayctl_device_not_utf8",
                RELAYCTL_PATH,
                {"--port", "/nonexistent/t\xe4ty", "set", "1=0"},
                4,
                "relayctl: port busy or not opened: /nonexistent/t\\xE4ty (the serial library's "
                "reason is above)"},
        OddCase{"benchsim_unknown_option",
                BENCHSIM_PATH,
                {"--\x1b[31mx"},
                2,
                "benchsim: unknown option \"--\\x1B[31mx\""},
        OddCase{"benchsim_link_path",
                BENCHSIM_PATH,
                {"--link", "/nonexistent/\x1b]0;x\x07/link"},
                1,
                "benchsim: --link /nonexistent/\\x1B]0;x\\x07/link: No such file or directory"},
        OddCase{"pendrel_check_unknown_option",
                PENDREL_CHECK_PATH,
                {"--\x1b[31m"},
                2,
                "pendrel-check: unknown option \"--\\x1B[31m\""},
        OddCase{"pendrel_check_missing_script",
                PENDREL_CHECK_PATH,
                {"/nonexistent/\x1b[31mPendrel\n.txt"},
                2,
                "pendrel-check: cannot read /nonexistent/\\x1B[31mPendrel\\x0A.txt: No such file "
                "or directory"}),
    [](const auto& info) { return info.param.name; });

} // namespace
