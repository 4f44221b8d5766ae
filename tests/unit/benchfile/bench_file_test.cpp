// Reading a bench file: what a good file gives, every fault it can hold with
// the place the error names, and names against numbers.

#include "benchfile/bench_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <unistd.h>

using namespace benchfile;

namespace {

// Hands back the parsed bench or, on an error, records a non-fatal failure with the error's text
// and returns a shared empty BenchFile, so the calling test goes on and its size assertions stop
// it rather than a failed std::get.
const BenchFile& parsed(const std::variant<BenchFile, BenchFileError>& result)
{
    if (const auto* error = std::get_if<BenchFileError>(&result))
        ADD_FAILURE() << error->text();
    static const BenchFile empty;
    const auto* bench = std::get_if<BenchFile>(&result);
    return bench ? *bench : empty;
}

constexpr const char* kGoodFile = R"(# the bench in room 2
[relays]
dut_power = "2.3"
load_a = "1.1"
load-b = "4.8"

[inputs]
dut_ready = 7
_last = 30

[interlocks]
loads = ["load_a", "load-b", "3.2"]

[safe]
pattern = "00000000001000000000000000000000"
)";

TEST(BenchFileRead, GoodFileGivesNamesInterlocksAndSafeState)
{
    const auto result = BenchFile::parse(kGoodFile, "bench.toml");
    const BenchFile& bench = parsed(result);
    ASSERT_EQ(bench.relays().size(), 3u);
    EXPECT_EQ(bench.relays()[0].name, "dut_power");
    EXPECT_EQ(bench.relays()[0].relay, (RelayRef{2, 3}));
    EXPECT_EQ(bench.relays()[2].relay, (RelayRef{4, 8}));
    ASSERT_EQ(bench.inputs().size(), 2u);
    EXPECT_EQ(bench.inputs()[1].input, 30);
    ASSERT_EQ(bench.interlocks().size(), 1u);
    EXPECT_EQ(bench.interlocks()[0].name, "loads");
    // Names resolve to their relays and "3.2" is taken as is, in the order written.
    EXPECT_EQ(bench.interlocks()[0].members, (std::vector<RelayRef>{{1, 1}, {4, 8}, {3, 2}}));
    EXPECT_EQ(bench.interlocks()[0].place, (Place{12, 1}));
    // Position 11 is card 2's third position from the left: relay 6, weight 32,
    // as in a switching script.
    EXPECT_TRUE(bench.safeGiven());
    // Each card's eight positions give one number: card 1 is positions 1 to 8, card 2 positions 9
    // to 16.
    EXPECT_EQ(bench.safeState(), (std::array<int, 4>{0, 32, 0, 0}));
    EXPECT_EQ(bench.path(), "bench.toml");
}

TEST(BenchFileRead, EmptyFileIsABenchWithoutRulesAndAllOffSafe)
{
    // An empty text is a valid file: no tables give no rules and a safe state of all relays off,
    // with safeGiven false to tell it from a written pattern.
    const auto result = BenchFile::parse("", "empty.toml");
    const BenchFile& bench = parsed(result);
    EXPECT_TRUE(bench.relays().empty());
    EXPECT_TRUE(bench.interlocks().empty());
    EXPECT_FALSE(bench.safeGiven());
    EXPECT_EQ(bench.safeState(), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(BenchFileRead, InterlocksMayNameRelaysDefinedFurtherDown)
{
    // Members are resolved only after the whole file is read, so a, defined below the [interlocks]
    // table, still gives 1.1.
    const auto result = BenchFile::parse(
        "[interlocks]\npair = [\"a\", \"b\"]\n[relays]\na = \"1.1\"\nb = \"1.2\"\n", "x.toml");
    const BenchFile& bench = parsed(result);
    ASSERT_EQ(bench.interlocks().size(), 1u);
    EXPECT_EQ(bench.interlocks()[0].members, (std::vector<RelayRef>{{1, 1}, {1, 2}}));
}

// One faulty file: place is the line and column, counted from 1, that the error must name.
struct FaultCase {
    std::string name;
    std::string text;
    Place place;
    std::string says; // a part of the message
};

// Lets gtest show a case by its name instead of its bytes.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class Faults : public ::testing::TestWithParam<FaultCase> { };

TEST_P(Faults, NamedWithLineAndColumn)
{
    const FaultCase& c = GetParam();
    const auto result = BenchFile::parse(c.text, "b.toml");
    const auto* error = std::get_if<BenchFileError>(&result);
    ASSERT_NE(error, nullptr) << "read without an error";
    EXPECT_EQ(error->place, c.place) << error->text();
    // An empty says, as in NotToml, is found in any message, so only the place is checked then.
    EXPECT_NE(error->message.find(c.says), std::string::npos) << error->text();
    EXPECT_EQ(error->text(),
              "b.toml:" + std::to_string(c.place.line) + ":" + std::to_string(c.place.column)
                  + ": error: " + error->message);
}

// Columns point at the piece at fault: 5 is the value after "a = ", 1 the key, 2 a table's name
// just after its bracket, 11 the string after "pattern = ", and for a list the member itself, as
// in ["1.1", "lamp"] where lamp's quote is column 13.
INSTANTIATE_TEST_SUITE_P(
    Files, Faults,
    ::testing::Values(
        FaultCase{"NotToml", "[relays]\nx = \n", {2, 5}, ""},
        FaultCase{"DuplicateKeyIsTomlsOwnError",
                  "[relays]\na = \"1.1\"\na = \"1.2\"\n",
                  {3, 5},
                  "cannot redefine"},
        FaultCase{"UnknownTable", "[relay]\na = \"1.1\"\n", {1, 2}, "unknown key \"relay\""},
        FaultCase{"TopLevelValue", "a = \"1.1\"\n", {1, 1}, "unknown key \"a\""},
        FaultCase{"RelaysNotATable", "relays = 3\n", {1, 1}, "not a table"},
        FaultCase{"RelayNotAString", "[relays]\na = 1.1\n", {2, 5}, "not a string"},
        FaultCase{"RelayCardFive", "[relays]\na = \"5.1\"\n", {2, 5}, "card 1 to 4"},
        FaultCase{"RelayNine", "[relays]\na = \"1.9\"\n", {2, 5}, "relay 1 to 8"},
        FaultCase{"RelayZero", "[relays]\na = \"1.0\"\n", {2, 5}, "relay 1 to 8"},
        FaultCase{"RelayWithBlank", "[relays]\na = \"1. 2\"\n", {2, 5}, "card.relay"},
        FaultCase{"RelayNamedTwice",
                  "[relays]\na = \"1.1\"\nb = \"1.1\"\n",
                  {3, 5},
                  "relay 1.1 is named twice: \"a\" and \"b\""},
        FaultCase{"NameLooksLikeARelay", "[relays]\n\"2.3\" = \"1.1\"\n", {2, 1}, "not a name"},
        FaultCase{"NameIsANumber", "[inputs]\n7 = 8\n", {2, 1}, "not a name"},
        FaultCase{
            "NameWithDotIsATable", "[relays]\na.b = \"1.1\"\n", {2, 1}, "is a table, not a string"},
        FaultCase{"InputZero", "[inputs]\na = 0\n", {2, 5}, "is 0, not an input number 1 to 30"},
        FaultCase{"InputThirtyOne", "[inputs]\na = 31\n", {2, 5}, "31, not an input number"},
        FaultCase{"InputAsString", "[inputs]\na = \"7\"\n", {2, 5}, "a string, not an input"},
        FaultCase{"InputNamedTwice", "[inputs]\na = 3\nb = 3\n", {3, 5}, "named twice"},
        FaultCase{"InterlockNotAList", "[interlocks]\nx = \"1.1\"\n", {2, 5}, "not a list"},
        FaultCase{"InterlockOfOne", "[interlocks]\nx = [\"1.1\"]\n", {2, 5}, "at least two"},
        FaultCase{"InterlockUnknownName",
                  "[interlocks]\nx = [\"1.1\", \"lamp\"]\n",
                  {2, 13},
                  "\"lamp\" is no relay of [relays]"},
        FaultCase{"InterlockSameRelayTwice",
                  "[relays]\na = \"1.1\"\n[interlocks]\nx = [\"a\", \"1.1\"]\n",
                  {4, 11},
                  "names relay 1.1 twice"},
        FaultCase{"InterlockMemberNumber",
                  "[interlocks]\nx = [\"1.1\", 2]\n",
                  {2, 13},
                  "an integer, not a relay name"},
        FaultCase{"SafeWithoutPattern", "[safe]\n", {1, 1}, "[safe] has no pattern"},
        FaultCase{"SafeUnknownKey", "[safe]\npatern = \"0\"\n", {2, 1}, "unknown key \"patern\""},
        FaultCase{"SafeShort", "[safe]\npattern = \"0000\"\n", {2, 11}, "not 32 positions"},
        FaultCase{"SafeLong",
                  "[safe]\npattern = \"000000000000000000000000000000000\"\n",
                  {2, 11},
                  "not 32 positions"},
        FaultCase{"SafeOtherCharacter",
                  "[safe]\npattern = \"0000000000000000000000000000000x\"\n",
                  {2, 11},
                  "not 32 positions of 0 and 1"},
        // Positions 8 and 16: relays 1.1 and 2.1, both on.
        FaultCase{"SafeBreaksAnInterlock",
                  "[interlocks]\nx = [\"1.1\", \"2.1\"]\n"
                  "[safe]\npattern = \"00000001000000010000000000000000\"\n",
                  {4, 11},
                  "the safe pattern breaks an interlock: interlock \"x\""}));

TEST(BenchFileNames, RelayByNameOrCardDotRelay)
{
    const auto result = BenchFile::parse(kGoodFile, "bench.toml");
    const BenchFile& bench = parsed(result);
    std::string error;
    EXPECT_EQ(bench.relayOf("dut_power", error), (RelayRef{2, 3}));
    EXPECT_EQ(bench.relayOf("4.8", error), (RelayRef{4, 8}));
    EXPECT_EQ(bench.relayOf("1.5", error), (RelayRef{1, 5})) << "unnamed relays stay usable";
    EXPECT_FALSE(bench.relayOf("dut_pwr", error));
    EXPECT_EQ(error, "no relay named \"dut_pwr\" in bench.toml");
    EXPECT_FALSE(bench.relayOf("dut_ready", error)) << "an input's name is no relay";
    EXPECT_FALSE(bench.relayOf("2.9", error));
    EXPECT_NE(error.find("not card.relay"), std::string::npos) << error;
    EXPECT_EQ(bench.describe(RelayRef{2, 3}), "dut_power (2.3)");
    EXPECT_EQ(bench.describe(RelayRef{1, 5}), "1.5");
}

TEST(BenchFileNames, InputByNameOrNumber)
{
    const auto result = BenchFile::parse(kGoodFile, "bench.toml");
    const BenchFile& bench = parsed(result);
    std::string error;
    EXPECT_EQ(bench.inputOf("dut_ready", error), 7);
    EXPECT_EQ(bench.inputOf("7", error), 7);
    EXPECT_EQ(bench.inputOf("30", error), 30);
    // Input numbers are 1 to 30 in plain decimal: a leading zero, an empty text, a sign and a
    // relay's name are all refused, each with a message.
    for (const char* bad : {"0", "31", "07", "", "-1", "dut_power"}) {
        EXPECT_FALSE(bench.inputOf(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    // The reverse lookup gives the name written for a number, or nothing for an unnamed input such
    // as 8.
    EXPECT_EQ(bench.nameOfInput(30), "_last");
    EXPECT_EQ(bench.nameOfInput(8), std::nullopt);
}

TEST(BenchFileNames, ANameWithoutABenchFileSaysSo)
{
    // A default BenchFile stands for running without a bench file: names fail with a message
    // saying one is needed, not that the name is unknown.
    const BenchFile none;
    std::string error;
    EXPECT_FALSE(none.relayOf("dut_power", error));
    EXPECT_EQ(error, "relay name \"dut_power\" needs a bench file");
    EXPECT_FALSE(none.inputOf("dut_ready", error));
    EXPECT_EQ(error, "input name \"dut_ready\" needs a bench file");
}

class BenchFileLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX with a fresh name and creates the folder, so tests running
        // at once do not share files.
        char dir[] = "/tmp/benchfile-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    // Removes the folder and every file written into it after each test.
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = m_dir + "/" + name;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the path is used.
        std::ofstream(path) << text;
        return path;
    }
    std::string m_dir;
};

TEST_F(BenchFileLoad, ReadsAFileAndNamesItInErrors)
{
    const auto good = BenchFile::load(write("good.toml", kGoodFile));
    EXPECT_EQ(parsed(good).relays().size(), 3u);
    const std::string badPath = write("bad.toml", "[relays]\na = \"9.9\"\n");
    const auto bad = BenchFile::load(badPath);
    ASSERT_TRUE(std::holds_alternative<BenchFileError>(bad));
    EXPECT_EQ(std::get<BenchFileError>(bad).text().rfind(badPath + ":2:5: error: ", 0), 0u)
        << std::get<BenchFileError>(bad).text();
}

TEST_F(BenchFileLoad, MissingDirectoryAndHugeFilesAreRefused)
{
    const auto missing = BenchFile::load(m_dir + "/none.toml");
    ASSERT_TRUE(std::holds_alternative<BenchFileError>(missing));
    // A file that cannot be opened has no line or column: the text is the path, then the system's
    // reason.
    EXPECT_EQ(std::get<BenchFileError>(missing).text(),
              m_dir + "/none.toml: error: cannot read the bench file: No such file or directory");
    const auto directory = BenchFile::load(m_dir);
    ASSERT_TRUE(std::holds_alternative<BenchFileError>(directory));
    EXPECT_NE(std::get<BenchFileError>(directory).message.find("not a regular file"),
              std::string::npos);
    // One byte over kMaxFileBytes, all '#': a file of nothing but comments, so the refusal can
    // only come from its size.
    const auto huge = BenchFile::load(write("huge.toml", std::string(kMaxFileBytes + 1, '#')));
    ASSERT_TRUE(std::holds_alternative<BenchFileError>(huge));
    EXPECT_NE(std::get<BenchFileError>(huge).message.find("larger than"), std::string::npos);
}

} // namespace
