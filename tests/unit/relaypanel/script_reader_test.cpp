// The switching script's item reader: the items a text gives, with where each
// starts and what the reader noticed about it.

#include "relaypanel/core/script_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using relaypanel::ScriptItemText;
using relaypanel::ScriptReader;

namespace {

// "text@line:column" plus the flags as letters (q quoted, u unclosed quote,
// a text after quote, t truncated), e.g. "a,b@1:3".
std::string describe(const ScriptItemText& item)
{
    std::string out
        = item.text + "@" + std::to_string(item.line) + ":" + std::to_string(item.column);
    // The flags are appended in the fixed order q, u, a, t, so an expected string must list them
    // in that order, as in "1000@1:1 q a".
    if (item.has(ScriptItemText::kQuoted))
        out += " q";
    if (item.has(ScriptItemText::kUnclosedQuote))
        out += " u";
    if (item.has(ScriptItemText::kTextAfterQuote))
        out += " a";
    if (item.has(ScriptItemText::kTruncated))
        out += " t";
    return out;
}

// Reads items until next() gives none and turns each one into its describe() string, so one vector
// comparison checks the text, place and flags of every item together. It also requires that
// running out of items leaves the reader at its end.
std::vector<std::string> readAll(const std::string& input)
{
    // The buffer is declared before the reader, so it is destroyed after the reader.
    std::stringbuf buffer(input);
    ScriptReader reader(buffer);
    std::vector<std::string> items;
    while (auto item = reader.next())
        items.push_back(describe(*item));
    EXPECT_TRUE(reader.atEnd());
    EXPECT_FALSE(reader.next()); // the end stays the end
    return items;
}

// One table row. The name becomes the test's name through the lambda at the end of the
// instantiation, so each name must be unique and made only of letters, digits and underscores, as
// GoogleTest requires for parameter names.
struct ReaderCase {
    std::string name;
    std::string input;
    std::vector<std::string> expected;
};

// Lets GoogleTest print a failing case as its name instead of a byte dump of the whole struct.
void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class ItemReading : public ::testing::TestWithParam<ReaderCase> { };

TEST_P(ItemReading, Items)
{
    // Comparing whole vectors shows extra, missing and misplaced items in one failure message.
    EXPECT_EQ(readAll(GetParam().input), GetParam().expected);
}

// Thirty-two characters long. In ExampleScript the comma after it is column 33, so "1000" starts
// at column 34. In FortyCharacterPattern eight more characters put the comma at column 41 and "7"
// at column 42.
const std::string k32 = "11110000000000000000000000000000";

INSTANTIATE_TEST_SUITE_P(
    Reader, ItemReading,
    ::testing::Values(
        ReaderCase{"ExampleScript",
                   k32
                       + ",1000\n00001111000000000000000000000000,1000\n"
                         "00000000000000000000000011111111\n2000\nStop\n",
                   {k32 + "@1:1", "1000@1:34", "00001111000000000000000000000000@2:1", "1000@2:34",
                    "00000000000000000000000011111111@3:1", "2000@4:1", "Stop@5:1"}},
        ReaderCase{
            "CommasSeparateItemsOnOneLine", "a,b,c\nd", {"a@1:1", "b@1:3", "c@1:5", "d@2:1"}},
        ReaderCase{
            "EmptyItemBetweenCommas", "1,,2\n,\nx", {"1@1:1", "@1:3", "2@1:4", "@2:1", "x@3:1"}},
        ReaderCase{"TrailingCommaAddsNoItem", "a,\nb", {"a@1:1", "b@2:1"}},
        ReaderCase{"BlanksAndTabsBeforeAnItemArePassedOver",
                   "  \t 1111, \t500\n",
                   {"1111@1:5", "500@1:12"}},
        ReaderCase{"BlanksAfterAnItemAreKept", "250 ms ,x", {"250 ms @1:1", "x@1:9"}},
        ReaderCase{"QuotedItemHoldsCommas", "\"a,b\",c\n", {"a,b@1:1 q", "c@1:7"}},
        ReaderCase{"QuotedItemAfterBlanks", "  \"Stop\"\n1", {"Stop@1:3 q", "1@2:1"}},
        ReaderCase{"EmptyQuotedItem", "\"\"\nx", {"@1:1 q", "x@2:1"}},
        ReaderCase{"TextAfterClosingQuoteIsPassedOver",
                   "\"1000\"ms,x\n\"a\" \ny",
                   {"1000@1:1 q a", "x@1:10", "a@2:1 q", "y@3:1"}},
        // A quoted item runs to the next double quote, line ends included.
        ReaderCase{
            "QuotedItemHoldsALineEnd", "\"1\n0\",100\nStop", {"1\n0@1:1 q", "100@2:4", "Stop@3:1"}},
        ReaderCase{
            "QuotedItemHoldsCrLfAndLoneCr", "\"a\r\nb\rc\"\r\nx", {"a\r\nb\rc@1:1 q", "x@4:1"}},
        ReaderCase{"QuotedEmptyLinesAreKept", "\"\n\n\"\nx", {"\n\n@1:1 q", "x@4:1"}},
        ReaderCase{"TextAfterAQuoteThatEndsOnALaterLine", "\"a\nb\"c,d", {"a\nb@1:1 q a", "d@2:5"}},
        ReaderCase{"QuotedItemAfterBlanksOnALaterLine",
                   "x,  \"y\nz\" ,w",
                   {"x@1:1", "y\nz@1:5 q", "w@2:5"}},
        // A quote that is never closed takes the rest of the file.
        ReaderCase{"UnclosedQuoteRunsToTheEnd", "\"abc\ndef", {"abc\ndef@1:1 q u"}},
        ReaderCase{"StrayQuoteSwallowsTheRest", "x,\"y\nStop\n", {"x@1:1", "y\nStop\n@1:3 q u"}},
        ReaderCase{"UnclosedQuoteAtTheEndOfTheFile", "x,\"ab", {"x@1:1", "ab@1:3 q u"}},
        ReaderCase{"QuoteInsideAnItemIsText", "a\"b,c", {"a\"b@1:1", "c@1:5"}},
        ReaderCase{"CrLfEndsALine", "a\r\nb\r\n", {"a@1:1", "b@2:1"}},
        ReaderCase{"LoneCrEndsALine", "a\rb\r", {"a@1:1", "b@2:1"}},
        ReaderCase{"LoneLfEndsALine", "a\nb", {"a@1:1", "b@2:1"}},
        ReaderCase{"MixedLineEnds", "a\r\rb\n\r\nc\r\n\nd", {"a@1:1", "b@3:1", "c@5:1", "d@7:1"}},
        ReaderCase{"EmptyLinesAndBlankLinesArePassedOver", "\n\n  \n\t\r\nx\n\n", {"x@5:1"}},
        ReaderCase{"NoLineEndAtTheEnd", "Stop", {"Stop@1:1"}}, ReaderCase{"EmptyFile", "", {}},
        ReaderCase{"OnlyLineEnds", "\r\n\r\n", {}},
        ReaderCase{"ByteOrderMarkIsPassedOver",
                   "\xEF\xBB\xBF"
                   "1,500\r\n",
                   {"1@1:1", "500@1:3"}},
        ReaderCase{"ByteOrderMarkOnlyAtTheStart",
                   "a\n\xEF\xBB\xBF"
                   "b",
                   {"a@1:1",
                    "\xEF\xBB\xBF"
                    "b@2:1"}},
        ReaderCase{"StartLikeAByteOrderMarkIsText", "\xEF\xBBx,y", {"\xEF\xBBx@1:1", "y@1:5"}},
        ReaderCase{"LoneEfIsText", "\xEF", {"\xEF@1:1"}},
        ReaderCase{"NonAsciiBytesAreKept",
                   "\xC3\xA4"
                   "01,\xE4\n",
                   {"\xC3\xA4"
                    "01@1:1",
                    "\xE4@1:6"}},
        ReaderCase{"FortyCharacterPattern", k32 + "11111111,7", {k32 + "11111111@1:1", "7@1:42"}}),
    [](const auto& info) { return info.param.name; });

TEST(ItemReading, NulBytesAreOrdinaryText)
{
    // The length argument keeps the NUL, where a plain literal would end the string at "a". The
    // expected "c@1:5" shows that the NUL takes one column like any other byte.
    const std::string input("a\0b,c", 5);
    EXPECT_EQ(readAll(input), (std::vector<std::string>{std::string("a\0b@1:1", 7), "c@1:5"}));
}

// Memory stays bounded by one item: the first kMaxItemBytes bytes are kept,
// the rest of the item is read and dropped, and the next item is found.
TEST(ItemReading, VeryLongItemIsCutAndTheNextItemFollows)
{
    const std::size_t limit = ScriptReader::kMaxItemBytes;
    // longItem is limit + 5001 bytes, so 5001 bytes must be read and dropped before the comma.
    const std::string longItem = "1" + std::string(limit + 5000, '0');
    std::stringbuf buffer(longItem + ",250\n\"" + std::string(limit + 10, 'q') + "\"\nStop");
    ScriptReader reader(buffer);

    const auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text.size(), limit);
    EXPECT_EQ(first->text, longItem.substr(0, limit));
    EXPECT_TRUE(first->has(ScriptItemText::kTruncated));
    const auto second = reader.next();
    ASSERT_TRUE(second);
    // Columns count every byte, dropped ones too. The comma is column longItem.size() + 1, and
    // "250" starts one column after it.
    EXPECT_EQ(describe(*second), "250@1:" + std::to_string(longItem.size() + 2));
    const auto quoted = reader.next();
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->text.size(), limit);
    EXPECT_TRUE(quoted->has(ScriptItemText::kTruncated));
    EXPECT_TRUE(quoted->has(ScriptItemText::kQuoted));
    const auto last = reader.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(describe(*last), "Stop@3:1");
}

// A quoted item over many lines is cut like any other; the lines it spans
// still count for the place of the next item.
TEST(ItemReading, LongQuotedItemOverManyLinesIsCut)
{
    std::string quoted;
    // The loop builds 1000 lines of 99 zeros and a line feed, which is 100000 bytes inside the
    // quotes.
    for (int line = 0; line < 1000; ++line)
        quoted += std::string(99, '0') + "\n";
    std::stringbuf buffer("\"" + quoted + "\",250\nStop");
    ScriptReader reader(buffer);
    const auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, quoted.substr(0, ScriptReader::kMaxItemBytes));
    EXPECT_TRUE(first->has(ScriptItemText::kTruncated));
    const auto second = reader.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(describe(*second), "250@1001:3");
    EXPECT_EQ(describe(*reader.next()), "Stop@1002:1");
}

TEST(ItemReading, AnItemOfExactlyTheLimitIsNotTruncated)
{
    // Exactly kMaxItemBytes bytes with no comma or line end after them, so the end of the file
    // closes the item. The truncated flag must stay clear at this boundary.
    const std::string item(ScriptReader::kMaxItemBytes, 'x');
    std::stringbuf buffer(item);
    ScriptReader reader(buffer);
    const auto got = reader.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, item);
    EXPECT_FALSE(got->has(ScriptItemText::kTruncated));
}

} // namespace

namespace {

// An item may run on for kMaxItemSpanBytes; one byte more ends the input there,
// quoted or not, and the reader says why.
TEST(ItemReading, ItemBeyondTheSpanEndsTheInput)
{
    const std::size_t span = ScriptReader::kMaxItemSpanBytes;
    {
        // An item of exactly the span is still given as a cut item, and reading goes on to "5".
        // overlong() stays false here and only reports the case one byte further.
        std::stringbuf buffer(std::string(span, '1') + ",5");
        ScriptReader reader(buffer);
        const auto item = reader.next();
        ASSERT_TRUE(item);
        EXPECT_TRUE(item->has(ScriptItemText::kTruncated));
        EXPECT_EQ(reader.next()->text, "5");
        EXPECT_FALSE(reader.overlong());
    }
    // A quoted item's line ends count towards its span like any byte.
    std::string lines;
    // Lines of 1001 bytes are added until together they exceed the span. A quoted item holding
    // them is then already past the span through line ends and text alone.
    while (lines.size() <= span)
        lines += std::string(999, '1') + "\r\n";
    // Three starts come before the span + 1 ones: an unquoted item, an opened quote, and an opened
    // quote that is already over the span. In each, the only item given is "x", the ",5" is never
    // reached, and the reader stays at its end.
    for (const std::string& start : {std::string("x,"), std::string("x,\""), "x,\"" + lines}) {
        std::stringbuf buffer(start + std::string(span + 1, '1') + ",5");
        ScriptReader reader(buffer);
        EXPECT_EQ(reader.next()->text, "x");
        EXPECT_FALSE(reader.next());
        EXPECT_TRUE(reader.atEnd());
        EXPECT_TRUE(reader.overlong());
        EXPECT_FALSE(reader.next());
    }
}

} // namespace
