#pragma once
// Cuts the bytes of a trace into lines, with memory that does not grow with
// the input: a line longer than kMaxLineBytes is not kept whole (no trace line
// comes near it; a file without line ends, /dev/zero, would otherwise fill the
// memory) but given once with its first bytes and marked too long, and its
// rest is passed over up to its line end.
//
// Bytes come in chunks of any size (feed); the end of the input (finish)
// gives the last line when the input stops inside it, marked unterminated: a
// trace is written in whole lines, so such a line is a torn record.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace benchsim {

struct TraceTextLine {
    std::string_view text; // without its line end; the first kMaxLineBytes bytes when tooLong
    std::uint64_t number = 0; // from 1
    std::uint64_t offset = 0; // of its first byte in the input
    bool tooLong = false;
    bool unterminated = false; // the input ended inside it
};

class TraceLineSplitter {
public:
    static constexpr std::size_t kMaxLineBytes = 8192;
    using Take = std::function<void(const TraceTextLine&)>;

    void feed(std::string_view chunk, const Take& take);
    void finish(const Take& take);

    std::uint64_t bytesSeen() const { return m_offset; }

private:
    void give(bool unterminated, const Take& take);

    std::string m_line; // the line so far (at most kMaxLineBytes bytes)
    bool m_tooLong = false;
    std::uint64_t m_number = 0;
    std::uint64_t m_lineStart = 0;
    std::uint64_t m_offset = 0; // bytes taken so far
};

} // namespace benchsim
