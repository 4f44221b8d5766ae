// The timing diagram read back as XML: the 32 lanes in the panel's order, the
// spans in which each relay is on, a well-formed picture whatever bytes the
// script holds, and a bounded picture however long the run.

#include "scriptcheck/script_check.h"
#include "scriptcheck/timing_svg.h"

#include <QString>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Drawn {
    std::vector<std::string> laneIds; // in document order
    std::map<std::string, std::vector<std::string>> onSpans; // lane -> "from-to"
    std::vector<int> stepTimes;
    std::vector<int> warningLines;
    std::string leftOut; // the note on the steps left out, if any
    std::string text; // all character data, joined
};

// The picture is handed over as bytes, so the reader decodes them as the
// document's declaration says (UTF-8) and fails on anything not well-formed.
Drawn readBack(const std::string& svg)
{
    Drawn drawn;
    QXmlStreamReader xml(QByteArray(svg.data(), static_cast<qsizetype>(svg.size())));
    bool inLeftOut = false;
    std::string lane;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement() && xml.name() == QStringLiteral("g"))
            lane.clear();
        if (xml.isCharacters()) {
            drawn.text += xml.text().toString().toStdString() + "\n";
            if (inLeftOut)
                drawn.leftOut += xml.text().toString().toStdString();
        }
        if (xml.isEndElement())
            inLeftOut = false;
        if (!xml.isStartElement())
            continue;
        const auto attrs = xml.attributes();
        const std::string id = attrs.value("id").toString().toStdString();
        const std::string cls = attrs.value("class").toString().toStdString();
        if (xml.name() == QStringLiteral("g") && id.rfind("lane-", 0) == 0) {
            lane = id;
            drawn.laneIds.push_back(id);
        } else if (xml.name() == QStringLiteral("rect") && cls == "on" && !lane.empty()) {
            drawn.onSpans[lane].push_back(attrs.value("data-from").toString().toStdString() + "-"
                                          + attrs.value("data-to").toString().toStdString());
        } else if (xml.name() == QStringLiteral("g") && cls == "stepmark") {
            drawn.stepTimes.push_back(attrs.value("data-time").toInt());
        } else if (xml.name() == QStringLiteral("g") && cls == "warning") {
            drawn.warningLines.push_back(attrs.value("data-line").toInt());
        } else if (xml.name() == QStringLiteral("text") && cls == "leftout") {
            inLeftOut = true;
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return drawn;
}

std::string svgOf(const std::string& script, const std::string& title = "Pendrel.txt <test>")
{
    std::string dir = (std::filesystem::temp_directory_path() / "timingsvg-XXXXXX").string();
    ::mkdtemp(dir.data());
    const std::string file = dir + "/Pendrel.txt";
    std::ofstream(file, std::ios::binary) << script;
    const auto result = scriptcheck::checkScript(file);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(result.has_value());
    return result ? scriptcheck::timingSvg(*result, title) : std::string();
}

TEST(TimingSvg, LanesRunFromR1Relay8ToR4Relay1)
{
    const Drawn drawn = readBack(svgOf("1,100\nStop\n"));
    ASSERT_EQ(drawn.laneIds.size(), 32u);
    EXPECT_EQ(drawn.laneIds.front(), "lane-R1-8");
    EXPECT_EQ(drawn.laneIds[7], "lane-R1-1");
    EXPECT_EQ(drawn.laneIds[8], "lane-R2-8");
    EXPECT_EQ(drawn.laneIds.back(), "lane-R4-1");
}

TEST(TimingSvg, OnSpansFollowTheExampleScript)
{
    const Drawn drawn = readBack(svgOf("11110000000000000000000000000000,1000\n"
                                       "00001111000000000000000000000000,1000\n"
                                       "00000000000000000000000011111111\n"
                                       "2000\nEndl\n"));
    // One loop: from the click to the "Endl" step at 4050 ms.
    using Spans = std::vector<std::string>;
    EXPECT_EQ(drawn.onSpans.at("lane-R1-8"), Spans{"50-1050"});
    EXPECT_EQ(drawn.onSpans.at("lane-R1-5"), Spans{"50-1050"});
    EXPECT_EQ(drawn.onSpans.at("lane-R1-4"), Spans{"1050-2050"});
    EXPECT_EQ(drawn.onSpans.at("lane-R1-1"), Spans{"1050-2050"});
    EXPECT_EQ(drawn.onSpans.at("lane-R4-8"), Spans{"2050-4050"});
    EXPECT_EQ(drawn.onSpans.at("lane-R4-1"), Spans{"2050-4050"});
    EXPECT_EQ(drawn.onSpans.count("lane-R2-8"), 0u);
    EXPECT_EQ(drawn.stepTimes, (std::vector<int>{50, 1050, 2050}));
    EXPECT_TRUE(drawn.warningLines.empty());
}

TEST(TimingSvg, WarningsAreMarkedAndTextIsEscaped)
{
    const Drawn drawn = readBack(svgOf("1,500\n<stop>&\nStop\n"));
    EXPECT_EQ(drawn.warningLines, (std::vector<int>{1, 2}));
    EXPECT_EQ(drawn.stepTimes, (std::vector<int>{50, 550, 1050}));
}

// The reader this test relies on refuses what is not well-formed: bytes that
// are not UTF-8, and characters XML 1.0 does not allow.
TEST(TimingSvg, TheXmlReaderRefusesBadBytes)
{
    for (const std::string& body : {std::string("Pr\xFC"
                                                "fung"),
                                    std::string("a\x01z"), std::string("\xC3"),
                                    std::string("\xEF\xBF\xBE"), std::string("a\0z", 3)}) {
        const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><t>" + body + "</t>";
        QXmlStreamReader xml(QByteArray(doc.data(), static_cast<qsizetype>(doc.size())));
        while (!xml.atEnd())
            xml.readNext();
        EXPECT_TRUE(xml.hasError()) << "accepted " << ::testing::PrintToString(body);
    }
}

// Scripts that are not UTF-8 (and a file name that is not): every text in the
// picture is valid UTF-8 without forbidden characters, the odd bytes shown as
// \xNN.
struct OddTextCase {
    std::string name;
    std::string script;
    std::string title;
    std::string shown; // a text the picture must hold
};

void PrintTo(const OddTextCase& c, std::ostream* os)
{
    *os << c.name;
}

class OddText : public ::testing::TestWithParam<OddTextCase> { };

TEST_P(OddText, PictureIsWellFormed)
{
    const OddTextCase& c = GetParam();
    const std::string svg = svgOf(c.script, c.title);
    const Drawn drawn = readBack(svg);
    EXPECT_EQ(drawn.laneIds.size(), 32u);
    EXPECT_NE(drawn.text.find(c.shown), std::string::npos) << drawn.text;
}

// A string literal with its NUL bytes, all of it but the terminating one.
template <std::size_t N>
std::string withNuls(const char (&text)[N])
{
    return std::string(text, N - 1);
}

INSTANTIATE_TEST_SUITE_P(
    TimingSvg, OddText,
    ::testing::Values(OddTextCase{"Latin1Comment",
                                  "Schaltfolge f\xFCr den Pr\xFC"
                                  "fstand\n1,100\nStop\n",
                                  "Pendrel.txt",
                                  "Schaltfolge f\\xFCr den Pr\\xFC"
                                  "fstand"},
                      OddTextCase{"Latin1InAPattern",
                                  "1\xB0"
                                  "1,100\nStop\n",
                                  "Pendrel.txt", "position 2"},
                      OddTextCase{"Utf16LittleEndian",
                                  withNuls("\xFF\xFE"
                                           "1\0,\0"
                                           "1\0"
                                           "0\0"
                                           "0\0\n\0S\0t\0o\0p\0\n\0"),
                                  "Pendrel.txt", "\\xFF\\xFE1\\x00"},
                      OddTextCase{"Utf16BigEndian",
                                  withNuls("\xFE\xFF\0"
                                           "1\0,\0"
                                           "1\0"
                                           "0\0"
                                           "0\0\n\0S\0t\0o\0p\0\n"),
                                  "Pendrel.txt", "\\xFE\\xFF\\x001"},
                      OddTextCase{"InvalidUtf8AndControls",
                                  "\xC3(\x01\x1B[31m\xED\xA0\x80\xEF\xBF\xBF\xF8,x\nStop\n",
                                  "Pendrel.txt",
                                  "\\xC3(\\x01\\x1B[31m\\xED\\xA0\\x80\\xEF\\xBF\\xBF\\xF8"},
                      OddTextCase{"TitleThatIsNotUtf8", "1,100\nStop\n",
                                  "Pr\xFC"
                                  "fung.txt",
                                  "Pr\\xFCfung.txt"}),
    [](const auto& info) { return info.param.name; });

// A run of more steps than the picture draws: the first kMaxDrawnSteps are
// drawn, the picture says how many were left out, ends where the first one
// left out falls, and stays small.
TEST(TimingSvg, LongRunIsDrawnInPart)
{
    std::string script;
    for (int i = 0; i < 2000; ++i)
        script += std::string(32, i % 2 ? '0' : '1') + ",20\n";
    const std::string svg = svgOf(script + "Stop\n");
    const Drawn drawn = readBack(svg);
    EXPECT_EQ(drawn.stepTimes.size(), scriptcheck::kMaxDrawnSteps);
    EXPECT_EQ(drawn.stepTimes.back(), 50 + 20 * int(scriptcheck::kMaxDrawnSteps - 1));
    EXPECT_EQ(drawn.leftOut, "first 300 of 2001 steps drawn; pendrel-check's listing has them all");
    // The last span drawn ends where the first step left out falls.
    EXPECT_EQ(drawn.onSpans.at("lane-R1-8").back(), "6010-6030");
    EXPECT_LT(svg.size(), 1000000u);
}

// A looping script longer than the picture draws is cut the same way.
TEST(TimingSvg, LongLoopIsDrawnInPart)
{
    std::string script;
    for (int i = 0; i < 400; ++i)
        script += std::string(32, i % 2 ? '0' : '1') + ",10\n";
    const Drawn drawn = readBack(svgOf(script + "Endl\n"));
    EXPECT_EQ(drawn.stepTimes.size(), scriptcheck::kMaxDrawnSteps);
    EXPECT_EQ(drawn.leftOut, "first 300 of 400 steps drawn; pendrel-check's listing has them all");
}

// Warnings beyond kMaxDrawnWarnings are counted, not listed.
TEST(TimingSvg, ManyWarningsAreCounted)
{
    std::string script;
    for (int i = 0; i < 100; ++i)
        script += "x" + std::to_string(i) + "\n";
    const Drawn drawn = readBack(svgOf(script + "Stop\n"));
    EXPECT_EQ(drawn.warningLines.size(), scriptcheck::kMaxDrawnWarnings);
    EXPECT_NE(drawn.text.find("and 60 more warnings"), std::string::npos);
}

} // namespace
