// The timing diagram read back as XML: the 32 lanes in the panel's order and
// the spans in which each relay is on.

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
};

Drawn readBack(const std::string& svg)
{
    Drawn drawn;
    QXmlStreamReader xml(QString::fromStdString(svg));
    std::string lane;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isEndElement() && xml.name() == QStringLiteral("g"))
            lane.clear();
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
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return drawn;
}

std::string svgOf(const std::string& script)
{
    std::string dir = (std::filesystem::temp_directory_path() / "timingsvg-XXXXXX").string();
    ::mkdtemp(dir.data());
    const std::string file = dir + "/Pendrel.txt";
    std::ofstream(file, std::ios::binary) << script;
    const auto result = scriptcheck::checkScript(file);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(result.has_value());
    return result ? scriptcheck::timingSvg(*result, "Pendrel.txt <test>") : std::string();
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

} // namespace
