// benchsim --decode --vcd: traces drawn as waveforms, read back by a small VCD
// reader of the test's own (the e2e test reads them with sigrok as well).
#include "benchsim/simcore/vcd_writer.h"
#include "tests/unit/benchsim/trace_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tracelines::at;
using tracelines::join;
using tracelines::Lines;
using tracelines::tx;

// What a dump says: its signals by name, and every change after the initial
// values as "TIME NAME=VALUE", in order.
struct Dump {
    // Signal names in declaration order, as the $var lines give them.
    std::vector<std::string> names;
    // Filled from the $dumpvars block and keyed by signal name, not by the dump's short id.
    std::map<std::string, std::string> initial; // name -> value
    // Each change outside $dumpvars, stamped with the last '#' time read before it.
    Lines changes;
    // The words between the keyword and its $end, joined by single spaces.
    std::string timescale, date;
    // The last '#' stamp read; -1 until one is read, and the closing stamp when the dump is done.
    long lastTime = -1;
    // Cleared when a stamp is lower than the one before, or repeats a nonzero stamp.
    bool timesRise = true;
};

// Reads the dump one whitespace-separated word at a time, first the definitions up to
// $enddefinitions, then the values; a scalar change must come as one word, its first character the
// value and the rest the id.
Dump readDump(const std::string& text)
{
    Dump dump;
    std::istringstream in(text);
    // Short id of each $var to its name, so changes can be reported by name.
    std::map<std::string, std::string> byId;
    std::string word;
    // Starts at 0, so a change read before any '#' stamp counts as time 0.
    long now = 0;
    // definitions holds until $enddefinitions; inDumpvars marks the block of initial values.
    bool inDumpvars = false, definitions = true;
    while (in >> word) {
        if (definitions) {
            // Read as exactly five words: type, width, id, name and $end.
            if (word == "$var") {
                std::string type, width, id, name, end;
                in >> type >> width >> id >> name >> end;
                // Every relay, input and line flag is a single wire.
                EXPECT_EQ(width, "1");
                // emplace gives false for an id already taken, so each signal needs an id of its
                // own.
                EXPECT_TRUE(byId.emplace(id, name).second) << "id used twice: " << id;
                dump.names.push_back(name);
            } else if (word == "$timescale" || word == "$date") {
                std::string value, part;
                // Stops at $end or at the end of the input; "$timescale 1 us $end" gives "1 us".
                while (in >> part && part != "$end")
                    value += (value.empty() ? "" : " ") + part;
                (word == "$date" ? dump.date : dump.timescale) = value;
            } else if (word == "$enddefinitions") {
                // The word after $enddefinitions is its $end and is read here, so the value
                // section starts afterwards.
                definitions = false;
                in >> word; // $end
            }
            // Any other definition word, such as $scope or $upscope, is passed over.
            continue;
        }
        if (word == "$dumpvars") {
            inDumpvars = true;
        } else if (word == "$end") {
            inDumpvars = false;
        } else if (word[0] == '#') {
            const long t = std::stol(word.substr(1));
            // Example: #0 then #0 passes, because t is 0; #5 then #5 fails; #50 then #20 fails.
            if (t < now || (t == now && dump.lastTime >= 0 && t == dump.lastTime && t != 0))
                dump.timesRise = false;
            now = t;
            dump.lastTime = t;
        } else {
            // A value is 0, 1 or x.
            const std::string value = word.substr(0, 1), id = word.substr(1);
            const auto name = byId.find(id);
            EXPECT_NE(name, byId.end()) << "change of an undeclared id: " << word;
            // A failed EXPECT_NE does not stop the test, so the undeclared id is skipped here
            // rather than dereferencing end().
            if (name == byId.end())
                continue;
            // Inside $dumpvars the last value given for a name wins.
            if (inDumpvars)
                dump.initial[name->second] = value;
            else
                dump.changes.push_back(std::to_string(now) + " " + name->second + "=" + value);
        }
    }
    return dump;
}

// The writer is built from a scan of the whole trace, so the same text is read twice from two
// separate streams: first by scanTrace, then by readTrace, which hands each happening to the
// writer in order.
Dump dumpOf(const Lines& trace, std::uint64_t* latened = nullptr)
{
    std::string text;
    for (const std::string& l : trace)
        text += l + "\n";
    // A stream of its own for the scan, because reading it to the end leaves nothing for the
    // second pass.
    std::istringstream first(text);
    const benchsim::TraceScan scan = benchsim::scanTrace(benchsim::readerOf(first));
    std::istringstream second(text);
    std::ostringstream out;
    benchsim::VcdWriter writer(out, scan);
    benchsim::readTrace(benchsim::readerOf(second),
                        [&writer](const benchsim::LineHappening& h) { writer.take(h); });
    // finish() runs before out.str() is read, so whatever it writes, such as the closing stamp
    // EndsAfterItsLastChange checks, is in the text parsed.
    writer.finish();
    // latened is optional; only OutOfOrderTimesAreCounted asks for the count of out-of-order
    // times.
    if (latened)
        *latened = writer.latened();
    return readDump(out.str());
}

// The text after the port, as an open event.
const std::string kOpen = "open /dev/pts/3 9600,N,8,2";

TEST(VcdWriter, SignalsOfOnePortCarryTheirPlainNames)
{
    const Dump dump = dumpOf({at(0, 1, kOpen)});
    // 65 signals: four cards of eight relays (0..31), 30 inputs (32..61), then the three line
    // flags.
    ASSERT_EQ(dump.names.size(), 65u);
    EXPECT_EQ(dump.names.front(), "card1.relay1");
    EXPECT_EQ(dump.names[7], "card1.relay8");
    EXPECT_EQ(dump.names[31], "card4.relay8");
    EXPECT_EQ(dump.names[32], "input1");
    EXPECT_EQ(dump.names[61], "input30");
    EXPECT_EQ(Lines(dump.names.end() - 3, dump.names.end()),
              (Lines{"line.open", "line.hangup", "line.torn"}));
    // One tick per microsecond, the unit of the trace times.
    EXPECT_EQ(dump.timescale, "1 us");
    // The wall-clock time of the trace's first line, at microsecond 0.
    EXPECT_EQ(dump.date, "2026-12-13T10:00:00.000000Z");
    // Unknown until the trace says: relays, inputs and whether the port is open.
    EXPECT_EQ(dump.initial.at("card3.relay5"), "x");
    EXPECT_EQ(dump.initial.at("input17"), "x");
    EXPECT_EQ(dump.initial.at("line.open"), "x");
    // The hangup and torn flags start at 0, while relays, inputs and line.open start unknown.
    EXPECT_EQ(dump.initial.at("line.hangup"), "0");
    EXPECT_EQ(dump.initial.at("line.torn"), "0");
    EXPECT_TRUE(dump.timesRise);
}

TEST(VcdWriter, SeveralPortsCarryTheirPortInEveryName)
{
    const Dump dump = dumpOf({at(0, 2, kOpen), at(5, 11, kOpen)});
    // Two ports give two blocks of 65; the second, COM11's, starts at index 65.
    ASSERT_EQ(dump.names.size(), 130u);
    EXPECT_EQ(dump.names.front(), "COM2.card1.relay1");
    EXPECT_EQ(dump.names[65], "COM11.card1.relay1");
    EXPECT_EQ(dump.names.back(), "COM11.line.torn");
    // Equal sizes mean that no two signals share a name.
    EXPECT_EQ(std::set<std::string>(dump.names.begin(), dump.names.end()).size(), 130u);
}

struct DumpCase {
    const char* name;
    Lines trace;
    Lines changes; // after the initial values, in order
};

// Makes gtest print the row's name in its messages instead of the row's bytes.
void PrintTo(const DumpCase& c, std::ostream* os)
{
    *os << c.name;
}

// The changes a row expects, with the closing time stamp one microsecond
// after the last change left out (it carries no change).
const DumpCase kDumps[] = {
    {"frame_sets_its_card_at_its_last_byte",
     join({{at(0, 1, kOpen)}, tx(100, 1, {27, 2, 64, 0x81, 0})}),
     {"0 line.open=1", "104 card2.relay1=1", "104 card2.relay2=0", "104 card2.relay3=0",
      "104 card2.relay4=0", "104 card2.relay5=0", "104 card2.relay6=0", "104 card2.relay7=0",
      "104 card2.relay8=1"}},
    {"same_byte_again_changes_nothing",
     join(
         {tx(0, 1, {27, 4, 64, 1, 0}), tx(50, 1, {27, 4, 64, 1, 0}), tx(90, 1, {27, 4, 64, 3, 0})}),
     {"4 card4.relay1=1", "4 card4.relay2=0", "4 card4.relay3=0", "4 card4.relay4=0",
      "4 card4.relay5=0", "4 card4.relay6=0", "4 card4.relay7=0", "4 card4.relay8=0",
      "94 card4.relay2=1"}},
    {"torn_frame_moves_no_relay_and_marks_the_line_until_a_whole_frame",
     join({tx(0, 1, {27, 1, 65}), tx(10, 1, {27, 3, 64, 0, 0})}),
     {"0 line.torn=1", "14 card3.relay1=0", "14 card3.relay2=0", "14 card3.relay3=0",
      "14 card3.relay4=0", "14 card3.relay5=0", "14 card3.relay6=0", "14 card3.relay7=0",
      "14 card3.relay8=0", "14 line.torn=0"}},
    {"frame_for_card_5_moves_nothing", tx(0, 1, {27, 5, 64, 255, 0}), {}},
    {"answer_sets_its_group_at_the_answer",
     join({tx(0, 1, {33}), {at(700, 1, "rx 05")}}),
     {"700 input9=1", "700 input10=0", "700 input11=1", "700 input12=0", "700 input13=0",
      "700 input14=0", "700 input15=0", "700 input16=0"}},
    {"last_group_has_six_inputs_and_ignores_bits_6_and_7",
     join({tx(0, 1, {35}), {at(10, 1, "rx ff")}}),
     {"10 input25=1", "10 input26=1", "10 input27=1", "10 input28=1", "10 input29=1",
      "10 input30=1"}},
    // Time 0 is the trace's first event.
    {"event_bytes_set_one_input",
     {at(3, 1, "rx 9e"), at(8, 1, "rx 5e"), at(9, 1, "rx 07")},
     {"0 input30=1", "5 input30=0"}},
    {"unanswered_query_reports_nothing",
     join({tx(0, 1, {32}), {at(5, 1, "close")}}),
     {"5 line.open=0"}},
    {"hangup_until_the_close",
     {at(0, 1, kOpen), at(10, 1, "hangup"), at(20, 1, "close"), at(30, 1, kOpen)},
     {"0 line.open=1", "10 line.hangup=1", "20 line.open=0", "20 line.hangup=0", "30 line.open=1"}},
    {"refused_open_is_not_open", {at(0, 1, "refused /dev/x gone")}, {"0 line.open=0"}},
    {"lost_events_leave_relays_and_inputs_unknown",
     join({tx(0, 1, {27, 1, 64, 1, 0}),
           {at(10, 1, "rx 81"), "# lost 3 events"},
           tx(20, 1, {27, 1, 64, 1, 0})}),
     join({{"4 card1.relay1=1", "4 card1.relay2=0", "4 card1.relay3=0", "4 card1.relay4=0",
            "4 card1.relay5=0", "4 card1.relay6=0", "4 card1.relay7=0", "4 card1.relay8=0",
            "10 input1=1"},
           {"10 card1.relay1=x", "10 card1.relay2=x", "10 card1.relay3=x", "10 card1.relay4=x",
            "10 card1.relay5=x", "10 card1.relay6=x", "10 card1.relay7=x", "10 card1.relay8=x",
            "10 input1=x"},
           {"24 card1.relay1=1", "24 card1.relay2=0", "24 card1.relay3=0", "24 card1.relay4=0",
            "24 card1.relay5=0", "24 card1.relay6=0", "24 card1.relay7=0", "24 card1.relay8=0"}})},
    {"dropped_bursts_leave_the_relays_unknown",
     join({tx(0, 1, {27, 1, 64, 1, 0}), {at(10, 1, "drop 20")}}),
     {"4 card1.relay1=1", "4 card1.relay2=0", "4 card1.relay3=0", "4 card1.relay4=0",
      "4 card1.relay5=0", "4 card1.relay6=0", "4 card1.relay7=0", "4 card1.relay8=0",
      "10 card1.relay1=x", "10 card1.relay2=x", "10 card1.relay3=x", "10 card1.relay4=x",
      "10 card1.relay5=x", "10 card1.relay6=x", "10 card1.relay7=x", "10 card1.relay8=x"}},
    // Two processes append a batch each: times step back a little, and are
    // drawn at the time before; a jump back of over a second is a new clock.
    {"times_that_go_back_are_drawn_at_the_time_before",
     {at(0, 1, kOpen), at(50000, 1, "rx 81"), at(20000, 2, kOpen)},
     {"0 COM1.line.open=1", "50000 COM1.input1=1", "50000 COM2.line.open=1"}},
    {"a_clock_that_starts_again_goes_on_from_there",
     {at(5000000, 1, kOpen), at(5000100, 1, "rx 81"), at(10, 1, "rx 41"), at(30, 1, "rx 82")},
     {"0 line.open=1", "100 input1=1", "100 input1=0", "120 input2=1"}},
};

class VcdDumps : public ::testing::TestWithParam<DumpCase> { };

TEST_P(VcdDumps, ChangesAsTheCardsAndTheModuleSawThem)
{
    // Every row must give exactly its changes, and stamps that never go back, even for rows whose
    // trace times step back.
    const DumpCase& c = GetParam();
    const Dump dump = dumpOf(c.trace);
    EXPECT_EQ(dump.changes, c.changes);
    EXPECT_TRUE(dump.timesRise);
}

// Test names come from the row names, so these must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, VcdDumps, ::testing::ValuesIn(kDumps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VcdWriter, OutOfOrderTimesAreCounted)
{
    std::uint64_t latened = 0;
    // 20000 comes after 50000, a step back of 30 ms, under a second and so not a new clock, and is
    // counted once.
    dumpOf({at(0, 1, kOpen), at(50000, 1, "rx 81"), at(20000, 1, "rx 82")}, &latened);
    EXPECT_EQ(latened, 1u);
}

// The dump ends one microsecond after its last change, so a viewer that ends
// at the last time stamp still shows that change.
TEST(VcdWriter, EndsAfterItsLastChange)
{
    // The close at 40 is the last change, so the final stamp is 41.
    const Dump dump = dumpOf({at(0, 1, kOpen), at(40, 1, "close")});
    EXPECT_EQ(dump.lastTime, 41);
}

} // namespace
