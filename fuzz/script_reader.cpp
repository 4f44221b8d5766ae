// Fuzz target: the switching script's item reader and the meaning of its items,
// on any bytes a file may hold.
//
// Checked for every input: each item keeps at most the reader's bound; items
// come in file order (line and column never go back) and start inside the
// input; a quoted item holds no double quote, an unquoted one no comma and no
// line end; only the last item may lack its closing quote; the end stays the
// end. Each item's class agrees with its first characters; a pattern's four
// relay bytes are bytes, it counts no more positions than it has bytes, the
// first other character it names lies within the first 32 positions, and a
// pattern item made only of 0 and 1 gives the bits its positions name.

#include "fuzz/fuzz_check.h"
#include "relaypanel/core/script_item.h"
#include "relaypanel/core/script_reader.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

using relaypanel::ItemKind;
using relaypanel::ScriptReader;

namespace {

void checkMeaning(std::string_view text)
{
    const ItemKind kind = relaypanel::classify(text);
    switch (kind) {
    case ItemKind::Stop:
        FUZZ_CHECK(text.substr(0, 4) == "Stop");
        break;
    case ItemKind::Endl:
        FUZZ_CHECK(text.substr(0, 4) == "Endl");
        break;
    case ItemKind::Pattern:
        FUZZ_CHECK(text[0] == '0' || text[0] == '1');
        break;
    case ItemKind::Other:
        FUZZ_CHECK(text.empty() || (text[0] != '0' && text[0] != '1'));
        break;
    }
    const auto reading = relaypanel::readPattern(text);
    const auto& bytes = reading.relayBytes;
    for (const int b : bytes)
        FUZZ_CHECK(b >= 0 && b <= 255);
    FUZZ_CHECK(reading.characters <= text.size());
    FUZZ_CHECK(!text.empty() || reading.characters == 0);
    if (reading.firstOther)
        FUZZ_CHECK(*reading.firstOther >= 1 && *reading.firstOther <= 32
                   && *reading.firstOther <= reading.characters);
    if (text.size() >= 32 && text.substr(0, 32).find_first_not_of("01") == std::string_view::npos) {
        FUZZ_CHECK(!reading.firstOther);
        for (std::size_t p = 0; p < 32; ++p) {
            const int bit = (bytes[p / 8] >> (7 - p % 8)) & 1;
            FUZZ_CHECK(bit == (text[p] == '1' ? 1 : 0));
        }
    }
    // Any text has an interval or none (beyond 32 bits); never undefined behaviour.
    (void)relaypanel::intervalMs(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::stringbuf input(std::string(reinterpret_cast<const char*>(data), size));
    ScriptReader reader(input);
    std::size_t lastLine = 0;
    std::size_t lastColumn = 0;
    std::size_t items = 0;
    bool unclosed = false;
    while (const auto item = reader.next()) {
        FUZZ_CHECK(item->text.size() <= ScriptReader::kMaxItemBytes);
        FUZZ_CHECK(item->line >= 1 && item->column >= 1);
        FUZZ_CHECK(item->line > lastLine || (item->line == lastLine && item->column > lastColumn));
        FUZZ_CHECK(item->line <= size + 1 && item->column <= size + 1);
        lastLine = item->line;
        lastColumn = item->column;
        checkMeaning(item->text);
        if (item->has(relaypanel::ScriptItemText::kQuoted))
            FUZZ_CHECK(item->text.find('"') == std::string::npos);
        else
            FUZZ_CHECK(item->text.find_first_of(",\r\n") == std::string::npos);
        FUZZ_CHECK(!unclosed); // an item after one whose quote never closed
        unclosed = item->has(relaypanel::ScriptItemText::kUnclosedQuote);
        // Every item but the empty one between two commas takes at least one byte.
        FUZZ_CHECK(++items <= size + 1);
    }
    FUZZ_CHECK(reader.atEnd());
    FUZZ_CHECK(!reader.next());
    return 0;
}
