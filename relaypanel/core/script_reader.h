#pragma once
// Reads a switching script ("Pendrel.txt") item by item, the way the panel's
// step timer consumes it, without Qt and without holding the file in memory.
//
// How it works: the reader takes bytes from a stream buffer one at a time (the
// stream does the buffering) and cuts them into items:
//   - At the very start of the input a UTF-8 byte order mark (EF BB BF) is
//     passed over.
//   - Blanks and tabs before an item are passed over.
//   - An item that begins with a double quote runs to the next double quote,
//     without either quote; it may hold commas and line ends, which are kept
//     as they stand (CR LF as both bytes) and counted as lines. Whatever stands
//     between the closing quote and the next comma or line end is passed over
//     (flagged kTextAfterQuote). A quote that is never closed runs to the end
//     of the input (flagged kUnclosedQuote), or to the item span bound below.
//   - Any other item runs to the next comma or line end, which is consumed
//     with it. Blanks at its end are kept ("1000 " stays as written).
//   - CR LF, a lone CR and a lone LF each end one line.
//   - An item that ends at a line end and is empty (nothing but blanks before
//     the line end) is no item: empty lines, lines of blanks and the line end
//     after a trailing comma are passed over. An empty item ended by a comma
//     ("1,,2" or a line ",") is an item with empty text.
//   - Bytes are kept as they are (UTF-8, Latin-1, NUL alike); only the ASCII
//     characters blank, tab, comma, double quote, CR and LF steer the reading.
//   - Of a very long item only the first kMaxItemBytes bytes are kept (flagged
//     kTruncated); the rest up to its end is read and dropped. So memory stays
//     bounded by one item whatever the size of the file or its lines.
//   - An item whose text runs on for more than kMaxItemSpanBytes bytes (a
//     file of binary noise without line ends, a sparse file of NULs, a line
//     of megabytes) ends the input there: next() gives nothing, overlong()
//     says why. So one read never spends more than about a millisecond or
//     two of the caller's thread, however large the file.
//
// Each item carries the line and column of its first byte (of its opening
// quote, for a quoted item): both count from 1, the column in bytes from the
// start of the line; the byte order mark is not counted.
//
// The end of the stream buffer's data is the end of the input; a stream buffer
// that fails to read (ScriptFile's, on an I/O error) ends it in the same way.
//
// The script checker reads with this same class, so the flags describe what
// it may want to warn about; the panel itself only uses the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <streambuf>
#include <string>

namespace relaypanel {

struct ScriptItemText {
    enum Flag : unsigned {
        kQuoted = 1u << 0, // the item was written in double quotes
        kUnclosedQuote = 1u << 1, // ... and the input ended before the closing quote
        kTextAfterQuote = 1u << 2, // characters after the closing quote were passed over
        kTruncated = 1u << 3, // longer than kMaxItemBytes; the rest was dropped
    };

    std::string text;
    std::size_t line = 0; // 1-based
    std::size_t column = 0; // 1-based, in bytes
    unsigned flags = 0;

    bool has(Flag f) const { return (flags & f) != 0; }
};

class ScriptReader {
public:
    // The most bytes of one item that are kept.
    static constexpr std::size_t kMaxItemBytes = 64 * 1024;

    // The most bytes one item may run on before the input counts as ended.
    static constexpr std::size_t kMaxItemSpanBytes = 1024 * 1024;

    // Reads from input, which stays the caller's and must outlive the reader.
    explicit ScriptReader(std::streambuf& input);

    // The next item, or nothing at the end of the input (or after a read error).
    std::optional<ScriptItemText> next();

    // True once next() has found the end of the input.
    bool atEnd() const { return m_atEnd; }
    // True when the input ended at an item longer than kMaxItemSpanBytes.
    bool overlong() const { return m_overlong; }

private:
    int peek();
    int take();
    // Consumes a line end starting with c (CR, LF or CR LF), counting the line.
    void takeLineEnd(int c);

    std::streambuf& m_in;
    std::string m_pending; // bytes taken while looking for the byte order mark
    std::size_t m_line = 1;
    std::size_t m_column = 1; // of the next byte
    bool m_started = false; // the byte order mark has been looked for
    bool m_atEnd = false;
    bool m_overlong = false;
};

} // namespace relaypanel
