#include "relaypanel/core/script_reader.h"

namespace relaypanel {

namespace {

constexpr int kEnd = std::char_traits<char>::eof();

bool isBlank(int c)
{
    return c == ' ' || c == '\t';
}

bool isLineEnd(int c)
{
    return c == '\r' || c == '\n';
}

} // namespace

ScriptReader::ScriptReader(std::streambuf& input)
    : m_in(input)
{ }

int ScriptReader::peek()
{
    if (!m_pending.empty())
        return static_cast<unsigned char>(m_pending.front());
    const auto c = m_in.sgetc();
    return c == std::char_traits<char>::eof()
        ? kEnd
        : static_cast<unsigned char>(std::char_traits<char>::to_char_type(c));
}

int ScriptReader::take()
{
    const int c = peek();
    if (c == kEnd)
        return c;
    if (!m_pending.empty())
        m_pending.erase(0, 1);
    else
        m_in.sbumpc();
    ++m_column;
    return c;
}

void ScriptReader::takeLineEnd(int c)
{
    // c has been taken already; a CR directly followed by LF is one line end.
    if (c == '\r' && peek() == '\n')
        take();
    ++m_line;
    m_column = 1;
}

std::optional<ScriptItemText> ScriptReader::next()
{
    if (m_atEnd)
        return std::nullopt;
    if (!m_started) {
        m_started = true;
        // A byte order mark is only ever the first three bytes. The bytes
        // taken while looking for it go back in front of the input when they
        // turn out to be ordinary text.
        static constexpr unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
        std::string seen;
        for (unsigned char b : kMark) {
            if (peek() != b)
                break;
            seen.push_back(static_cast<char>(b));
            m_in.sbumpc();
        }
        if (seen.size() < sizeof kMark)
            m_pending = seen;
    }

    for (;;) {
        while (isBlank(peek()))
            take();
        ScriptItemText item;
        item.line = m_line;
        item.column = m_column;
        std::size_t span = 0; // bytes of the item's text seen so far
        // False once the item has run past kMaxItemSpanBytes: the input ends there.
        const auto keep = [&item, &span](int c) {
            if (item.text.size() < ScriptReader::kMaxItemBytes)
                item.text.push_back(static_cast<char>(c));
            else
                item.flags |= ScriptItemText::kTruncated;
            return ++span <= ScriptReader::kMaxItemSpanBytes;
        };
        const auto giveUp = [this] {
            m_atEnd = true;
            m_overlong = true;
            return std::nullopt;
        };

        int c = take();
        if (c == kEnd) {
            m_atEnd = true;
            return std::nullopt;
        }
        if (isLineEnd(c)) {
            // Nothing on the rest of this line: no item; go on with the next line.
            takeLineEnd(c);
            continue;
        }
        if (c == ',')
            return item; // an empty item between commas

        if (c == '"') {
            item.flags |= ScriptItemText::kQuoted;
            for (c = take(); c != '"'; c = take()) {
                if (c == kEnd) {
                    item.flags |= ScriptItemText::kUnclosedQuote;
                    return item;
                }
                if (!keep(c))
                    return giveUp();
                if (isLineEnd(c)) {
                    // Line ends inside the quotes are text, CR LF both bytes;
                    // they still count lines for the places of later items.
                    if (c == '\r' && peek() == '\n' && !keep(take()))
                        return giveUp();
                    ++m_line;
                    m_column = 1;
                }
            }
            // After the closing quote: pass over everything up to the delimiter.
            for (c = take(); c != kEnd && c != ',' && !isLineEnd(c); c = take()) {
                if (!isBlank(c))
                    item.flags |= ScriptItemText::kTextAfterQuote;
            }
            if (isLineEnd(c))
                takeLineEnd(c);
            return item;
        }

        for (; c != kEnd && c != ',' && !isLineEnd(c); c = take()) {
            if (!keep(c))
                return giveUp();
        }
        if (isLineEnd(c))
            takeLineEnd(c);
        return item;
    }
}

} // namespace relaypanel
